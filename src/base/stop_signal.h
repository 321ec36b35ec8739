// A stop request that can be raised once and waited for, shared by the service loop, the
// listener task and whatever raises it (the service handler, a signal).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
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

  // Wakes a waiter of WaitOrWoken without stopping it: something needs looking at now.
  void Wake() {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }
  enum class Woke : uint8_t { kStop, kWake, kTime };
  // Waits until raised (kStop), woken since the last call (kWake, which the call takes), or the
  // time point (kTime).
  template <typename Clock, typename Duration>
  Woke WaitOrWoken(std::chrono::time_point<Clock, Duration> t) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, t, [this] { return raised_ || woken_; });
    if (raised_) return Woke::kStop;
    if (!woken_) return Woke::kTime;
    woken_ = false;
    return Woke::kWake;
  }

 private:
  std::mutex mu_;  // guards raised_ and woken_
  std::condition_variable cv_;
  bool raised_ = false;
  bool woken_ = false;
};

}  // namespace keldrin
