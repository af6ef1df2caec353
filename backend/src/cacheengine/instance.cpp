// Starting and stopping the server of one cache server instance.

#include <fmt/format.h>
#include <unistd.h>

#include "base/log.h"
#include "base/strings.h"
#include "base/text.h"
#include "cacheengine/cacheengine.h"
#include "cacheengine/internal.h"
#include "config/store.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/server_traits.h"
#include "platform/sockets.h"
#include "ports/ports.h"
#include "ports/probe.h"

namespace zentrova::cacheengine {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using config::CacheServerInstance;

namespace {

// How long a server asked to end may take before it is killed.
constexpr auto kStopGrace = 10s;

// A folder the start makes with its parents; an empty path names none.
Status MakeFolder(const std::string& dir, std::string_view what) {
  if (dir.empty()) return {};
  if (auto s = platform::MakeDirs(dir); !s) {
    return Fail(ErrorKind::kInternal, fmt::format("create {}: {}", what, s.error().message()));
  }
  return {};
}

// Redis writes most of what goes wrong to its log file, not to standard
// error: the crash report gets the lines this start added to the log (the
// file held `start_size` bytes before it).
fs::path RedisLogPath(const CacheServerInstance& inst) {
  return fs::path(inst.logs_dir) / "redis.log";
}

Error WithRedisLog(Error crash, const CacheServerInstance& inst, std::uintmax_t start_size) {
  // The folder is Redis's account's: a link there is not read as root.
  auto log = platform::ReadFile(RedisLogPath(inst), platform::Links::kNoForeign);
  if (!log || log->size() <= start_size) return crash;
  const std::string added = procwatch::LastLines(std::string_view(*log).substr(start_size), 10);
  if (added.empty()) return crash;
  return Error(crash.kind(), crash.message() + "\n--- redis.log ---\n" + added);
}

// What Redis writes when it runs as its own account: its working folder (the
// instance folder, where snapshots and the append-only files go when the user
// turns them on), its logs folder, and those files an earlier start as root
// left. redis.conf stays root's. A file's failure is logged: Redis reports
// what it cannot write itself.
Status HandRedisFoldersToItsAccount(const CacheServerInstance& inst) {
  const std::string user = platform::ServiceUser(platform::ServiceAccount::kRedis);
  if (user.empty()) return {};
  for (const std::string& dir : {inst.instance_dir, inst.logs_dir}) {
    if (dir.empty()) continue;
    if (auto s = platform::HandToUser(dir, user); !s) {
      return Fail(std::move(s.error()).Wrap("hand Redis's folders to " + user));
    }
  }
  const fs::path dir(inst.instance_dir);
  std::vector<fs::path> files = {RedisLogPath(inst), dir / "dump.rdb", dir / "appendonly.aof",
                                 dir / "appendonlydir"};
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir / "appendonlydir", ec)) {
    files.push_back(entry.path());
  }
  for (const fs::path& file : files) {
    std::error_code stat_ec;
    const fs::file_status st = fs::symlink_status(file, stat_ec);
    if (stat_ec || st.type() == fs::file_type::not_found || fs::is_symlink(st)) continue;
    if (auto s = platform::HandToUser(file, user); !s) {
      log::Printf("warn: cache server {}: {}", inst.id, s.error().message());
    }
  }
  return {};
}

void WriteMemcachedLaunchRecord(const CacheServerInstance& inst,
                                const serverctl::ServerCommand& command) {
  const fs::path path = fs::path(inst.instance_dir) / "launch-command.txt";
  // Only a record for the user: the start does not depend on it.
  if (auto s = platform::WriteFileAtomic(path, MemcachedLaunchRecord(inst, command), 0644); !s) {
    log::Printf("warn: cache server {}: {}", inst.id, s.error().message());
  }
}

}  // namespace

Engine EngineOf(const CacheServerInstance& inst) {
  const std::string engine = ToLower(inst.engine);
  if (engine == "redis") return Engine::kRedis;
  if (engine == "memcached") return Engine::kMemcached;
  return Engine::kOther;
}

Status CheckAssigned(const config::Store& config, int64_t port, const std::string& id) {
  return serverctl::CheckNotAssigned(config, port, id, serverctl::AssignedWording::kKindWord);
}

serverctl::ServerCommand RedisCommand(const CacheServerInstance& inst) {
  const fs::path conf(inst.conf_path);
  const fs::path dir(inst.instance_dir);
  // Redis reads the file from its working folder; one kept elsewhere is
  // named whole.
  const bool in_dir = conf.lexically_normal() == (dir / conf.filename()).lexically_normal();
  // redis-server drops no privileges itself: it is started as its account.
  // The file is the user's, and one written while the LAN was open may
  // still bind every address with protected mode off: the arguments after
  // it win, and keep the cache on loopback.
  return {.program = std::string(TrimSpace(inst.bin_path)),
          .args = {in_dir ? conf.filename().string() : conf.string(), "--bind",
                   BindAddress(kServerReach), "--protected-mode", "yes"},
          .work_dir = dir,
          .user = platform::ServiceUser(platform::ServiceAccount::kRedis)};
}

serverctl::ServerCommand MemcachedCommand(const CacheServerInstance& inst, Reach reach) {
  const fs::path bin(std::string(TrimSpace(inst.bin_path)));
  std::vector<std::string> args;
  // Memcached refuses to run as root without an account to switch to.
  if (std::string user = platform::ServiceUser(platform::ServiceAccount::kMemcached);
      !user.empty()) {
    args = {"-u", std::move(user)};
  }
  for (std::string arg :
       {std::string("-p"), std::to_string(inst.port), std::string("-l"), BindAddress(reach)}) {
    args.push_back(std::move(arg));
  }
  return {.program = bin, .args = std::move(args), .work_dir = bin.parent_path()};
}

std::string MemcachedLaunchRecord(const CacheServerInstance& inst,
                                  const serverctl::ServerCommand& command) {
  return inst.bin_path + " " + Join(command.args, " ") + "\n";
}

Result<serverctl::Started> StartInstanceNoLastRunning(const config::Store& config,
                                                      const serverctl::EngineState& state,
                                                      const CacheServerInstance& inst,
                                                      milliseconds ready_timeout) {
  if (inst.port <= 0) {
    return Fail(ErrorKind::kInternal,
                fmt::format("cache server instance {} has no port configured", inst.id));
  }
  if (!ports::IsValidPort(inst.port)) {
    return Fail(ErrorKind::kBadInput,
                fmt::format("cache server instance {} has invalid port {} (at most 65535)", inst.id,
                            inst.port));
  }
  if (auto s = CheckAssigned(config, inst.port, inst.id); !s) return Fail(std::move(s.error()));
  if (const serverctl::PortHolder holder = serverctl::HolderOf(inst.port); holder.pid > 0) {
    if (serverctl::IsInstanceServer(state.started(), kKind, inst.id, holder)) {
      return serverctl::Started{holder.pid, inst.port, true};
    }
    return Fail(ErrorKind::kConflict, serverctl::InUseText(inst.port, holder));
  }
  if (TrimSpace(inst.bin_path).empty()) {
    return Fail(ErrorKind::kInternal, "no BinPath configured for cache server instance " + inst.id);
  }
  if (auto s = MakeFolder(inst.logs_dir, "logs dir"); !s) return Fail(std::move(s.error()));
  if (auto s = MakeFolder(inst.instance_dir, "instance dir"); !s) {
    return Fail(std::move(s.error()));
  }

  const std::string name = ToLower(inst.engine);
  serverctl::LaunchOptions launch{.kind = kKind, .id = inst.id, .name = name};
  std::uintmax_t log_size = 0;  // Redis: its log's size before the start
  switch (EngineOf(inst)) {
    case Engine::kRedis: {
      if (inst.conf_path.empty()) {
        return Fail(
            ErrorKind::kInternal,
            fmt::format("cache server instance {} has no redis.conf path configured", inst.id));
      }
      std::error_code ec;
      if (fs::status(inst.conf_path, ec).type() == fs::file_type::not_found || ec) {
        return Fail(ErrorKind::kInternal,
                    fmt::format("redis.conf not found at {} (it should have been created when "
                                "this instance was added): stat {}: {}",
                                inst.conf_path, inst.conf_path, ErrnoText(ec.value())));
      }
      if (auto s = HandRedisFoldersToItsAccount(inst); !s) return Fail(std::move(s.error()));
      launch.command = RedisCommand(inst);
      launch.ready = serverctl::AcceptsTcp(inst.port, ready_timeout, true);
      std::error_code size_ec;
      log_size = fs::file_size(RedisLogPath(inst), size_ec);
      if (size_ec) log_size = 0;
      break;
    }
    case Engine::kMemcached:
      launch.command = MemcachedCommand(inst, kServerReach);
      WriteMemcachedLaunchRecord(inst, launch.command);
      launch.ready = serverctl::AcceptsTcp(inst.port, ready_timeout, false);
      break;
    case Engine::kOther:
      return Fail(ErrorKind::kInternal, fmt::format("unknown cache engine {} for instance {}",
                                                    text::Quote(inst.engine), inst.id));
  }

  auto launched = serverctl::Launch(state.started(), launch);
  if (launched) return serverctl::Started{launched->pid, inst.port, false};
  serverctl::LaunchFailure& failed = launched.error();
  switch (failed.stage) {
    case serverctl::LaunchFailure::Stage::kSpawn:
      return Fail(std::move(failed.error).Wrap(name + " start"));
    case serverctl::LaunchFailure::Stage::kCrashed:
      if (EngineOf(inst) == Engine::kRedis)
        return Fail(WithRedisLog(std::move(failed.error), inst, log_size));
      return Fail(std::move(failed.error));
    case serverctl::LaunchFailure::Stage::kTaken:
      // The conflict a start reports when the port is held before it begins.
      return Fail(std::move(failed.error));
    case serverctl::LaunchFailure::Stage::kNotReady:
      // Launch has ended it: nothing of this start is left running.
      return Fail(std::move(failed.error)
                      .Wrap(fmt::format("{} did not come up on port {} (pid={})", name, inst.port,
                                        failed.pid)));
  }
  return Fail(ErrorKind::kInternal, name + " start");
}

Status StopInstance(const serverctl::EngineState& state, const CacheServerInstance& inst) {
  if (inst.port <= 0) return {};
  if (!ports::IsValidPort(inst.port)) {
    return Fail(ErrorKind::kBadInput,
                fmt::format("cache server instance {} has invalid port {} (at most 65535)", inst.id,
                            inst.port));
  }
  if (auto s = serverctl::StopOnPort(state.started(), kKind, inst.id, inst.port, "cache server",
                                     kStopGrace, kStopTimeout);
      !s) {
    if (s.error().kind() == ErrorKind::kConflict) return s;
    return Fail(ErrorKind::kTimeout, fmt::format("port {} still open after {}", inst.port,
                                                 text::FormatDuration(kStopTimeout)));
  }
  return {};
}

}  // namespace zentrova::cacheengine
