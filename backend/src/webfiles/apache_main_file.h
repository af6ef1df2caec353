#pragma once

// The one main file of every Apache server Zentrova writes, and the parts of
// it that a main file written by an earlier release may lack.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/server_traits.h"

namespace zentrova::webfiles {

// The values written into an Apache main file; texts as they appear.
struct HttpdValues {
  std::string server_root;
  std::string logs_dir;  // absolute, or relative to the server root
  std::string conf_dir;  // empty: no per-site vhosts included
  std::string port;
  std::string document_root;  // empty: none (the vhosts name theirs)
  std::string error_log = "apache-error.log";
  std::string access_log = "apache-access.log";
};

// The one main file of every Apache server Zentrova writes: the first-run
// instance's, and the runtime folder's that created instances copy and
// patch. The lines the system's Apache needs (traits) beside the fixed
// ones: the modules sites rely on (.htaccess access rules and headers,
// directory listings, rewrites, the client's address), defined log formats,
// nothing served outside the sites' folders, no ".ht*" or ".user.ini" file
// served, and the router's forwarded scheme and client address.
std::string RenderApacheHttpd(const HttpdValues& values, const platform::ApacheTraits& traits);

// The template's parts that a main file written by an earlier release may
// lack (BringApacheMainFilesUpToDate adds them).
struct TemplateModule {
  std::string_view name;  // "headers_module"
  std::string_view file;  // "modules/mod_headers.so"
  bool active;            // false: listed, commented out
};
// Beside the MPM and the system's required modules, in the file's order.
std::span<const TemplateModule> ApacheTemplateModules();
// The "common" and "combined" LogFormat lines.
inline constexpr std::string_view kApacheLogFormats =
    "LogFormat \"%h %l %u %t \\\"%r\\\" %>s %b\" common\n"
    "LogFormat \"%h %l %u %t \\\"%r\\\" %>s %b \\\"%{Referer}i\\\" \\\"%{User-Agent}i\\\"\" "
    "combined\n";
// The router names port 443 in a forwarded HTTPS request's Host: Apache
// takes the request's port (PHP's SERVER_PORT) from there, and the Host the
// client sent is restored before anything else reads it.
inline constexpr std::string_view kApacheForwardedPort =
    "# The router names port 443 in the Host of a forwarded HTTPS request (the\n"
    "# request's port); the Host the client sent is restored\n"
    "RequestHeader edit Host \"^(.+):443$\" \"$1\" early\n";
// The router sends the client's address in X-Real-IP: Apache takes it as
// the request's (REMOTE_ADDR, access rules, logs) only from a connection
// that comes from loopback, where the router connects from; a LAN visitor is
// then never this machine to a site.
inline constexpr std::string_view kApacheClientAddress =
    "# The client's address is the one the router forwards, trusted only from\n"
    "# the router's own connection (loopback)\n"
    "RemoteIPHeader X-Real-IP\n"
    "RemoteIPInternalProxy 127.0.0.1 ::1\n";
// The block that refuses Apache's own files, with its comment.
inline constexpr std::string_view kApacheHtFilesDenied =
    "# Apache's own files (.htaccess, .htpasswd) are never served\n"
    "<Files \".ht*\">\n    Require all denied\n</Files>\n";
// PHP's per-folder settings, which only PHP outside Apache reads, are not
// served either.
inline constexpr std::string_view kApacheUserIniDenied =
    "# PHP's per-folder settings (.user.ini) are never served\n"
    "<Files \".user.ini\">\n    Require all denied\n</Files>\n";

// RenderApacheHttpd with this system's traits; the conf folder is the one
// beside the logs folder.
std::string ApacheInstanceHttpdTemplate(const std::filesystem::path& server_root,
                                        const std::filesystem::path& logs_dir, int64_t port);

// PHP as Apache's module: the runtime's folder and version.
struct ApacheModulePhp {
  std::filesystem::path php_dir;
  std::string version;
};

// Writes a new Apache instance's main file (ApacheInstanceHttpdTemplate) at
// `httpd_conf`, and, when `php` is set and its Apache module is there, the
// php.conf beside it (runtimes::RenderPhpConf) and the main file's Include of
// it. The first run's instance is made so. Each failure is logged and the
// next step goes on.
void WriteNewApacheInstanceFiles(const std::filesystem::path& httpd_conf,
                                 const std::filesystem::path& server_root,
                                 const std::filesystem::path& logs_dir, int64_t port,
                                 const std::optional<ApacheModulePhp>& php);

}  // namespace zentrova::webfiles
