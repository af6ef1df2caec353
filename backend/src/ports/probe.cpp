/*
 * Probes a loopback port in two ways and polls one of them until it gives the wanted answer or
 * time runs out. Waiting for an open port uses the connecting probe, waiting for a closed one the
 * listener table.
 */
#include "ports/probe.h"

#include <string>
#include <thread>

#include "base/text.h"
#include "platform/net.h"

namespace zentrova::ports {

bool PortOpen(int port) {
  return port > 0 && platform::CanConnectLoopback(port, std::chrono::milliseconds(300));
}

bool PortListening(int port) {
  if (port <= 0 || port > 65535) return false;
  auto listening = platform::TcpPortListening(port);
  return !listening || *listening;
}

Status WaitPort(int port, PortState want, std::chrono::milliseconds timeout,
                const std::function<bool()>& give_up) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const bool reached = want == PortState::kOpen ? PortOpen(port) : !PortListening(port);
    if (reached) return {};
    // Tested after the probe, so a zero timeout still probes once.
    if (std::chrono::steady_clock::now() >= deadline || (give_up && give_up())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
  return Fail(ErrorKind::kTimeout, "port " + std::to_string(port) + " not " +
                                       (want == PortState::kOpen ? "open" : "closed") + " after " +
                                       text::FormatDuration(timeout));
}

}  // namespace zentrova::ports
