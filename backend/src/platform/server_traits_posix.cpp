#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/strings.h"
#include "platform/server_traits.h"

namespace zentrova::platform {

std::string ServerUser() {
  if (::geteuid() != 0) return "";
  const char* user = std::getenv("ZENTROVA_SERVER_USER");
  if (user && !TrimSpace(user).empty()) return std::string(TrimSpace(user));
  return "www-data";
}

Status HandToUser(const std::filesystem::path& dir, const std::string& user) {
  if (user.empty()) return {};
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(user.c_str(), &entry, buf.data(), buf.size(), &found) != 0 || !found) {
    return Fail(ErrorKind::kNotFound, "no account " + user + " for the servers");
  }
  if (::chown(dir.c_str(), found->pw_uid, found->pw_gid) != 0) {
    return Fail(ErrnoError("chown " + dir.string() + " to " + user, errno));
  }
  return {};
}

Status HandToServerUser(const std::filesystem::path& dir) { return HandToUser(dir, ServerUser()); }

std::string ServiceUser(ServiceAccount service) {
  if (::geteuid() != 0) return "";
  struct Default {
    const char* variable;
    const char* user;
  };
  Default account{"ZENTROVA_DB_USER", "mysql"};
  switch (service) {
    case ServiceAccount::kDatabase:
      break;
    case ServiceAccount::kMemcached:
      account = {"ZENTROVA_MEMCACHED_USER", "memcache"};
      break;
    case ServiceAccount::kPhpMyAdmin:
      account = {"ZENTROVA_PHPMYADMIN_USER", "zentrova-pma"};
      break;
    case ServiceAccount::kRedis:
      account = {"ZENTROVA_REDIS_USER", "redis"};
      break;
    case ServiceAccount::kMail:
      account = {"ZENTROVA_MAIL_USER", nullptr};
      break;
  }
  const char* set = std::getenv(account.variable);
  if (set && !TrimSpace(set).empty()) return std::string(TrimSpace(set));
  return account.user ? std::string(account.user) : ServerUser();
}

ApacheTraits Apache() {
  ApacheTraits traits;
  // mod_php is not thread-safe here: prefork.
  traits.mpm = {"mpm_prefork_module", "modules/mod_mpm_prefork.so"};
  // Debian's apache2 carries these compiled in (apache2 -l).
  traits.builtin_modules = {"log_config_module", "logio_module",    "version_module",
                            "unixd_module",      "watchdog_module", "so_module"};
  traits.required_modules = {{"authz_core_module", "modules/mod_authz_core.so"}};
  traits.runtime_dir_in_logs = true;
  traits.types_config = "conf/mime.types";
  // Apache refuses to serve as root; its children switch to this account.
  traits.user = ServerUser();
  traits.group = traits.user;
  traits.path_separator = '/';
  return traits;
}

std::vector<std::string> PhpProcessVariables() { return {"PHP_INI_SCAN_DIR="}; }

std::vector<std::filesystem::path> OpcacheModuleFiles() { return {"ext/opcache.so"}; }

std::string PortDiagnosisCommand() { return "ss -ltnp"; }

std::string NativePath(const std::filesystem::path& path) {
  return path.lexically_normal().string();
}

}  // namespace zentrova::platform
