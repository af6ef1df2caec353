/*
 * Pins the mapping from type strings to engines and the port rules as tables of cases, each run
 * through a web server record.
 */
#include "webfiles/engine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zentrova::webfiles {
namespace {

TEST(EngineTest, TypeNamesTheEngine) {
  const struct {
    std::string type;
    std::optional<Engine> engine;
  } cases[] = {
      {"apache", Engine::kApache}, {"Apache", Engine::kApache}, {" APACHE\t", Engine::kApache},
      {"nginx", Engine::kNginx},   {"NGINX ", Engine::kNginx},  {"", std::nullopt},
      {"httpd", std::nullopt},     {"apache2", std::nullopt},   {"ngin x", std::nullopt},
  };
  // Calling the record overload also exercises the string overload it forwards to. The quoted type
  // in the failure message makes stray blanks visible.
  for (const auto& c : cases) {
    config::WebServerInstance web;
    web.type = c.type;
    EXPECT_EQ(EngineOf(web), c.engine) << '"' << c.type << '"';
  }
  EXPECT_EQ(MainFileName(Engine::kApache), "httpd.conf");
  EXPECT_EQ(MainFileName(Engine::kNginx), "nginx.conf");
  EXPECT_EQ(PhpModeFor(Engine::kApache), "module");
  EXPECT_EQ(PhpModeFor(Engine::kNginx), "fastcgi");
}

TEST(EngineTest, PortRules) {
  // Port 80 and port 0 share the HTTP port 80 but differ in the FastCGI port, 1080 against 9070; a
  // negative port behaves like 0.
  const struct {
    int64_t http, port, fastcgi;
  } cases[] = {{8080, 8080, 9080}, {80, 80, 1080}, {0, 80, 9070}, {-1, 80, 9070}};
  for (const auto& c : cases) {
    config::WebServerInstance web;
    web.ports.http = c.http;
    EXPECT_EQ(HttpPort(web), c.port) << c.http;
    EXPECT_EQ(FastCgiPort(web), c.fastcgi) << c.http;
  }
}

}  // namespace
}  // namespace zentrova::webfiles
