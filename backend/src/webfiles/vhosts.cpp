#include "webfiles/vhosts.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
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
#include "webfiles/site_rules.h"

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

// How an nginx server block takes its site's rules file.
struct RulesUse {
  std::string file;        // as the block names it
  bool owns_root = false;  // its `location /` stands for the block's own
  std::string left_out;    // nginx's message when the block leaves it out
};

struct SiteParts {
  std::vector<std::string> domains;  // trimmed, non-empty, primary first
  std::string alias;                 // LAN alias name or ""
  std::string root;                  // document root
  std::string error_log, access_log;
  RulesUse rules;  // nginx: the site's own rules file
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

// The client's address as the router forwards it, trusted only from the
// router's own connection: $remote_addr, and so PHP's REMOTE_ADDR, is the
// visitor's, not this machine's.
std::string NginxClientAddress(std::string_view indent) {
  return fmt::format(
      "{0}# The client's address is the one the router forwards, trusted only\n"
      "{0}# from the router's own connection (loopback)\n"
      "{0}set_real_ip_from 127.0.0.1;\n"
      "{0}set_real_ip_from ::1;\n"
      "{0}real_ip_header X-Real-IP;\n",
      indent);
}

// The include of the rules file and the block's own `location /`
// (`own_root`), which a rules file that has one stands for.
std::string NginxRulesPart(std::string_view indent, const RulesUse& rules,
                           std::string_view own_root) {
  if (!rules.left_out.empty()) {
    return LeftOutRulesLine(indent, rules.file, rules.left_out) + "\n" + std::string(own_root);
  }
  std::string out = fmt::format("{}include \"{}\";\n\n", indent, rules.file);
  if (rules.owns_root) return out + fmt::format("{}# location / is the rules file's\n", indent);
  return out + std::string(own_root);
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

// How an Apache site's PHP learns the scheme the client used, beside
// HTTPS=on (the main file's SetEnvIf) and the port (the router's Host):
// Apache sets REQUEST_SCHEME from its own server alone, after every
// environment setting, so a site with HTTPS has a second block on the
// forwarded-HTTPS address (kForwardedHttpsAddress), which names the scheme in
// its ServerName and which the router's HTTPS requests reach. No PHP of
// Zentrova's runs before the site's own (its auto_prepend_file, a debugger's
// first line).
std::string ApacheSiteBlock(int64_t port, const config::Site& site, const SiteParts& p) {
  auto block = [&](std::string_view address, const std::string& server_name,
                   const std::vector<std::string>& aliases) {
    std::string out = fmt::format("\t\t<VirtualHost {}:{}>\n", address, port);
    out += fmt::format("\t\t\tServerName {}\n", server_name);
    for (const std::string& alias : aliases) out += fmt::format("\t\t\tServerAlias {}\n", alias);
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
    return out;
  };
  std::string out = fmt::format("# --- Zentrova site: {} ({}) ---\n", p.domains.front(), site.id);
  const std::vector<std::string> names(p.domains.begin() + 1, p.domains.end());
  std::vector<std::string> aliases = names;
  if (!p.alias.empty()) aliases.push_back(p.alias);
  out += block("*", p.domains.front(), aliases);
  // The router's HTTPS: the site's own domains (its LAN alias is plain HTTP
  // only).
  if (site.ssl.enabled) {
    out += block(kForwardedHttpsAddress, "https://" + p.domains.front() + ":443", names);
  }
  out += "\n\t\t";
  return out;
}

std::string NginxSiteBlock(int64_t port, const std::string& fcgi, const std::string& address,
                           const std::string& body_limit, const config::Site& site,
                           const SiteParts& p) {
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
      "{client}"
      "\n"
      "    # Follows PHP's post_max_size (php.ini) - nginx's own 1M default\n"
      "    # otherwise rejects larger uploads before PHP ever sees them.\n"
      "    client_max_body_size {body};\n"
      "\n"
      "{denied}"
      "\n"
      "    # The site's own rules, as Apache reads its .htaccess: the file is yours\n"
      "{rules}"
      "\n"
      "{php}"
      "}}\n"
      "\n",
      fmt::arg("primary", p.domains.front()), fmt::arg("id", site.id), fmt::arg("address", address),
      fmt::arg("port", port), fmt::arg("names", names), fmt::arg("root", p.root),
      fmt::arg("access", p.access_log), fmt::arg("error", p.error_log),
      fmt::arg("client", NginxClientAddress("    ")), fmt::arg("body", body_limit),
      fmt::arg("denied", NginxDeniedFiles("    ", "    ")),
      fmt::arg("rules",
               NginxRulesPart("    ", p.rules,
                              fmt::format("    location / {{\n"
                                          "\t    autoindex {};\n"
                                          "        try_files $uri $uri/ /index.php?$query_string;\n"
                                          "    }}\n",
                                          site.allow_directory_listing ? "on" : "off"))),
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
                                const std::string& body_limit, const std::string& root,
                                const std::string& error_log, const std::string& access_log,
                                const RulesUse& rules) {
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
      "{client}"
      "\n"
      "\t\tclient_max_body_size {body};\n"
      "\n"
      "{denied}"
      "\n"
      "{rules}"
      "\n"
      "{php}"
      "\t}}\n"
      "\n\t",
      fmt::arg("address", address), fmt::arg("port", port), fmt::arg("root", root),
      fmt::arg("access", access_log), fmt::arg("error", error_log),
      fmt::arg("client", NginxClientAddress("\t\t")), fmt::arg("body", body_limit),
      fmt::arg("denied", NginxDeniedFiles("\t\t", "\t")),
      fmt::arg("rules", NginxRulesPart("\t\t", rules,
                                       "\t\tlocation / {\n"
                                       "\t\t\tautoindex on;\n"
                                       "\t\t\ttry_files $uri $uri/ /index.php?$query_string;\n"
                                       "\t\t}\n")),
      fmt::arg("php", NginxPhpBlock("\t\t", "\t", fcgi, TimeoutNote::kBare)));
}

// The php.ini the server's PHP reads: its iniPath, else php.ini beside its
// PHP program; empty without PHP.
fs::path PhpIniOf(const config::WebServerInstance& web) {
  if (!web.php.enabled) return {};
  const std::string_view ini = TrimSpace(web.php.ini_path);
  if (!ini.empty()) return fs::path(std::string(ini));
  const std::string_view bin = TrimSpace(web.php.bin_path);
  if (bin.empty()) return {};
  return fs::path(std::string(bin)).parent_path() / "php.ini";
}

std::string BodyLimitOf(const config::WebServerInstance& web) {
  const fs::path ini = PhpIniOf(web);
  std::string text;
  if (!ini.empty()) {
    if (auto read = platform::ReadFile(ini)) text = std::move(*read);
  }
  return NginxClientMaxBodySize(text);
}

// How the server block `render` makes takes the rules file `file`: included
// as it is unless it holds directives that nginx refuses in the block and
// the block without them passes.
RulesUse UseRules(const config::WebServerInstance& web, std::string file,
                  std::string_view shown_name,
                  const std::function<std::string(const RulesUse&)>& render) {
  RulesUse use{.file = std::move(file)};
  auto text = platform::ReadFile(fs::path(use.file));
  if (!text || !NginxRulesHaveDirectives(*text)) return use;
  // What would change where or as whom the server runs is never included,
  // whatever nginx would make of it.
  if (auto refused =
          RefusedNginxRulesDirective(fs::path(use.file), fs::path(web.config_path).parent_path())) {
    log::Printf("warn: vhosts({}): rules of {} left out: {}: {}", web.id, shown_name, use.file,
                *refused);
    return RulesUse{.file = use.file, .left_out = *refused};
  }
  use.owns_root = NginxRulesOwnRoot(*text);
  auto refused = TestNginxServerBlock(web, render(use));
  if (!refused) return use;
  RulesUse without{.file = use.file, .left_out = *refused};
  if (auto also = TestNginxServerBlock(web, render(without))) {
    // Not the rules' fault: the server's own test says what is wrong.
    log::Printf("warn: vhosts({}): nginx refuses the server block of {} without its rules too: {}",
                web.id, shown_name, *also);
    return use;
  }
  log::Printf("warn: vhosts({}): rules of {} left out: {}: {}", web.id, shown_name, use.file,
              *refused);
  return without;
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

std::string NginxClientMaxBodySize(std::string_view php_ini) {
  constexpr int64_t kMiB = 1024 * 1024;
  constexpr int64_t kFloor = 50 * kMiB;
  std::optional<std::string> value;
  bool own_section = false;  // [PATH=...] or [HOST=...]: not every script's
  for (const std::string& whole : Split(php_ini, '\n')) {
    std::string_view line = TrimSpace(whole);
    if (line.starts_with('[')) {
      const std::string lower = ToLower(line);
      own_section = lower.starts_with("[path=") || lower.starts_with("[host=");
      continue;
    }
    if (own_section || line.empty() || line.front() == ';') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || TrimSpace(line.substr(0, eq)) != "post_max_size") continue;
    std::string_view v = TrimSpace(line.substr(eq + 1));
    if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
      const size_t close = v.find(v.front(), 1);
      v = v.substr(1, close == std::string_view::npos ? v.size() - 1 : close - 1);
    } else {
      v = TrimSpace(v.substr(0, v.find(';')));
    }
    value = std::string(TrimSpace(v));
  }
  if (!value || value->empty()) return "50M";

  // PHP's quantity: a decimal number, an optional sign, one K, M or G.
  std::string_view v = *value;
  bool negative = false;
  if (v.front() == '-' || v.front() == '+') {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  int64_t scale = 1;
  if (!v.empty()) {
    switch (v.back()) {
      case 'k':
      case 'K':
        scale = 1024;
        break;
      case 'm':
      case 'M':
        scale = kMiB;
        break;
      case 'g':
      case 'G':
        scale = 1024 * kMiB;
        break;
      default:
        break;
    }
    if (scale != 1) v = TrimSpace(v.substr(0, v.size() - 1));
  }
  if (v.empty() || !std::ranges::all_of(v, [](char c) { return c >= '0' && c <= '9'; })) {
    return "50M";
  }
  int64_t bytes = 0;
  for (char c : v) {
    if (bytes > (std::numeric_limits<int64_t>::max() / scale - 9) / 10) return "0";
    bytes = bytes * 10 + (c - '0');
  }
  if (negative || bytes == 0) return "0";
  bytes *= scale;
  if (bytes < kFloor) bytes = kFloor;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + "M";
  if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + "K";
  return std::to_string(bytes);
}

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
  const std::string body_limit = *engine == Engine::kNginx ? BodyLimitOf(web) : std::string();

  std::string out(kHeader);
  if (*engine == Engine::kApache) {
    static_assert(kServerReach == Reach::kLoopback,
                  "a server bound to every address has the forwarded-HTTPS address already");
    out += fmt::format("# The requests the router received over HTTPS\nListen {}:{}\n\n",
                       kForwardedHttpsAddress, port);
  }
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
    if (*engine == Engine::kApache) {
      out += ApacheSiteBlock(port, site, **parts);
      continue;
    }
    auto rules = EnsureRulesFile(web, (*parts)->domains.front(), (*parts)->domains.front());
    if (!rules) return Fail(rules.error());
    SiteParts& p = **parts;
    p.rules = UseRules(web, std::move(*rules), p.domains.front(), [&](const RulesUse& use) {
      SiteParts tried = p;
      tried.rules = use;
      return NginxSiteBlock(port, fcgi, address, body_limit, site, tried);
    });
    out += NginxSiteBlock(port, fcgi, address, body_limit, site, p);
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
      auto block = [&](const RulesUse& use) {
        return NginxLocalhostBlock(port, fcgi, address, body_limit, root, error_log, access_log,
                                   use);
      };
      out += block(UseRules(web, std::move(*rules), "the custom localhost app", block));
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
