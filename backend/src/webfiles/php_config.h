#pragma once

// PHP of a web server instance: for Apache (PHP as a module) the php.ini the
// instance uses (its PHP runtime's, shared by every instance on that PHP)
// completed with the product's settings, the extension folder, the product's
// extensions, the fallback error log and OPcache; php.conf in the instance's
// conf folder, which loads the PHP module, points it at that php.ini and
// carries the instance's PHP error log and mail settings; and the Include of
// php.conf in httpd.conf. nginx instances run php-cgi (webengine) and get
// nothing here. Also the two bulk re-applications over every web server:
// the LAN bind address and the forwarded-HTTPS handling, each with fresh
// vhosts files.
//
// Files are edited through platform::EditFile (locked read-edit-atomic
// write; 0644 for a new file). Paths that could change what a file says
// (config::CheckServerPath with Semicolon::kRefuse) are refused with
// kBadInput.

#include <filesystem>
#include <string>

#include "base/error.h"
#include "config/records.h"

namespace zentrova::webfiles {

// Writes php.ini and php.conf for an instance whose PHP is enabled in
// "module" mode (any case); does nothing for others. "nil web server
// instance" without one; "PHP binPath is empty in instance <id>". The CA
// bundle is the one under `app_root`; the mail lines name `doc`'s mail
// server.
Status WriteInstancePHPConfigFromYAML(const config::Config& doc,
                                      const std::filesystem::path& app_root,
                                      const config::WebServerInstance* inst);

// php.conf as an earlier release wrote it set upload_max_filesize and
// post_max_size itself (php_value lines), over what php.ini says: those
// lines go, the rest stays. Nothing for an instance without PHP in module
// mode or without the file; written only when a line went.
Status DropPhpConfValueLines(const config::WebServerInstance& inst);

// The mail lines of php.conf for the mail server `mail_server_id` names in
// `doc`; "" for none.
std::string MailServerPHPConfLines(const config::Config& doc, const std::string& mail_server_id);

// Makes httpd.conf include the instance's php.conf: other php.conf Includes
// are commented out, the own line is appended when missing.
Status PatchInstancePHPInclude(const config::WebServerInstance& inst);

// The LAN flag of `doc` applied to every web server's bind address, each
// one's vhosts file regenerated (site logs under `app_root`). The first
// failure ends the run.
Status ApplyLANStateToAllWebServers(const std::filesystem::path& app_root,
                                    const config::Config* doc);

// The forwarded-HTTPS edits on every web server, then, when all succeeded,
// every vhosts file regenerated. The first failure ends the run.
Status EnsureHTTPSForwardingForAllWebServers(const std::filesystem::path& app_root,
                                             const config::Config* doc);

}  // namespace zentrova::webfiles
