#include "httpx/thread_pool.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

#include "platform/system.h"

namespace zentrova::httpx {

// A pool thread's side of Offer and WaitReadable: its offer, and the
// eventfd a Run signals when it takes the thread.
struct ThreadPool::Waiter {
  enum State { kBusy, kOffered, kTaken };
  const ThreadPool* pool = nullptr;
  int event_fd = -1;
  std::atomic<int> state{kBusy};  // kTaken only by a Run, under the pool's lock
  std::list<Waiter*>::iterator place;
  ~Waiter() {
    if (event_fd >= 0) ::close(event_fd);
  }
};

thread_local ThreadPool::Waiter* ThreadPool::this_waiter_ = nullptr;

ThreadPool::ThreadPool(ThreadPoolOptions options) : options_(std::move(options)) {}

ThreadPool::~ThreadPool() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    wake_.SignalAll();
    // Each thread leaves its loop once its work is done and nothing is queued.
    while (!running_.empty()) ended_.Wait();
  }
  JoinExited();
}

namespace {

// Joins threads that have left their loop, once the pool's lock is let go.
struct JoinOnExit {
  std::list<std::thread> threads;
  ~JoinOnExit() {
    for (std::thread& thread : threads) thread.join();
  }
};

}  // namespace

Status ThreadPool::Run(Work work) {
  JoinOnExit exited;  // destroyed after the lock below
  {
    MutexLock lock(mu_);
    exited.threads.swap(exited_);
    if (stopping_) return Fail(ErrorKind::kUnavailable, "the pool is stopping");
    if (idle_ <= 0) return StartOrTakeOffered(std::move(work));
    --idle_;
    queued_.push_back(std::move(work));
  }
  // Woken once the lock is let go, so that the idle thread need not wait for it.
  wake_.Signal();
  return {};
}

Status ThreadPool::StartOrTakeOffered(Work work) {
  if (running_.size() < static_cast<size_t>(options_.max_threads)) {
    // Started under the lock: the thread's own handle is in place before it
    // could ever move it to exited_.
    auto self = running_.emplace(running_.end());
    try {
      *self = std::thread([this, self, work = std::move(work)]() mutable {
        platform::NameThisThread(options_.name);
        Loop(self, std::move(work));
      });
    } catch (const std::system_error& e) {
      running_.erase(self);
      return Fail(ErrorKind::kInternal, "start thread: " + e.code().message());
    }
    return {};
  }
  // Only at the bound: a thread taken from its connection gives that
  // connection back, whose next request then needs a thread in turn. Below
  // the bound, taking one would pass the want on from connection to
  // connection for as long as every thread holds one.
  for (Waiter* waiter : waiters_) {
    int offered = Waiter::kOffered;
    if (!waiter->state.compare_exchange_strong(offered, Waiter::kTaken)) continue;
    // The thread lets go of what it waited for and takes this from the
    // queue once it counts as idle again.
    --idle_;
    queued_.push_back(std::move(work));
    ::eventfd_write(waiter->event_fd, 1);  // under the lock: see Withdraw
    return {};
  }
  return Fail(ErrorKind::kUnavailable, fmt::format("all {} threads are busy", running_.size()));
}

void ThreadPool::Offer() {
  Waiter* self = this_waiter_;
  if (!self || self->pool != this || self->event_fd < 0) return;
  // A thread taken since an earlier offer stays taken: its wait must end.
  int busy = Waiter::kBusy;
  self->state.compare_exchange_strong(busy, Waiter::kOffered);
}

bool ThreadPool::Withdraw() {
  Waiter* self = this_waiter_;
  if (!self || self->pool != this) return true;
  int offered = Waiter::kOffered;
  if (self->state.compare_exchange_strong(offered, Waiter::kBusy) || offered == Waiter::kBusy) {
    return true;
  }
  // Taken: the Run that took it signalled the eventfd under the lock, so
  // once the lock is had the signal is there to be cleared, and no later
  // wait finds it.
  MutexLock lock(mu_);
  eventfd_t ignored;
  ::eventfd_read(self->event_fd, &ignored);
  self->state.store(Waiter::kBusy);
  return false;
}

ThreadPool::Wait ThreadPool::WaitReadable(int fd, std::chrono::microseconds bound) {
  timespec timeout{static_cast<time_t>(bound.count() / 1000000),
                   static_cast<long>(bound.count() % 1000000 * 1000)};
  Offer();
  Waiter* self = this_waiter_;
  if (!self || self->pool != this || self->event_fd < 0) {
    // Not one of this pool's threads, or no eventfd: a plain wait that no
    // Run can cut short.
    pollfd p{fd, POLLIN, 0};
    return ::ppoll(&p, 1, &timeout, nullptr) > 0 ? Wait::kReadable : Wait::kQuiet;
  }
  pollfd p[2] = {{fd, POLLIN, 0}, {self->event_fd, POLLIN, 0}};
  int n = ::ppoll(p, 2, &timeout, nullptr);
  if (!Withdraw()) return Wait::kWanted;
  return n > 0 && p[0].revents != 0 ? Wait::kReadable : Wait::kQuiet;
}

int ThreadPool::ReleaseWaiters() {
  MutexLock lock(mu_);
  int released = 0;
  for (Waiter* waiter : waiters_) {
    int offered = Waiter::kOffered;
    if (!waiter->state.compare_exchange_strong(offered, Waiter::kTaken)) continue;
    ::eventfd_write(waiter->event_fd, 1);
    ++released;
  }
  return released;
}

void ThreadPool::Loop(std::list<std::thread>::iterator self, Work work) {
  Waiter waiter{.pool = this, .event_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  this_waiter_ = &waiter;
  if (waiter.event_fd >= 0) {  // else its waits are plain ones no Run cuts short
    MutexLock lock(mu_);
    waiter.place = waiters_.insert(waiters_.end(), &waiter);
  }
  for (;;) {
    Task done = work();
    work = nullptr;  // what it held goes before the thread waits
    Withdraw();      // a Run that took the thread queued its work already
    const bool counted = static_cast<bool>(done);
    if (counted) {
      {
        MutexLock lock(mu_);
        ++idle_;  // before `done` runs: a Run it leads to finds this thread idle
      }
      done();
      done = nullptr;  // the same
    }
    MutexLock lock(mu_);
    if (!counted) ++idle_;
    const auto deadline = std::chrono::steady_clock::now() + options_.idle_timeout;
    while (queued_.empty() && !stopping_) {
      if (!wake_.WaitUntil(deadline)) break;
    }
    if (!queued_.empty()) {  // Run counted this thread out of idle_ already
      work = std::move(queued_.front());
      queued_.pop_front();
      continue;
    }
    --idle_;
    if (waiter.event_fd >= 0) waiters_.erase(waiter.place);
    exited_.splice(exited_.end(), running_, self);
    if (stopping_) ended_.SignalAll();
    return;
  }
}

void ThreadPool::JoinExited() {
  std::list<std::thread> exited;
  {
    MutexLock lock(mu_);
    exited.swap(exited_);
  }
  // Each has left its loop and has only to return.
  for (std::thread& thread : exited) thread.join();
}

int ThreadPool::threads() const {
  MutexLock lock(mu_);
  return static_cast<int>(running_.size());
}

}  // namespace zentrova::httpx
