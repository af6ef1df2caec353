#pragma once

// Which web server an instance runs and the port rules its files follow.
// Every package that decides between Apache and nginx, or needs the HTTP port
// a file names, asks here; nothing else reads the type string.

#include <cstdint>
#include <optional>
#include <string_view>

#include "config/records.h"

namespace zentrova::webfiles {

enum class Engine { kApache, kNginx };

// The engine a type names: "apache" or "nginx", blanks around it ignored,
// any case. nullopt for any other type: such an instance gets no files and
// is neither started nor stopped.
std::optional<Engine> EngineOf(std::string_view type);
std::optional<Engine> EngineOf(const config::WebServerInstance& web);

// The HTTP port a server listens on when its record names none.
inline constexpr int64_t kDefaultHttpPort = 80;

// The instance's HTTP port as its files name it: ports.http, or
// kDefaultHttpPort when that is not positive.
int64_t HttpPort(const config::WebServerInstance& web);

// The TCP port php-cgi listened on in earlier versions: the HTTP port +
// 1000, 9070 without one. Files written then still name it
// ("fastcgi_pass 127.0.0.1:<port>;"); it is how they are recognised and
// moved to the socket (config::FastCgiSocket).
int64_t FastCgiPort(const config::WebServerInstance& web);

// The main file's name in the instance's conf folder: "httpd.conf" or
// "nginx.conf".
std::string_view MainFileName(Engine engine);

// How a new instance of the engine runs PHP: Apache as a module ("module"),
// nginx through php-cgi ("fastcgi").
std::string_view PhpModeFor(Engine engine);

}  // namespace zentrova::webfiles
