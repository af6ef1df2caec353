/*
 * Builds the text of an Apache main configuration file and writes it, with an optional PHP
 * include, for a new instance. RenderApacheHttpd joins fixed directives with the caller's values
 * and the platform's traits, taking its module list from ApacheTemplateModules.
 * ApacheInstanceHttpdTemplate fills in those values from an instance's folders and port.
 * WriteNewApacheInstanceFiles puts the result on disk first and then appends the PHP include to
 * it, so that order matters.
 */
#include "webfiles/apache_main_file.h"

#include <fmt/format.h>

#include "base/gcc12_string_copies.h"
#include "base/log.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/php_files.h"
#include "runtimes/php_setup.h"

namespace zentrova::webfiles {
namespace fs = std::filesystem;

// The table is static, so the returned span stays valid after the call. RenderApacheHttpd writes
// LogFormat, DirectoryIndex, SetEnvIf, RequestHeader and RemoteIPHeader without an IfModule guard:
// the modules behind them must stay active here or be built in, or Apache refuses the file.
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
      {"remoteip_module", "modules/mod_remoteip.so", true},
      {"rewrite_module", "modules/mod_rewrite.so", true},
      {"setenvif_module", "modules/mod_setenvif.so", true},
      {"ssl_module", "modules/mod_ssl.so", false},
  };
  return kModules;
}

ZENTROVA_GCC12_STRING_COPIES_BEGIN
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
  // Stays literal in the output: Apache expands it from the Define above, which therefore has to
  // come first.
  const std::string root = "${SRVROOT}";

  out += "# Modules, paths relative to ServerRoot; built-in ones are never loaded\n";
  out += load(traits.mpm.name, traits.mpm.file);
  for (const auto& m : traits.required_modules) out += load(m.name, m.file);
  // The built-in check covers this table alone; the MPM and the required modules above are written
  // unconditionally. An inactive entry still gets its line, as "#LoadModule ssl_module ...", ready
  // to be uncommented.
  for (const auto& m : ApacheTemplateModules()) {
    if (builtin(m.name)) continue;
    out += (m.active ? "" : "#") + load(m.name, m.file);
  }
  out += "# Loading the PHP module is left to php.conf\n\n";

  // Collected apart so that the heading is left out when the traits ask for none of these lines.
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

  // A bare port listens on all interfaces. ApplyApacheBindAddress recognises this form and can
  // later replace it with an address and port.
  out += fmt::format("Listen {}\n\n", v.port);

  out += fmt::format("PidFile \"{}\"\n", in(v.logs_dir, "httpd.pid"));
  out += fmt::format("ErrorLog \"{}\"\n", in(v.logs_dir, v.error_log));
  out += "LogLevel warn\n";
  // Defines the "common" nickname the CustomLog line uses; without it Apache would take that word
  // as the format itself.
  out += kApacheLogFormats;
  out += fmt::format("CustomLog \"{}\" common\n\n", in(v.logs_dir, v.access_log));

  out += "# Server name and the documents served for a folder\n";
  out += fmt::format("ServerName 127.0.0.1:{}\n", v.port);
  out += "DirectoryIndex index.php index.html\n\n";

  out += "# Nothing outside the folders the sites grant is served\n";
  // Apache merges Directory sections from the shortest path to the longest, so the grant for the
  // document root below, or one in a vhost, overrides this refusal for its own folder.
  out += "<Directory />\n    AllowOverride None\n    Require all denied\n</Directory>\n\n";
  if (!v.document_root.empty()) {
    out += fmt::format(
        "DocumentRoot \"{0}\"\n<Directory \"{0}\">\n    Options Indexes FollowSymLinks\n"
        "    AllowOverride All\n    Require all granted\n</Directory>\n\n",
        v.document_root);
  }
  // Files sections are applied after Directory sections, so these refusals hold inside a folder
  // that is granted above.
  out += std::string(kApacheHtFilesDenied) + "\n";
  out += std::string(kApacheUserIniDenied) + "\n";

  out += "# HTTPS ends at the router: its forwarded scheme is the request's\n";
  out += "SetEnvIf X-Forwarded-Proto \"^https$\" HTTPS=on\n";
  out += kApacheForwardedPort;
  out += "\n";
  out += kApacheClientAddress;
  out += "\n";

  out += "# Extra configuration of the Apache runtime\n";
  // IncludeOptional accepts a wildcard that matches nothing, so an empty or absent folder does not
  // stop Apache from starting.
  out += fmt::format("IncludeOptional \"{}\"\n", in(root, "conf/extra/*.conf"));

  if (!v.conf_dir.empty()) {
    out += "\n# Include per-site vhosts managed by Zentrova\n";
    out += fmt::format("IncludeOptional \"{}\"\n", in(v.conf_dir, "sites-enabled/*.conf"));
  }
  return out;
}
ZENTROVA_GCC12_STRING_COPIES_END

std::string ApacheInstanceHttpdTemplate(const fs::path& server_root, const fs::path& logs_dir,
                                        int64_t port) {
  // Worked out on the path text without touching the disk: /r/i/logs gives /r/i/conf, and symbolic
  // links are not followed.
  fs::path conf_dir = (logs_dir / ".." / "conf").lexically_normal();
  // The values are positional and follow the field order of HttpdValues. The document root stays
  // empty, so no DocumentRoot is written, and the log names keep their defaults.
  return RenderApacheHttpd({platform::NativePath(server_root), platform::NativePath(logs_dir),
                            platform::NativePath(conf_dir), std::to_string(port)},
                           platform::Apache());
}

void WriteNewApacheInstanceFiles(const std::filesystem::path& httpd_conf,
                                 const std::filesystem::path& server_root,
                                 const std::filesystem::path& logs_dir, int64_t port,
                                 const std::optional<ApacheModulePhp>& php) {
  if (auto s = platform::WriteFileAtomic(
          httpd_conf, ApacheInstanceHttpdTemplate(server_root, logs_dir, port), 0644);
      !s) {
    log::Printf("warn: failed writing instance httpd.conf: {}", s.error().message());
  }
  // php.conf loads the module, httpd.conf includes php.conf.
  std::error_code ec;
  // With the error code overload a failed lookup does not throw but counts as no module, and the
  // instance is then left without PHP.
  if (!php ||
      !std::filesystem::exists(
          platform::PhpApacheModuleOf(php->php_dir, runtimes::PhpMajorVersion(php->version)).module,
          ec)) {
    return;
  }
  const std::filesystem::path php_conf = httpd_conf.parent_path() / "php.conf";
  const std::string text = runtimes::RenderPhpConf(
      {.php_dir = php->php_dir, .version = php->version, .error_log = logs_dir / "php_error.log"});
  if (auto s = platform::WriteFileAtomic(php_conf, text, 0644); !s) {
    log::Printf("warn: failed writing instance php.conf: {}", s.error().message());
  }
  const std::string include =
      fmt::format("\n# Zentrova instance PHP\nInclude \"{}\"\n", platform::NativePath(php_conf));
  // The main file was rendered afresh above, so the include is appended without searching for an
  // earlier one. Being last, it comes after the LoadModule lines of the template.
  if (auto s = platform::EditFile(httpd_conf, platform::MissingFile::kLeave,
                                  [&](std::string_view old) -> Result<std::optional<std::string>> {
                                    return std::string(old) + include;
                                  });
      !s) {
    log::Printf("warn: failed adding php.conf to httpd.conf: {}", s.error().message());
  }
}

}  // namespace zentrova::webfiles
