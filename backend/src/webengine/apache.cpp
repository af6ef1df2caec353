/*
 * Tests, starts, gracefully restarts and stops the Apache of a web server instance. ApacheCommand
 * builds the one command that the config test, the launch and the restart check share. StartApache
 * settles the port and server root, prepares folders and PHP files, and calls RunApache, which
 * tests, launches and stores the command in State. RestartApacheGracefully relies on that stored
 * command to decide whether the running master can be kept. Stopping works from the instance's
 * port and does not use State.
 */
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/text.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/server_traits.h"
#include "ports/ports.h"
#include "ports/probe.h"
#include "procwatch/procwatch.h"
#include "webengine/internal.h"
#include "webfiles/php_config.h"

namespace zentrova::webengine {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kConfigTestBound = 30s;

// Apache's own test of its files (`httpd -t`, with `extra` arguments); its
// output when they pass.
Result<std::string> ApacheConfigTest(const fs::path& httpd, const fs::path& root,
                                     const fs::path& config, const std::vector<std::string>& env,
                                     const std::vector<std::string>& extra = {}) {
  platform::SpawnOptions test;
  test.program = httpd;
  // The -d and -f values must be those of ApacheCommand, so that the test reads the same file
  // under the same root as the server.
  test.args = {"-t", "-d", root.string(), "-f", config.string()};
  test.args.insert(test.args.end(), extra.begin(), extra.end());
  test.work_dir = root;
  test.env = env;
  // Both streams are captured together, so a failure message carries whatever httpd printed, and
  // the dump that PidFileOfDump reads is in the same text.
  auto result = platform::RunCommand(test, kConfigTestBound, platform::Capture::kCombined);
  if (!result)
    return Fail(ErrorKind::kInternal, "apache config test failed:\n" + result.error().message());
  // A result only says that the command ran. The verdict is in the exit code, and an end by signal
  // counts as a failed test too.
  if (result->status.code != 0 || result->status.signaled()) {
    return Fail(ErrorKind::kInternal, "apache config test failed:\n" + result->out);
  }
  return std::move(result->out);
}

// The pid file named by the run settings Apache prints for DUMP_RUN_CFG
// ('PidFile: "/path"'); empty when there is no such line.
fs::path PidFileOfDump(std::string_view dump) {
  static constexpr std::string_view kKey = "PidFile: \"";
  for (const auto& line : Split(dump, '\n')) {
    std::string_view text = TrimSpace(line);
    if (!text.starts_with(kKey) || !text.ends_with('"')) continue;
    // The key is 10 characters long with its opening quote, so 'PidFile: "/run/h.pid"' (21
    // characters) leaves 21 - 10 - 1 = 10, the bare path. A line holding just the key passes both
    // checks above with its single quote; nothing is left to take from it, and the empty check
    // skips it.
    text = text.substr(kKey.size(), text.size() - kKey.size() - 1);
    if (!text.empty()) return fs::path(text);
  }
  return {};
}

// What Apache's pid file says and when it was written; nullopt while it
// cannot be read.
struct PidFileStamp {
  fs::file_time_type written;
  std::string text;
  // Both fields count. A graceful restart keeps the master's pid, so the text stays the same and
  // only the time shows that the file was written anew.
  friend bool operator==(const PidFileStamp&, const PidFileStamp&) = default;
};
std::optional<PidFileStamp> StampOf(const fs::path& pid_file) {
  std::error_code ec;
  const auto written = fs::last_write_time(pid_file, ec);
  if (ec) return std::nullopt;
  auto text = platform::ReadFile(pid_file);
  if (!text) return std::nullopt;
  return PidFileStamp{written, std::string(TrimSpace(*text))};
}

}  // namespace

Result<fs::path> ServerRootFromBin(std::string_view bin) {
  bin = TrimSpace(bin);
  if (bin.empty()) return Fail(ErrorKind::kInternal, "bin path is empty; cannot infer ServerRoot");
  // Two steps up: "/opt/apache/bin/httpd" gives "/opt/apache". The checks below then confirm that
  // this folder has the layout of a server root.
  fs::path root = fs::path(bin).parent_path().parent_path();
  // With an error code, a path that cannot be examined counts as not found instead of throwing.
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

// Must give an equal command for equal input: RestartApacheGracefully builds it again and compares
// it with the one remembered at launch, so a value that changed from call to call would rule out
// every graceful restart.
serverctl::ServerCommand ApacheCommand(const config::WebServerInstance& inst,
                                       const fs::path& server_root,
                                       const platform::PhpAccount& php) {
  std::vector<std::string> env = BuildPHPProcessEnv(inst);
  if (inst.php.enabled) {
    for (const auto& variable : platform::PhpProcessVariables()) {
      auto eq = variable.find('=');
      // Each entry is "NAME=value" and is split at its first "=", so a value may itself contain
      // "=".
      SetEnvEntry(env, variable.substr(0, eq), variable.substr(eq + 1), NameMatch::kExact);
    }
  }
  // FOREGROUND keeps httpd from detaching, so the launched pid remains the master's, which the
  // graceful restart later compares with the port's holder.
  std::vector<std::string> args = {"-d", server_root.string(), "-f", inst.config_path,
                                   "-D", "FOREGROUND"};
  // Directives given with -c come after the main file's: its children, and
  // so the sites' PHP, run as the session account instead.
  if (!php.apache_group.empty()) {
    // With an empty group neither directive is added, and the User and Group of the main file stay
    // in force.
    args.insert(args.end(), {"-c", "User " + php.user, "-c", "Group " + php.apache_group});
  }
  return {.program = std::string(TrimSpace(inst.bin_path)),
          .args = std::move(args),
          .work_dir = server_root,
          .env = std::move(env),
          .console = procwatch::Console::kDefault};
}

// Runs the test without starting anything and drops the output of a pass. It goes through
// ApacheCommand so that the environment is the one a start would use.
Status ApacheConfigTestOf(const config::WebServerInstance& inst, const platform::PhpAccount& php) {
  auto root = ServerRootFromBin(inst.bin_path);
  if (!root)
    return Fail(ErrorKind::kInternal, "cannot resolve ServerRoot: " + root.error().message());
  serverctl::ServerCommand command = ApacheCommand(inst, *root, php);
  if (auto tested = ApacheConfigTest(command.program, *root, inst.config_path, *command.env);
      !tested) {
    return Fail(std::move(tested.error()));
  }
  return {};
}

Launch RunApache(State& state, const config::WebServerInstance& inst, const fs::path& root,
                 int64_t port, const platform::PhpAccount& php) {
  serverctl::ServerCommand command = ApacheCommand(inst, root, php);
  // A failed test is reported as a failure to spawn with pid 0, since no process exists yet;
  // LaunchError then gives it the caller's prefix. Testing first brings the syntax message
  // straight to the caller.
  if (auto s = ApacheConfigTest(command.program, root, inst.config_path, *command.env); !s) {
    return std::unexpected(
        serverctl::LaunchFailure{serverctl::LaunchFailure::Stage::kSpawn, 0, std::move(s.error())});
  }
  // Copied before the command is moved into Launch below. It is stored only after a successful
  // launch, together with the pid.
  serverctl::ServerCommand remembered = command;
  // Started once its children hold the port: Apache binds its port before
  // it opens its logs, and a log it cannot open (a folder in its place, no
  // descriptor left) ends it after that.
  serverctl::Readiness ready = serverctl::PortOpens(port, 15s);
  ready.held_by_child = true;
  auto launched = serverctl::Launch(state.started(), {.kind = kKind,
                                                      .id = inst.id,
                                                      .name = "apache",
                                                      .command = std::move(command),
                                                      .ready = std::move(ready)});
  if (launched) state.RememberLaunch(inst.id, launched->pid, remembered);
  return launched;
}

namespace {

// PHP's files that follow the document (php.conf: its mail server, the
// default database) and its session folder, before Apache reads them.
Status PreparePhpFiles(const config::Store& config, const config::WebServerInstance& inst,
                       const platform::PhpAccount& php) {
  // Without PHP there is nothing to prepare, and that counts as success.
  if (!inst.php.enabled) return {};
  if (auto s = webfiles::WriteInstancePhpConf(config.Snapshot(), config.AppRoot(), inst,
                                              webfiles::PhpConfMissing::kLeave);
      !s) {
    return Fail(std::move(s.error()).Wrap("write php.conf"));
  }
  if (auto s = PreparePhpSessionFolder(inst, php); !s) {
    return Fail(std::move(s.error()).Wrap("prepare PHP session folder"));
  }
  return {};
}

}  // namespace

// Returning false means that this way is not open and that the running server got no signal. An
// error before the reload leaves the server running as well, and says so in its text. Otherwise
// the answer is that of ReloadKeepingPort.
Result<bool> RestartApacheGracefully(const config::Store& config, const State& state,
                                     const config::WebServerInstance& inst) {
  auto port = ParseListenPort(inst.config_path);
  // The Listen port in the file has to be the recorded one; a changed port cannot be taken over
  // while keeping the old one.
  if (!port || *port != inst.ports.http) return false;
  auto root = ServerRootFromBin(inst.bin_path);
  if (!root) return false;
  // Only the master this agent launched with the very command it would use
  // now: a changed PHP folder, environment or account needs a new master.
  const serverctl::ServerCommand command =
      ApacheCommand(inst, *root, platform::SitesPhpAccount(config.AppRoot()));
  const int master = state.LaunchedAlike(inst.id, command);
  // The remembered pid alone is not enough: the master may have ended since, so it must also be
  // the process that holds the port now.
  if (master <= 0 || serverctl::HolderOf(*port).pid != master) return false;
  // Written ahead of the test below, so that the test already reads the PHP files the restart will
  // load.
  if (auto s = PreparePhpFiles(config, inst, platform::SitesPhpAccount(config.AppRoot())); !s) {
    return Fail(std::move(s.error()).Wrap("webengine restart of " + inst.id +
                                          " not begun, the running server was left running"));
  }
  // One run serves two ends: it tests the files and prints the run settings with the pid file's
  // path. The test must come before the signal, because a master that rereads a broken
  // configuration exits instead of going on with the old one.
  auto dump = ApacheConfigTest(command.program, *root, inst.config_path, *command.env,
                               {"-D", "DUMP_RUN_CFG"});
  if (!dump) {
    return Fail(std::move(dump.error())
                    .Wrap("webengine restart of " + inst.id +
                          " not begun, the running server was left running"));
  }
  const fs::path pid_file = PidFileOfDump(*dump);
  if (pid_file.empty()) {
    log::Printf("warn: web server {}: apache names no pid file:\n{}", inst.id, *dump);
    return false;
  }
  // Taken before the signal is sent; a stamp taken later could already show the new file, and the
  // change would never be seen.
  const std::optional<PidFileStamp> before = StampOf(pid_file);
  const std::string own = std::to_string(master);
  return ReloadKeepingPort(
      inst, "apache", master, *port, [master] { return platform::RequestGracefulRestart(master); },
      [&](const std::vector<int>&, const std::vector<int>&) {
        // The reload is complete once the pid file is readable, differs from the first stamp and
        // names this master. For master 4120, {t1, "4120"} followed by {t2, "4120"} is done, while
        // an unchanged {t1, "4120"} is not. If there was no stamp before, any readable file with
        // this pid will do.
        const std::optional<PidFileStamp> now = StampOf(pid_file);
        return now && now != before && now->text == own;
      });
}

// Turns the stage of a failed launch into the error kind a caller sees. A crash keeps its own
// error without the prefix; spawn and taken-port failures get the prefix. not_ready is called for
// the remaining stage only, which becomes a timeout.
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

namespace {

// The main file's first ErrorLog: a path of its own, relative to the server
// root, or a piped logger (no file). The first-run instance's
// logs/apache-error.log when the file names none.
fs::path ApacheErrorLogOf(const config::WebServerInstance& inst, const fs::path& server_root) {
  // Only blanks may precede the name, so a line commented out with "#" is not matched, and the
  // blank required after it keeps ErrorLogFormat out. The short capture leaves a closing quote and
  // trailing blanks outside.
  static const RE2 kErrorLog(R"re((?im)^[ \t]*ErrorLog[ \t]+"?([^"\r\n]+?)"?[ \t]*$)re");
  std::string named;
  // A piped logger or syslog ends in the same fallback as a file that cannot be read or has no
  // ErrorLog.
  if (auto text = platform::ReadFile(inst.config_path);
      text && RE2::PartialMatch(*text, kErrorLog, &named) && !named.starts_with("|") &&
      !named.starts_with("syslog")) {
    const fs::path path(named);
    return path.is_absolute() ? path : server_root / path;
  }
  return InstanceFolder(inst) / "logs" / "apache-error.log";
}

}  // namespace

// The order matters: whether the instance already serves is settled before any folder, PHP file or
// pid file is touched, so a running server keeps its files. The caller's kind affects only the
// wording of messages.
Result<StartReply> StartApache(config::Store& config, State& state,
                               const config::WebServerInstance& inst, Caller caller,
                               proxyctl::ProxyControl* proxy) {
  const bool route = caller == Caller::kRoute;
  auto port = ParseListenPort(inst.config_path);
  if (!port)
    return Fail(ErrorKind::kInternal, "cannot read Listen port: " + port.error().message());
  // The file's Listen port wins over the recorded one, and the rest of the start uses it.
  if (*port != inst.ports.http) RecordListenPort(config, inst, *port, proxy);
  auto already = ServesAlready(state.started(), inst, *port);
  if (!already) return Fail(std::move(already.error()));
  // A running server is a success, reported with pid 0 because this call launched nothing.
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
  if (auto s = PreparePhpFiles(config, inst, php); !s) {
    return Fail(std::move(s.error()).Wrap("apache start"));
  }
  // The port is free, so no Apache of this instance runs: a pid file left by
  // one that was killed would name a process that may live again under that
  // number, and Apache would take it for itself and exit.
  std::error_code ec;
  fs::remove(InstanceFolder(inst) / "logs" / "httpd.pid", ec);  // a link itself, never its target
  // What Apache logged, for a start that failed: its reasons go to its error
  // log, not to standard error.
  const fs::path error_log = ApacheErrorLogOf(inst, *root);
  // Read only after a failure, when Apache has had its chance to write. An empty tail adds no
  // heading.
  auto error_log_tail = [&] {
    std::string tail = serverctl::TailFile(error_log, 60);
    if (tail.empty()) return tail;
    const std::string name = error_log.filename().string();
    return (route ? "\n--- " + name + " (tail) ---\n" : "\n--- " + name + " tail ---\n") + tail;
  };
  auto started = RunApache(state, inst, *root, *port, php);
  if (!started) {
    // Read now, because the error is moved away in the next statement.
    const bool crashed = started.error().stage == serverctl::LaunchFailure::Stage::kCrashed;
    Error error = LaunchError(
        std::move(started.error()), "apache start: ", [&](int pid, const std::string& wait) {
          return (route ? fmt::format("apache did not come up (pid={}) on port {}: {}", pid, *port,
                                      wait)
                        : fmt::format("apache did not come up pid={} port={}: {}", pid, *port,
                                      wait)) +
                 error_log_tail();
        });
    // The message for a server that is not ready already includes the tail, and a crash does not
    // pass through that callback, so it gets its tail here. The error kind is kept.
    if (crashed) error = Error(error.kind(), error.message() + error_log_tail());
    return Fail(std::move(error));
  }
  return StartReply{started->pid, *port, false};
}

// Stops the servers side by side, one thread each, so that the exit waits about as long as the
// slowest stop and not for the sum of them. A failed stop is logged and does not hold up the
// others.
void StopApachesForExit(const config::Store& config, const serverctl::StartedServers& started) {
  std::vector<std::thread> stops;
  for (const auto& inst : config.Snapshot().web_servers) {
    if (EngineOf(inst) != Engine::kApache || !ports::IsValidPort(inst.ports.http) ||
        !ports::PortListening(static_cast<int>(inst.ports.http))) {
      continue;
    }
    // The thread has its own copy of the instance. The reference to `started` holds because all
    // threads are joined before the function returns.
    stops.emplace_back([inst, &started] {
      if (auto s = StopApacheByPort(started, inst, 5s); !s) {
        log::Printf("warn: stop apache {} at exit: {}", inst.id, s.error().message());
      }
    });
  }
  for (auto& stop : stops) stop.join();
}

// An invalid port means there is nothing to stop and counts as success. `timeout` covers only the
// wait for the port to become free; ending its holder has its own five seconds.
Status StopApacheByPort(const serverctl::StartedServers& started,
                        const config::WebServerInstance& inst, milliseconds timeout) {
  int64_t port = inst.ports.http;
  if (!ports::IsValidPort(port)) return {};
  if (auto s = serverctl::EndPortHolder(started, kKind, inst.id, port, "web server", 5s); !s) {
    return s;
  }
  return serverctl::WaitPortFree(port, timeout);
}

}  // namespace zentrova::webengine
