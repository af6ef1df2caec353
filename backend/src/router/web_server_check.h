#pragma once

// Whether what listens on a web server's port is the server Zentrova runs
// there, for the proxy engine's new backend connections
// (ProxyOptions::web_server_holds). The question reads processes'
// descriptors, so it is never asked on an I/O thread: a session looks up
// the answer given before for the same listening sockets (Known) and
// otherwise has it asked on this check's own thread (Ask) while its I/O
// thread serves others. Yes answers are kept per port and set of listening
// sockets, which stay the same while the same server listens: the first
// request after a web server's start asks once, the others ask nothing.
//
// Thread safety: Known from any thread; Ask's coroutine runs on executor().

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace zentrova::router {

class WebServerCheck {
 public:
  using Holds = std::function<bool(int port, const std::vector<std::uint64_t>& listeners)>;

  explicit WebServerCheck(Holds holds) : holds_(std::move(holds)) {}
  // Waits for the question being asked, if any; those not begun are dropped.
  ~WebServerCheck() { pool_.join(); }
  WebServerCheck(const WebServerCheck&) = delete;
  WebServerCheck& operator=(const WebServerCheck&) = delete;

  // True when `listeners` of `port` were found held by the server before;
  // nullopt when that is not known.
  std::optional<bool> Known(int port, const std::vector<std::uint64_t>& listeners) const
      EXCLUDES(mu_);

  // Asks `holds` (unless a question before answered yes for the same
  // sockets) on the check's thread: co_spawn it on executor().
  boost::asio::awaitable<bool> Ask(int port, std::vector<std::uint64_t> listeners) EXCLUDES(mu_);

  // Asks about the sockets listening on each port now, on the check's
  // thread, unless known; returns at once.
  void Warm(std::vector<int> ports);

  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

 private:
  // Asks `holds_` and keeps a yes; on the check's thread.
  bool AskNow(int port, std::vector<std::uint64_t> listeners) EXCLUDES(mu_);

  // Listening sockets found held by the server; cleared when it grows past
  // this many sets (ports whose sockets are long gone).
  static constexpr std::size_t kMaxKnown = 256;
  const Holds holds_;
  mutable Mutex mu_;
  std::set<std::pair<int, std::vector<std::uint64_t>>> known_ GUARDED_BY(mu_);
  boost::asio::thread_pool pool_{1};
};

}  // namespace zentrova::router
