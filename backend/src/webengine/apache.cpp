#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/text.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/server_traits.h"
#include "ports/ports.h"
#include "ports/probe.h"
#include "procwatch/procwatch.h"
#include "webengine/internal.h"

namespace zentrova::webengine {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kConfigTestBound = 30s;

Status ApacheConfigTest(const fs::path& httpd, const fs::path& root, const fs::path& config,
                        const std::vector<std::string>& env) {
  platform::SpawnOptions test;
  test.program = httpd;
  test.args = {"-t", "-d", root.string(), "-f", config.string()};
  test.work_dir = root;
  test.env = env;
  auto result = platform::RunCommand(test, kConfigTestBound, platform::Capture::kCombined);
  if (!result)
    return Fail(ErrorKind::kInternal, "apache config test failed:\n" + result.error().message());
  if (result->status.code != 0 || result->status.signaled()) {
    return Fail(ErrorKind::kInternal, "apache config test failed:\n" + result->out);
  }
  return {};
}

}  // namespace

Result<fs::path> ServerRootFromBin(std::string_view bin) {
  bin = TrimSpace(bin);
  if (bin.empty()) return Fail(ErrorKind::kInternal, "bin path is empty; cannot infer ServerRoot");
  fs::path root = fs::path(bin).parent_path().parent_path();
  std::error_code ec;
  fs::path httpd = platform::ExecutableName("httpd");
  if (!fs::exists(root / "bin" / httpd, ec)) {
    return Fail(ErrorKind::kInternal, httpd.string() + " not found under " + root.string());
  }
  if (!fs::exists(root / "modules", ec)) {
    return Fail(ErrorKind::kInternal, "modules folder not found under " + root.string());
  }
  return root;
}

serverctl::ServerCommand ApacheCommand(const config::WebServerInstance& inst,
                                       const fs::path& server_root,
                                       const platform::PhpAccount& php) {
  std::vector<std::string> env = BuildPHPProcessEnv(inst);
  if (inst.php.enabled) {
    for (const auto& variable : platform::PhpProcessVariables()) {
      auto eq = variable.find('=');
      SetEnvEntry(env, variable.substr(0, eq), variable.substr(eq + 1), NameMatch::kExact);
    }
  }
  std::vector<std::string> args = {"-d", server_root.string(), "-f", inst.config_path,
                                   "-D", "FOREGROUND"};
  // Directives given with -c come after the main file's: its children, and
  // so the sites' PHP, run as the session account instead.
  if (!php.apache_group.empty()) {
    args.insert(args.end(), {"-c", "User " + php.user, "-c", "Group " + php.apache_group});
  }
  return {.program = std::string(TrimSpace(inst.bin_path)),
          .args = std::move(args),
          .work_dir = server_root,
          .env = std::move(env),
          .console = procwatch::Console::kDefault};
}

Status ApacheConfigTestOf(const config::WebServerInstance& inst, const platform::PhpAccount& php) {
  auto root = ServerRootFromBin(inst.bin_path);
  if (!root)
    return Fail(ErrorKind::kInternal, "cannot resolve ServerRoot: " + root.error().message());
  serverctl::ServerCommand command = ApacheCommand(inst, *root, php);
  return ApacheConfigTest(command.program, *root, inst.config_path, *command.env);
}

Launch RunApache(const config::WebServerInstance& inst, const fs::path& root, int64_t port,
                 const platform::PhpAccount& php) {
  serverctl::ServerCommand command = ApacheCommand(inst, root, php);
  if (auto s = ApacheConfigTest(command.program, root, inst.config_path, *command.env); !s) {
    return std::unexpected(
        serverctl::LaunchFailure{serverctl::LaunchFailure::Stage::kSpawn, 0, std::move(s.error())});
  }
  serverctl::ServerCommand remembered = command;
  auto launched = serverctl::Launch({.kind = serverctl::Kind::kWeb,
                                     .id = inst.id,
                                     .name = "apache",
                                     .command = std::move(command),
                                     .ready = serverctl::PortOpens(port, 10s)});
  if (launched) RememberLaunch(inst.id, launched->pid, remembered);
  return launched;
}

bool RestartApacheGracefully(const config::Store& config, const config::WebServerInstance& inst) {
  auto port = ParseListenPort(inst.config_path);
  if (!port || *port != inst.ports.http) return false;
  auto root = ServerRootFromBin(inst.bin_path);
  if (!root) return false;
  // Only the master this agent launched with the very command it would use
  // now: a changed PHP folder, environment or account needs a new master.
  const int master = LaunchedAlike(
      inst.id, ApacheCommand(inst, *root, platform::SitesPhpAccount(config.AppRoot())));
  if (master <= 0 || serverctl::HolderOf(*port).pid != master) return false;
  return ReloadKeepingPort(inst, "apache", master, *port,
                           [master] { return platform::RequestGracefulRestart(master); });
}

Error LaunchError(serverctl::LaunchFailure failure, std::string_view spawn_prefix,
                  const std::function<std::string(int pid, const std::string&)>& not_ready) {
  using Stage = serverctl::LaunchFailure::Stage;
  switch (failure.stage) {
    case Stage::kSpawn:
      return Error(ErrorKind::kInternal, std::string(spawn_prefix) + failure.error.message());
    case Stage::kCrashed:
      return std::move(failure.error);
    case Stage::kTaken:
      return Error(ErrorKind::kConflict, std::string(spawn_prefix) + failure.error.message());
    case Stage::kNotReady:
      break;
  }
  return Error(ErrorKind::kTimeout, not_ready(failure.pid, failure.error.message()));
}

Result<StartReply> StartApache(config::Store& config, const config::WebServerInstance& inst,
                               Caller caller, proxyctl::ProxyControl* proxy) {
  const bool route = caller == Caller::kRoute;
  auto port = ParseListenPort(inst.config_path);
  if (!port)
    return Fail(ErrorKind::kInternal, "cannot read Listen port: " + port.error().message());
  if (*port != inst.ports.http) RecordListenPort(config, inst, *port, proxy);
  auto already = ServesAlready(inst, *port, {"httpd", "apache"});
  if (!already) return Fail(std::move(already.error()));
  if (*already) return StartReply{0, *port, true};

  if (TrimSpace(inst.bin_path).empty()) {
    return Fail(ErrorKind::kInternal,
                route ? fmt::format("apache start: instance has no binPath ({})",
                                    platform::ExecutableName("httpd").string())
                      : "apache start: instance has no binPath");
  }
  auto root = ServerRootFromBin(inst.bin_path);
  if (!root)
    return Fail(ErrorKind::kInternal, "cannot resolve ServerRoot: " + root.error().message());

  const platform::PhpAccount php = platform::SitesPhpAccount(config.AppRoot());
  if (auto s = PrepareLogsFolders(inst, php); !s) {
    return Fail(std::move(s.error()).Wrap("apache start: prepare logs folder"));
  }
  // The port is free, so no Apache of this instance runs: a pid file left by
  // one that was killed would name a process that may live again under that
  // number, and Apache would take it for itself and exit.
  std::error_code ec;
  fs::remove(InstanceFolder(inst) / "logs" / "httpd.pid", ec);  // a link itself, never its target
  // What Apache logged, for a start that failed: its reasons go to its error
  // log, not to standard error.
  auto error_log_tail = [&] {
    std::string tail = serverctl::TailFile(InstanceFolder(inst) / "logs" / "apache-error.log", 60);
    if (tail.empty()) return tail;
    return (route ? "\n--- apache-error.log (tail) ---\n" : "\n--- apache-error.log tail ---\n") +
           tail;
  };
  auto started = RunApache(inst, *root, *port, php);
  if (!started) {
    const bool crashed = started.error().stage == serverctl::LaunchFailure::Stage::kCrashed;
    Error error = LaunchError(
        std::move(started.error()), "apache start: ", [&](int pid, const std::string& wait) {
          return (route ? fmt::format("apache did not come up (pid={}) on port {}: {}", pid, *port,
                                      wait)
                        : fmt::format("apache did not come up pid={} port={}: {}", pid, *port,
                                      wait)) +
                 error_log_tail();
        });
    if (crashed) error = Error(error.kind(), error.message() + error_log_tail());
    return Fail(std::move(error));
  }
  return StartReply{started->pid, *port, false};
}

void StopApachesForExit(const config::Store& config) {
  std::vector<std::thread> stops;
  for (const auto& inst : config.Snapshot().web_servers) {
    if (EngineOf(inst) != Engine::kApache || !ports::IsValidPort(inst.ports.http) ||
        !ports::PortListening(static_cast<int>(inst.ports.http))) {
      continue;
    }
    stops.emplace_back([inst] {
      if (auto s = StopApacheByPort(inst, 5s); !s) {
        log::Printf("warn: stop apache {} at exit: {}", inst.id, s.error().message());
      }
    });
  }
  for (auto& stop : stops) stop.join();
}

Status StopApacheByPort(const config::WebServerInstance& inst, milliseconds timeout) {
  int64_t port = inst.ports.http;
  if (!ports::IsValidPort(port)) return {};
  if (auto s = serverctl::EndPortHolder(serverctl::Kind::kWeb, inst.id, port, {"httpd", "apache"},
                                        "web server", 5s);
      !s) {
    return s;
  }
  return serverctl::WaitPortFree(port, timeout);
}

}  // namespace zentrova::webengine
