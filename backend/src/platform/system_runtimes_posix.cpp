#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "platform/system_runtimes.h"

namespace zentrova::platform {
namespace fs = std::filesystem;

namespace {

// PHP's own extension folder (/usr/lib/php/<API number>): the folder of
// digits under /usr/lib/php with the highest number, which with one PHP
// version installed is its only one.
fs::path PhpExtensionDir() {
  fs::path best;
  std::error_code ec;
  for (fs::directory_iterator it("/usr/lib/php", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || name.empty() ||
        !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) {
      continue;
    }
    if (best.empty() || name > best.filename().string()) best = it->path();
  }
  return best.empty() ? fs::path("/usr/lib/php/20220829") : best;
}

// The first node on PATH, as the shell's command -v finds it; Debian's
// package's place when there is none.
fs::path NodeProgram() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    const fs::path candidate = fs::path(dir) / "node";
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "/usr/bin/node";
}

}  // namespace

std::vector<SystemRuntime> SystemRuntimes() {
  using enum Placement;
  std::vector<SystemRuntime> all;
  all.push_back({RuntimeEngine::kApache,
                 "apache-",
                 "/usr/sbin/apache2",
                 {"-v"},
                 {{"bin/httpd", "/usr/sbin/apache2", kLink},
                  {"modules", "/usr/lib/apache2/modules", kLink},
                  {"conf/mime.types", "/etc/mime.types", kCopy}}});
  std::vector<RuntimeFile> nginx = {{"sbin/nginx", "/usr/sbin/nginx", kLink}};
  for (const char* name :
       {"mime.types", "fastcgi_params", "fastcgi.conf", "scgi_params", "uwsgi_params"}) {
    nginx.push_back({std::string("conf/") + name, fs::path("/etc/nginx") / name, kCopy});
  }
  all.push_back({RuntimeEngine::kNginx, "nginx-", "/usr/sbin/nginx", {"-v"}, std::move(nginx)});
  // The Apache module lies beside the programs, where a PHP folder keeps it;
  // -n: the version probe reads no php.ini.
  all.push_back({RuntimeEngine::kPhp,
                 "php-",
                 "/usr/bin/php8.2",
                 {"-n", "-v"},
                 {{"php", "/usr/bin/php8.2", kLink},
                  {"php-cgi", "/usr/bin/php-cgi8.2", kLink},
                  {"ext", PhpExtensionDir(), kLink},
                  {"libphp8.2.so", "/usr/lib/apache2/modules/libphp8.2.so", kLink},
                  {"php.ini-development", "/usr/lib/php/8.2/php.ini-development", kCopy},
                  {"php.ini-production", "/usr/lib/php/8.2/php.ini-production", kCopy}}});
  // mariadb-install-db --basedir=<folder> looks for bin/my_print_defaults,
  // sbin/mariadbd, share/mysql and lib/mysql/plugin; detection for bin/mysqld.
  all.push_back({RuntimeEngine::kMariaDb,
                 "mariadb-",
                 "/usr/sbin/mariadbd",
                 {"--version"},
                 {{"bin/mysqld", "/usr/sbin/mariadbd", kLink},
                  {"sbin/mariadbd", "/usr/sbin/mariadbd", kLink},
                  {"bin/mariadb", "/usr/bin/mariadb", kLink},
                  {"bin/mariadb-admin", "/usr/bin/mariadb-admin", kLink},
                  {"bin/mariadb-install-db", "/usr/bin/mariadb-install-db", kLink},
                  {"bin/my_print_defaults", "/usr/bin/my_print_defaults", kLink},
                  {"bin/resolveip", "/usr/bin/resolveip", kLink},
                  {"share/mysql", "/usr/share/mysql", kLink},
                  {"lib/mysql/plugin", "/usr/lib/mysql/plugin", kLink}}});
  all.push_back({RuntimeEngine::kRedis,
                 "redis-",
                 "/usr/bin/redis-server",
                 {"--version"},
                 {{"redis-server", "/usr/bin/redis-server", kLink},
                  {"redis-cli", "/usr/bin/redis-cli", kLink}}});
  all.push_back({RuntimeEngine::kMemcached,
                 "memcached-",
                 "/usr/bin/memcached",
                 {"-V"},
                 {{"memcached", "/usr/bin/memcached", kLink}}});
  // npm, npx and corepack come from node's own folder, where a node
  // installation keeps them (Debian's nodejs has them in separate packages).
  const fs::path node = NodeProgram();
  std::vector<RuntimeFile> node_files = {{"node", node, kLink}};
  for (const char* name : {"npm", "npx", "corepack"}) {
    node_files.push_back({name, node.parent_path() / name, kLink, true});
  }
  all.push_back({RuntimeEngine::kNode, "node-", node, {"-v"}, std::move(node_files)});
  // No mail catcher is packaged in Debian: maildev from npm, started by its
  // launcher with the mail engine's command line. The folder is named like
  // the Mailpit folders detection knows ("mailpit-2.2.1", the version
  // maildev reports), and node enters it as "mailpit-node", which names the
  // server process, so the engine's check for a catcher already running on
  // its ports holds.
  const fs::path maildev = MaildevFolder();
  all.push_back({RuntimeEngine::kMail,
                 "mailpit-",
                 node,
                 {(maildev / "node_modules/maildev/bin/maildev").string(), "--version"},
                 {{"mailpit", maildev / "mailpit", kLink},
                  {"mailpit-node", node, kLink},
                  {"node_modules", maildev / "node_modules", kLink}}});
  return all;
}

fs::path MaildevFolder() { return "/var/cache/zentrova/maildev"; }

SystemRuntime SystemRuntimeOf(RuntimeEngine engine) {
  for (auto& runtime : SystemRuntimes()) {
    if (runtime.engine == engine) return runtime;
  }
  return {};
}

std::vector<fs::path> MissingSystemRuntimeFiles() {
  std::vector<fs::path> missing;
  for (const auto& runtime : SystemRuntimes()) {
    std::error_code ec;
    if (!fs::exists(runtime.version_program, ec)) missing.push_back(runtime.version_program);
    for (const auto& file : runtime.files) {
      if (!file.optional && !fs::exists(file.source, ec) &&
          std::find(missing.begin(), missing.end(), file.source) == missing.end()) {
        missing.push_back(file.source);
      }
    }
  }
  const SystemPhpMyAdmin pma = PhpMyAdminOfSystem();
  for (const fs::path& file :
       {pma.folder / "index.php", pma.folder / pma.vendor_config, pma.ca_bundle}) {
    std::error_code ec;
    if (!fs::exists(file, ec)) missing.push_back(file);
  }
  return missing;
}

SystemPhpMyAdmin PhpMyAdminOfSystem() {
  return {"/usr/share/phpmyadmin",
          {"index.php", "url.php", "show_config_errors.php", "js/messages.php",
           "libraries/vendor_config.php"},
          "libraries/vendor_config.php",
          "/etc/phpmyadmin/config.inc.php",
          "/var/lib/phpmyadmin/tmp/",
          "/etc/ssl/certs/ca-certificates.crt"};
}

std::string SystemRuntimePackagesHint() {
  return "install them with scripts/setup-deps.sh --test (as root)";
}

}  // namespace zentrova::platform
