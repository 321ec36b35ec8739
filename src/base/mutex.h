// A mutex, its scoped lock and a condition variable, annotated so that clang's -Wthread-safety
// can check what a lock guards and which functions require it. With other compilers the
// annotations are empty. Nothing else in the program takes a std::mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KELDRIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KELDRIN_THREAD_ANNOTATION(x)
#endif

#define GUARDED_BY(x) KELDRIN_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) KELDRIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KELDRIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KELDRIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KELDRIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace keldrin {

class KELDRIN_THREAD_ANNOTATION(capability("mutex")) Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

class KELDRIN_THREAD_ANNOTATION(scoped_lockable) MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Waits for a change made under a Mutex. The caller holds the mutex and tests its condition in a
// loop around Wait, so that the analysis sees every read of what the mutex guards:
//   MutexLock lock(mu_);
//   while (!done_) doneChanged_.Wait(mu_);
class CondVar {
 public:
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // still held, by the caller's lock
  }
  // False when the time point came first.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> t) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    std::cv_status status = cv_.wait_until(lock, t);
    lock.release();
    return status == std::cv_status::no_timeout;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace keldrin
