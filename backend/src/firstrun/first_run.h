#pragma once

// The first-run setup, written when the agent finds no configuration file:
// one Apache instance "web-default" with its folders, httpd.conf and
// vhosts.conf, one database instance "db-default" (recorded: its folder is
// made by the installation, instances::PrepareFirstRunDatabase), a default
// site with a PHP information page, and the configuration file itself.
// Everything lies under the folder of the configuration path, which thereby
// becomes the root folder; the instances' folders are the canonical ones of
// their kinds, <root>/instances/web/web-default and
// <root>/instances/databases/db-default. The configuration store runs it
// through the writer the agent's entry gives it (config::Store::SetFirstRunWriter).

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/server_traits.h"

namespace zentrova::firstrun {

inline constexpr int64_t kWebPortCandidates[] = {8080, 8081, 8090, 8093, 8888};
inline constexpr int64_t kDatabasePortCandidates[] = {3306, 3307, 3310, 3314};
inline constexpr char kDefaultDomain[] = "zentrova.test";
inline constexpr char kDefaultWebServerId[] = "web-default";
inline constexpr char kDefaultDatabaseId[] = "db-default";
// Where earlier first runs put the two instances' folders, relative to the
// root: installations made then keep them there.
inline constexpr char kEarlierWebServerFolder[] = "instances/web/web-default/apache";
inline constexpr char kEarlierDatabaseFolder[] = "databases/db-default";

// Writes the first-run setup around `config_path`. On Linux the Apache, PHP
// and database runtimes found in <root>/bin (the installation's runtime
// folders) give the instance's binPath, versions, server root, php.ini and
// the database program; with a PHP folder that carries the Apache module,
// the instance also gets conf/php.conf, included by httpd.conf, so it starts
// as it is. What is not found keeps the fixed values. A root folder that server
// files cannot quote (config::CheckServerPath) is refused before anything is written:
// "root folder: path <root as %q> cannot be used: it holds a double quote,
// \"$\" or a control character". Failures to create folders or write the
// server files are logged and the configuration file is still written (as
// config::WriteConfigFile does); its errors are returned: "refresh AppRoot:
// <error>" and "write <path>: <error>". Made for config::Store::SetFirstRunWriter:
// Load calls it under the configuration lock.
Status WriteDefaultConfig(const std::filesystem::path& config_path);

// The first candidate free on 127.0.0.1; when none is, a port the system
// assigns; when even that fails, the first candidate.
int64_t PickFreePort(std::span<const int64_t> candidates);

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
// directory listings, rewrites), defined log formats, nothing served outside
// the sites' folders, no ".ht*" file served, and the router's forwarded
// scheme.
std::string RenderApacheHttpd(const HttpdValues& values, const platform::ApacheTraits& traits);

// The template's parts that a main file written by an earlier release may
// lack (instances::BringApacheMainFilesUpToDate adds them).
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
// The block that refuses Apache's own files, with its comment.
inline constexpr std::string_view kApacheHtFilesDenied =
    "# Apache's own files (.htaccess, .htpasswd) are never served\n"
    "<Files \".ht*\">\n    Require all denied\n</Files>\n";

// RenderApacheHttpd with this system's traits; the conf folder is the one
// beside the logs folder.
std::string ApacheInstanceHttpdTemplate(const std::filesystem::path& server_root,
                                        const std::filesystem::path& logs_dir, int64_t port);

// One <VirtualHost *:*> block serving `site_dir` for `domain`, logging into
// `site_log_dir`, preceded by an empty line.
std::string ApacheVhostForSite(std::string_view domain, const std::filesystem::path& site_dir,
                               const std::filesystem::path& site_log_dir);

}  // namespace zentrova::firstrun
