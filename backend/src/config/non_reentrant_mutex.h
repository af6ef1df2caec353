#pragma once

// A plain mutex that, in debug builds, ends the process with a clear message
// when the thread holding it asks for it again (which would otherwise hang
// for ever). Meets the Lockable requirements, so std::lock_guard works.

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "base/thread_annotations.h"

namespace zentrova::config {

class CAPABILITY("mutex") NonReentrantMutex {
 public:
  explicit NonReentrantMutex(std::string_view misuse_message) : misuse_message_(misuse_message) {}
  NonReentrantMutex(const NonReentrantMutex&) = delete;
  NonReentrantMutex& operator=(const NonReentrantMutex&) = delete;

  void lock() ACQUIRE() {
#ifndef NDEBUG
    // Only this thread can have stored its own id, so a relaxed read is exact.
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
      log::Print(misuse_message_);
      std::abort();
    }
#endif
    mu_.lock();
#ifndef NDEBUG
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
  }

  void unlock() RELEASE() {
#ifndef NDEBUG
    owner_.store(std::thread::id(), std::memory_order_relaxed);
#endif
    mu_.unlock();
  }

 private:
  std::mutex mu_;
  std::string_view misuse_message_;
#ifndef NDEBUG
  std::atomic<std::thread::id> owner_{};
#endif
};

}  // namespace zentrova::config
