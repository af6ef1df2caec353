#pragma once

// The generated vhost file of each web server: a header line, one block per
// site bound to the server (Apache: two for a site with HTTPS) and, when
// the custom-localhost preference routes localhost to it, one block for
// that. The servers listen on plain HTTP only; the reverse proxy terminates
// HTTPS and forwards the scheme in headers. nginx blocks pass PHP the
// forwarded scheme's variables (HTTPS, SERVER_PORT, REQUEST_SCHEME:
// file_patches.h) and split a path after the script into PATH_INFO as
// Apache does. Apache sets HTTPS from the router's header (its main file)
// and the port from the router's Host; its REQUEST_SCHEME comes from the
// block's ServerName alone: its file listens on the forwarded-HTTPS address
// too (kForwardedHttpsAddress, same port), and a site with HTTPS gets a
// second block there naming "https://<domain>:443", which the router's
// HTTPS requests for it reach. No site runs PHP of Zentrova's before its
// own.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/records.h"
#include "config/server_path.h"

namespace zentrova::webfiles {

// Regenerates the instance's vhost file from the document: "nginx" and
// "apache" (EngineOf) get their generator, any other type is
// skipped. An empty vhostsPath writes nothing. The file is replaced whole and
// atomically, one writer at a time; on any error it keeps its content. A site
// refused by CheckDomain or CheckServerPath is left out of the file with a
// warning in the log, not an error.
// Site logs go under <app_root>/logs/sites.
Status RefreshWebServerVHosts(const std::filesystem::path& app_root, const config::Config& doc,
                              const config::WebServerInstance& web);

// At start: the instance's vhost file brought in line with the document, as
// RefreshWebServerVHosts renders it, but written only when its text differs
// (a missing file counts as empty). Returns whether it was written; errors
// as RefreshWebServerVHosts's.
Result<bool> BringWebServerVHostsInLine(const std::filesystem::path& app_root,
                                        const config::Config& doc,
                                        const config::WebServerInstance& web);

// The one-shot "site-logs" step: regenerates every web server's file of the
// document; failures are collected as "vhosts(<id>): <error>" joined with
// "; ".
Status RunSiteLogsMigration(const std::filesystem::path& app_root, const config::Config& doc);

// What the generators need beyond the document, passed in so they can be
// run on any root folder and LAN address.
struct VHostContext {
  std::filesystem::path app_root;     // site logs go under <root>/logs/sites
  std::optional<std::string> lan_ip;  // the detected LAN address, when LAN is on
};

// The text of the file for the instance; sites are left out as
// RefreshWebServerVHosts says. No file is touched besides the site log
// folders it ensures and, for nginx, the rules file each server block
// includes: <conf folder>/site-rules/<first domain as SafeLogFolderName
// makes it>.conf ("localhost.conf" for the custom localhost app), the site's
// own rules as Apache reads a site's .htaccess. A missing one is made with a
// commented start; an existing one is never rewritten (it is the user's).
// A rules file that holds the prefix location of "/" (NginxRulesOwnRoot)
// takes the place of the block's own. One that holds any directive is
// tested with nginx (TestNginxServerBlock, the block as it would be
// written): when nginx refuses the block with it and accepts it without, the
// block leaves it out and says so (LeftOutRulesLine), and a warning is
// logged. One that holds a directive that changes where or as whom the
// server runs (RefusedNginxRulesDirective) is left out so, untested. nginx
// server blocks take the client's address from the router's X-Real-IP,
// trusted only from loopback, and limit request bodies as the
// server's PHP does (NginxClientMaxBodySize of the php.ini its PHP reads:
// iniPath, else php.ini beside its PHP program).
Result<std::string> RenderVHosts(const config::Config& doc, const config::WebServerInstance& web,
                                 const VHostContext& ctx);

// nginx's client_max_body_size for a server whose PHP reads `php_ini` (the
// file's text, "" when there is none): PHP's post_max_size (its last line
// outside [PATH=] and [HOST=] sections; PHP's K, M and G suffixes in either
// case; quotes and a trailing comment dropped), never below 50M; "0"
// (nginx's unlimited) for a size of 0 or less, PHP's own unlimited, or one
// too large to count. A size PHP would not read as one gives 50M. Written
// in M when whole megabytes, else in K when whole kilobytes, else in bytes.
std::string NginxClientMaxBodySize(std::string_view php_ini);

// The name of a site's log folder: lower-cased and trimmed, every run of
// characters other than a-z, 0-9, "." and "-" replaced by one "-";
// "unknown-site" when nothing is left.
std::string SafeLogFolderName(std::string_view name);

// Values written into server configuration files must not be able to change
// what the file says: a site folder or custom-localhost folder follows the
// configuration's rule for server paths (no double quote, "$" or control
// character; config/server_path.h); a domain follows the site-domain rule
// (base/domain.h: only letters, digits, ".", "-", "_" and "*", bounded
// lengths, no IP address). kBadInput otherwise, naming the value.
using config::CheckServerPath;
Status CheckDomain(std::string_view domain);

}  // namespace zentrova::webfiles
