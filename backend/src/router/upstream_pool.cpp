#include "router/upstream_pool.h"

#include <algorithm>

#include "platform/sockets.h"
#include "router/socket_read.h"

namespace zentrova::router {

bool UpstreamPool::Usable(Idle& conn, Clock::time_point now, bool ask_socket) const {
  if (conn.generation != generation_.load() || now - conn.since >= idle_timeout_) return false;
  // Nothing came since the last read emptied it, as far as this thread's
  // event loop has seen (no bytes, no end): idle and open without a system
  // call. Otherwise, or when asked to, the socket says.
  if (!ask_socket && !MayFindInput(conn.socket)) return true;
  return platform::IdleAndOpen(conn.socket.native_handle());
}

std::optional<UpstreamPool::Socket> UpstreamPool::Take(BackendAddress to, Clock::time_point now,
                                                       bool ask_socket) {
  auto it = idle_.find(to);
  if (it == idle_.end()) return std::nullopt;
  auto& idle = it->second;
  while (!idle.empty()) {
    Idle conn = std::move(idle.back());
    idle.pop_back();
    if (Usable(conn, now, ask_socket)) return std::move(conn.socket);
    boost::system::error_code ignored;
    conn.socket.close(ignored);
  }
  return std::nullopt;
}

void UpstreamPool::Put(BackendAddress to, Socket socket, Clock::time_point now,
                       std::uint64_t made_in) {
  auto& idle = idle_[to];
  if (idle.size() >= max_idle_) {
    boost::system::error_code ignored;
    idle.front().socket.close(ignored);
    idle.pop_front();
  }
  idle.push_back({std::move(socket), now, made_in});
}

void UpstreamPool::Sweep(Clock::time_point now) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& idle = it->second;
    std::erase_if(idle, [&](Idle& conn) {
      if (Usable(conn, now, /*ask_socket=*/false)) return false;
      boost::system::error_code ignored;
      conn.socket.close(ignored);
      return true;
    });
    it = idle.empty() ? idle_.erase(it) : std::next(it);
  }
}

std::chrono::milliseconds UpstreamPool::sweep_period() const {
  return std::max<std::chrono::milliseconds>(idle_timeout_ / 2, std::chrono::seconds(1));
}

}  // namespace zentrova::router
