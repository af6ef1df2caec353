#pragma once

// The lock every package uses: a mutex Clang's thread-safety analysis knows
// as a capability, a scoped lock it can follow, and a condition variable
// bound to one mutex. std::mutex and std::lock_guard carry no annotations in
// libstdc++, so members marked GUARDED_BY(a std::mutex) are never checked;
// with these types `clang++ -Wthread-safety` checks every GUARDED_BY,
// REQUIRES and EXCLUDES (scripts/check-thread-safety.sh).
//
//   Mutex mu_;
//   std::map<std::string, Status> records_ GUARDED_BY(mu_);
//
//   void Table::Set(const std::string& id, Status s) {
//     MutexLock lock(mu_);
//     records_[id] = std::move(s);
//   }
//
// None of the three is reentrant: in debug builds a thread that takes a mutex
// it already holds ends the process with the mutex's message instead of
// hanging for ever, and AssertHeld ends it when the calling thread does not
// hold the mutex. Release builds check nothing.
//
// SharedMutex is the read-write lock (many readers or one writer), held with
// WriterLock or ReaderLock; a writer waits on a WriterCondVar.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "base/thread_annotations.h"

namespace zentrova {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  // `misuse_message` is logged when a thread takes the mutex again while
  // holding it (debug builds); it must outlive the mutex.
  explicit Mutex(std::string_view misuse_message) : misuse_message_(misuse_message) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE();
  void Unlock() RELEASE();
  // Tells the analysis that the caller holds the mutex, where it cannot see
  // it (a callback run under the lock); checked in debug builds.
  void AssertHeld() const ASSERT_CAPABILITY(this);

 private:
  friend class CondVar;

  void MarkOwned();
  void MarkFree();

  std::mutex mu_;
  std::string_view misuse_message_ = "a thread took a lock it already holds";
#ifndef NDEBUG
  // The holder, as an address unique to its thread (std::thread::id cannot
  // be made at compile time, and a mutex at namespace scope must be ready
  // before any other file's static initialisers run).
  std::atomic<const void*> owner_{nullptr};
#endif
};

// Holds a mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable bound to one mutex, which every wait needs held and
// gives back while it sleeps. A wait may also end with no signal (a spurious
// wake-up): wait in a loop over the condition, which then reads the guarded
// state under the lock where the analysis sees it:
//
//   MutexLock lock(mu_);
//   while (queue_.empty()) wake_.Wait();
//
//   const auto deadline = std::chrono::steady_clock::now() + bound;
//   while (!ended_) {
//     if (!ended_cv_.WaitUntil(deadline)) return false;
//   }
class CondVar {
 public:
  explicit CondVar(Mutex& mu) : mu_(mu) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait();
  // False once `deadline` has passed (the mutex is held again either way).
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> bound) {
    return WaitUntil(std::chrono::steady_clock::now() +
                     std::chrono::ceil<std::chrono::steady_clock::duration>(bound));
  }

  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  Mutex& mu_;
  std::condition_variable cv_;
};

// A read-write lock: any number of readers at once, or one writer. Debug
// builds end the process when the writer takes it again (for reading or
// writing) and check AssertHeld; a reader's hold is not tracked, so
// AssertHeldShared only informs the analysis.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE();
  void Unlock() RELEASE();
  void LockShared() ACQUIRE_SHARED();
  void UnlockShared() RELEASE_SHARED();
  // The calling thread holds the mutex for writing (checked in debug builds).
  void AssertHeld() const ASSERT_CAPABILITY(this);
  // The calling thread holds it at least for reading (not checked).
  void AssertHeldShared() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  friend class WriterCondVar;

  void CheckNotWriter() const;
  void MarkOwned();
  void MarkFree();

  std::shared_mutex mu_;
#ifndef NDEBUG
  std::atomic<const void*> writer_{nullptr};  // as Mutex::owner_
#endif
};

// Holds a SharedMutex for writing for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex for reading for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// CondVar's counterpart for a SharedMutex: every wait needs it held for
// writing (WriterLock), and gives it back while it sleeps. Waits go in a loop
// over the condition, as with CondVar.
class WriterCondVar {
 public:
  explicit WriterCondVar(SharedMutex& mu) : mu_(mu) {}
  WriterCondVar(const WriterCondVar&) = delete;
  WriterCondVar& operator=(const WriterCondVar&) = delete;

  void Wait();
  // False once `deadline` has passed (the mutex is held again either way).
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);

  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  SharedMutex& mu_;
  std::condition_variable_any cv_;
};

}  // namespace zentrova
