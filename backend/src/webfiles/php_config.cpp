#include "webfiles/php_config.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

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

fs::path TrimmedPath(std::string_view path) { return fs::path(std::string(TrimSpace(path))); }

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
        std::error_code ec;
        std::string text = fs::exists(ini, ec)
                               ? std::string(old)
                               : runtimes::PhpIniBaseText(php_dir, runtimes::HeaderDash::kEnDash);
        text = runtimes::EnsureProductSettings(text, sample, bundle, runtimes::HeaderDash::kEnDash);
        text = runtimes::SetExtensionDir(text, php_dir);
        text = runtimes::EnsureExtensionsEnabled(text, modules, names);
        if (fs::exists(ini, ec) && text == old) return std::nullopt;
        return text;
      });
}

// Replaces the file with `text` unless it already holds exactly that.
Status WriteWhole(const fs::path& path, const std::string& text) {
  return platform::EditFile(path, platform::MissingFile::kEditEmpty,
                            [&](std::string_view old) -> Result<std::optional<std::string>> {
                              std::error_code ec;
                              if (old == text && fs::exists(path, ec)) return std::nullopt;
                              return text;
                            });
}

}  // namespace

Status WriteInstancePHPConfigFromYAML(const config::Config& doc, const fs::path& app_root,
                                      const config::WebServerInstance* inst) {
  if (!inst) return Fail(ErrorKind::kInternal, "nil web server instance");
  if (!inst->php.enabled || !EqualFold(inst->php.mode, "module")) return {};
  const fs::path bin = TrimmedPath(inst->php.bin_path);
  if (bin.empty()) {
    return Fail(ErrorKind::kBadInput, "PHP binPath is empty in instance " + inst->id);
  }
  const fs::path ini_setting = TrimmedPath(inst->php.ini_path);
  const fs::path php_dir = ini_setting.empty() ? bin.parent_path() : ini_setting.parent_path();
  const fs::path ini = ini_setting.empty() ? php_dir / "php.ini" : ini_setting;
  const fs::path logs = TrimmedPath(inst->logs_dir);
  const fs::path error_log = logs.empty() ? fs::path() : logs / "php_error.log";
  const fs::path php_conf = fs::path(inst->config_path).parent_path() / "php.conf";
  for (const fs::path& path : {php_dir, ini, error_log, php_conf, app_root}) {
    if (auto s = CheckPath(path); !s) return s;
  }

  if (auto s = WriteInstancePhpIni(ini, php_dir, app_root); !s) {
    return Fail(std::move(s.error()).Wrap("write php.ini"));
  }
  if (auto s = runtimes::EnsurePHPFallbackLogForIniUnder(app_root, php_dir, ini, inst->php.version);
      !s) {
    return Fail(std::move(s.error()).Wrap("set PHP fallback log"));
  }
  if (auto s = runtimes::EnsureOPcacheEnabled(php_dir, ini); !s) {
    return Fail(std::move(s.error()).Wrap("enable OPcache"));
  }
  return WriteWhole(
      php_conf,
      runtimes::RenderPhpConf({.php_dir = php_dir,
                               .version = inst->php.version,
                               .error_log = error_log,
                               .mail_lines = MailServerPHPConfLines(doc, inst->mail_server_id)}));
}

Status DropPhpConfValueLines(const config::WebServerInstance& inst) {
  if (!inst.php.enabled || !EqualFold(inst.php.mode, "module") || inst.config_path.empty())
    return {};
  const fs::path php_conf = fs::path(inst.config_path).parent_path() / "php.conf";
  return platform::EditFile(php_conf, platform::MissingFile::kLeave,
                            [](std::string_view text) -> Result<std::optional<std::string>> {
                              std::vector<std::string> lines = Split(text, '\n');
                              const size_t dropped =
                                  std::erase_if(lines, [](const std::string& line) {
                                    const std::string_view trimmed = TrimSpace(line);
                                    return trimmed.starts_with("php_value upload_max_filesize ") ||
                                           trimmed.starts_with("php_value post_max_size ");
                                  });
                              if (dropped == 0) return std::nullopt;
                              return Join(lines, "\n");
                            });
}

std::string MailServerPHPConfLines(const config::Config& doc, const std::string& mail_server_id) {
  const std::string_view id = TrimSpace(mail_server_id);
  if (id.empty()) return "";
  for (const auto& mail : doc.mail_servers) {
    if (mail.id != id) continue;
    std::string lines;
    for (const auto& [name, value] : platform::PhpMailSettings(mail.smtp_port)) {
      lines += fmt::format("  php_admin_value {} \"{}\"\n", name, value);
    }
    return lines;
  }
  return "";
}

Status PatchInstancePHPInclude(const config::WebServerInstance& inst) {
  if (inst.config_path.empty()) return {};
  const std::string php_conf =
      platform::NativePath(fs::path(inst.config_path).parent_path() / "php.conf");
  if (auto s = CheckPath(php_conf); !s) return s;
  return EnsureOwnInclude(inst.config_path, php_conf, "php.conf", "# Zentrova instance PHP");
}

Status ApplyLANStateToAllWebServers(const fs::path& app_root, const config::Config* doc) {
  if (!doc) return Fail(ErrorKind::kInternal, kNilConfig);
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
    if (auto s = RefreshWebServerVHosts(app_root, *doc, web); !s) {
      return Fail(std::move(s.error()).Wrap("refresh vhosts for " + web.id));
    }
  }
  return {};
}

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
