#pragma once

// What the servers Zentrova runs need on this system to start: the lines a
// generated server configuration adds or leaves out here, and the account
// servers run as. The generators keep every literal of their own and ask
// this layer only for what differs between systems.

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace zentrova::platform {

struct ApacheModule {
  std::string name;  // "mpm_prefork_module"
  std::string file;  // relative to the server root: "modules/mod_mpm_prefork.so"
};

struct ApacheTraits {
  // The multi-processing module (PHP as a module needs a non-threaded one).
  ApacheModule mpm;
  // Modules compiled into the server binary: loading them again fails.
  std::vector<std::string> builtin_modules;
  // Modules the generated files rely on that the server does not carry
  // built in ("Require" needs authz_core).
  std::vector<ApacheModule> required_modules;
  // Where the server keeps its runtime files (mutexes, shared memory);
  // true: in the instance's logs folder.
  bool runtime_dir_in_logs = false;
  // The MIME table, relative to the server root; empty: the server's default.
  std::string types_config;
  // The account the server's children switch to; empty: none.
  std::string user;
  std::string group;
  // Separator of the paths written into the file.
  char path_separator = '/';
};

ApacheTraits Apache();

// Variables every PHP process gets on this system, "NAME=value" (here an
// empty PHP_INI_SCAN_DIR, so a distribution's conf.d never loads behind the
// runtime's own php.ini).
std::vector<std::string> PhpProcessVariables();

// The files that hold PHP's OPcache extension, relative to a PHP runtime
// folder, in the order they are looked for (on Windows ext\php_opcache.dll,
// then ext\opcache.dll; here ext/opcache.so).
std::vector<std::filesystem::path> OpcacheModuleFiles();

// The command a user runs to see who holds or blocks a port.
std::string PortDiagnosisCommand();

// The unprivileged account servers run as when the agent runs as root
// ($ZENTROVA_SERVER_USER, default "www-data"); empty when it does not.
std::string ServerUser();

// Makes a folder the servers write (temporary files, never a folder a root
// master opens its logs in) the server account's when there is one
// (ServerUser() not empty), as HandToUser does. Nothing otherwise.
Status HandToServerUser(const std::filesystem::path& dir);

// The logs folder of a server whose master runs as root and opens its logs
// and pid file there (Apache, nginx): were another account able to change
// the folder, it could point a log's name at any file, which the master then
// appends to or creates. Made (MakeDirs) when missing. When this process is
// root and the folder belongs to another account or has group or other write
// bits (a folder once handed to the servers' account), it is taken back:
// owner and group root, those write bits dropped. Then, in it, an entry named
// as one of `master_files` that is a symbolic link, not a regular file or a
// file with another hard link is removed, so the master makes its own; a
// folder of that name is left. Each of `server_files`, a file the servers'
// account writes in that folder (PHP's error log), is cleared the same way,
// then made when missing and handed to `server_user` when that is not empty
// (the account the sites' PHP runs as, SitesPhpAccount). Every
// step through the folder's handle, never following a link. Errors name the
// step: "take back <dir>: ...", "remove <dir>/<name>: ...",
// "hand <dir>/<name> to <user>: ...".
Status PrepareRootLogsFolder(const std::filesystem::path& dir,
                             const std::vector<std::string>& master_files,
                             const std::vector<std::string>& server_files,
                             const std::string& server_user);

// The account the sites' PHP runs as (Apache's children, php-cgi).
struct PhpAccount {
  std::string user;  // empty: this process's own (the agent is not root)
  // Set for the session account: Apache's "User" and "Group" values
  // (`user`, "#<gid>"), which replace those of its main file at the start.
  std::string apache_group;
};

// The account the sites' PHP runs as for the root folder `root_folder`. When
// this process is root: the session account (SessionAccountFor, session.h)
// when that is known and not root, so what a site's PHP makes belongs to the
// user as on the user's own machine; else the servers' account
// (ServerUser()), never root. When this process is not root, its own.
PhpAccount SitesPhpAccount(const std::filesystem::path& root_folder);

// The servers that run as an account of their own: the database, Memcached
// and phpMyAdmin drop root to it themselves; Redis and the mail catcher drop
// nothing and are started as it.
enum class ServiceAccount { kDatabase, kMemcached, kPhpMyAdmin, kRedis, kMail };

// The account that server runs as when the agent runs as root (MariaDB's
// "mysql", Memcached's "memcache", phpMyAdmin's "zentrova-pma", which the
// installation adds, Redis's "redis", the mail catcher the servers' account
// of ServerUser(); $ZENTROVA_DB_USER, $ZENTROVA_MEMCACHED_USER,
// $ZENTROVA_PHPMYADMIN_USER, $ZENTROVA_REDIS_USER and $ZENTROVA_MAIL_USER
// override them); empty when the agent is not root.
std::string ServiceUser(ServiceAccount service);

// The accounts Zentrova's own servers listen as (uids): root, this
// process's, the servers' account, every service account above that exists
// here, and the session account of the root folder (SessionAccountFor), whose
// site programs (Node, PHP) the router forwards to. Another account's
// listener on a server's port is not that server, whatever its program is
// called: any local account may listen on an unprivileged port while the
// server is down. Looks the accounts up each call.
std::vector<unsigned> ServingAccounts(const std::filesystem::path& root_folder);

// Makes the folder (or file) `user`'s, owner and group; nothing for an empty
// user. The object itself only, not a folder's contents. It is reached as
// WriteFileAtomic reaches a file (files.h): a link on the way or at `dir` is
// followed only when no account but root or ours could have put it there,
// else kDenied "chown <dir> to <user>: <link> is a symbolic link in a folder
// another account can write", and nothing changes owner; the owner is changed
// through the opened object, never by path. Only a folder, or a regular file
// with no other name, is handed over (checked on the opened object): kDenied
// "chown <dir> to <user>: the file has other names (hard links)" or "...: not
// a folder or a regular file". kNotFound "no account <user> for the servers"
// when the account does not exist; other failures "chown <dir> to <user>:
// <reason>".
Status HandToUser(const std::filesystem::path& dir, const std::string& user);

// A path as stored in the configuration and written into server files: the
// platform's own separators.
std::string NativePath(const std::filesystem::path& path);

}  // namespace zentrova::platform
