// A stop request that can be raised once and waited for, shared by the service loop, the
// listener task and whatever raises it (the service handler, a signal).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace keldrin {

class StopSignal {
 public:
  void Raise() {
    {
      std::lock_guard lock(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }
  bool Raised() {
    std::lock_guard lock(mu_);
    return raised_;
  }
  // Waits until raised or until the time is up; true when raised.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [this] { return raised_; });
  }
  // Waits until raised or until the time point; true when raised.
  template <typename Clock, typename Duration>
  bool WaitUntil(std::chrono::time_point<Clock, Duration> t) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, t, [this] { return raised_; });
  }

 private:
  std::mutex mu_;  // guards raised_
  std::condition_variable cv_;
  bool raised_ = false;
};

}  // namespace keldrin
