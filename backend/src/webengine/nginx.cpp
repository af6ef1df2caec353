#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "base/text.h"
#include "config/store.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/kill.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/php_files.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/server_traits.h"
#include "platform/system.h"
#include "ports/owner.h"
#include "ports/ports.h"
#include "ports/probe.h"
#include "procwatch/procwatch.h"
#include "runtimes/php_setup.h"
#include "serverctl/started.h"
#include "webengine/internal.h"
#include "webfiles/php_config.h"

namespace zentrova::webengine {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kConfigTestBound = 30s;
// php-cgi's workers per nginx server: four per core, as a process manager
// sizes a development machine's pool (pages that call their own site, a
// browser's parallel requests), at least php-fpm's default of five and at
// most 32, which keeps an idle server's memory small.
int PhpCgiWorkers() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(4 * std::max(cores, 1), 5, 32);
}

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

// php-cgi's environment, which the programs PHP starts inherit: a `php`
// they run (PHPUnit's separate processes, a poller, Composer's scripts) is
// the runtime's, found first on PATH, and reads the php.ini php-cgi reads
// (PHPRC names the file itself), not the system's.
std::vector<std::string> PhpCgiEnvironment(const fs::path& php_dir, const std::string& ini) {
  std::vector<std::string> env = AgentEnvironment();
  if (!php_dir.empty()) {
    const char sep = platform::SearchPathRulesOf(platform::Host()).list_separator;
    std::string old_path;
    for (const auto& entry : env) {
      if (entry.starts_with("PATH=")) {
        old_path = entry.substr(5);
        break;
      }
    }
    const std::string dir = platform::NativePath(php_dir);
    SetEnvEntry(env, "PATH", old_path.empty() ? dir : dir + sep + old_path, NameMatch::kExact);
  }
  if (!ini.empty()) SetEnvEntry(env, "PHPRC", ini, NameMatch::kExact);
  // php-cgi ends itself after PHP_FCGI_MAX_REQUESTS requests (500 by
  // default) and nobody would start it again: keep it serving.
  SetEnvEntry(env, "PHP_FCGI_MAX_REQUESTS", "0", NameMatch::kExact);
  // Workers that serve requests side by side (a page that calls its own site
  // included), started again by php-cgi when one dies: as many as PHP's own
  // process manager runs for a development machine.
  SetEnvEntry(env, "PHP_FCGI_CHILDREN", std::to_string(PhpCgiWorkers()), NameMatch::kExact);
  for (const auto& variable : platform::PhpProcessVariables()) {
    auto eq = variable.find('=');
    SetEnvEntry(env, variable.substr(0, eq), variable.substr(eq + 1), NameMatch::kExact);
  }
  return env;
}

}  // namespace

bool NginxFileNamesUser(std::string_view text) {
  for (const auto& line : Split(text, '\n')) {
    const std::string_view whole = line;
    const std::string_view rest = TrimSpace(whole.substr(0, whole.find('#')));
    if (rest.starts_with("user") && rest.size() > 4 && (rest[4] == ' ' || rest[4] == '\t')) {
      return true;
    }
  }
  return false;
}

serverctl::ServerCommand NginxCommand(const config::WebServerInstance& inst) {
  std::vector<std::string> args = {"-p", Prefix(inst), "-c", ConfigArgument(inst)};
  // A master that runs as root starts its workers as the file's `user`, or
  // as nobody without one (older files, files written elsewhere), who cannot
  // reach php-cgi's socket: the servers' account then, whatever the file says.
  if (const std::string user = platform::ServerUser(); !user.empty()) {
    auto text = platform::ReadFile(inst.config_path);
    if (text && !NginxFileNamesUser(*text)) args.insert(args.end(), {"-g", "user " + user + ";"});
  }
  return {.program = std::string(TrimSpace(inst.bin_path)),
          .args = std::move(args),
          .work_dir = Prefix(inst),
          .env = std::nullopt,
          .console = procwatch::Console::kDetached};
}

Status NginxConfigTest(const config::WebServerInstance& inst) {
  if (auto s = RunNginxCommand(inst, {"-t"}, Prefix(inst), kConfigTestBound, nullptr); !s) {
    return Fail(ErrorKind::kInternal, "nginx config test failed:\n" + s.error().message());
  }
  return {};
}

Launch RunNginx(State& state, const config::WebServerInstance& inst, int64_t port) {
  if (auto s = NginxConfigTest(inst); !s) {
    return std::unexpected(
        serverctl::LaunchFailure{serverctl::LaunchFailure::Stage::kSpawn, 0, std::move(s.error())});
  }
  auto launched = serverctl::Launch(state.started(), {.kind = kKind,
                                                      .id = inst.id,
                                                      .name = "nginx",
                                                      .command = NginxCommand(inst),
                                                      .ready = serverctl::PortOpens(port, 10s)});
  if (launched) state.RememberLaunch(inst.id, launched->pid, NginxCommand(inst));
  return launched;
}

void StopPhpCgiAfterFailedStart(const serverctl::StartedServers& started,
                                const config::WebServerInstance& inst) {
  if (auto s = StopPHPFastCGI(started, inst, 5s); !s) {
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
  // Only the instance's own log and what each web server's PHP gets beside
  // php.ini: PHP's other settings are php.ini's, where a developer edits
  // them (a -d here would override that line).
  args.insert(args.end(), {"-d", webfiles::PhpIniDefine(
                                     "error_log", (logs / "php_error.log").generic_string())});
  for (const auto& setting : webfiles::InstancePhpSettings(doc, inst)) {
    args.insert(args.end(), {"-d", webfiles::PhpIniDefine(setting.name, setting.value)});
  }
  // Without a catcher of its own, mail() fails and says why in the log.
  for (const auto& [name, value] :
       platform::PhpMailSettings({.root = std::string(TrimSpace(doc.preferences.approot)),
       .smtp_port = config::MailSmtpPortOf(doc, inst.mail_server_id),
       .error_log = logs / "php_error.log"})) {
    args.insert(args.end(), {"-d", webfiles::PhpIniDefine(name, value)});
  }
  // The sites' PHP never runs as root: as the session account, else the
  // servers' one.
  return {.program = program,
          .args = std::move(args),
          .work_dir = php_dir,
          .env = PhpCgiEnvironment(php_dir, ini),
          .console = procwatch::Console::kDetached,
          .user = php.user};
}

Result<platform::Folder> PrepareFastCgiSocketFolder(const config::WebServerInstance& inst,
                                                    const platform::PhpAccount& php) {
  const fs::path dir = config::FastCgiSocketFolder(inst);
  if (dir.empty()) return Fail(ErrorKind::kBadInput, "instance has no configPath");
  auto parent = platform::Folder::Open(dir.parent_path());
  if (!parent) return Fail(std::move(parent.error()));
  auto folder = parent->MakeFolder(dir.filename().string(), dir);
  if (!folder) return Fail(std::move(folder.error()));
  // Without root everything runs as this account: the folder is simply its
  // own. As root: php-cgi's account makes its socket there, the servers'
  // group (nginx's workers) may only pass, nobody else may enter. The group
  // is inherited (set-group-ID), so the socket is the servers' group's too.
  std::optional<platform::FileOwner> owner;
  unsigned mode = 0700;
  if (!php.user.empty()) {
    auto user = platform::AccountOwner(php.user);
    if (!user) return Fail(std::move(user.error()).Wrap("prepare " + dir.string()));
    auto servers = platform::AccountOwner(platform::ServerUser());
    if (!servers) return Fail(std::move(servers.error()).Wrap("prepare " + dir.string()));
    owner = platform::FileOwner{user->user, servers->group};
    mode = 02750;
  }
  if (auto s = folder->SetAccess(owner, mode, dir); !s) return Fail(std::move(s.error()));
  return std::move(*folder);
}

namespace {

constexpr char kSocketName[] = "php-cgi.sock";

// What holds php-cgi's socket as a stop sees it; pid 0: nobody.
serverctl::PortHolder SocketHolder(const std::string& socket) {
  auto holders = platform::UnixListeningPids(socket);
  if (!holders || holders->empty()) return {};
  auto table = platform::ListProcesses();
  const int owner = table ? ports::ChooseOwner(*holders, *table) : holders->front();
  return {owner, platform::ProcessImageName(owner)};
}

// Waits, bounded, until nobody listens on the socket.
Status WaitSocketClosed(const std::string& socket, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (platform::UnixSocketListening(socket)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(ErrorKind::kTimeout, fmt::format("socket {} still listened on after {}", socket,
                                                   text::FormatDuration(timeout)));
    }
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

// The queue of connections php-cgi's socket takes while every worker is
// busy. php-cgi's own socket (-b) queues only 128: past that nginx's connect
// fails at once and the page is a 502. The system caps it at
// net.core.somaxconn (4,096 by default).
constexpr int kFastCgiBacklog = 4096;

// php-cgi is ready once it holds the socket it was handed and has forked its
// first worker (which holds it too): its start-up (php.ini, extensions) is
// behind it. The agent's own handle does not count.
serverctl::Readiness SocketServed(const std::string& socket, milliseconds timeout) {
  return {.probe =
              [socket] {
                auto holders = platform::UnixListeningPids(socket);
                if (!holders) return false;
                const int self = platform::CurrentProcessID();
                return std::count_if(holders->begin(), holders->end(),
                                     [self](int pid) { return pid != self; }) >= 2;
              },
          .port = 0,
          .timeout = timeout,
          .poll = 120ms,
          .failure = fmt::format("socket {} not listening after {}", socket,
                                 text::FormatDuration(timeout))};
}

// The socket's entry before php-cgi starts, which would remove whatever has
// its name: a php-cgi of an earlier run still listening there is ended, a
// socket nobody listens on (left by a run that crashed) is removed; another
// listener or anything but a socket fails the start and stays.
Status ClearFastCgiSocket(const serverctl::StartedServers& started,
                          const config::WebServerInstance& inst, const platform::Folder& folder,
                          const std::string& socket) {
  if (platform::UnixSocketListening(socket)) {
    const serverctl::PortHolder holder = SocketHolder(socket);
    if (holder.pid <= 0) {
      return Fail(
          ErrorKind::kConflict,
          fmt::format("FastCGI socket {} is listened on by a process that cannot be seen", socket));
    }
    if (!serverctl::IsInstanceServer(started, kKind, inst.id, holder)) {
      return Fail(ErrorKind::kConflict,
                  fmt::format("FastCGI socket {} is already in use by PID {} ({})", socket,
                              holder.pid, holder.image));
    }
    // A php-cgi left by an earlier run. Its kill's own result adds nothing:
    // the wait below tells whether the socket came free.
    (void)platform::KillProcessTree(holder.pid, 2s);
    if (auto closed = WaitSocketClosed(socket, 5s); !closed) {
      return Fail(ErrorKind::kInternal,
                  fmt::format("FastCGI socket {} still in use after killing {} (PID {}): {}",
                              socket, holder.image, holder.pid, closed.error().message()));
    }
  }
  if (auto s = folder.RemoveSocket(kSocketName, socket); !s) {
    if (s.error().kind() == ErrorKind::kBadInput) {
      return Fail(ErrorKind::kConflict,
                  s.error().message() + ": php-cgi's socket goes there; move it away");
    }
    return s;
  }
  return {};
}

std::string PhpCgiKey(const config::WebServerInstance& inst) { return inst.id + "/php-cgi"; }

// The php.ini php-cgi is started with: the instance's, else its runtime
// folder's, made on first use.
Result<std::string> PhpCgiIni(const config::Store& config, const config::WebServerInstance& inst) {
  std::string ini(TrimSpace(inst.php.ini_path));
  if (!ini.empty()) return ini;
  const fs::path php_dir = PhpCgiFolder(inst);
  auto ensured = runtimes::EnsurePHPIniExistsUnder(config.AppRoot(), php_dir);
  if (!ensured) {
    return Fail(std::move(ensured.error()).Wrap("ensure php.ini for " + php_dir.string()));
  }
  return ensured->string();
}

}  // namespace

Status StartPHPFastCGI(const config::Store& config, State& state,
                       const config::WebServerInstance& inst, milliseconds timeout) {
  if (!config::FastCgiWanted(inst)) return {};
  std::string bin(TrimSpace(inst.php.bin_path));
  if (bin.empty()) return Fail(ErrorKind::kInternal, "PHP binPath is empty in instance " + inst.id);
  const fs::path php_dir = PhpCgiFolder(inst);
  const std::string socket = config::FastCgiSocket(inst);
  if (socket.empty()) return Fail(ErrorKind::kBadInput, "instance has no configPath");
  if (socket.size() > platform::kMaxUnixSocketPath) {
    return Fail(ErrorKind::kBadInput,
                fmt::format("FastCGI socket path {} is {} bytes long, a unix socket takes at most "
                            "{}: the root folder's path is too long",
                            socket, socket.size(), platform::kMaxUnixSocketPath));
  }
  const platform::PhpAccount php = platform::SitesPhpAccount(config.AppRoot());
  auto folder = PrepareFastCgiSocketFolder(inst, php);
  if (!folder) return Fail(std::move(folder.error()).Wrap("FastCGI socket folder"));
  if (auto s = PreparePhpSessionFolder(inst, php); !s) {
    return Fail(std::move(s.error()).Wrap("PHP session folder"));
  }
  if (auto s = ClearFastCgiSocket(state.started(), inst, *folder, socket); !s) return s;

  auto ini = PhpCgiIni(config, inst);
  if (!ini) return Fail(std::move(ini.error()));

  const fs::path logs = InstanceFolder(inst) / "logs";
  if (auto s = platform::MakeDirs(logs); !s) {
    return Fail(ErrorKind::kInternal, "create nginx PHP logs dir: " + s.error().message());
  }
  // The agent makes the socket and hands it to php-cgi as its standard
  // input, FastCGI's own way: its queue is ours to size, so requests beyond
  // the busy workers wait instead of failing. Open to php-cgi's account and
  // the servers' group (nginx's workers); the folder keeps others out.
  auto listener = folder->ListenSocket(kSocketName, kFastCgiBacklog, 0660, socket);
  if (!listener) return Fail(std::move(listener.error()));
  serverctl::ServerCommand command = PhpCgiCommand(config.Snapshot(), inst, *ini, php);
  auto started = serverctl::Launch(state.started(), {.kind = kKind,
                                                     .id = inst.id,
                                                     .name = "php-cgi",
                                                     .command = command,
                                                     .ready = SocketServed(socket, timeout),
                                                     .stdin_fd = listener->get()});
  // Only php-cgi holds the socket from here: a stop sees it as the holder.
  listener->reset();
  if (!started) {
    (void)folder->RemoveSocket(kSocketName, socket);  // nobody listens there now
    return Fail(LaunchError(
        std::move(started.error()), "start php-cgi: ", [&](int pid, const std::string& wait) {
          return fmt::format("PHP FastCGI did not come up on socket {} (pid={}): {}", socket, pid,
                             wait);
        }));
  }
  state.RememberLaunch(PhpCgiKey(inst), started->pid, command);
  return {};
}

Status StopPHPFastCGI(const serverctl::StartedServers& started,
                      const config::WebServerInstance& inst, milliseconds timeout) {
  const std::string socket = config::FastCgiSocket(inst);
  if (socket.empty()) return {};
  const serverctl::PortHolder holder = SocketHolder(socket);
  if (holder.pid <= 0) return {};
  if (!serverctl::IsInstanceServer(started, kKind, inst.id, holder)) {
    return Fail(
        ErrorKind::kConflict,
        fmt::format("socket {} is held by {} (PID {}), not by this web server", socket,
                    holder.image.empty() ? "an unknown program" : holder.image, holder.pid));
  }
  if (auto s = platform::KillProcessTree(holder.pid, 5s); !s) return s;
  return WaitSocketClosed(socket, timeout);
}

bool PhpCgiRuns(const config::WebServerInstance& inst) {
  const std::string socket = config::FastCgiSocket(inst);
  return !socket.empty() && platform::UnixSocketListening(socket);
}

Status RestartPhpCgi(const config::Store& config, State& state,
                     const config::WebServerInstance& inst) {
  if (!config::FastCgiWanted(inst) || !PhpCgiRuns(inst)) return {};
  // Only the php-cgi this agent started for the instance.
  if (!serverctl::IsInstanceServer(state.started(), kKind, inst.id,
                                   SocketHolder(config::FastCgiSocket(inst)))) {
    return {};
  }
  if (auto s = StopPHPFastCGI(state.started(), inst, 10s); !s)
    return Fail(std::move(s.error()).Wrap("stop php-cgi"));
  if (auto s = StartPHPFastCGI(config, state, inst, 10s); !s) {
    return Fail(std::move(s.error()).Wrap("start php-cgi"));
  }
  return {};
}

Result<StartReply> StartNginx(config::Store& config, State& state,
                              const config::WebServerInstance& given, Caller caller,
                              proxyctl::ProxyControl* proxy) {
  config::WebServerInstance inst = given;
  auto port = ParseNginxListenPort(inst.config_path, inst.ports.http);
  if (!port)
    return Fail(ErrorKind::kInternal, "cannot read listen port: " + port.error().message());
  if (*port != inst.ports.http) {
    RecordListenPort(config, inst, *port, proxy);
    inst.ports.http = *port;  // the FastCGI port follows
  }
  auto already = ServesAlready(state.started(), inst, *port);
  if (!already) return Fail(std::move(already.error()));
  if (*already) {
    // nginx serves, but without the php-cgi it passes PHP to every page would
    // be a 502: a php-cgi that died is started again.
    if (!config::FastCgiWanted(inst) || PhpCgiRuns(inst)) return StartReply{0, *port, true};
    if (auto s = StartPHPFastCGI(config, state, inst, 10s); !s) {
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
  if (config::FastCgiWanted(inst)) {
    if (auto s = MoveNginxFilesToFastCgiSocket(inst); !s) {
      return Fail(ErrorKind::kInternal,
                  "nginx start: point PHP at its socket: " + s.error().message());
    }
  }
  if (auto s = StartPHPFastCGI(config, state, inst, 10s); !s) {
    // A foreign program on the FastCGI socket stays a conflict; every other
    // failure of this step (a php-cgi that never came up included) is the
    // start's own failure.
    Error failed = std::move(s.error()).Wrap("php-fcgi start failed");
    if (failed.kind() == ErrorKind::kConflict) return Fail(std::move(failed));
    return Fail(ErrorKind::kInternal, failed.message());
  }
  auto started = RunNginx(state, inst, *port);
  if (!started) {
    StopPhpCgiAfterFailedStart(state.started(), inst);
    return Fail(
        LaunchError(std::move(started.error()), "nginx start: ", [&](int, const std::string& wait) {
          return fmt::format("nginx did not come up on port {}: {}", *port, wait);
        }));
  }
  return StartReply{started->pid, *port, false};
}

Result<bool> ReloadNginxGracefully(const config::Store& config, const State& state,
                                   const config::WebServerInstance& inst) {
  auto port = ParseNginxListenPort(inst.config_path, 0);
  if (!port || *port != inst.ports.http) return false;
  const int master = state.LaunchedAlike(inst.id, NginxCommand(inst));
  if (master <= 0 || serverctl::HolderOf(*port).pid != master) return false;
  if (config::FastCgiWanted(inst)) {
    // php-cgi reads its settings only when it starts: it must be the one
    // launched with what a start would give it now.
    auto ini = PhpCgiIni(config, inst);
    if (!ini) return false;
    const int php_cgi = state.LaunchedAlike(
        PhpCgiKey(inst),
        PhpCgiCommand(config.Snapshot(), inst, *ini, platform::SitesPhpAccount(config.AppRoot())));
    if (php_cgi <= 0 || SocketHolder(config::FastCgiSocket(inst)).pid != php_cgi) return false;
  }
  return ReloadKeepingPort(
      inst, "nginx", master, *port,
      [&inst] {
        return RunNginxCommand(inst, {"-s", "reload"}, Prefix(inst), 10s, nullptr);
      },
      [](const std::vector<int>& former, const std::vector<int>& now) {
        return std::ranges::any_of(
            now, [&](int pid) { return std::ranges::find(former, pid) == former.end(); });
      });
}

Status StopNginx(const serverctl::StartedServers& started, const config::WebServerInstance& inst,
                 milliseconds timeout) {
  const int64_t port = inst.ports.http;
  if (!ports::IsValidPort(port) || TrimSpace(inst.bin_path).empty() ||
      TrimSpace(inst.config_path).empty())
    return {};
  // Ask nginx to finish its requests and quit; then make sure. The request's
  // own result adds nothing: the port tells whether nginx quit, and its
  // holder is ended when it did not.
  // Only a master that runs is asked: the pid file of one that was killed
  // names a process that may be another program's by now, and its workers
  // are ended below.
  const serverctl::PortHolder holder = serverctl::HolderOf(port);
  const auto owner = holder.pid > 0 ? started.OwnerOf(kKind, inst.id, holder.pid) : std::nullopt;
  const int p = static_cast<int>(port);
  if (!owner || !owner->ended) {
    (void)RunNginxCommand(inst, {"-s", "quit"}, {}, timeout, nullptr);
    if (ports::WaitPort(p, ports::PortState::kClosed, timeout)) return {};
  }
  if (auto s = serverctl::EndPortHolder(started, kKind, inst.id, port, "web server", 5s); !s) {
    return s;
  }
  return serverctl::WaitPortFree(port, timeout / 2);
}

}  // namespace zentrova::webengine
