#pragma once

// Admission of client connections against the engine's cap, and the
// shedding near it, in one place: what proxy.h's ProxyEngine promises, and
// the pieces that do it. The cap's numbers and counters are members of
// ProxyEngine::Impl (engine.h); every function that reads or changes them is
// in admission.cpp.
//
// How a connection is let in (the accept loop, engine.cpp):
//   Impl::Admit        a place under the cap: served (Admission::kServe).
//                      From shed_mark on, it also asks every worker for a
//                      shedding pass (ShedPasses) that closes waiting
//                      connections until shed_target remain.
//   Impl::AdmitRefusal over the cap: a place among the few (max_refusing)
//                      that wait for their head to be answered 503
//                      (Admission::kRefuse); none left: a plain connection
//                      gets its 503 at once, a TLS one is closed.
//   Impl::AdmitFreed   a kRefuse connection with its head read, once the
//                      passes its arrival asked for have run
//                      (ShedPassesAsked, ShedPassesLeft; the session's
//                      TakeFreedPlace): the place a pass freed, then served
//                      as any other (SessionBase::Admitted).
//
// Who is shed (ShedWaiting, on each worker's own thread): connections that
// wait (Waiting below, not kNo) and have waited shed_min_wait, idle ones
// first, then the oldest; never one in an exchange, upgraded, or let in to
// be refused.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace zentrova::router {

// What a client connection is waiting for, as far as shedding is concerned.
enum class Waiting {
  kNo,         // in an exchange (its head complete) or upgraded: never shed
  kIdle,       // for the next request after one was served: shed first
  kHandshake,  // in its TLS handshake
  kFirstByte,  // for the first byte of its first request
  kHead,       // for the rest of a head begun
  kLinger,     // for the client to close, after an error answer
};

// How a connection was let in: to be served, or only to be answered 503
// (over the cap).
enum class Admission { kServe, kRefuse };

// A client connection counted against the engine's cap, and against the
// worker it is given to, until destroyed or released (then counted as
// closed).
class ClientSlot {
 public:
  ClientSlot(std::atomic<std::size_t>& count, std::atomic<std::size_t>& closed)
      : count_(&count), closed_(&closed) {}
  ClientSlot(ClientSlot&& o) noexcept
      : count_(std::exchange(o.count_, nullptr)),
        closed_(o.closed_),
        worker_count_(std::exchange(o.worker_count_, nullptr)) {}
  // Gives back the place held, then holds `o`'s.
  ClientSlot& operator=(ClientSlot&& o) noexcept {
    if (this != &o) {
      Release();
      count_ = std::exchange(o.count_, nullptr);
      closed_ = o.closed_;
      worker_count_ = std::exchange(o.worker_count_, nullptr);
    }
    return *this;
  }
  ~ClientSlot() { Release(); }
  // The connection no longer counts (it was closed): its place is free at
  // once, before its session has ended.
  void Release() {
    if (worker_count_)
      std::exchange(worker_count_, nullptr)->fetch_sub(1, std::memory_order_relaxed);
    if (!count_) return;
    std::exchange(count_, nullptr)->fetch_sub(1, std::memory_order_relaxed);
    closed_->fetch_add(1, std::memory_order_relaxed);
  }
  // Counts the connection against a worker's count (once).
  void AssignTo(std::atomic<std::size_t>& worker_count) {
    worker_count_ = &worker_count;
    worker_count_->fetch_add(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::size_t>* count_;
  std::atomic<std::size_t>* closed_;
  std::atomic<std::size_t>* worker_count_ = nullptr;
};

// One worker's shedding passes: posted to its thread by Admit, at most one
// waiting at a time, each run once the places it frees are free. Only
// admission.cpp touches them.
struct ShedPasses {
  std::atomic<bool> pending{false};  // a pass is posted and has not run yet
  std::atomic<std::uint64_t> asked{0};
  std::atomic<std::uint64_t> ran{0};
};

// Whether freed heap memory should go back to the system now (malloc_trim,
// proxy.h), looked at every trim interval: at least kTrimAfterClosed
// connections closed since the last trim, and the most open at once since
// the last look (`recent`, those open at that look included) is at most
// half of the most open at once since the last trim (`peak`). The number
// open at the moment of a look is not enough: a stream of short connections
// dips below half its peak between them, and a trim under load stalls the
// thread that makes it and the heaps it walks.
inline constexpr std::size_t kTrimAfterClosed = 256;
inline bool TimeToTrim(std::size_t closed, std::size_t recent, std::size_t peak) {
  return closed >= kTrimAfterClosed && recent <= peak / 2;
}

}  // namespace zentrova::router
