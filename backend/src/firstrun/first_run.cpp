#include "firstrun/first_run.h"

#include <fmt/format.h>

#include <system_error>

#include "base/log.h"
#include "config/app_root.h"
#include "config/config_file.h"
#include "config/records.h"
#include "config/server_path.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/php_files.h"
#include "platform/system.h"
#include "ports/ports.h"
#include "runtimes/detect.h"
#include "runtimes/php_setup.h"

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

std::span<const TemplateModule> ApacheTemplateModules() {
  static constexpr TemplateModule kModules[] = {
      {"access_compat_module", "modules/mod_access_compat.so", true},
      {"alias_module", "modules/mod_alias.so", true},
      {"authz_host_module", "modules/mod_authz_host.so", true},
      {"autoindex_module", "modules/mod_autoindex.so", true},
      {"dir_module", "modules/mod_dir.so", true},
      {"expires_module", "modules/mod_expires.so", false},
      {"headers_module", "modules/mod_headers.so", true},
      {"log_config_module", "modules/mod_log_config.so", true},
      {"mime_module", "modules/mod_mime.so", true},
      {"proxy_module", "modules/mod_proxy.so", false},
      {"proxy_fcgi_module", "modules/mod_proxy_fcgi.so", false},
      {"rewrite_module", "modules/mod_rewrite.so", true},
      {"setenvif_module", "modules/mod_setenvif.so", true},
      {"ssl_module", "modules/mod_ssl.so", false},
  };
  return kModules;
}

std::string RenderApacheHttpd(const HttpdValues& v, const platform::ApacheTraits& traits) {
  const char sep = traits.path_separator;
  auto in = [sep](const std::string& dir, std::string_view rest) {
    std::string out = dir;
    out.push_back(sep);
    for (char c : rest) out.push_back(c == '/' ? sep : c);
    return out;
  };
  auto load = [](std::string_view name, std::string_view file) {
    return fmt::format("LoadModule {} {}\n", name, file);
  };
  auto builtin = [&](std::string_view name) {
    for (const auto& b : traits.builtin_modules) {
      if (b == name) return true;
    }
    return false;
  };

  std::string out = "\n# Zentrova Apache Instance Config (generated)\n";
  out += fmt::format("Define SRVROOT \"{}\"\n", v.server_root);
  out += "ServerRoot \"${SRVROOT}\"\n\n";
  const std::string root = "${SRVROOT}";

  out += "# Modules, paths relative to ServerRoot; built-in ones are never loaded\n";
  out += load(traits.mpm.name, traits.mpm.file);
  for (const auto& m : traits.required_modules) out += load(m.name, m.file);
  for (const auto& m : ApacheTemplateModules()) {
    if (builtin(m.name)) continue;
    out += (m.active ? "" : "#") + load(m.name, m.file);
  }
  out += "# Loading the PHP module is left to php.conf\n\n";

  std::string platform_lines;
  if (traits.runtime_dir_in_logs) {
    platform_lines += fmt::format("DefaultRuntimeDir \"{}\"\n", v.logs_dir);
  }
  if (!traits.types_config.empty()) {
    platform_lines += fmt::format("TypesConfig \"{}\"\n", in(root, traits.types_config));
  }
  if (!traits.user.empty()) platform_lines += fmt::format("User {}\n", traits.user);
  if (!traits.group.empty()) platform_lines += fmt::format("Group {}\n", traits.group);
  if (!platform_lines.empty()) out += "# System settings\n" + platform_lines + "\n";

  out += fmt::format("Listen {}\n\n", v.port);

  out += fmt::format("PidFile \"{}\"\n", in(v.logs_dir, "httpd.pid"));
  out += fmt::format("ErrorLog \"{}\"\n", in(v.logs_dir, v.error_log));
  out += "LogLevel warn\n";
  out += kApacheLogFormats;
  out += fmt::format("CustomLog \"{}\" common\n\n", in(v.logs_dir, v.access_log));

  out += "# Server name and the documents served for a folder\n";
  out += fmt::format("ServerName 127.0.0.1:{}\n", v.port);
  out += "DirectoryIndex index.php index.html\n\n";

  out += "# Nothing outside the folders the sites grant is served\n";
  out += "<Directory />\n    AllowOverride None\n    Require all denied\n</Directory>\n\n";
  if (!v.document_root.empty()) {
    out += fmt::format(
        "DocumentRoot \"{0}\"\n<Directory \"{0}\">\n    Options Indexes FollowSymLinks\n"
        "    AllowOverride All\n    Require all granted\n</Directory>\n\n",
        v.document_root);
  }
  out += std::string(kApacheHtFilesDenied) + "\n";

  out += "# HTTPS ends at the router: its forwarded scheme is the request's\n";
  out += "SetEnvIf X-Forwarded-Proto \"^https$\" HTTPS=on\n";
  out += kApacheForwardedPort;
  out += "\n";

  out += "# Extra configuration of the Apache runtime\n";
  out += fmt::format("IncludeOptional \"{}\"\n", in(root, "conf/extra/*.conf"));

  if (!v.conf_dir.empty()) {
    out += "\n# Include per-site vhosts managed by Zentrova\n";
    out += fmt::format("IncludeOptional \"{}\"\n", in(v.conf_dir, "sites-enabled/*.conf"));
  }
  return out;
}

std::string ApacheInstanceHttpdTemplate(const fs::path& server_root, const fs::path& logs_dir,
                                        int64_t port) {
  fs::path conf_dir = (logs_dir / ".." / "conf").lexically_normal();
  return RenderApacheHttpd({platform::NativePath(server_root), platform::NativePath(logs_dir),
                            platform::NativePath(conf_dir), std::to_string(port)},
                           platform::Apache());
}

std::string ApacheVhostForSite(std::string_view domain, const fs::path& site_dir,
                               const fs::path& site_log_dir) {
  std::string site = platform::NativePath(site_dir);
  return fmt::format(
      "\n"
      "<VirtualHost *:*>\n"
      "    ServerName {0}\n"
      "\n"
      "    DocumentRoot \"{1}\"\n"
      "    <Directory \"{1}\">\n"
      "        Options Indexes FollowSymLinks\n"
      "        AllowOverride All\n"
      "        Require all granted\n"
      "    </Directory>\n"
      "\n"
      "    ErrorLog \"{2}\"\n"
      "    CustomLog \"{3}\" common\n"
      "</VirtualHost>\n",
      domain, site, platform::NativePath(site_log_dir / "error.log"),
      platform::NativePath(site_log_dir / "access.log"));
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
  const fs::path site_log_dir = logs_dir / "sites" / "default";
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

  if (auto s = platform::WriteFileAtomic(
          httpd_conf, ApacheInstanceHttpdTemplate(apache_root, logs_dir, web_port), 0644);
      !s) {
    log::Printf("warn: failed writing instance httpd.conf: {}", s.error().message());
  }

  // PHP as a module of the found runtime: php.conf loads it, httpd.conf
  // includes php.conf, as an instance made from runtimes has them.
  std::error_code ec;
  const bool php_module =
      php &&
      fs::exists(
          platform::PhpApacheModuleOf(php_dir, runtimes::PhpMajorVersion(php->version)).module, ec);
  if (php_module) {
    const fs::path php_conf = conf_dir / "php.conf";
    const std::string text = runtimes::RenderPhpConf(
        {.php_dir = php_dir, .version = php->version, .error_log = logs_dir / "php_error.log"});
    if (auto s = platform::WriteFileAtomic(php_conf, text, 0644); !s) {
      log::Printf("warn: failed writing instance php.conf: {}", s.error().message());
    }
    const std::string include =
        fmt::format("\n# Zentrova instance PHP\nInclude \"{}\"\n", platform::NativePath(php_conf));
    if (auto s =
            platform::EditFile(httpd_conf, platform::MissingFile::kLeave,
                               [&](std::string_view old) -> Result<std::optional<std::string>> {
                                 return std::string(old) + include;
                               });
        !s) {
      log::Printf("warn: failed adding php.conf to httpd.conf: {}", s.error().message());
    }
  }

  std::string vhost = ApacheVhostForSite(kDefaultDomain, site_dir, site_log_dir);
  std::error_code ignored;
  fs::create_directories(site_log_dir, ignored);
  if (auto s = platform::WriteFileAtomic(vhosts_conf, vhost, 0644); !s) {
    log::Printf("warn: failed writing site vhost: {}", s.error().message());
  }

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
  if (apache) web.bin_path = platform::NativePath(apache->executable);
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
  db.name = "Default MySQL";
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

  // Encoding cannot fail, so there is no "yaml marshal" error to report. The
  // atomic write's errors already read "write <path>: <reason>".
  return config::WriteConfigFile(config_path, doc);
}

}  // namespace zentrova::firstrun
