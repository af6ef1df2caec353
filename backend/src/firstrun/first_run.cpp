#include "firstrun/first_run.h"

#include <optional>
#include <system_error>

#include "base/log.h"
#include "config/app_root.h"
#include "config/config_file.h"
#include "config/records.h"
#include "config/server_path.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "ports/ports.h"
#include "runtimes/detect.h"
#include "runtimes/php_setup.h"
#include "webfiles/apache_main_file.h"
#include "webfiles/vhosts.h"

namespace zentrova::firstrun {
namespace fs = std::filesystem;

namespace {

// The page of the default site: phpinfo(), 19 bytes, no line feed.
constexpr std::string_view kInfoPage = "<?php phpinfo(); ?>";

void MkdirAll(const fs::path& dir) {
  if (auto s = platform::MakeDirs(dir); !s) log::Printf("warn: {}", s.error().message());
}

bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// php.ini of the PHP folder, else one of its samples, else php.ini anyway.
fs::path ChooseIniFile(const fs::path& php_dir) {
  for (const char* name : {"php.ini", "php.ini-development", "php.ini-production"}) {
    if (Exists(php_dir / name)) return php_dir / name;
  }
  return php_dir / "php.ini";
}

// The first runtime of the scanned list whose engine is one of `engines`.
const runtimes::Binary* FirstOf(const runtimes::Binaries& found,
                                std::initializer_list<std::string_view> engines) {
  for (const auto& b : found) {
    for (auto engine : engines) {
      if (b.engine == engine) return &b;
    }
  }
  return nullptr;
}

}  // namespace

int64_t PickFreePort(std::span<const int64_t> candidates) {
  for (int64_t port : candidates) {
    if (ports::IsPortFree(static_cast<int>(port))) return port;
  }
  if (auto picked = platform::TryListenLoopback(0)) return *picked;
  return candidates.empty() ? 0 : candidates.front();
}

Status WriteDefaultConfig(const fs::path& config_path) {
  const fs::path root = fs::absolute(config_path).parent_path();
  // Every path that httpd.conf and vhosts.conf quote lies under the root
  // folder and adds only fixed names to it: checking the root covers them all.
  if (auto s = config::CheckServerPath(platform::NativePath(root)); !s) {
    return Fail(std::move(s.error()).Wrap("root folder"));
  }
  // On Linux the installation lays out runtime folders in bin/: the instance
  // runs the Apache and PHP found there, the database records the database
  // found there. The fixed values stand for what is missing.
  runtimes::Binaries found;
  if (platform::Host() == platform::HostSystem::kLinux && Exists(root / "bin")) {
    if (auto scanned = runtimes::ScanBinDir(root / "bin", runtimes::PhpIniEdit::kNone)) {
      found = std::move(*scanned);
    }
  }
  const runtimes::Binary* apache = FirstOf(found, {"apache"});
  const runtimes::Binary* php = FirstOf(found, {"php"});
  const runtimes::Binary* database = FirstOf(found, {"mariadb", "mysql"});

  const fs::path apache_root = apache ? fs::path(apache->root_dir) : root / "bin" / "apache";
  const fs::path php_dir = php ? fs::path(php->root_dir) : root / "bin" / "php" / "php7.4";
  const fs::path instance_dir = root / "instances" / "web" / kDefaultWebServerId;
  const fs::path conf_dir = instance_dir / "conf";
  const fs::path sites_enabled = conf_dir / "sites-enabled";
  const fs::path logs_dir = instance_dir / "logs";
  const fs::path site_dir = root / "sites" / "default";
  const fs::path httpd_conf = conf_dir / "httpd.conf";
  const fs::path vhosts_conf = sites_enabled / "vhosts.conf";
  const fs::path db_dir = root / "instances" / "databases" / kDefaultDatabaseId;
  const fs::path db_program =
      database ? fs::path(database->executable)
               : root / "bin" / "mariadb" / "bin" / platform::ExecutableName("mysqld");

  for (const fs::path& dir : {conf_dir, sites_enabled, logs_dir, site_dir}) MkdirAll(dir);

  if (!Exists(site_dir / "index.php")) {
    // The default site only lacks its page then: the first run goes on.
    if (auto s = platform::WriteFileAtomic(site_dir / "index.php", kInfoPage, 0644); !s) {
      log::Printf("warn: failed writing default site index.php: {}", s.error().message());
    }
  }

  const int64_t web_port = PickFreePort(kWebPortCandidates);
  const int64_t db_port = PickFreePort(kDatabasePortCandidates);
  const fs::path ini_path = ChooseIniFile(php_dir);

  // PHP as a module of the found runtime, as an instance made from runtimes
  // has it.
  std::optional<webfiles::ApacheModulePhp> module;
  if (php) module = webfiles::ApacheModulePhp{.php_dir = php_dir, .version = php->version};
  webfiles::WriteNewApacheInstanceFiles(httpd_conf, apache_root, logs_dir, web_port, module);

  auto approot = config::DetectAppRoot(config_path);
  if (!approot) return Fail(std::move(approot.error()).Wrap("refresh AppRoot"));

  config::Config doc;
  doc.preferences.theme = "light";
  doc.preferences.approot = platform::NativePath(*approot);
  doc.daemon.api_port = 39055;

  config::Site site;
  site.id = "site-default";
  site.name = "Default";
  site.path = platform::NativePath(site_dir);
  site.domains = {kDefaultDomain};
  site.web_server_id = kDefaultWebServerId;
  doc.sites.push_back(std::move(site));

  config::WebServerInstance web;
  web.id = kDefaultWebServerId;
  web.name = "default";
  web.type = "apache";
  web.version = apache ? apache->version : "2.4.43";
  // Where the installation puts Apache when none was found, as the database
  // records its program: a web server without a program is a document the
  // agent refuses.
  web.bin_path =
      platform::NativePath(apache ? fs::path(apache->executable)
                                  : apache_root / "bin" / platform::ExecutableName("httpd"));
  web.config_path = platform::NativePath(httpd_conf);
  web.vhosts_path = platform::NativePath(vhosts_conf);
  web.logs_dir = platform::NativePath(logs_dir);
  web.color = "#2563eb";
  web.ports.http = web_port;
  web.php.enabled = true;
  web.php.mode = "module";
  web.php.ini_path = platform::NativePath(ini_path);
  web.php.version = php ? php->version : "7.4.33";
  if (php) web.php.bin_path = platform::NativePath(php->executable);
  doc.web_servers.push_back(std::move(web));

  config::DatabaseInstance db;
  db.id = kDefaultDatabaseId;
  // Named after what it runs: MariaDB where that is the installed server.
  db.name = database && database->engine == "mariadb" ? "Default MariaDB" : "Default MySQL";
  db.color = "#2563eb";
  db.type = database ? database->engine : "mysql";
  db.version = database ? database->version : "v10.4.11";
  db.port = db_port;
  db.data_dir = platform::NativePath(db_dir / "data");
  db.ini_path = platform::NativePath(db_dir / "my.ini");
  db.instance_dir = platform::NativePath(db_dir);
  db.logs_dir = platform::NativePath(db_dir / "logs");
  db.tmp_dir = platform::NativePath(db_dir / "tmp");
  db.bin_path = platform::NativePath(db_program);
  doc.databases.push_back(std::move(db));

  // The vhosts file as the agent renders it for the document (at every site
  // change and at its start), with its site logs under <root>/logs/sites.
  if (auto s = webfiles::RefreshWebServerVHosts(root, doc, doc.web_servers.front()); !s) {
    log::Printf("warn: failed writing site vhost: {}", s.error().message());
  }

  // Encoding cannot fail, so there is no "yaml marshal" error to report. The
  // atomic write's errors already read "write <path>: <reason>".
  return config::WriteConfigFile(config_path, doc);
}

}  // namespace zentrova::firstrun
