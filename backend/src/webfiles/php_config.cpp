/*
 * Keeps an Apache instance's php.ini and php.conf in line with the configuration document, and
 * re-applies bind addresses and forwarded-HTTPS edits across the document's web servers. A full
 * write handles php.ini first, then the fallback log and OPcache steps on that same file, then
 * php.conf, and stops at the first failure. The file locations come from the instance record and
 * are checked together before the first write. The php.ini and php.conf edits compare the new text
 * with the old and skip the write when they match, so they can be repeated at will.
 */
#include "webfiles/php_config.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "base/reach.h"
#include "base/strings.h"
#include "config/server_path.h"
#include "config/store.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/php_files.h"
#include "platform/server_traits.h"
#include "runtimes/php_ini.h"
#include "runtimes/php_setup.h"
#include "webfiles/engine.h"
#include "webfiles/file_patches.h"
#include "webfiles/include_line.h"
#include "webfiles/vhosts.h"

namespace zentrova::webfiles {
namespace fs = std::filesystem;

namespace {

constexpr char kNilConfig[] = "nil config passed to instances manager";

// A setting of blanks only becomes an empty path, so callers can test empty() for both "not set"
// and "blank".
fs::path TrimmedPath(std::string_view path) { return fs::path(std::string(TrimSpace(path))); }

// The path is checked with forward slashes. A semicolon is refused as well, because these paths
// also end up in php.ini, where it starts a comment.
Status CheckPath(const fs::path& path) {
  return config::CheckServerPath(path.generic_string(), config::Semicolon::kRefuse);
}

// The instance's php.ini: the file as it is, or, only when it does not exist
// yet, the PHP folder's templates; then the product's settings at their
// usual lines, the extension folder and the extensions. Written only when
// it changes.
Status WriteInstancePhpIni(const fs::path& ini, const fs::path& php_dir, const fs::path& app_root) {
  const runtimes::PhpModules modules = runtimes::ProbePhpModules(php_dir);
  const std::vector<std::string_view> names = runtimes::ProductExtensionNames();
  const fs::path bundle = runtimes::CaBundleUnder(app_root);
  const std::string sample = runtimes::PhpIniSampleText(php_dir);
  return platform::EditFile(
      ini, platform::MissingFile::kEditEmpty,
      [&](std::string_view old) -> Result<std::optional<std::string>> {
        // The callback gets empty text for a missing file, so the text alone can't tell a missing
        // php.ini from an empty one. The file system decides: an existing empty file stays the
        // base, and only a missing one starts from the template.
        std::error_code ec;
        std::string text = fs::exists(ini, ec)
                               ? std::string(old)
                               : runtimes::PhpIniBaseText(php_dir, runtimes::HeaderDash::kEnDash);
        // Each step works on the text the step before returned, so the final comparison with `old`
        // covers all three at once.
        text = runtimes::EnsureProductSettings(text, sample, bundle, runtimes::HeaderDash::kEnDash);
        text = runtimes::SetExtensionDir(text, php_dir);
        text = runtimes::EnsureExtensionsEnabled(text, modules, names);
        // No value means the file is left alone. The existence test makes sure that a missing
        // php.ini is created even if the text came out empty.
        if (fs::exists(ini, ec) && text == old) return std::nullopt;
        return text;
      });
}

// Replaces the file with `text` unless it already holds exactly that.
Status WriteWhole(const fs::path& path, const std::string& text) {
  return platform::EditFile(path, platform::MissingFile::kEditEmpty,
                            [&](std::string_view old) -> Result<std::optional<std::string>> {
                              std::error_code ec;
                              // An empty `text` equals the empty `old` of a missing file; without
                              // the existence test that file would never be created.
                              if (old == text && fs::exists(path, ec)) return std::nullopt;
                              return text;
                            });
}

// The PHP folder, php.ini and php.conf of an instance in module mode.
struct ModulePaths {
  // `error_log` is empty when the instance has no logs folder; the other paths are filled in
  // whenever ModulePathsOf succeeds.
  fs::path php_dir, ini, error_log, php_conf;
  fs::path prepend;  // an earlier release's forwarded-scheme.php
};
// Works out the paths and refuses them before a caller writes anything. With the program at
// /opt/php/php and no ini path, the PHP folder is /opt/php and the ini /opt/php/php.ini. With the
// ini path /etc/p/php.ini, the PHP folder is /etc/p, whatever folder the program is in.
Result<ModulePaths> ModulePathsOf(const config::WebServerInstance& inst, const fs::path& app_root) {
  const fs::path bin = TrimmedPath(inst.php.bin_path);
  // The program's path is required even when an ini path is set and the folder is taken from that.
  if (bin.empty()) {
    return Fail(ErrorKind::kBadInput, "PHP binPath is empty in instance " + inst.id);
  }
  ModulePaths p;
  const fs::path ini_setting = TrimmedPath(inst.php.ini_path);
  p.php_dir = ini_setting.empty() ? bin.parent_path() : ini_setting.parent_path();
  p.ini = ini_setting.empty() ? p.php_dir / "php.ini" : ini_setting;
  const fs::path logs = TrimmedPath(inst.logs_dir);
  p.error_log = logs.empty() ? fs::path() : logs / "php_error.log";
  p.php_conf = fs::path(inst.config_path).parent_path() / "php.conf";
  p.prepend = p.php_conf.parent_path() / "forwarded-scheme.php";
  // `prepend` needs no check of its own: it is a fixed name in the folder of `php_conf`, which is
  // checked. `app_root` is in the list because the CA bundle and the mail sender lie under it.
  for (const fs::path& path : {p.php_dir, p.ini, p.error_log, p.php_conf, app_root}) {
    if (auto s = CheckPath(path); !s) return Fail(std::move(s.error()));
  }
  return p;
}

bool ModuleMode(const config::WebServerInstance& inst) {
  return inst.php.enabled && EqualFold(inst.php.mode, "module");
}

// One line for each setting, in the order given: session.gc_probability with value 1 becomes
// php_value session.gc_probability "1". Values go between the quotes unescaped, so a value with a
// quote in it has to be kept out earlier, as InstancePhpSettings does for its paths.
std::string PhpConfLines(const std::vector<PhpSetting>& settings) {
  std::string lines;
  for (const auto& s : settings) {
    lines += fmt::format("  {} {} \"{}\"\n",
                         s.level == PhpLevel::kSystem ? "php_admin_value" : "php_value", s.name,
                         s.value);
  }
  return lines;
}

}  // namespace

// Runs the steps in a fixed order, each failure wrapped with the step's name. A failure in an
// early step leaves php.conf as it was, but php.ini may already hold the edits of the steps that
// succeeded.
Status WriteInstancePHPConfigFromYAML(const config::Config& doc, const fs::path& app_root,
                                      const config::WebServerInstance* inst) {
  if (!inst) return Fail(ErrorKind::kInternal, "nil web server instance");
  if (!ModuleMode(*inst)) return {};
  auto paths = ModulePathsOf(*inst, app_root);
  if (!paths) return Fail(std::move(paths.error()));

  if (auto s = WriteInstancePhpIni(paths->ini, paths->php_dir, app_root); !s) {
    return Fail(std::move(s.error()).Wrap("write php.ini"));
  }
  if (auto s = runtimes::EnsurePHPFallbackLogForIniUnder(app_root, paths->php_dir, paths->ini,
                                                         inst->php.version);
      !s) {
    return Fail(std::move(s.error()).Wrap("set PHP fallback log"));
  }
  if (auto s = runtimes::EnsureOPcacheEnabled(paths->php_dir, paths->ini); !s) {
    return Fail(std::move(s.error()).Wrap("enable OPcache"));
  }
  // kCreate makes a missing php.conf, and an existing one is moved to the PHP folder of the
  // instance record.
  return WriteInstancePhpConf(doc, app_root, *inst, PhpConfMissing::kCreate);
}

// Renders php.conf whole from the document, so lines added to the file by other means don't
// survive. Only the PHP folder can be carried over from the existing text, and only with kLeave.
Status WriteInstancePhpConf(const config::Config& doc, const fs::path& app_root,
                            const config::WebServerInstance& inst, PhpConfMissing missing) {
  if (!ModuleMode(inst)) return {};
  std::string loaded_from;  // the PHP folder an existing php.conf loads
  if (missing == PhpConfMissing::kLeave) {
    // Worked out here, ahead of ModulePathsOf, so that an instance without a php.conf returns
    // success before its other paths are looked at; an empty binPath is no error then.
    const fs::path php_conf = fs::path(inst.config_path).parent_path() / "php.conf";
    auto text = platform::ReadFile(php_conf);
    if (!text) {
      // Only a missing file counts as "leave it so". Another read error is reported, since the PHP
      // folder the file loads would be unknown.
      if (text.error().kind() == ErrorKind::kNotFound) return {};
      return Fail(std::move(text.error()));
    }
    // Takes the first such line: Define PHPDIR "/opt/php83" gives /opt/php83. A commented-out
    // Define doesn't match, because only white space may stand before the word. Without a match
    // `loaded_from` stays empty and the folder of the instance record is used.
    static const RE2 kPhpDir(R"re((?m)^\s*Define\s+PHPDIR\s+"([^"]*)")re");
    RE2::PartialMatch(*text, kPhpDir, &loaded_from);
  }
  auto paths = ModulePathsOf(inst, app_root);
  if (!paths) return Fail(std::move(paths.error()));
  // Brought in line, the file keeps loading the PHP it loads: the settings
  // follow the document, the module stays where it was found.
  if (!loaded_from.empty()) paths->php_dir = loaded_from;
  const std::vector<PhpSetting> settings = InstancePhpSettings(doc, inst);
  Status written =
      WriteWhole(paths->php_conf,
                 runtimes::RenderPhpConf({.php_dir = paths->php_dir,
                                          .version = inst.php.version,
                                          .error_log = paths->error_log,
                                          .mail_lines = MailServerPHPConfLines(
                                              doc, inst.mail_server_id, app_root, paths->error_log),
                                          .instance_lines = PhpConfLines(settings)}));
  if (!written) return written;
  // An earlier release had PHP run this file first for each site reached
  // over both schemes (their vhost blocks name the scheme now); gone once
  // the php.conf that named it is.
  std::error_code ec;
  // remove() returns false without an error when there is no such file, so only a real failure is
  // logged. It comes after the write because PHP fails every script whose auto_prepend_file is
  // missing. A file left behind is harmless to the new php.conf, hence a warning and not an error.
  if (!fs::remove(paths->prepend, ec) && ec) {
    log::Printf("warn: web server {}: remove {}: {}", inst.id, paths->prepend.string(),
                ec.message());
  }
  return written;
}

// Gives session.gc_probability=1 for a plain value, but session.save_path="/tmp/s" for a path,
// since a value that starts with a slash is quoted. An empty value becomes name="", and a$b
// becomes "a\$b".
std::string PhpIniDefine(std::string_view name, std::string_view value) {
  std::string out = std::string(name) + "=";
  // The first character must be a letter or digit, the rest may also be one of the listed signs.
  // The casts are needed because isalnum is undefined for negative char values.
  const bool plain = !value.empty() && std::isalnum(static_cast<unsigned char>(value[0])) &&
                     std::ranges::all_of(value, [](char c) {
                       // strchr also finds the terminating zero of its string, so a zero byte in
                       // the value would pass as a plain character without the explicit test.
                       return std::isalnum(static_cast<unsigned char>(c)) ||
                              (c != '\0' && std::strchr("/._-+,:@%", c) != nullptr);
                     });
  if (plain) return out.append(value);
  out += '"';
  for (char c : value) {
    if (c == '"' || c == '\\' || c == '$') out += '\\';
    out += c;
  }
  return out += '"';
}

// Session settings come first, then the socket settings, and the lines of php.conf keep that
// order. A path that can't be used costs only the settings built on it; the function itself
// doesn't fail.
std::vector<PhpSetting> InstancePhpSettings(const config::Config& doc,
                                            const config::WebServerInstance& inst) {
  std::vector<PhpSetting> out;
  // Callers test for an empty path first, so the warning is logged for a path that is set but
  // refused, not for one that is absent.
  auto usable = [&](const std::string& path, std::string_view what) {
    if (auto s = CheckPath(path); !s) {
      log::Printf("warn: PHP of {}: no {}: {}", inst.id, what, s.error().message());
      return false;
    }
    return true;
  };
  const std::string sessions = config::PhpSessionFolder(inst);
  if (!sessions.empty() && usable(sessions, "session folder of its own")) {
    out.push_back({"session.save_path", platform::NativePath(sessions)});
    out.push_back({"session.gc_probability", "1"});
  }
  if (const config::DatabaseInstance* db = config::DefaultDatabase(doc)) {
    const std::string socket = config::DatabaseSocket(*db);
    if (!socket.empty() && usable(socket, "default database socket")) {
      for (const char* name :
           {"pdo_mysql.default_socket", "mysqli.default_socket", "mysql.default_socket"}) {
        // PHP takes pdo_mysql.default_socket at system level only. As php_admin_value, none of the
        // three can be changed by a site's .htaccess or by ini_set().
        out.push_back({name, platform::NativePath(socket), PhpLevel::kSystem});
      }
    }
  }
  return out;
}

// Takes out just the two size lines and leaves the rest of the text as it stands, unlike
// WriteInstancePhpConf, which renders the file anew.
Status DropPhpConfValueLines(const config::WebServerInstance& inst) {
  if (!inst.php.enabled || !EqualFold(inst.php.mode, "module") || inst.config_path.empty())
    return {};
  const fs::path php_conf = fs::path(inst.config_path).parent_path() / "php.conf";
  return platform::EditFile(php_conf, platform::MissingFile::kLeave,
                            [](std::string_view text) -> Result<std::optional<std::string>> {
                              // Splitting at line feeds and joining with them again brings back
                              // the other lines unchanged, with or without a line feed at the end.
                              std::vector<std::string> lines = Split(text, '\n');
                              const size_t dropped =
                                  std::erase_if(lines, [](const std::string& line) {
                                    const std::string_view trimmed = TrimSpace(line);
                                    // Indentation is ignored. The blank at the end of each prefix
                                    // makes the setting's name match as a whole, and
                                    // php_admin_value lines don't match.
                                    return trimmed.starts_with("php_value upload_max_filesize ") ||
                                           trimmed.starts_with("php_value post_max_size ");
                                  });
                              if (dropped == 0) return std::nullopt;
                              return Join(lines, "\n");
                            });
}

// Turns each name and value into one indented line, such as php_admin_value smtp_port "1025" for a
// mail server on port 1025.
std::string MailServerPHPConfLines(const config::Config& doc, const std::string& mail_server_id,
                                   const fs::path& app_root, const fs::path& error_log) {
  std::string lines;
  for (const auto& [name, value] : platform::PhpMailSettings({.root = app_root,
                                   .smtp_port = config::MailSmtpPortOf(doc, mail_server_id),
                                   .error_log = error_log})) {
    lines += fmt::format("  php_admin_value {} \"{}\"\n", name, value);
  }
  return lines;
}

Status PatchInstancePHPInclude(const config::WebServerInstance& inst) {
  if (inst.config_path.empty()) return {};
  const std::string php_conf =
      platform::NativePath(fs::path(inst.config_path).parent_path() / "php.conf");
  // The path ends up in an Include line of httpd.conf, so it is checked before that file is
  // touched.
  if (auto s = CheckPath(php_conf); !s) return s;
  return EnsureOwnInclude(inst.config_path, php_conf, "php.conf", "# Zentrova instance PHP");
}

// Handles one server completely, bind address then vhosts, before the next. After a failure the
// servers before it are done and those after it are untouched.
Status ApplyLANStateToAllWebServers(const fs::path& app_root, const config::Config* doc) {
  if (!doc) return Fail(ErrorKind::kInternal, kNilConfig);
  // The same reach is used for every server, whether or not the document's LAN preference is on.
  const Reach reach = kServerReach;
  for (const auto& web : doc->web_servers) {
    const auto engine = EngineOf(web);
    if (engine == Engine::kNginx) {
      if (auto s = ApplyNginxBindAddress(web.config_path, HttpPort(web), reach); !s) {
        return Fail(std::move(s.error()).Wrap("apply nginx bind address for " + web.id));
      }
    } else if (engine == Engine::kApache) {
      if (auto s = ApplyApacheBindAddress(web.config_path, HttpPort(web), reach); !s) {
        return Fail(std::move(s.error()).Wrap("apply apache bind address for " + web.id));
      }
    }
    // Also reached by a server whose engine is neither nginx nor Apache: it gets no bind edit,
    // only fresh vhosts.
    if (auto s = RefreshWebServerVHosts(app_root, *doc, web); !s) {
      return Fail(std::move(s.error()).Wrap("refresh vhosts for " + web.id));
    }
  }
  return {};
}

// Uses two passes so that no vhosts file changes until every main file has its edit. Main files
// edited before a failure keep the edit, and a later run goes over them again.
Status EnsureHTTPSForwardingForAllWebServers(const fs::path& app_root, const config::Config* doc) {
  if (!doc) return Fail(ErrorKind::kInternal, kNilConfig);
  for (const auto& web : doc->web_servers) {
    const auto engine = EngineOf(web);
    if (engine == Engine::kNginx) {
      if (auto s = EnsureNginxForwardedHTTPSMap(web.config_path); !s) {
        return Fail(std::move(s.error()).Wrap("nginx https forwarding map for " + web.id));
      }
    } else if (engine == Engine::kApache) {
      if (auto s = EnsureApacheForwardedHTTPS(web.config_path); !s) {
        return Fail(std::move(s.error()).Wrap("apache https forwarding for " + web.id));
      }
    }
  }
  for (const auto& web : doc->web_servers) {
    if (auto s = RefreshWebServerVHosts(app_root, *doc, web); !s) {
      return Fail(std::move(s.error()).Wrap("refresh vhosts for " + web.id));
    }
  }
  return {};
}

}  // namespace zentrova::webfiles
