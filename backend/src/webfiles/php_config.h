#pragma once

// PHP of a web server instance: for Apache (PHP as a module) the php.ini the
// instance uses (its PHP runtime's, shared by every instance on that PHP)
// completed with the product's settings, the extension folder, the product's
// extensions, the fallback error log and OPcache; php.conf in the instance's
// conf folder, which loads the PHP module, points it at that php.ini and
// carries the instance's PHP error log, mail settings and the settings of
// InstancePhpSettings; and the Include of php.conf in httpd.conf (how PHP
// learns the forwarded scheme: vhosts.h). nginx instances run php-cgi
// (webengine) and get nothing here. Also the two bulk re-applications over
// every web server: the LAN bind address and the forwarded-HTTPS handling,
// each with fresh vhosts files.
//
// Files are edited through platform::EditFile (locked read-edit-atomic
// write; 0644 for a new file). Paths that could change what a file says
// (config::CheckServerPath with Semicolon::kRefuse) are refused with
// kBadInput.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// Writes only php.conf of an instance whose PHP is enabled in "module"
// mode, from `doc` as it is now; written only when its text changes. The
// web engine brings it in line at every Apache start and restart (kLeave:
// an instance without a php.conf, whose main file then loads no PHP of
// Zentrova's, is left so, and an existing one keeps the PHP folder its
// "Define PHPDIR" names), which keeps the settings that follow the document
// current (the mail server, the default database).
// Errors as WriteInstancePHPConfigFromYAML's.
enum class PhpConfMissing { kCreate, kLeave };
Status WriteInstancePhpConf(const config::Config& doc, const std::filesystem::path& app_root,
                            const config::WebServerInstance& inst, PhpConfMissing missing);

// A setting a web server gives its PHP beside php.ini: a php_value line of
// php.conf for Apache (php_admin_value at kSystem, for settings PHP takes
// only there), "-d name=value" for php-cgi.
enum class PhpLevel { kUser, kSystem };
struct PhpSetting {
  std::string name;
  std::string value;
  PhpLevel level = PhpLevel::kUser;
  bool operator==(const PhpSetting&) const = default;
};

// php-cgi's "-d" argument giving `name` the value `value` exactly: php-cgi
// reads what follows "=" as a php.ini value, where quotes, "$", "\" and
// ";" mean something, so any value but a plain word goes in double quotes
// with those escaped.
std::string PhpIniDefine(std::string_view name, std::string_view value);

// The settings of every web server's PHP:
// - its own session folder (config::PhpSessionFolder), with PHP's clean-up
//   of old sessions on (the system's PHP leaves that to a job of its own,
//   which only knows its own folder);
// - the default database's socket (config::DefaultDatabase) as the MySQL
//   clients' default (pdo_mysql, mysqli, mysql), so that "localhost" reaches
//   that server as a site's configuration names it; none without a database.
// A path a server file could not hold (config::CheckServerPath, ";"
// refused) leaves its settings out, with a warning in the log.
std::vector<PhpSetting> InstancePhpSettings(const config::Config& doc,
                                            const config::WebServerInstance& inst);

// The mail lines of php.conf (platform::PhpMailSettings, the sender in
// `app_root`) for the mail server `mail_server_id` names in `doc`: with
// none, the sendmail_path that fails every message and tells why in
// `error_log`.
std::string MailServerPHPConfLines(const config::Config& doc, const std::string& mail_server_id,
                                   const std::filesystem::path& app_root,
                                   const std::filesystem::path& error_log);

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
