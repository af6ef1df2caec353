#include "router/web_server_check.h"

#include <exception>

#include "base/log.h"

namespace zentrova::router {

std::optional<bool> WebServerCheck::Known(int port,
                                          const std::vector<std::uint64_t>& listeners) const {
  MutexLock lock(mu_);
  if (known_.contains({port, listeners})) return true;
  return std::nullopt;
}

boost::asio::awaitable<bool> WebServerCheck::Ask(int port, std::vector<std::uint64_t> listeners) {
  // Sessions that came together ask one after the other: the first answer
  // serves the rest.
  if (Known(port, listeners)) co_return true;
  bool ours = false;
  try {
    ours = holds_(port, listeners);
  } catch (const std::exception& e) {
    log::Printf("router: who holds port {}: {}", port, e.what());
  }
  if (ours) {
    MutexLock lock(mu_);
    if (known_.size() >= kMaxKnown) known_.clear();
    known_.emplace(port, std::move(listeners));
  }
  co_return ours;
}

}  // namespace zentrova::router
