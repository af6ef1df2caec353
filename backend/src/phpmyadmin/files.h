#pragma once

// phpMyAdmin's state and configuration files. phpMyAdmin 5 and the PHP it
// runs on ship under <root>/tools (phpmyadmin5, phpmyadmin-runtime,
// cacert.pem); everything the agent keeps for it lives in
// <root>/conf/phpmyadmin:
//
//   php.ini                   PHP settings of the phpMyAdmin runtime: made
//                             once from a template, then only its managed
//                             paths are rewritten
//   config.inc.php            phpMyAdmin's settings, the user's to edit: made
//                             once (with a cookie secret from the system's
//                             random source), then only its managed paths
//                             are rewritten and the recommended defaults
//                             added once
//   config.servers.inc.php    loader of the server list, rewritten at every
//                             preparation
//   phpmyadmin-servers.json   runtime state and server list (it holds the
//                             database password: mode 0600)
//   uploads/ tmp/ sessions/   phpMyAdmin's upload, temporary and session
//                             folders
//   access/                   who may use phpMyAdmin (below)
//
// and tools/phpmyadmin5/config.inc.php is the bridge to the editable
// configuration, tools/phpmyadmin-router.php the router of its server.
//
// The folder is private (0700). When the agent runs as root, it and what it
// holds belong to phpMyAdmin's own account
// (platform::ServiceUser(ServiceAccount::kPhpMyAdmin), added by the
// installation; a missing one is an error saying so), never to the servers'
// account that every site's PHP runs as: the database password and the
// cookie secret are that account's alone. <root>/conf stays the agent's
// with that account's group, which may only pass through it (0710); without
// root it is 0700. Because the account may change what the folder holds,
// the agent opens it as a handle and reads, writes and hands over its files
// only through it, never following a link there (platform::Folder). Every
// preparation brings an older layout to these owners and modes.
//
// phpMyAdmin is logged in by configuration, so its server serves only a
// browser that was sent to it by an opening through the API. access/ holds
// the secrets of that, each file named by the SHA-256 (lower-case hex) of
// its secret, which never lies on disk itself:
//
//   open-<hash>      a one-time key the agent issued for an opening's
//                    address, holding its expiry (seconds since 1970, a line)
//   session-<hash>   a browser session the router started with such a key;
//                    the browser holds its secret in a cookie
//
// The router (PhpMyAdminRouterText) takes a key's file by renaming it, so
// one request alone wins it, even under a race. Keys expire after
// kPhpMyAdminOpenKeyLifetime; the agent removes the expired ones at the next
// issue. Sessions live as long as the server that started them: the agent
// drops every key and session when it starts or stops the server.
//
// Every change of the servers file is one read-change-write under the file's
// lock (platform::FileMutex), written atomically; functions taking a `root`
// work on that root folder (the configuration store's AppRoot in the agent).

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/records.h"

namespace zentrova::phpmyadmin {

inline constexpr int64_t kPhpMyAdminDefaultPort = 41873;
inline constexpr int64_t kPhpMyAdminPhpIniSchema = 2;
inline constexpr int64_t kPhpMyAdminConfigSchema = 3;

// How long the key of an opening's address may wait for its first use.
inline constexpr std::chrono::seconds kPhpMyAdminOpenKeyLifetime{120};
// The query parameter of an opening's address that carries its key.
inline constexpr std::string_view kPhpMyAdminOpenKeyParam = "zentrova_open";

// The environment variable of phpMyAdmin's server that names the accounts
// whose connections its router answers: uids, comma-separated.
inline constexpr std::string_view kPhpMyAdminAccountsVariable = "ZENTROVA_PHPMYADMIN_BROWSERS";

// The paths of the files above under `root`.
struct PhpMyAdminPaths {
  explicit PhpMyAdminPaths(const std::filesystem::path& root);

  std::filesystem::path root;
  std::filesystem::path runtime_dir;      // tools/phpmyadmin-runtime
  std::filesystem::path php;              // its PHP program
  std::filesystem::path ext_dir;          // its ext folder
  std::filesystem::path app_dir;          // tools/phpmyadmin5
  std::filesystem::path index_php;        // its index.php
  std::filesystem::path bridge;           // its config.inc.php
  std::filesystem::path router;           // tools/phpmyadmin-router.php
  std::filesystem::path ca_bundle;        // tools/cacert.pem
  std::filesystem::path conf_dir;         // conf/phpmyadmin
  std::filesystem::path php_ini;          // conf/phpmyadmin/php.ini
  std::filesystem::path config;           // conf/phpmyadmin/config.inc.php
  std::filesystem::path servers_include;  // conf/phpmyadmin/config.servers.inc.php
  std::filesystem::path servers_file;     // conf/phpmyadmin/phpmyadmin-servers.json
  std::filesystem::path uploads_dir;
  std::filesystem::path tmp_dir;
  std::filesystem::path sessions_dir;
  std::filesystem::path access_dir;   // conf/phpmyadmin/access
  std::filesystem::path runtime_log;  // logs/phpmyadmin-runtime.log
  std::filesystem::path error_log;    // logs/phpmyadmin-runtime-error.log
};

// phpmyadmin-servers.json.
struct PhpMyAdminRuntimeState {
  bool initialized = false;
  int64_t port = kPhpMyAdminDefaultPort;  // 0 or less reads as the default
  std::string version = "5";              // blank reads as "5"
  int64_t php_ini_schema_version = 0;     // left out when 0
  int64_t config_schema_version = 0;      // left out when 0
};
struct PhpMyAdminServersFile {
  PhpMyAdminRuntimeState runtime;
  // Free-form objects: keys the agent does not know survive an update of
  // one entry. The agent writes zentrovaDbId, verbose, host, port, user,
  // password and auth_type.
  boost::json::array servers;
};

// The file's text: two-space indentation, `runtime` first, each server
// entry's keys in alphabetical order, with a final line feed.
Result<std::string> EncodePhpMyAdminServersFile(const PhpMyAdminServersFile& file);
// Parses the file's text: the record's own keys without regard to case;
// a port of 0 or less becomes 41873, a blank version "5", a missing list an
// empty one. Text that is not a JSON object: "invalid
// phpmyadmin-servers.json: ...".
Result<PhpMyAdminServersFile> DecodePhpMyAdminServersFile(std::string_view text);

// Reads the servers file; a missing one gives the defaults.
Result<PhpMyAdminServersFile> ReadPhpMyAdminServersFile(const std::filesystem::path& root);
// Writes it whole (the defaults applied, conf/phpmyadmin made private first).
Status WritePhpMyAdminServersFile(const std::filesystem::path& root,
                                  const PhpMyAdminServersFile& file);
// One read-change-write of the servers file under the file's lock: `change`
// returns false to write nothing.
Status EditPhpMyAdminServersFile(const std::filesystem::path& root,
                                 const std::function<Result<bool>(PhpMyAdminServersFile&)>& change);

// A port as a server entry may hold it: an integer as it is, a
// floating-point number truncated, a text trimmed and read as a decimal
// integer (0 when it is not one), anything else 0.
int64_t ParseAnyPort(const boost::json::value& value);

// The server list phpMyAdmin is opened with: one entry per database
// instance of `doc`, in order; returns the 1-based position of `db_id`.
// Marks the file initialized. Errors: "selected database id is required",
// "selected database instance not found" (nothing written).
Result<int64_t> WritePhpMyAdminServerConfig(const std::filesystem::path& root,
                                            const config::Config& doc, std::string_view db_id);

// The entry of a database that moved to another port (and maybe got a new
// name). "dbID and positive newPort required" for an empty id or a port of
// 0 or less; no entry for the id: nothing written, no error.
Status UpdatePhpMyAdminServerPort(const std::filesystem::path& root, std::string_view db_id,
                                  int64_t port, std::string_view name);
// The entry of a renamed database. "dbID and non-empty newName required".
Status UpdatePhpMyAdminServerVerbose(const std::filesystem::path& root, std::string_view db_id,
                                     std::string_view name);
// Drops the entries of a removed database: those naming its id, and those
// on 127.0.0.1 at its port (the port as text or number).
Status RemovePhpMyAdminServerConfig(const std::filesystem::path& root,
                                    const config::DatabaseInstance& db);

// Writes the page that opens phpMyAdmin at `address` with `key` without
// putting the key on any program's command line: a form that posts the key
// to the address as it loads, access/page-<SHA-256 of the key>.html, 0600
// and the agent's like the keys. Returns its path. The page goes when its
// key is used or expires (at the next issue), and with every key.
Result<std::filesystem::path> WritePhpMyAdminOpenPage(const std::filesystem::path& root,
                                                      std::string_view key,
                                                      std::string_view address);

// Issues the one-time key of an opening's address (64 lower-case hex
// digits from the system's random source), valid until `now` +
// kPhpMyAdminOpenKeyLifetime, and removes the keys expired at `now`. The
// key itself is never stored, logged or returned in an error.
Result<std::string> IssuePhpMyAdminOpenKey(const std::filesystem::path& root,
                                           std::chrono::system_clock::time_point now);
// Removes every key and session (and what the router left half-taken): no
// browser uses phpMyAdmin without a new opening.
Status DropPhpMyAdminAccess(const std::filesystem::path& root);

// The shipped files: the runtime and phpMyAdmin folders, the PHP program
// and index.php; then the migration and the state folders.
Status EnsurePhpMyAdminFiles(const std::filesystem::path& root);
// php.ini: made from the template when missing, else its managed paths
// rewritten; the schema version recorded.
Status EnsurePhpMyAdminPhpIni(const std::filesystem::path& root);
// config.inc.php, the servers loader and the bridge; the recommended
// defaults added once.
Status EnsurePhpMyAdminConfig(const std::filesystem::path& root);
// Moves the state of the older layout (kept under tools/ and conf/) into
// conf/phpmyadmin.
Status MigratePhpMyAdminState(const std::filesystem::path& root);

// The edits of the user's files, each writing only when the text changed.
Status RewritePhpMyAdminManagedPhpIniPaths(const std::filesystem::path& root);
Status RewritePhpMyAdminManagedConfigPaths(const std::filesystem::path& root);
Status AddPhpMyAdminRecommendedConfigDefaults(const std::filesystem::path& root);

// The generated texts.
std::string PhpMyAdminServersIncludeText();
std::string PhpMyAdminBridgeText();
// The router script of PHP's built-in server, which runs before anything
// else for every request. A connection whose client socket belongs to an
// account not named in kPhpMyAdminAccountsVariable (or to none: a socket
// already closed) is answered 403 "Forbidden: phpMyAdmin is open only to the
// account that runs Zentrova.", whatever it carries. A request whose Host
// is not 127.0.0.1, localhost
// or [::1] (any case) with the server's own port is answered 403 with a
// short plain text. A request whose query carries an opening's key
// (kPhpMyAdminOpenKeyParam) takes it when it is unused and unexpired,
// starts a session (cookie "zentrova_pma_<port>", HttpOnly,
// SameSite=Strict) and is sent (303) to the same address without the key;
// with a key it cannot take, a browser that has a session is sent there
// all the same, any other gets 403 and a short page. A request without a
// valid session gets a short page (200, so that the health probe of
// /index.php passes) saying that phpMyAdmin opens from Zentrova's database
// card. None of these runs phpMyAdmin code; only a request of a valid
// session is served as without a router.
std::string PhpMyAdminRouterText();
// Writes the router (tools/phpmyadmin-router.php) when it does not hold
// that text.
Status EnsurePhpMyAdminRouter(const std::filesystem::path& root);
// php.ini's template filled in: the extension lines are those whose module
// the runtime has and that are not built into its PHP. Errors for a path
// that cannot be written into a quoted php.ini value.
Result<std::string> PhpMyAdminPhpIniText(const PhpMyAdminPaths& paths);
// config.inc.php's template with the folders and the cookie secret.
Result<std::string> PhpMyAdminConfigText(const PhpMyAdminPaths& paths,
                                         std::string_view cookie_secret);

// File moves of the migration. A file moves only when its destination does
// not exist (rename, else an exclusive copy and the source's removal);
// links are moved as links and never followed.
Status MoveFileIfDestinationMissing(const std::filesystem::path& source,
                                    const std::filesystem::path& dest);
// The contents of a folder moved into another (names taken are kept beside
// as "<name>.migrated-<n>"); the emptied source is removed. A source that
// is a link is left alone.
Status MoveDirectoryContents(const std::filesystem::path& source,
                             const std::filesystem::path& dest);
// `path`, or the first "<path>.migrated-<n>" (n = 1, 2, ...) that does not
// exist.
std::filesystem::path NextMigrationPath(const std::filesystem::path& path);

}  // namespace zentrova::phpmyadmin
