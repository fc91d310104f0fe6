// Mutexes whose use the compiler checks: thin wrappers over std::mutex and
// std::shared_mutex carrying clang's thread-safety annotations, with scoped
// lock types for the exclusive and the shared side. Fields name their guard
// with GUARDED_BY and functions state what they need with REQUIRES; a clang
// build with -Wthread-safety then rejects an access without the lock. Other
// compilers see plain mutexes (the macros expand to nothing). Used by every
// subsystem that keeps a mutex.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define KARVEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KARVEL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KARVEL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KARVEL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KARVEL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KARVEL_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) KARVEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KARVEL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) KARVEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KARVEL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KARVEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KARVEL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) KARVEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KARVEL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace karvel::platform {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() RELEASE() { mutex_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// Holds the exclusive side of a SharedMutex (or of a lock with its
// interface, such as ReadMostlyMutex) for its scope.
template <class Shared = SharedMutex>
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(Shared& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~WriterLock() RELEASE() { mutex_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  Shared& mutex_;
};

// Holds the shared side of a SharedMutex (or of a lock with its interface)
// for its scope.
template <class Shared = SharedMutex>
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(Shared& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.LockShared(); }
  ~ReaderLock() RELEASE() { mutex_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  Shared& mutex_;
};

}  // namespace karvel::platform
