/*
 * Keeps yes answers in a mutex-guarded set and fills it from one worker thread. Warm and Ask both
 * look in the set again once they run there, then go through AskNow, the one place that adds to
 * it.
 */
#include "router/web_server_check.h"

#include <boost/asio/post.hpp>
#include <exception>

#include "base/log.h"
#include "platform/peer_account.h"

namespace zentrova::router {

std::optional<bool> WebServerCheck::Known(int port,
                                          const std::vector<std::uint64_t>& listeners) const {
  MutexLock lock(mu_);
  if (known_.contains({port, listeners})) return true;
  return std::nullopt;
}

void WebServerCheck::Warm(std::vector<int> ports) {
  boost::asio::post(pool_, [this, ports = std::move(ports)] {
    for (int port : ports) {
      auto listeners = platform::LoopbackListenerInodes(port);
      if (!listeners || listeners->empty() || Known(port, *listeners)) continue;
      AskNow(port, std::move(*listeners));
    }
  });
}

boost::asio::awaitable<bool> WebServerCheck::Ask(int port, std::vector<std::uint64_t> listeners) {
  // Sessions that came together ask one after the other: the first answer
  // serves the rest.
  if (Known(port, listeners)) co_return true;
  co_return AskNow(port, std::move(listeners));
}

bool WebServerCheck::AskNow(int port, std::vector<std::uint64_t> listeners) {
  bool ours = false;
  try {
    ours = holds_(port, listeners);
  } catch (const std::exception& e) {
    log::Printf("router: who holds port {}: {}", port, e.what());
  }
  if (ours) {
    // The lock is taken only after holds_ has returned, so Known does not wait for a running
    // question. A no or an exception is not kept, and the next request asks again.
    MutexLock lock(mu_);
    if (known_.size() >= kMaxKnown) known_.clear();
    known_.emplace(port, std::move(listeners));
  }
  return ours;
}

}  // namespace zentrova::router
