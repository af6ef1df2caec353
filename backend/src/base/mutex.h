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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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

}  // namespace zentrova
