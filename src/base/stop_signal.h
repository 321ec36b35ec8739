// A stop request that can be raised once and waited for, shared by the service loop, the
// listener task and whatever raises it (the service handler, a signal).
#pragma once

#include <chrono>
#include <cstdint>

#include "base/mutex.h"

namespace keldrin {

class StopSignal {
 public:
  void Raise() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      raised_ = true;
    }
    changed_.NotifyAll();
  }
  bool Raised() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return raised_;
  }
  // Waits until raised or until the time is up; true when raised.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) EXCLUDES(mu_) {
    return WaitUntil(std::chrono::steady_clock::now() + d);
  }
  // Waits until raised or until the time point; true when raised.
  template <typename Clock, typename Duration>
  bool WaitUntil(std::chrono::time_point<Clock, Duration> t) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!raised_ && changed_.WaitUntil(mu_, t)) {
    }
    return raised_;
  }

  // Wakes a waiter of WaitOrWoken without stopping it: something needs looking at now.
  void Wake() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      woken_ = true;
    }
    changed_.NotifyAll();
  }
  enum class Woke : uint8_t { kStop, kWake, kTime };
  // Waits until raised (kStop), woken since the last call (kWake, which the call takes), or the
  // time point (kTime).
  template <typename Clock, typename Duration>
  Woke WaitOrWoken(std::chrono::time_point<Clock, Duration> t) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!raised_ && !woken_ && changed_.WaitUntil(mu_, t)) {
    }
    if (raised_) return Woke::kStop;
    if (!woken_) return Woke::kTime;
    woken_ = false;
    return Woke::kWake;
  }

 private:
  Mutex mu_;
  CondVar changed_;  // raised_ or woken_ was set
  bool raised_ GUARDED_BY(mu_) = false;
  bool woken_ GUARDED_BY(mu_) = false;
};

}  // namespace keldrin
