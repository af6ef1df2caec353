#pragma once

// Idle connections to the backends of one proxy I/O thread, kept for the
// next request to the same backend. Touched only on that thread (Forget
// excepted); the sockets belong to its event loop.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

namespace zentrova::router {

// Where a backend connection goes: a port on 127.0.0.1, or on the
// forwarded-HTTPS address (kForwardedHttpsAddress), whose connections a
// server answers with other blocks.
struct BackendAddress {
  int port = 0;
  bool https_address = false;
  bool operator==(const BackendAddress&) const = default;
};

class UpstreamPool {
 public:
  using Clock = std::chrono::steady_clock;
  using Socket = boost::asio::ip::tcp::socket;

  // A connection idle for `idle_timeout` is not reused; at most
  // `max_idle_per_backend` are kept per backend address.
  UpstreamPool(std::chrono::milliseconds idle_timeout, std::size_t max_idle_per_backend)
      : idle_timeout_(idle_timeout), max_idle_(max_idle_per_backend) {}

  // The most recently kept connection to `to` that is still open, has no
  // unread bytes and has not been idle too long; those that fail on the way
  // are closed. nullopt when none is left. Whether it is open is what this
  // thread's event loop has seen of it (an end the backend sent a moment
  // ago may be found by the request's first read: a request that may go
  // again is sent again), or, when `ask_socket`, what its socket says now
  // (for a request that must not go twice).
  std::optional<Socket> Take(BackendAddress to, Clock::time_point now, bool ask_socket = false);

  // Keeps a connection whose last exchange is complete; the oldest to the
  // same address is closed when it has its maximum already. `made_in`: the
  // generation() read before the connection was taken or made, so that one
  // in use when Forget was called is not reused either.
  void Put(BackendAddress to, Socket socket, Clock::time_point now, std::uint64_t made_in);

  // Closes every connection idle too long or no longer usable (the backend
  // closed it or sent something unasked).
  void Sweep(Clock::time_point now);

  // How often Sweep is worth calling.
  std::chrono::milliseconds sweep_period() const;

  // Closes every connection.
  void Clear() { idle_.clear(); }

  // Makes every connection kept so far unusable, to be closed by the next
  // Take or Sweep of the thread: the backends reread their configuration,
  // and a worker of the old one waits on each. Safe from any thread; a Take
  // that begins after it returns gets none of them.
  void Forget() { generation_.fetch_add(1); }
  std::uint64_t generation() const { return generation_.load(); }

 private:
  struct Idle {
    Socket socket;
    Clock::time_point since;
    std::uint64_t generation;  // generation_ when it was taken or made
  };
  bool Usable(Idle& conn, Clock::time_point now, bool ask_socket) const;

  const std::chrono::milliseconds idle_timeout_;
  const std::size_t max_idle_;
  struct Hash {
    std::size_t operator()(BackendAddress a) const {
      return std::hash<int>()(a.port * 2 + (a.https_address ? 1 : 0));
    }
  };
  std::unordered_map<BackendAddress, std::deque<Idle>, Hash> idle_;  // newest last
  std::atomic<std::uint64_t> generation_{0};                         // Forget's count
};

}  // namespace zentrova::router
