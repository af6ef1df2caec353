#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "config/store.h"
#include "platform/files.h"
#include "platform/kill.h"
#include "platform/paths.h"
#include "platform/php_files.h"
#include "platform/process.h"
#include "platform/server_traits.h"
#include "ports/ports.h"
#include "ports/probe.h"
#include "procwatch/procwatch.h"
#include "runtimes/php_setup.h"
#include "webengine/internal.h"

namespace zentrova::webengine {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kConfigTestBound = 30s;
// php-cgi's workers per nginx server (php-fpm's pm.max_children default).
constexpr int kPhpCgiWorkers = 5;

// nginx resolves the paths of its configuration against the prefix: the
// instance folder.
std::string Prefix(const config::WebServerInstance& inst) {
  return platform::NativePath(InstanceFolder(inst));
}

// The config file relative to the prefix ("conf/nginx.conf"), or as stored.
std::string ConfigArgument(const config::WebServerInstance& inst) {
  fs::path rel = fs::path(inst.config_path).lexically_relative(InstanceFolder(inst));
  if (rel.empty() || rel.native().starts_with("..")) return inst.config_path;
  return rel.generic_string();
}

Status RunNginxCommand(const config::WebServerInstance& inst, std::vector<std::string> extra,
                       const fs::path& work_dir, milliseconds bound, std::string* output) {
  platform::SpawnOptions cmd;
  cmd.program = std::string(TrimSpace(inst.bin_path));
  cmd.args = {"-p", Prefix(inst), "-c", ConfigArgument(inst)};
  cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
  cmd.work_dir = work_dir;
  auto result = platform::RunCommand(cmd, bound, platform::Capture::kCombined);
  if (!result) return Fail(result.error());
  if (output) *output = result->out;
  if (result->status.code != 0 || result->status.signaled()) {
    return Fail(ErrorKind::kInternal, result->out);
  }
  return {};
}

std::vector<std::string> PhpCgiEnvironment() {
  std::vector<std::string> env = AgentEnvironment();
  // php-cgi ends itself after PHP_FCGI_MAX_REQUESTS requests (500 by
  // default) and nobody would start it again: keep it serving.
  SetEnvEntry(env, "PHP_FCGI_MAX_REQUESTS", "0", NameMatch::kExact);
  // Workers that serve requests side by side (a page that calls its own site
  // included), started again by php-cgi when one dies: as many as PHP's own
  // process manager runs for a development machine.
  SetEnvEntry(env, "PHP_FCGI_CHILDREN", std::to_string(kPhpCgiWorkers), NameMatch::kExact);
  for (const auto& variable : platform::PhpProcessVariables()) {
    auto eq = variable.find('=');
    SetEnvEntry(env, variable.substr(0, eq), variable.substr(eq + 1), NameMatch::kExact);
  }
  return env;
}

}  // namespace

serverctl::ServerCommand NginxCommand(const config::WebServerInstance& inst) {
  return {.program = std::string(TrimSpace(inst.bin_path)),
          .args = {"-p", Prefix(inst), "-c", ConfigArgument(inst)},
          .work_dir = Prefix(inst),
          .env = std::nullopt,
          .console = procwatch::Console::kDetached};
}

Launch RunNginx(const config::WebServerInstance& inst, int64_t port) {
  if (auto s = RunNginxCommand(inst, {"-t"}, Prefix(inst), kConfigTestBound, nullptr); !s) {
    return std::unexpected(serverctl::LaunchFailure{
        serverctl::LaunchFailure::Stage::kSpawn, 0,
        Error(ErrorKind::kInternal, "nginx config test failed:\n" + s.error().message())});
  }
  return serverctl::Launch({.kind = serverctl::Kind::kWeb,
                            .id = inst.id,
                            .name = "nginx",
                            .command = NginxCommand(inst),
                            .ready = serverctl::PortOpens(port, 10s)});
}

void StopPhpCgiAfterFailedStart(const config::WebServerInstance& inst) {
  if (auto s = StopPHPFastCGI(inst, 5s); !s) {
    log::Printf("warn: nginx start: stop php-cgi of {}: {}", inst.id, s.error().message());
  }
}

serverctl::ServerCommand PhpCgiCommand(const config::Config& doc,
                                       const config::WebServerInstance& inst,
                                       const std::string& ini, const platform::PhpAccount& php) {
  const fs::path php_dir = PhpCgiFolder(inst);
  fs::path program = php_dir / platform::ExecutableName("php-cgi");
  std::error_code ec;
  if (!fs::exists(program, ec)) program = std::string(TrimSpace(inst.php.bin_path));
  const fs::path logs = InstanceFolder(inst) / "logs";
  std::vector<std::string> args;
  if (!ini.empty()) args = {"-c", ini};
  for (const std::string& setting : std::vector<std::string>{
           "log_errors=On", "display_errors=On", "display_startup_errors=On",
           "error_reporting=E_ALL", "error_log=" + (logs / "php_error.log").generic_string()}) {
    args.push_back("-d");
    args.push_back(setting);
  }
  args.push_back("-b");
  args.push_back("127.0.0.1:" + std::to_string(config::FastCgiPort(inst)));
  std::string mail_id(TrimSpace(inst.mail_server_id));
  if (!mail_id.empty()) {
    for (const auto& mail : doc.mail_servers) {
      if (mail.id == mail_id && mail.smtp_port > 0) {
        for (const auto& [name, value] : platform::PhpMailSettings(mail.smtp_port)) {
          args.insert(args.end(), {"-d", name + "=" + value});
        }
        break;
      }
    }
  }
  // The sites' PHP never runs as root: as the session account, else the
  // servers' one.
  return {.program = program,
          .args = std::move(args),
          .work_dir = php_dir,
          .env = PhpCgiEnvironment(),
          .console = procwatch::Console::kDetached,
          .user = php.user};
}

Status StartPHPFastCGI(const config::Store& config, const config::WebServerInstance& inst,
                       milliseconds timeout) {
  if (!config::FastCgiWanted(inst)) return {};
  std::string bin(TrimSpace(inst.php.bin_path));
  if (bin.empty()) return Fail(ErrorKind::kInternal, "PHP binPath is empty in instance " + inst.id);
  const fs::path php_dir = PhpCgiFolder(inst);
  const int64_t port = config::FastCgiPort(inst);
  if (!ports::IsValidPort(port)) {
    return Fail(ErrorKind::kInternal, "invalid FastCGI port for instance " + inst.id);
  }
  const int p = static_cast<int>(port);

  if (!ports::IsPortFree(p)) {
    auto owner = ports::WhoUsesPort(p);
    std::string image = ToLower(owner.name);
    if (owner.pid > 0 && (image.find("php-cgi") != std::string::npos || image.starts_with("php"))) {
      // A php-cgi left by an earlier run. Its kill's own result adds nothing:
      // the wait below tells whether the port came free.
      (void)platform::KillProcessTree(owner.pid, 2s);
      if (auto closed = ports::WaitPort(p, ports::PortState::kClosed, 5s); !closed) {
        return Fail(ErrorKind::kInternal,
                    fmt::format("FastCGI port {} still in use after killing {} (PID {}): {}", port,
                                owner.name, owner.pid, closed.error().message()));
      }
    } else if (owner.pid <= 0) {
      return Fail(ErrorKind::kConflict,
                  fmt::format("FastCGI port {} is unavailable but no process owns it; check `{}`",
                              port, platform::PortDiagnosisCommand()));
    } else {
      return Fail(ErrorKind::kConflict,
                  fmt::format("FastCGI port {} is already in use by PID {} ({})", port, owner.pid,
                              owner.name));
    }
  }

  // Without a php.ini of its own, php-cgi takes its runtime folder's, made
  // on first use.
  std::string ini(TrimSpace(inst.php.ini_path));
  if (ini.empty()) {
    auto ensured = runtimes::EnsurePHPIniExistsUnder(config.AppRoot(), php_dir);
    if (!ensured) {
      return Fail(std::move(ensured.error()).Wrap("ensure php.ini for " + php_dir.string()));
    }
    ini = ensured->string();
  }

  const fs::path logs = InstanceFolder(inst) / "logs";
  if (auto s = platform::MakeDirs(logs); !s) {
    return Fail(ErrorKind::kInternal, "create nginx PHP logs dir: " + s.error().message());
  }
  auto started =
      serverctl::Launch({.kind = serverctl::Kind::kWeb,
                         .id = inst.id,
                         .name = "php-cgi",
                         .command = PhpCgiCommand(config.Snapshot(), inst, ini,
                                                  platform::SitesPhpAccount(config.AppRoot())),
                         .ready = serverctl::PortOpens(port, timeout)});
  if (!started) {
    return Fail(LaunchError(
        std::move(started.error()), "start php-cgi: ", [&](int pid, const std::string& wait) {
          return fmt::format("PHP FastCGI did not come up on port {} (pid={}): {}", port, pid,
                             wait);
        }));
  }
  return {};
}

Status StopPHPFastCGI(const config::WebServerInstance& inst, milliseconds timeout) {
  const int64_t port = config::FastCgiPort(inst);
  if (!ports::IsValidPort(port) || ports::IsPortFree(static_cast<int>(port))) return {};
  if (auto s =
          serverctl::EndPortHolder(serverctl::Kind::kWeb, inst.id, port, {"php"}, "web server", 5s);
      !s) {
    return s;
  }
  return ports::WaitPort(static_cast<int>(port), ports::PortState::kClosed, timeout);
}

Result<StartReply> StartNginx(config::Store& config, const config::WebServerInstance& given,
                              Caller caller, proxyctl::ProxyControl* proxy) {
  config::WebServerInstance inst = given;
  auto port = ParseNginxListenPort(inst.config_path, inst.ports.http);
  if (!port)
    return Fail(ErrorKind::kInternal, "cannot read listen port: " + port.error().message());
  if (*port != inst.ports.http) {
    RecordListenPort(config, inst, *port, proxy);
    inst.ports.http = *port;  // the FastCGI port follows
  }
  if (ports::PortOpen(static_cast<int>(*port))) {
    // nginx serves, but without the php-cgi it passes PHP to every page would
    // be a 502: a php-cgi that died is started again.
    if (!config::FastCgiWanted(inst) ||
        ports::PortOpen(static_cast<int>(config::FastCgiPort(inst)))) {
      return StartReply{0, *port, true};
    }
    if (auto s = StartPHPFastCGI(config, inst, 10s); !s) {
      return Fail(std::move(s.error()).Wrap("php-fcgi start failed"));
    }
    return StartReply{ports::PidByPort(static_cast<int>(*port)), *port, false};
  }
  if (TrimSpace(inst.bin_path).empty()) {
    return Fail(ErrorKind::kInternal, caller == Caller::kRoute
                                          ? fmt::format("nginx start: instance has no binPath ({})",
                                                        platform::ExecutableName("nginx").string())
                                          : "nginx start: instance has no binPath");
  }
  if (auto s = PrepareLogsFolders(inst, platform::SitesPhpAccount(config.AppRoot())); !s) {
    return Fail(std::move(s.error()).Wrap("nginx start: prepare logs folder"));
  }
  if (auto s = StartPHPFastCGI(config, inst, 10s); !s) {
    // A foreign program on the FastCGI port stays a conflict; every other
    // failure of this step (a php-cgi that never came up included) is the
    // start's own failure.
    Error failed = std::move(s.error()).Wrap("php-fcgi start failed");
    if (failed.kind() == ErrorKind::kConflict) return Fail(std::move(failed));
    return Fail(ErrorKind::kInternal, failed.message());
  }
  auto started = RunNginx(inst, *port);
  if (!started) {
    StopPhpCgiAfterFailedStart(inst);
    return Fail(
        LaunchError(std::move(started.error()), "nginx start: ", [&](int, const std::string& wait) {
          return fmt::format("nginx did not come up on port {}: {}", *port, wait);
        }));
  }
  return StartReply{started->pid, *port, false};
}

Status StopNginx(const config::WebServerInstance& inst, milliseconds timeout) {
  const int64_t port = inst.ports.http;
  if (!ports::IsValidPort(port) || TrimSpace(inst.bin_path).empty() ||
      TrimSpace(inst.config_path).empty())
    return {};
  // Ask nginx to finish its requests and quit; then make sure. The request's
  // own result adds nothing: the port tells whether nginx quit, and its
  // holder is ended when it did not.
  (void)RunNginxCommand(inst, {"-s", "quit"}, {}, timeout, nullptr);
  const int p = static_cast<int>(port);
  if (ports::WaitPort(p, ports::PortState::kClosed, timeout)) return {};
  if (auto s = serverctl::EndPortHolder(serverctl::Kind::kWeb, inst.id, port, {"nginx"},
                                        "web server", 5s);
      !s) {
    return s;
  }
  return ports::WaitPort(p, ports::PortState::kClosed, timeout / 2);
}

}  // namespace zentrova::webengine
