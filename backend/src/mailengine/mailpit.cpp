#include <fmt/format.h>

#include <filesystem>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "base/text.h"
#include "config/store.h"
#include "mailengine/inbox.h"
#include "mailengine/internal.h"
#include "mailengine/mailengine.h"
#include "platform/files.h"
#include "platform/server_traits.h"
#include "ports/ports.h"
#include "ports/probe.h"

namespace zentrova::mailengine {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kReadyTimeout = 15s;
constexpr auto kClosedTimeout = 15s;
// How long a catcher gets to end on SIGTERM before it is killed. maildev
// ends at once; the bound only matters for one that hangs.
constexpr auto kStopGrace = 5s;

// Another instance of the configuration is assigned the port.
Status CheckAssigned(const config::Store& config, const config::MailServerInstance& inst,
                     int64_t port) {
  return serverctl::CheckNotAssigned(config, port, inst.id, serverctl::AssignedWording::kKindWord);
}

enum class PortUse { kFree, kOurs };

// Who holds the port: nobody, the instance's catcher, or another program
// (kConflict "port <port> is already in use by PID <pid> (<image>)").
Result<PortUse> CheckHolder(const serverctl::EngineState& state,
                            const config::MailServerInstance& inst, int64_t port) {
  const serverctl::PortHolder holder = serverctl::HolderOf(port);
  if (holder.pid <= 0) return PortUse::kFree;
  if (serverctl::IsInstanceServer(state.started(), kKind, inst.id, holder)) {
    return PortUse::kOurs;
  }
  return Fail(ErrorKind::kConflict, serverctl::InUseText(port, holder));
}

// The folder the catcher keeps its messages in (the launcher's "mail" beside
// the db file): made, and with its entries that an earlier start as root
// left, handed to the catcher's account, never following a link (an entry
// that is a hard link, or neither a folder nor a file, is skipped). An entry's
// failure is logged: the catcher still runs, only that message stays.
Status HandMailFolderToItsAccount(const config::MailServerInstance& inst) {
  const std::string user = platform::ServiceUser(platform::ServiceAccount::kMail);
  const fs::path mail = fs::path(inst.instance_dir) / "mail";
  if (auto s = platform::MakeDirs(mail); !s) return Fail(std::move(s.error()));
  if (user.empty()) return {};
  if (auto s = platform::HandToUser(mail, user); !s) return s;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(mail, ec)) {
    std::error_code stat_ec;
    if (entry.is_symlink(stat_ec) || stat_ec) continue;
    if (auto s = platform::HandToUser(entry.path(), user); !s) {
      log::Printf("warn: mail server {}: {}", inst.id, s.error().message());
    }
  }
  return {};
}

}  // namespace

serverctl::ServerCommand MailpitCommand(const config::MailServerInstance& inst, Reach reach) {
  const fs::path program(std::string(TrimSpace(inst.bin_path)));
  const std::string bind = BindAddress(reach);
  return {.program = program,
          .args = {"--smtp", bind + ":" + std::to_string(inst.smtp_port), "--listen",
                   bind + ":" + std::to_string(inst.http_port), "--db-file",
                   (fs::path(inst.instance_dir) / "mailpit.db").string()},
          .work_dir = program.parent_path(),
          .env = std::nullopt,
          .console = procwatch::Console::kNoWindow,
          // Listening on the network with LAN access on: never as root.
          .user = platform::ServiceUser(platform::ServiceAccount::kMail)};
}

Status CheckPortRange(const config::MailServerInstance& inst) {
  for (int64_t port : {inst.smtp_port, inst.http_port}) {
    if (port > 0 && !ports::IsValidPort(port)) {
      return Fail(ErrorKind::kBadInput, fmt::format("port {} of mail server instance {} must be "
                                                    "at most 65535",
                                                    port, inst.id));
    }
  }
  return {};
}

Status StartInstanceNoLastRunning(const config::Store& config, const serverctl::EngineState& state,
                                  const config::MailServerInstance& inst) {
  if (inst.smtp_port < 1 || inst.http_port < 1) {
    return Fail(ErrorKind::kInternal,
                "mail server instance " + inst.id + " has no ports configured");
  }
  if (auto s = CheckPortRange(inst); !s) return s;
  for (int64_t port : {inst.smtp_port, inst.http_port}) {
    if (auto s = CheckAssigned(config, inst, port); !s) return s;
  }
  for (int64_t port : {inst.smtp_port, inst.http_port}) {
    auto use = CheckHolder(state, inst, port);
    if (!use) return Fail(std::move(use.error()));
    // Its catcher answers already: nothing to start.
    if (*use == PortUse::kOurs) return {};
  }
  if (TrimSpace(inst.bin_path).empty()) {
    return Fail(ErrorKind::kInternal, "no mailpit BinPath configured for instance " + inst.id);
  }
  if (auto s = platform::MakeDirs(inst.logs_dir); !s) {
    return Fail(std::move(s.error()).Wrap("create logs dir"));
  }
  if (auto s = platform::MakeDirs(inst.instance_dir); !s) {
    return Fail(std::move(s.error()).Wrap("create instance dir"));
  }
  if (auto s = HandMailFolderToItsAccount(inst); !s) {
    return Fail(std::move(s.error()).Wrap("prepare mail folder"));
  }
  if (auto s = PrepareInboxAccess(inst); !s) {
    return Fail(std::move(s.error()).Wrap("prepare the inbox's keys folder"));
  }

  auto launched = serverctl::Launch(state.started(),
                                    {.kind = kKind,
                                     .id = inst.id,
                                     .name = "mailpit",
                                     .command = MailpitCommand(inst, kServerReach),
                                     .ready = serverctl::AnswersHttp(inst.http_port, kReadyTimeout),
                                     .stop_grace = kStopGrace});
  if (launched) return {};
  serverctl::LaunchFailure& failure = launched.error();
  switch (failure.stage) {
    case serverctl::LaunchFailure::Stage::kSpawn:
      return Fail(std::move(failure.error).Wrap("mailpit start"));
    case serverctl::LaunchFailure::Stage::kCrashed:
    case serverctl::LaunchFailure::Stage::kTaken:
      return Fail(std::move(failure.error));
    case serverctl::LaunchFailure::Stage::kNotReady:
      // Launch has ended it: a failed start leaves no catcher behind.
      return Fail(std::move(failure.error)
                      .Wrap(fmt::format("mailpit did not come up on port {} (pid={})",
                                        inst.http_port, failure.pid)));
  }
  return {};
}

Status StopInstance(const serverctl::EngineState& state, const config::MailServerInstance& inst) {
  if (auto s = CheckPortRange(inst); !s) return s;
  for (int64_t port : {inst.smtp_port, inst.http_port}) {
    if (port <= 0) continue;
    if (auto s = serverctl::EndPortHolder(state.started(), kKind, inst.id, port, "mail server",
                                          kStopGrace);
        !s) {
      if (s.error().kind() == ErrorKind::kConflict) return s;
      // Whether the ports close decides the answer below.
      log::Printf("warn: mail server {}: end the catcher on port {}: {}", inst.id, port,
                  s.error().message());
    }
  }
  // Stopped once both ports are free: another program may take either
  // right after the answer.
  for (int64_t port : {inst.smtp_port, inst.http_port}) {
    if (port < 1) continue;
    if (!ports::WaitPort(static_cast<int>(port), ports::PortState::kClosed, kClosedTimeout)) {
      return Fail(ErrorKind::kTimeout, "port " + std::to_string(port) + " still open after " +
                                           text::FormatDuration(kClosedTimeout));
    }
  }
  return {};
}

}  // namespace zentrova::mailengine
