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

// Makes a folder the servers write (logs, temporary files) the server
// account's when there is one (ServerUser() not empty): its owner and group
// become that account's. Nothing otherwise. The folder itself only, not its
// contents. kNotFound "no account <user> for the servers" when the account
// does not exist; the change of owner's failure as the system reports it.
Status HandToServerUser(const std::filesystem::path& dir);

// The servers whose programs drop root to an account of their own.
// Redis and the mail catcher drop nothing themselves: they are started as
// their account.
enum class ServiceAccount { kDatabase, kMemcached, kPhpMyAdmin, kRedis, kMail };

// The account that server runs as when the agent runs as root (MariaDB's
// "mysql", Memcached's "memcache", phpMyAdmin's "zentrova-pma", which the
// installation adds, Redis's "redis", the mail catcher the servers' account
// of ServerUser(); $ZENTROVA_DB_USER, $ZENTROVA_MEMCACHED_USER,
// $ZENTROVA_PHPMYADMIN_USER, $ZENTROVA_REDIS_USER and $ZENTROVA_MAIL_USER
// override them); empty when the agent is not root.
std::string ServiceUser(ServiceAccount service);

// Makes the folder `user`'s (owner and group); nothing for an empty user.
// kNotFound "no account <user> for the servers" when it does not exist.
Status HandToUser(const std::filesystem::path& dir, const std::string& user);

// A path as stored in the configuration and written into server files: the
// platform's own separators.
std::string NativePath(const std::filesystem::path& path);

}  // namespace zentrova::platform
