#include "webfiles/vhosts.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/domain.h"
#include "base/log.h"
#include "base/reach.h"
#include "base/strings.h"
#include "base/text.h"
#include "lan/lan.h"
#include "platform/files.h"
#include "webfiles/engine.h"
#include "webfiles/file_patches.h"

namespace zentrova::webfiles {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader =
    "# This file is managed by Zentrova. Manual edits may be overwritten.\n\n";

// Paths written into server files use forward slashes.
std::string Slashes(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

Result<fs::path> EnsureSiteLogsDir(const VHostContext& ctx, std::string_view name) {
  fs::path dir = ctx.app_root / "logs" / "sites" / SafeLogFolderName(name);
  if (auto s = platform::MakeDirs(dir); !s) return Fail(s.error());
  return dir;
}

// The site's alias under the wildcard-DNS service, with LAN access on.
std::string LanAliasHost(const config::Config& doc, const config::Site& site,
                         const VHostContext& ctx) {
  if (!doc.preferences.lan.enabled || site.domains.empty() || !ctx.lan_ip) return "";
  std::string first(TrimSpace(site.domains.front()));
  if (first.empty()) return "";
  return lan::WildcardDNSHost(first, *ctx.lan_ip);
}

struct SiteParts {
  std::vector<std::string> domains;  // trimmed, non-empty, primary first
  std::string alias;                 // LAN alias name or ""
  std::string root;                  // document root
  std::string error_log, access_log;
  std::string rules;  // nginx: the site's own rules file
};

// Whether the site's domains and folder can go into a server file as they are.
Status CheckSite(const config::Site& site) {
  for (const auto& d : site.domains) {
    std::string_view t = TrimSpace(d);
    if (t.empty()) continue;
    if (auto s = CheckDomain(t); !s) return s;
  }
  return CheckServerPath(site.path);
}

// The common steps of a site block; nullopt when the block is empty.
Result<std::optional<SiteParts>> CommonParts(const config::Config& doc, const config::Site& site,
                                             const VHostContext& ctx) {
  SiteParts parts;
  for (const auto& d : site.domains) {
    std::string_view t = TrimSpace(d);
    if (!t.empty()) parts.domains.emplace_back(t);
  }
  if (parts.domains.empty()) return std::optional<SiteParts>();
  parts.alias = LanAliasHost(doc, site, ctx);
  auto logs = EnsureSiteLogsDir(ctx, parts.domains.front());
  if (!logs) {
    return Fail(ErrorKind::kInternal, "create site logs dir for " + parts.domains.front() + ": " +
                                          logs.error().message());
  }
  parts.root = Slashes(std::string(TrimSpace(site.path)));
  parts.error_log = Slashes((*logs / "error.log").string());
  parts.access_log = Slashes((*logs / "access.log").string());
  return std::optional<SiteParts>(std::move(parts));
}

// What nginx never serves, as Apache's main file refuses it: Apache's own
// files (.htaccess, .htpasswd) and PHP's per-folder settings (.user.ini).
// `indent` is the block's, `step` one level further in.
std::string NginxDeniedFiles(std::string_view indent, std::string_view step) {
  return fmt::format(
      "{0}# Apache's own files (.htaccess, .htpasswd) and PHP's per-folder\n"
      "{0}# settings (.user.ini) are never served\n"
      "{0}location ~ /\\.ht {{\n"
      "{0}{1}deny all;\n"
      "{0}}}\n"
      "{0}location ~ /\\.user\\.ini$ {{\n"
      "{0}{1}deny all;\n"
      "{0}}}\n",
      indent, step);
}

enum class TimeoutNote { kExplained, kBare };

// PHP through php-cgi. A path after the script ("/index.php/a/b") is split
// off as Apache does it: SCRIPT_NAME is the script, PATH_INFO the rest (no
// PATH_INFO without one).
// try_files empties $fastcgi_path_info, so it is kept in a variable of
// ours first (set runs before try_files whatever their order). The
// forwarded scheme's variables stand in for nginx's own (fastcgi.conf's
// come first; php-cgi keeps a parameter's last value).
std::string NginxPhpBlock(std::string_view indent, std::string_view step, const std::string& fcgi,
                          TimeoutNote comment) {
  return fmt::format(
      "{0}location ~ [^/]\\.php(/|$) {{\n"
      "{0}{3}fastcgi_split_path_info ^(.+?\\.php)(/.*)$;\n"
      "{0}{3}set $zentrova_path_info $fastcgi_path_info;\n"
      "{0}{3}try_files $fastcgi_script_name =404;\n"
      "{0}{3}fastcgi_pass   {1};\n"
      "{0}{3}fastcgi_index  index.php;\n"
      "{0}{3}include        fastcgi.conf;\n"
      "{0}{3}fastcgi_param  SCRIPT_FILENAME $document_root$fastcgi_script_name;\n"
      "{0}{3}fastcgi_param  PATH_INFO       $zentrova_path_info if_not_empty;\n"
      "{0}{3}fastcgi_param  HTTPS           $zentrova_https;\n"
      "{0}{3}fastcgi_param  SERVER_PORT     $zentrova_server_port;\n"
      "{0}{3}fastcgi_param  REQUEST_SCHEME  $zentrova_request_scheme;\n"
      "\n"
      "{2}"
      "{0}{3}fastcgi_read_timeout 300s;\n"
      "{0}{3}fastcgi_send_timeout 300s;\n"
      "{0}}}\n",
      indent, fcgi,
      comment == TimeoutNote::kExplained
          ? fmt::format("{0}{1}# Match php.ini's max_execution_time - nginx's own 60s default\n"
                        "{0}{1}# otherwise kills a longer-running script with a 504 regardless.\n",
                        indent, step)
          : std::string(),
      step);
}

std::string ApacheSiteBlock(int64_t port, const config::Site& site, const SiteParts& p) {
  std::string out = fmt::format("# --- Zentrova site: {} ({}) ---\n", p.domains.front(), site.id);
  out += fmt::format("\t\t<VirtualHost *:{}>\n", port);
  out += fmt::format("\t\t\tServerName {}\n", p.domains.front());
  for (size_t i = 1; i < p.domains.size(); ++i)
    out += fmt::format("\t\t\tServerAlias {}\n", p.domains[i]);
  if (!p.alias.empty()) out += fmt::format("\t\t\tServerAlias {}\n", p.alias);
  out += fmt::format("\t\t\tDocumentRoot \"{}\"\n", p.root);
  out += fmt::format("\t\t\t<Directory \"{}\">\n", p.root);
  out += fmt::format("\t\t\t\tOptions {}\n",
                     site.allow_directory_listing ? "FollowSymLinks Indexes" : "FollowSymLinks");
  out += "\t\t\t\tAllowOverride All\n";
  out += "\t\t\t\tRequire all granted\n";
  out += "\t\t\t</Directory>\n";
  out += fmt::format("\t\t\tErrorLog \"{}\"\n", p.error_log);
  out += fmt::format("\t\t\tCustomLog \"{}\" common\n", p.access_log);
  out += "\t\t</VirtualHost>\n";
  out += "\n\t\t";
  return out;
}

std::string NginxSiteBlock(int64_t port, const std::string& fcgi, const std::string& address,
                           const config::Site& site, const SiteParts& p) {
  std::string names = p.domains.front();
  for (size_t i = 1; i < p.domains.size(); ++i) names += " " + p.domains[i];
  if (!p.alias.empty()) names += " " + p.alias;
  return fmt::format(
      "# --- Zentrova site: {primary} ({id}) ---\n"
      "server {{\n"
      "    listen {address}:{port};\n"
      "    server_name {names};\n"
      "\n"
      "    root \"{root}\";\n"
      "    index index.php index.html index.htm;\n"
      "    # Its own redirects name no scheme, host or port: the client's stand\n"
      "    # (HTTPS and the name through the router, not nginx's port).\n"
      "    absolute_redirect off;\n"
      "\n"
      "    access_log \"{access}\";\n"
      "    error_log \"{error}\";\n"
      "\n"
      "    # Match php.ini's upload_max_filesize/post_max_size - nginx's own 1M\n"
      "    # default otherwise rejects larger uploads before PHP ever sees them.\n"
      "    client_max_body_size 50M;\n"
      "\n"
      "{denied}"
      "\n"
      "    # The site's own rules, as Apache reads its .htaccess: the file is yours\n"
      "    include \"{rules}\";\n"
      "\n"
      "    location / {{\n"
      "\t    autoindex {listing};\n"
      "        try_files $uri $uri/ /index.php?$query_string;\n"
      "    }}\n"
      "\n"
      "{php}"
      "}}\n"
      "\n",
      fmt::arg("primary", p.domains.front()), fmt::arg("id", site.id), fmt::arg("address", address),
      fmt::arg("port", port), fmt::arg("names", names), fmt::arg("root", p.root),
      fmt::arg("access", p.access_log), fmt::arg("error", p.error_log),
      fmt::arg("denied", NginxDeniedFiles("    ", "    ")), fmt::arg("rules", p.rules),
      fmt::arg("listing", site.allow_directory_listing ? "on" : "off"),
      fmt::arg("php", NginxPhpBlock("    ", "    ", fcgi, TimeoutNote::kExplained)));
}

bool CustomLocalhostEnabledForWebServer(const config::Config& doc,
                                        const config::WebServerInstance& web) {
  const auto& lh = doc.preferences.localhost;
  return lh.enabled && TrimSpace(lh.web_server_id) == web.id && !TrimSpace(lh.path).empty();
}

std::string LocalhostRootPath(const config::Config& doc) {
  return Slashes(std::string(TrimSpace(doc.preferences.localhost.path)));
}

std::string ApacheLocalhostBlock(int64_t port, const std::string& root,
                                 const std::string& error_log, const std::string& access_log) {
  return fmt::format(
      "# --- Zentrova custom localhost app ---\n"
      "\t\t<VirtualHost *:{port}>\n"
      "\t\t\tServerName localhost-zv\n"
      "\t\t\tServerAlias zv-local\n"
      "    \t\tServerAlias 127.0.0.1\n"
      "\n"
      "\t\t\tDocumentRoot \"{root}\"\n"
      "\n"
      "\t\t\t<Directory \"{root}\">\n"
      "\t\t\t\tOptions FollowSymLinks Indexes\n"
      "\t\t\t\tAllowOverride All\n"
      "\t\t\t\tRequire all granted\n"
      "\t\t\t</Directory>\n"
      "\n"
      "\t\t\tDirectoryIndex index.php index.html index.htm\n"
      "\n"
      "\t\t\tErrorLog \"{error}\"\n"
      "\t\t\tCustomLog \"{access}\" common\n"
      "\t\t</VirtualHost>\n"
      "\n\t\t",
      fmt::arg("port", port), fmt::arg("root", root), fmt::arg("error", error_log),
      fmt::arg("access", access_log));
}

std::string NginxLocalhostBlock(int64_t port, const std::string& fcgi, const std::string& address,
                                const std::string& root, const std::string& error_log,
                                const std::string& access_log, const std::string& rules) {
  return fmt::format(
      "# --- Zentrova custom localhost app ---\n"
      "\tserver {{\n"
      "\t\tlisten {address}:{port};\n"
      "\t\tserver_name localhost-zv zv-local;\n"
      "\n"
      "\t\troot \"{root}\";\n"
      "\t\tindex index.php index.html index.htm;\n"
      "\t\tabsolute_redirect off;\n"
      "\n"
      "\t\taccess_log \"{access}\";\n"
      "\t\terror_log \"{error}\";\n"
      "\n"
      "\t\tclient_max_body_size 50M;\n"
      "\n"
      "{denied}"
      "\n"
      "\t\tinclude \"{rules}\";\n"
      "\n"
      "\t\tlocation / {{\n"
      "\t\t\tautoindex on;\n"
      "\t\t\ttry_files $uri $uri/ /index.php?$query_string;\n"
      "\t\t}}\n"
      "\n"
      "{php}"
      "\t}}\n"
      "\n\t",
      fmt::arg("address", address), fmt::arg("port", port), fmt::arg("root", root),
      fmt::arg("access", access_log), fmt::arg("error", error_log),
      fmt::arg("denied", NginxDeniedFiles("\t\t", "\t")), fmt::arg("rules", rules),
      fmt::arg("php", NginxPhpBlock("\t\t", "\t", fcgi, TimeoutNote::kBare)));
}

// The rules file of a site (or of the custom localhost app) on an nginx
// server: <conf folder>/site-rules/<name>.conf, named as its logs folder is.
// Made with a commented start when missing, never rewritten: it is the
// user's.
Result<std::string> EnsureRulesFile(const config::WebServerInstance& web, std::string_view name,
                                    std::string_view shown_name) {
  const fs::path dir = fs::path(web.config_path).parent_path() / "site-rules";
  const fs::path file = dir / (SafeLogFolderName(name) + ".conf");
  if (auto s = CheckServerPath(file.string()); !s) return Fail(s.error().Wrap("rules file"));
  if (auto s = platform::MakeDirs(dir); !s) return Fail(s.error().Wrap("rules file"));
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) {
    const std::string text = fmt::format(
        "# nginx rules of {} (this web server): the site's server block includes\n"
        "# this file, as Apache reads a site's .htaccess. Yours to edit; Zentrova\n"
        "# only makes it when it is missing. A restart of the web server applies\n"
        "# an edit. For instance, folders an application keeps to itself:\n"
        "#\n"
        "# location ~ ^/(data|conf|bin|inc|vendor)/ {{\n"
        "#     deny all;\n"
        "# }}\n",
        shown_name);
    if (auto s = platform::WriteFileAtomic(file, text, 0644); !s) {
      return Fail(s.error().Wrap("rules file"));
    }
  }
  return Slashes(file.string());
}

}  // namespace

std::string SafeLogFolderName(std::string_view name) {
  std::string lower = ToLower(TrimSpace(name));
  std::string out;
  bool in_run = false;
  for (char c : lower) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (keep) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('-');
      in_run = true;
    }
  }
  return out.empty() ? "unknown-site" : out;
}

Status CheckDomain(std::string_view domain) {
  if (auto s = domain::CheckSiteDomain(domain); !s) {
    return Fail(std::move(s.error()).Wrap("domain " + text::Quote(domain) + " cannot be used"));
  }
  return {};
}

Result<std::string> RenderVHosts(const config::Config& doc, const config::WebServerInstance& web,
                                 const VHostContext& ctx) {
  auto engine = EngineOf(web);
  if (!engine) return std::string();
  const int64_t port = HttpPort(web);
  // nginx passes PHP to php-cgi's socket, which only nginx's workers reach.
  std::string fcgi;
  if (*engine == Engine::kNginx) {
    const std::string socket = config::FastCgiSocket(web);
    if (socket.empty()) {
      return Fail(ErrorKind::kBadInput, "web server " + web.id + " has no configPath");
    }
    if (auto s = CheckServerPath(socket); !s) return Fail(s.error().Wrap("FastCGI socket"));
    fcgi = NginxFastCgiAddress(socket);
  }
  const std::string address = BindAddress(kServerReach);

  std::string out(kHeader);
  for (const auto& site : doc.sites) {
    if (site.web_server_id != web.id || site.domains.empty() || TrimSpace(site.path).empty())
      continue;
    // A hand-edited value that could change what the file says leaves out its
    // own site only; the other sites' changes still reach the server.
    if (auto s = CheckSite(site); !s) {
      log::Printf("warn: vhosts({}): site {} left out: {}", web.id, site.id, s.error().message());
      continue;
    }
    auto parts = CommonParts(doc, site, ctx);
    if (!parts) return Fail(parts.error());
    if (!*parts) continue;
    if (*engine == Engine::kNginx) {
      auto rules = EnsureRulesFile(web, (*parts)->domains.front(), (*parts)->domains.front());
      if (!rules) return Fail(rules.error());
      (*parts)->rules = std::move(*rules);
    }
    out += *engine == Engine::kApache ? ApacheSiteBlock(port, site, **parts)
                                      : NginxSiteBlock(port, fcgi, address, site, **parts);
  }
  if (CustomLocalhostEnabledForWebServer(doc, web)) {
    if (auto s = CheckServerPath(doc.preferences.localhost.path); !s) {
      return Fail(s.error().Wrap("custom localhost"));
    }
    auto logs = EnsureSiteLogsDir(ctx, "localhost");
    if (!logs)
      return Fail(ErrorKind::kInternal, "create localhost logs dir: " + logs.error().message());
    std::string root = LocalhostRootPath(doc);
    std::string error_log = Slashes((*logs / "error.log").string());
    std::string access_log = Slashes((*logs / "access.log").string());
    if (*engine == Engine::kApache) {
      out += ApacheLocalhostBlock(port, root, error_log, access_log);
    } else {
      auto rules = EnsureRulesFile(web, "localhost", "the custom localhost app");
      if (!rules) return Fail(rules.error());
      out += NginxLocalhostBlock(port, fcgi, address, root, error_log, access_log, *rules);
    }
  }
  return out;
}

Status RefreshWebServerVHosts(const std::filesystem::path& app_root, const config::Config& doc,
                              const config::WebServerInstance& web) {
  if (!EngineOf(web) || web.vhosts_path.empty()) return {};
  VHostContext ctx{app_root, std::nullopt};
  if (doc.preferences.lan.enabled) ctx.lan_ip = lan::DetectIP();
  auto text = RenderVHosts(doc, web, ctx);
  if (!text) return Fail(text.error());
  // Generated whole: the old text does not matter, a missing file is created,
  // and the file is written even when its text stays the same.
  return platform::EditFile(
      web.vhosts_path, platform::MissingFile::kEditEmpty,
      [&](std::string_view) -> Result<std::optional<std::string>> { return std::move(*text); });
}

Result<bool> BringWebServerVHostsInLine(const std::filesystem::path& app_root,
                                        const config::Config& doc,
                                        const config::WebServerInstance& web) {
  if (!EngineOf(web) || web.vhosts_path.empty()) return false;
  VHostContext ctx{app_root, std::nullopt};
  if (doc.preferences.lan.enabled) ctx.lan_ip = lan::DetectIP();
  auto text = RenderVHosts(doc, web, ctx);
  if (!text) return Fail(text.error());
  bool written = false;
  Status edited =
      platform::EditFile(web.vhosts_path, platform::MissingFile::kEditEmpty,
                         [&](std::string_view old) -> Result<std::optional<std::string>> {
                           if (old == *text) return std::nullopt;
                           written = true;
                           return std::move(*text);
                         });
  if (!edited) return Fail(std::move(edited.error()));
  return written;
}

Status RunSiteLogsMigration(const std::filesystem::path& app_root, const config::Config& doc) {
  std::string failures;
  for (const auto& web : doc.web_servers) {
    if (auto s = RefreshWebServerVHosts(app_root, doc, web); !s) {
      if (!failures.empty()) failures += "; ";
      failures += "vhosts(" + web.id + "): " + s.error().message();
    }
  }
  if (failures.empty()) return {};
  return Fail(ErrorKind::kInternal, failures);
}

}  // namespace zentrova::webfiles
