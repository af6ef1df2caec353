#include "httpx/thread_pool.h"

#include <fmt/format.h>

#include <system_error>

#include "platform/system.h"

namespace zentrova::httpx {

ThreadPool::ThreadPool(ThreadPoolOptions options) : options_(std::move(options)) {}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  // Each thread leaves its loop once its work is done and nothing is queued.
  ended_.wait(lock, [&] { return running_.empty(); });
  lock.unlock();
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
  std::unique_lock lock(mu_);
  exited.threads.swap(exited_);
  if (stopping_) return Fail(ErrorKind::kUnavailable, "the pool is stopping");
  if (idle_ > 0) {
    --idle_;
    queued_.push_back(std::move(work));
    lock.unlock();
    wake_.notify_one();
    return {};
  }
  if (running_.size() >= static_cast<size_t>(options_.max_threads)) {
    return Fail(ErrorKind::kUnavailable, fmt::format("all {} threads are busy", running_.size()));
  }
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

void ThreadPool::Loop(std::list<std::thread>::iterator self, Work work) {
  for (;;) {
    Task done = work();
    work = nullptr;  // what it held goes before the thread waits
    std::unique_lock lock(mu_);
    ++idle_;
    if (done) {
      lock.unlock();
      done();
      done = nullptr;  // the same
      lock.lock();
    }
    wake_.wait_for(lock, options_.idle_timeout, [&] { return !queued_.empty() || stopping_; });
    if (!queued_.empty()) {  // Run counted this thread out of idle_ already
      work = std::move(queued_.front());
      queued_.pop_front();
      continue;
    }
    --idle_;
    exited_.splice(exited_.end(), running_, self);
    if (stopping_) ended_.notify_all();
    return;
  }
}

void ThreadPool::JoinExited() {
  std::list<std::thread> exited;
  {
    std::lock_guard lock(mu_);
    exited.swap(exited_);
  }
  // Each has left its loop and has only to return.
  for (std::thread& thread : exited) thread.join();
}

int ThreadPool::threads() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(running_.size());
}

}  // namespace zentrova::httpx
