// A mutex and its scoped lock, annotated so that clang's -Wthread-safety can check what a lock
// guards and which functions require it. With other compilers the annotations are empty.
#pragma once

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

}  // namespace keldrin
