/*
 * Turns an instance's type and port record into the engine, ports, file name and PHP mode used for
 * its files.
 */
#include "webfiles/engine.h"

#include "base/strings.h"

namespace zentrova::webfiles {

std::optional<Engine> EngineOf(std::string_view type) {
  // The whole trimmed word must match, so "apache2" names no engine.
  const std::string_view trimmed = TrimSpace(type);
  if (EqualFold(trimmed, "apache")) return Engine::kApache;
  if (EqualFold(trimmed, "nginx")) return Engine::kNginx;
  return std::nullopt;
}

std::optional<Engine> EngineOf(const config::WebServerInstance& web) { return EngineOf(web.type); }

int64_t HttpPort(const config::WebServerInstance& web) {
  return web.ports.http > 0 ? web.ports.http : kDefaultHttpPort;
}

int64_t FastCgiPort(const config::WebServerInstance& web) {
  // A record without a port gives 9070, not the default port plus 1000 (1080).
  return web.ports.http > 0 ? web.ports.http + 1000 : 9070;
}

std::string_view MainFileName(Engine engine) {
  return engine == Engine::kApache ? "httpd.conf" : "nginx.conf";
}

std::string_view PhpModeFor(Engine engine) {
  return engine == Engine::kApache ? "module" : "fastcgi";
}

}  // namespace zentrova::webfiles
