// Locking rules the compiler checks. With clang's -Wthread-safety, a member
// marked GUARDED_BY(mu_) may only be touched while mu_ is held, and a
// function marked REQUIRES(mu_) only called with it held; other compilers
// ignore the marks.
//
// std::mutex carries no marks in libstdc++, so annotated code uses Mutex and
// MutexLock from here. A Mutex is BasicLockable: std::condition_variable_any
// waits on it directly (`cond_.wait_for(mu_, d)` while a MutexLock holds it).
#pragma once

#include <mutex>

#if defined(__clang__)
#define ONDRIX_THREAD_ATTR(x) __attribute__((x))
#else
#define ONDRIX_THREAD_ATTR(x)
#endif

#define CAPABILITY(x) ONDRIX_THREAD_ATTR(capability(x))
#define SCOPED_CAPABILITY ONDRIX_THREAD_ATTR(scoped_lockable)
#define GUARDED_BY(x) ONDRIX_THREAD_ATTR(guarded_by(x))
#define PT_GUARDED_BY(x) ONDRIX_THREAD_ATTR(pt_guarded_by(x))
#define REQUIRES(...) ONDRIX_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ONDRIX_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ONDRIX_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ONDRIX_THREAD_ATTR(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS ONDRIX_THREAD_ATTR(no_thread_safety_analysis)

namespace ondrix {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace ondrix
