#pragma once

// The folders and main configuration file of a new web server instance:
// the base file of the web server's runtime (its stock httpd.conf or
// nginx.conf) copied into the instance and edited in a fixed order, so the
// server uses the instance's document root, port, bind address and logs
// folder, loads the instance's vhosts file and, for Apache with PHP as a
// module, the instance's php.conf. Also the bulk enabling of
// access_compat_module in every Apache instance.
//
// Every edit reads the whole file, changes its text with line and pattern
// rules and replaces it atomically through platform::EditFile (one writer per
// file from the read to the write; the file keeps its owner and mode, a new
// one gets 0644); a text the edit leaves as it was is not written. A read
// failure is returned as platform reports it and nothing is written. An edit
// whose path or value is empty does nothing. Folders are made with their
// parents, mode 0755; nginx's temp folders are handed to the server account
// (platform::HandToServerUser); the logs folder stays root's, since the
// server's root master opens its logs and pid file there (the web server's
// start prepares it: webengine).
//
// Paths written into a file have the platform's separators
// (platform::NativePath); a path that could change what the file says (a
// double quote, "$", ";" or a control character: config::CheckServerPath
// with Semicolon::kRefuse) is refused with kBadInput before anything is
// written, by the preparation for every path of the instance and the
// runtime's root folder, and by each edit for the path it writes.

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "base/reach.h"
#include "config/records.h"
#include "runtimes/binary.h"

namespace zentrova::webfiles {

// Lays out the instance's folders and writes its main configuration file from
// the runtime's base file. The server listens on BindAddress(reach). `php`
// is passed through to the PHP wiring. Type "apache" or "nginx" in any case;
// another type fails with "unsupported web server engine <type as %q>". Each
// step's failure ends the preparation, wrapped with the step's text ("mkdir
// conf dir: ...", "copy base httpd.conf: ...", ...); what was made before
// stays.
// The PHP files (php_config.h) are written with `doc` and `app_root`.
Status PrepareWebServerInstanceFilesystem(const config::Config& doc,
                                          const std::filesystem::path& app_root,
                                          const config::WebServerInstance* inst, Reach reach,
                                          const runtimes::Binary& web_runtime,
                                          const runtimes::Binary& php_runtime);

// Enables access_compat_module in the configPath of every web server of type
// apache (any case), in configuration order. The first failure ends the run:
// "enable mod_access_compat for <id>: ...".
Status ApplyAccessCompatToAllApacheWebServers(const config::Config* doc);

// Gives the main file of every Apache web server (type apache, any case)
// what one from an earlier first run lacks beside the main file's template:
// the modules of access rules, directory listings, headers and the forwarded
// scheme loaded (a commented line uncommented, else added), the "common" and
// "combined" log formats defined when no "common" one is, ".ht*" and
// ".user.ini" files refused when no <Files> block names them, the Host's port 443 of a
// forwarded HTTPS request taken off when no RequestHeader edits the Host, and the router's
// client address taken (mod_remoteip, kApacheClientAddress) when no RemoteIPHeader line is
// there. Each file is written only when it changes; the first failure ends the run: "bring
// httpd.conf of <id> up to date: ...".
Status BringApacheMainFilesUpToDate(const config::Config* doc);
// The same for one file (created instances run it on their copy of the
// runtime's base file).
Status BringApacheMainFileUpToDate(const std::filesystem::path& path);

// The single edits, exposed for their tests.

// Uncomments "#LoadModule <module> ..." lines (without the blanks before the
// mark). Writes only when a line was uncommented; a module the file neither
// loads nor has commented is left alone.
Status PatchApacheEnableModule(const std::filesystem::path& path, std::string_view module);
Status PatchApacheServerRoot(const std::filesystem::path& path,
                             const std::filesystem::path& root_dir);
Status PatchApacheDocRoot(const config::WebServerInstance& inst);
Status PatchApachePort(const config::WebServerInstance& inst, Reach reach);
Status PatchApacheDirectoryIndex(const std::filesystem::path& path);
Status PatchInstanceVhostsInclude(const config::WebServerInstance& inst);
Status PatchApacheLogs(const std::filesystem::path& path, const std::filesystem::path& logs_dir);
// What Apache needs on this system (platform::Apache()): the MPM and the
// required modules loaded (a commented LoadModule line uncommented, else one
// put after ServerRoot), built-in modules and other MPMs not loaded (their
// lines commented out), runtime files and pid file in the logs folder, the
// MIME table, the server account when the agent runs as root. Adds only
// what is missing; a second run changes nothing.
Status PatchApachePlatform(const std::filesystem::path& path,
                           const std::filesystem::path& logs_dir);
// Every active root, error_log and access_log directive rewritten, the path
// in double quotes; without any root directive one is appended.
Status PatchNginxDocRoot(const std::filesystem::path& path, const std::filesystem::path& doc_root);
Status PatchNginxLogs(const std::filesystem::path& path, const std::filesystem::path& logs_dir);
Status PatchNginxVhostsInclude(const config::WebServerInstance& inst);
// Unless the file mentions "location ~ \.php" anywhere (a commented-out
// example counts), adds a PHP location to the first server block of the http
// block, just before its closing brace: the document root, FastCGI to
// php-cgi's socket (config::FastCgiSocket), the forwarded-HTTPS variables.
// "patchNginxPHPFastCGI: no server block found in <path>" without one.
Status PatchNginxPHPFastCGI(const config::WebServerInstance& inst,
                            const runtimes::Binary& php_runtime);
// "daemon off;", "pid logs/nginx.pid;" and the five temp paths under
// temp/ (nginx's compiled-in defaults lie outside the instance), each added
// when missing.
Status PatchNginxPlatform(const std::filesystem::path& path);

// Copies `source` over `destination` (its folder made first), mode 0644 for
// a new file.
Status CopyFile(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace zentrova::webfiles
