/*
 * Turns the health of the two listeners into JSON through one shared lambda, so that both get the
 * same keys and the same rule for leaving out empty values.
 */
#include "proxyctl/proxy_control.h"

namespace zentrova::proxyctl {

boost::json::object ToJson(const ProxyHealth& health) {
  auto one = [](const ListenerHealth& h) {
    boost::json::object o;
    o["ok"] = h.ok;
    if (!h.blocked_process.empty()) o["blockedProcess"] = h.blocked_process;
    if (h.blocked_pid != 0) o["blockedPid"] = h.blocked_pid;
    if (!h.error.empty()) o["error"] = h.error;
    return o;
  };
  return boost::json::object{{"http", one(health.http)}, {"https", one(health.https)}};
}

}  // namespace zentrova::proxyctl
