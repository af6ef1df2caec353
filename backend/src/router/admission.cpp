// Admission of client connections against the cap and the shedding near
// it (admission.h tells the whole of it): every function that reads or
// changes the cap's counters and the workers' shedding passes.

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>

#include "router/engine.h"

namespace zentrova::router {

namespace {

// Closes up to `count` connections of this worker that have not brought a
// whole request head: those idle after a request first, then those in a
// handshake, waiting for a first byte, in the middle of a head or lingering
// after an error answer; the longest waiting first in each kind; none that
// has waited less than `min_wait`.
// Their places under the cap are free on return. Returns how many it closed.
std::size_t ShedWaiting(Worker& w, std::size_t count, std::chrono::milliseconds min_wait) {
  if (count == 0) return 0;
  const Clock::time_point waited_since = Clock::now() - min_wait;
  std::vector<SessionBase*> waiting;
  w.sessions.ForEach([&](SessionBase* s) {
    if (s->waiting() != Waiting::kNo && !s->refused() && s->waiting_since() <= waited_since) {
      waiting.push_back(s);
    }
  });
  auto order = [](const SessionBase* a, const SessionBase* b) {
    bool a_idle = a->waiting() == Waiting::kIdle, b_idle = b->waiting() == Waiting::kIdle;
    if (a_idle != b_idle) return a_idle;
    return a->waiting_since() < b->waiting_since();
  };
  count = std::min(count, waiting.size());
  std::partial_sort(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(count),
                    waiting.end(), order);
  for (std::size_t i = 0; i < count; ++i) waiting[i]->Shed();
  return count;
}

}  // namespace

std::optional<ClientSlot> ProxyEngine::Impl::Admit() {
  std::size_t open = clients.load(std::memory_order_relaxed);
  do {
    if (open >= max_clients) break;
  } while (!clients.compare_exchange_weak(open, open + 1, std::memory_order_relaxed));
  if (open + 1 >= shed_mark) {
    // Each thread closes an equal share of what is over the target.
    std::size_t over = std::min(open + 1, max_clients) - shed_target;
    std::size_t share = (over + workers.size() - 1) / workers.size();
    for (auto& worker : workers) {
      Worker* w = worker.get();
      if (w->shed.pending.exchange(true)) continue;
      w->shed.asked.fetch_add(1, std::memory_order_relaxed);
      asio::post(w->io, [this, w, share] {
        w->shed.pending = false;
        if (!w->stopping) {
          std::size_t shed = ShedWaiting(*w, share, options.shed_min_wait);
          if (shed > 0) NoteShed(shed);
        }
        // After the places it freed: a connection that sees the pass run
        // sees them.
        w->shed.ran.fetch_add(1, std::memory_order_release);
      });
    }
  }
  if (open >= max_clients) return std::nullopt;
  NoteOpen(open + 1);
  return ClientSlot(clients, closed);
}

std::optional<ClientSlot> ProxyEngine::Impl::AdmitFreed() {
  std::size_t open = clients.load(std::memory_order_relaxed);
  do {
    if (open >= max_clients) return std::nullopt;
  } while (!clients.compare_exchange_weak(open, open + 1, std::memory_order_relaxed));
  NoteOpen(open + 1);
  return ClientSlot(clients, closed);
}

std::optional<ClientSlot> ProxyEngine::Impl::AdmitRefusal() {
  std::size_t n = refusing.load(std::memory_order_relaxed);
  do {
    if (n >= max_refusing) return std::nullopt;
  } while (!refusing.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return ClientSlot(refusing, closed);
}

std::vector<std::uint64_t> ProxyEngine::Impl::ShedPassesAsked() const {
  std::vector<std::uint64_t> asked;
  asked.reserve(workers.size());
  for (const auto& w : workers) asked.push_back(w->shed.asked.load(std::memory_order_relaxed));
  return asked;
}

bool ProxyEngine::Impl::ShedPassesLeft(const std::vector<std::uint64_t>& asked) const {
  for (std::size_t i = 0; i < asked.size(); ++i) {
    if (workers[i]->shed.ran.load(std::memory_order_acquire) < asked[i]) return true;
  }
  return false;
}

void ProxyEngine::Impl::NoteRefused() {
  failures.Note(fmt::format("new connections answered 503 at the connection cap ({})", max_clients),
                [&] {
                  return fmt::format(
                      "router: {} client connections open, the cap: new connections are "
                      "answered 503 Service Unavailable",
                      max_clients);
                });
}

void ProxyEngine::Impl::NoteAnsweredAtOnce() {
  failures.Note(
      fmt::format("new connections answered 503 before their request at the connection cap ({})",
                  max_clients),
      [&] {
        return fmt::format(
            "router: {} client connections open, the cap, and {} being answered 503: a new "
            "connection answered 503 before its request",
            max_clients, max_refusing);
      });
}

void ProxyEngine::Impl::NoteClosedAtCap() {
  failures.Note(
      fmt::format("new connections closed unanswered at the connection cap ({})", max_clients),
      [&] {
        return fmt::format(
            "router: {} client connections open, the cap, and {} being answered 503: a new "
            "connection closed unanswered",
            max_clients, max_refusing);
      });
}

void ProxyEngine::Impl::NoteShed(std::size_t count) {
  failures.Note(
      fmt::format("waiting connections closed near the connection cap ({})", max_clients),
      [&] {
        return fmt::format(
            "router: near the connection cap ({}): {} waiting connections closed to make room",
            max_clients, count);
      },
      count);
}

}  // namespace zentrova::router
