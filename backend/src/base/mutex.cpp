/*
 * Wraps the standard exclusive and read-write locks and a condition variable for each, and in
 * debug builds records which thread owns a lock. Taking a lock compares that record with the
 * calling thread, blocks, then stores the new owner; releasing clears the record before the
 * standard lock is let go. A wait makes the same two changes around its sleep. With NDEBUG defined
 * the record and its checks are compiled out and only the standard calls remain.
 */
#include "base/mutex.h"

#include <cstdio>
#include <cstdlib>

#include "base/log.h"

namespace zentrova {
namespace {

#ifndef NDEBUG
// Two live threads never share the address of a thread-local, and it is never null, so null can
// stand for "no owner".
const void* ThisThread() {
  thread_local const char tag = 0;
  return &tag;
}

[[noreturn]] void Misuse(std::string_view message) {
  // The log takes a mutex of its own: a misuse of that one reports straight
  // to standard error instead of coming back here.
  thread_local bool reporting = false;
  if (reporting) {
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
  } else {
    reporting = true;
    log::Print(message);
  }
  std::abort();
}
#endif

}  // namespace

void Mutex::Lock() {
#ifndef NDEBUG
  // Only this thread can have stored its own id, so a relaxed read is exact.
  if (owner_.load(std::memory_order_relaxed) == ThisThread()) {
    Misuse(misuse_message_);
  }
#endif
  mu_.lock();
  MarkOwned();
}

void Mutex::Unlock() {
  // Cleared while the lock is still held: after the unlock another thread may already have stored
  // its own id, which a late clear would wipe out.
  MarkFree();
  mu_.unlock();
}

void Mutex::AssertHeld() const {
#ifndef NDEBUG
  if (owner_.load(std::memory_order_relaxed) != ThisThread()) {
    Misuse("a lock that should be held by this thread is not");
  }
#endif
}

void Mutex::MarkOwned() {
#ifndef NDEBUG
  owner_.store(ThisThread(), std::memory_order_relaxed);
#endif
}

void Mutex::MarkFree() {
#ifndef NDEBUG
  owner_.store(nullptr, std::memory_order_relaxed);
#endif
}

void CondVar::Wait() {
  mu_.AssertHeld();
  // The caller has locked the mutex already, so it is adopted; locking it again here would hang.
  std::unique_lock<std::mutex> lock(mu_.mu_, std::adopt_lock);
  mu_.MarkFree();
  cv_.wait(lock);
  mu_.MarkOwned();
  lock.release();  // the caller's lock keeps it
}

bool CondVar::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  mu_.AssertHeld();
  std::unique_lock<std::mutex> lock(mu_.mu_, std::adopt_lock);
  mu_.MarkFree();
  // True means only that the wait ended before the deadline, by a signal or spuriously, so the
  // caller still has to test its condition.
  const bool in_time = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
  mu_.MarkOwned();
  // Gives up ownership without unlocking; otherwise the destructor would unlock the mutex and the
  // caller's MutexLock would do so a second time.
  lock.release();
  return in_time;
}

void SharedMutex::CheckNotWriter() const {
#ifndef NDEBUG
  if (writer_.load(std::memory_order_relaxed) == ThisThread()) {
    Misuse("a thread took a read-write lock it already holds for writing");
  }
#endif
}

void SharedMutex::Lock() {
  CheckNotWriter();
  mu_.lock();
  MarkOwned();
}

void SharedMutex::Unlock() {
  MarkFree();
  mu_.unlock();
}

void SharedMutex::LockShared() {
  CheckNotWriter();
  // No owner is stored, since several readers may hold the lock at once; a reader that takes it
  // again is therefore not detected.
  mu_.lock_shared();
}

void SharedMutex::UnlockShared() { mu_.unlock_shared(); }

void SharedMutex::AssertHeld() const {
#ifndef NDEBUG
  if (writer_.load(std::memory_order_relaxed) != ThisThread()) {
    Misuse("a lock that should be held by this thread is not");
  }
#endif
}

void SharedMutex::MarkOwned() {
#ifndef NDEBUG
  writer_.store(ThisThread(), std::memory_order_relaxed);
#endif
}

void SharedMutex::MarkFree() {
#ifndef NDEBUG
  writer_.store(nullptr, std::memory_order_relaxed);
#endif
}

void WriterCondVar::Wait() {
  mu_.AssertHeld();
  // Adopts the exclusive hold, so both readers and writers can get in while this thread sleeps.
  std::unique_lock<std::shared_mutex> lock(mu_.mu_, std::adopt_lock);
  mu_.MarkFree();
  cv_.wait(lock);
  mu_.MarkOwned();
  lock.release();  // the caller's lock keeps it
}

bool WriterCondVar::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  mu_.AssertHeld();
  std::unique_lock<std::shared_mutex> lock(mu_.mu_, std::adopt_lock);
  mu_.MarkFree();
  const bool in_time = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
  mu_.MarkOwned();
  lock.release();
  return in_time;
}

}  // namespace zentrova
