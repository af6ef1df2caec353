#pragma once

// Threads kept for reuse, for work that may block for long and may itself
// wait on work given to the same pool (an API handler that calls the API).
//
// Run never queues work behind busy threads: it hands the work to an idle
// thread, or starts a new one, or refuses it. So work that waits on other
// work of the same pool gets a thread or a refusal, never a deadlock. A
// thread left idle for idle_timeout ends; the pool starts threads again as
// work comes. Threads are named `name` (what `top -H` and /proc/<pid>/task
// show).
//
// Work may also keep its thread while it waits a short while for a socket
// (WaitReadable): a Run that finds no idle thread and max_threads running
// takes such a thread before it refuses, and the waiting work is told to let
// go.
//
// Threads: Run, threads() and the destructor may be called from any thread
// but a pool thread (the destructor joins them all); WaitReadable only from
// work running on this pool. The pool's lock is never held while work runs
// or a thread is joined.

#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace zentrova::httpx {

struct ThreadPoolOptions {
  int max_threads = 64;
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(10)};
  std::string name = "pool";  // at most 15 bytes are kept
};

class ThreadPool {
 public:
  using Task = std::move_only_function<void()>;
  // Runs on a pool thread and returns what runs next on that thread once it
  // counts as free again (may be empty): a Run that this leads to (the next
  // request of a connection whose reply it hands on) finds the thread idle.
  using Work = std::move_only_function<Task()>;

  explicit ThreadPool(ThreadPoolOptions options);
  // Waits for the work that runs, then joins every thread.
  ~ThreadPool() EXCLUDES(mu_);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs `work` on a pool thread, then what it returned. Fails without running anything with
  // kUnavailable "all <n> threads are busy" when max_threads are running work, and with kInternal
  // "start thread: <reason>" when a thread was needed and could not be started.
  Status Run(Work work) EXCLUDES(mu_);

  // The threads started and not yet ended.
  int threads() const EXCLUDES(mu_);

  enum class Wait {
    kReadable,  // fd has bytes to read, or its peer is gone
    kQuiet,     // nothing came within the bound
    kWanted,    // a Run needs this thread: the work should end now
  };
  // From work on one of this pool's threads: from now on until WaitReadable
  // or Withdraw, a Run may take this thread (its work is queued for the
  // thread, which the work must give up promptly).
  void Offer();
  // Waits up to `bound` for fd to turn readable, while the thread counts as
  // offered; the offer ends with it.
  Wait WaitReadable(int fd, std::chrono::microseconds bound) EXCLUDES(mu_);
  // Ends the offer; false when a Run has taken the thread meanwhile. The
  // work must withdraw before it runs anything that may wait on the pool
  // (a Run taken this thread would wait for it). Work that ends withdraws
  // by ending.
  bool Withdraw() EXCLUDES(mu_);

  // Ends every wait in WaitReadable now (each returns kWanted); returns how
  // many it ended.
  int ReleaseWaiters() EXCLUDES(mu_);

 private:
  struct Waiter;
  static thread_local Waiter* this_waiter_;  // the calling pool thread's
  void Loop(std::list<std::thread>::iterator self, Work work) EXCLUDES(mu_);
  void JoinExited() EXCLUDES(mu_);
  // Run's way when no thread is idle: a new one, else at the bound an
  // offered one.
  Status StartOrTakeOffered(Work work) REQUIRES(mu_);

  const ThreadPoolOptions options_;
  mutable Mutex mu_;
  CondVar wake_{mu_};   // idle threads wait here for work or the end
  CondVar ended_{mu_};  // the destructor waits here for the last thread
  // Work handed to idle threads, never more items than threads waiting.
  std::deque<Work> queued_ GUARDED_BY(mu_);
  std::list<std::thread> running_ GUARDED_BY(mu_);  // threads in their loop
  std::list<std::thread> exited_ GUARDED_BY(mu_);   // left their loop, to be joined
  // Threads waiting for work, less the work queued for them; below zero
  // while work queued for a thread in WaitReadable is not yet taken.
  int idle_ GUARDED_BY(mu_) = 0;
  // Every thread's Waiter, for a Run to find one offered; the offers
  // themselves are atomics, so that a busy connection's thread takes no lock
  // per request.
  std::list<Waiter*> waiters_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace zentrova::httpx
