#include "serverctl/serverctl.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/text.h"
#include "config/store.h"
#include "platform/files.h"
#include "platform/kill.h"
#include "platform/net.h"
#include "platform/peer_account.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/server_traits.h"
#include "platform/sockets.h"
#include "ports/owner.h"
#include "ports/ports.h"
#include "ports/probe.h"
#include "serverctl/started.h"

namespace zentrova::serverctl {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kQuickProbing = 2s;
constexpr auto kQuickPoll = 10ms;

std::string NotHealthy(int64_t port, milliseconds timeout) {
  return "port " + std::to_string(port) + " not healthy after " + text::FormatDuration(timeout);
}

// Sends `request` and reads one reply of up to `limit` bytes, all within
// `bound`; "" when the exchange fails.
std::string Exchange(int64_t port, milliseconds connect_bound, milliseconds bound,
                     std::string_view request, size_t limit) {
  platform::UniqueFd fd = platform::ConnectLoopbackWithin(static_cast<int>(port), connect_bound);
  if (!fd.valid()) return "";
  platform::SetBlockingTimeouts(fd.get(), bound);
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::write(fd.get(), request.data() + sent, request.size() - sent);
    if (n <= 0) return "";
    sent += static_cast<size_t>(n);
  }
  std::string reply(limit, '\0');
  ssize_t n = ::read(fd.get(), reply.data(), reply.size());
  if (n <= 0) return "";
  reply.resize(static_cast<size_t>(n));
  return reply;
}

// Who listens on a started server's port, as its readiness sees it.
struct PortHolding {
  bool ours = false;   // the started process or a process of its own holds it
  bool child = false;  // a process of its own other than the started one does
  PortHolder other;    // else the program that does (pid 0: none found)
};

// Reads the socket tables and every process's descriptors: called once the
// probe has answered, never on each quick poll.
PortHolding HoldingOf(int64_t port, int started) {
  auto holders = platform::ListeningPids(static_cast<int>(port));
  if (!holders || holders->empty()) return {};
  auto table = platform::ListProcesses();
  if (!table) return {};
  // A server's own processes: its descendants (workers, children a launcher
  // forked) and its process group (every server leads one of its own).
  std::set<int> own{started};
  for (int pid : platform::Descendants(*table, started)) own.insert(pid);
  for (const platform::ProcessInfo& p : *table) {
    if (p.pgid == started) own.insert(p.pid);
  }
  PortHolding holding;
  for (int pid : *holders) {
    if (!own.contains(pid)) continue;
    holding.ours = true;
    holding.child = holding.child || pid != started;
  }
  if (holding.ours) return holding;
  const int owner = ports::ChooseOwner(*holders, *table);
  return {.other = {owner, platform::ProcessImageName(owner)}};
}

}  // namespace

platform::SpawnOptions ServerCommand::ToSpawnOptions() const {
  platform::SpawnOptions options;
  options.program = program;
  options.args = args;
  options.work_dir = work_dir;
  if (env) options.env = *env;
  options.user = user;
  // As procwatch::StartDetached starts the engines' servers.
  options.open_files = platform::OpenFiles::kMostAllowed;
  return options;
}

Readiness PortOpens(int64_t port, milliseconds timeout) {
  return {.probe = [port] { return ports::PortOpen(static_cast<int>(port)); },
          .port = port,
          .timeout = timeout,
          .poll = 120ms,
          .failure =
              "port " + std::to_string(port) + " not open after " + text::FormatDuration(timeout)};
}

Readiness AnswersHttp(int64_t port, milliseconds timeout) {
  return {.probe =
              [port] {
                // Any status line counts: the server is up.
                return Exchange(port, 1000ms, 1000ms,
                                "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                                16)
                    .starts_with("HTTP/");
              },
          .port = port,
          .timeout = timeout,
          .poll = 150ms,
          .failure = NotHealthy(port, timeout)};
}

Readiness AcceptsTcp(int64_t port, milliseconds timeout, bool redis) {
  std::function<bool()> probe;
  if (redis) {
    // "-NOAUTH": a password in redis.conf; the server is up and only wants
    // it first.
    probe = [port] {
      const std::string reply = Exchange(port, 500ms, 1000ms, "PING\r\n", 32);
      return reply.starts_with("+PONG") || reply.starts_with("-NOAUTH");
    };
  } else {
    probe = [port] { return platform::CanConnectLoopback(static_cast<int>(port), 500ms); };
  }
  return {.probe = std::move(probe),
          .port = port,
          .timeout = timeout,
          .poll = 150ms,
          .failure = NotHealthy(port, timeout)};
}

std::expected<Launched, LaunchFailure> Launch(StartedServers& started_servers,
                                              const LaunchOptions& o) {
  const ServerCommand& c = o.command;
  auto started =
      procwatch::StartDetached(c.program, c.args, c.work_dir, c.env, c.console, c.user, o.stdin_fd);
  if (!started) {
    return std::unexpected(LaunchFailure{LaunchFailure::Stage::kSpawn, 0, started.error()});
  }
  started_servers.Remember(o.kind, o.id, started->pid);
  const auto begin = std::chrono::steady_clock::now();
  const auto deadline = begin + o.ready.timeout;
  // Whether the last answer came from another program, and which one when
  // it could be seen.
  bool answered_by_other = false;
  PortHolder taken_by;
  for (;;) {
    answered_by_other = false;
    taken_by = {};
    if (o.ready.probe && o.ready.probe()) {
      if (o.ready.port <= 0) return Launched{started->pid, started->monitor};
      const PortHolding holding = HoldingOf(o.ready.port, started->pid);
      // Ready only while it runs: a port a worker keeps after its master
      // died is no server (the crash check below reports it).
      if (holding.ours && (holding.child || !o.ready.held_by_child) &&
          !procwatch::CrashDuringStartupError(o.name, started->pid, started->monitor)) {
        return Launched{started->pid, started->monitor};
      }
      answered_by_other = !holding.ours;
      taken_by = holding.other;
    }
    if (auto crash = procwatch::CrashDuringStartupError(o.name, started->pid, started->monitor)) {
      // A start that failed reports the server's end itself.
      started_servers.StopAsked(o.kind, o.id);
      return std::unexpected(
          LaunchFailure{LaunchFailure::Stage::kCrashed, started->pid, std::move(*crash)});
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Most servers are ready within a few hundred milliseconds: probe
    // closely then, so the wait adds little to the server's own start, and
    // at the engine's pace after that, or as soon as another program
    // answers (each answer costs a look at every process).
    const bool quick = now - begin < kQuickProbing && !answered_by_other;
    std::this_thread::sleep_for(quick ? std::min(o.ready.poll, kQuickPoll) : o.ready.poll);
  }
  // Not ready in time: the server is ended before the failure is reported,
  // so nothing the start made is left running (a caller may remove the
  // instance's folder next). Its own result adds nothing to the report.
  started_servers.StopAsked(o.kind, o.id);
  (void)platform::KillProcessTree(started->pid, o.stop_grace);
  if (taken_by.pid > 0) {
    return std::unexpected(
        LaunchFailure{LaunchFailure::Stage::kTaken, started->pid,
                      Error(ErrorKind::kConflict, InUseText(o.ready.port, taken_by))});
  }
  return std::unexpected(LaunchFailure{LaunchFailure::Stage::kNotReady, started->pid,
                                       Error(ErrorKind::kTimeout, o.ready.failure)});
}

PortHolder HolderOf(int64_t port) {
  if (!ports::IsValidPort(port)) return {};
  auto owner = ports::WhoUsesPort(static_cast<int>(port));
  if (owner.pid <= 0) return {};
  PortHolder holder{owner.pid, owner.name, {}};
  if (auto accounts = platform::LoopbackListenerAccounts(static_cast<int>(port)); accounts) {
    holder.accounts = std::move(*accounts);
  }
  return holder;
}

bool IsInstanceServer(const StartedServers& started, Kind kind, const std::string& id,
                      const PortHolder& holder) {
  if (holder.pid <= 1 || holder.pid == platform::CurrentProcessID()) return false;
  return started.StartedFor(kind, id, holder.pid);
}

std::string ForeignHolder(const StartedServers& started, int port) {
  // The server's process an answer "" was found for: it holds while that
  // process runs (a master killed leaves its workers on the same sockets).
  struct Known {
    std::string text;
    int server = 0;
    std::uint64_t start_time = 0;
  };
  static Mutex mu;
  static std::map<std::pair<int, std::vector<std::uint64_t>>, Known> known GUARDED_BY(mu);
  auto inodes = platform::LoopbackListenerInodes(port);
  if (inodes && !inodes->empty()) {
    MutexLock lock(mu);
    if (auto it = known.find({port, *inodes}); it != known.end()) {
      if (!it->second.text.empty()) return it->second.text;
      auto server = platform::ReadProcess(it->second.server);
      if (server && server->start_time == it->second.start_time && server->state != 'Z') {
        return "";
      }
    }
  }
  Known found;
  const PortHolder holder = HolderOf(port);
  const std::optional<StartedServers::Owner> owner =
      holder.pid > 0 ? started.OwnerOfAny(holder.pid) : std::nullopt;
  if (owner && !owner->ended) {
    auto server = platform::ReadProcess(owner->pid);
    if (server) found = {"", owner->pid, server->start_time};
  } else if (owner) {
    found.text = HeldByText(port, holder) + ", left behind by a server whose main process ended";
  } else if (holder.pid > 0) {
    found.text = HeldByText(port, holder);
  } else if (auto accounts = platform::LoopbackListenerAccounts(port);
             accounts && !accounts->empty()) {
    found.text = fmt::format("port {} held by a program of {}", port,
                             platform::AccountName(accounts->front()));
  } else {
    found.text = fmt::format("port {} held by another program", port);
  }
  if (inodes && !inodes->empty() && (found.server > 0 || !found.text.empty())) {
    MutexLock lock(mu);
    if (known.size() >= 1024) known.clear();  // ports whose sockets are long gone
    known[{port, *inodes}] = found;
  }
  return found.text;
}

std::string HeldByText(int64_t port, const PortHolder& holder) {
  return fmt::format("port {} held by {} (PID {})", port,
                     holder.image.empty() ? "an unknown program" : holder.image, holder.pid);
}

Status EndPortHolder(const StartedServers& started, Kind kind, const std::string& id, int64_t port,
                     std::string_view what, milliseconds grace) {
  const PortHolder holder = HolderOf(port);
  if (holder.pid <= 0) return {};
  const std::optional<StartedServers::Owner> owner = IsInstanceServer(started, kind, id, holder)
                                                         ? started.OwnerOf(kind, id, holder.pid)
                                                         : std::nullopt;
  if (!owner) {
    return Fail(ErrorKind::kConflict,
                "port " + std::to_string(port) + " is held by " +
                    (holder.image.empty() ? "an unknown program" : holder.image) + " (PID " +
                    std::to_string(holder.pid) + "), not by this " + std::string(what));
  }
  if (!owner->ended) return platform::KillProcessTree(holder.pid, grace);
  return EndLeftBehind(owner->pid, grace);
}

Status EndLeftBehind(int group, milliseconds grace) {
  // Workers whose master was killed: the group the master led is theirs
  // alone now.
  if (auto s = platform::KillProcessGroup(group, platform::Signal::kTerminate); !s) return s;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (platform::ProcessGroupExists(group) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  if (!platform::ProcessGroupExists(group)) return {};
  return platform::KillProcessGroup(group, platform::Signal::kKill);
}

Status WaitPortFree(int64_t port, milliseconds timeout) {
  auto free = ports::WaitPort(static_cast<int>(port), ports::PortState::kClosed, timeout);
  if (free) return {};
  const PortHolder holder = HolderOf(port);
  if (holder.pid <= 0) return free;
  return Fail(ErrorKind::kTimeout,
              fmt::format("{}; still held by {} (PID {})", free.error().message(),
                          holder.image.empty() ? "an unknown program" : holder.image, holder.pid));
}

std::string TailFile(const fs::path& path, int n) {
  auto text = platform::ReadFile(path);
  if (!text || text->empty()) return "";
  auto pieces = Split(*text, '\n');
  const size_t start = pieces.size() > static_cast<size_t>(n) ? pieces.size() - n : 0;
  std::vector<std::string> last(pieces.begin() + static_cast<std::ptrdiff_t>(start), pieces.end());
  return Join(last, "\n");
}

std::string InUseText(int64_t port, const PortHolder& holder) {
  std::string text =
      "port " + std::to_string(port) + " is already in use by PID " + std::to_string(holder.pid);
  if (!holder.image.empty()) text += " (" + holder.image + ")";
  return text;
}

Status CheckNotAssigned(const config::Store& config, int64_t port, const std::string& id,
                        AssignedWording wording) {
  auto other = config.ZentrovaPortConflict(port, id);
  if (!other) return {};
  if (wording == AssignedWording::kKindWord) {
    return Fail(ErrorKind::kConflict, fmt::format("port {} is already assigned to {} {} ({})", port,
                                                  other->kind, other->id, other->name));
  }
  if (other->kind == "db" || other->kind == "web") {
    return Fail(ErrorKind::kConflict,
                fmt::format("port {} is already assigned to {} {} ({})", port,
                            other->kind == "db" ? "database server" : "web server", other->id,
                            other->name));
  }
  return Fail(ErrorKind::kConflict,
              fmt::format("port {} is already assigned inside Zentrova", port));
}

std::optional<PortRequest> DecodePortRequest(std::string_view body, std::string_view id_key) {
  auto req = json::DecodeBody<PortRequest>(
      body,
      std::tuple{json::Member{id_key, &PortRequest::id}, json::Member{"port", &PortRequest::port},
                 json::Member{"restart", &PortRequest::restart}});
  if (!req) return std::nullopt;
  return std::move(*req);
}

}  // namespace zentrova::serverctl
