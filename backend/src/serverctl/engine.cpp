/*
 * The parts of the server lifecycle that do not depend on the instance type: ending a server by
 * its port, a reversible edit of its file, request checks and replies. A port change goes through
 * DecodePortBody and CheckPortFree and ends in ReplyMoved or an error, to which the last three
 * functions add what was put back after a late failure. The request decoders write their refusals
 * to the response, so a caller that gets nullopt must return without replying. Nothing here takes
 * the instance's lock; the route templates hold it around their steps.
 */
#include "serverctl/engine.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/json/object.hpp>

#include "base/log.h"
#include "platform/files.h"
#include "platform/peer_account.h"
#include "ports/ports.h"
#include "ports/probe.h"

namespace zentrova::serverctl {

bool Running(int64_t port) {
  // The range check comes first, so a value that does not fit an int is never cast and looked up.
  return ports::IsValidPort(port) && ports::PortListening(static_cast<int>(port));
}

Status StopOnPort(const StartedServers& started, Kind kind, const std::string& id, int64_t port,
                  std::string_view what, milliseconds grace, milliseconds wait) {
  if (auto s = EndPortHolder(started, kind, id, port, what, grace); !s) {
    // Another program holds the port and is left running, so waiting for the port to become free
    // would be pointless.
    if (s.error().kind() == ErrorKind::kConflict) return s;
    // Whether the port is freed decides the answer below.
    log::Printf("warn: {} {}: end the server on port {}: {}", what, id, port, s.error().message());
  }
  return WaitPortFree(port, wait);
}

Result<Undo> EditPortLine(const std::filesystem::path& path,
                          const std::function<std::string(std::string_view)>& edit) {
  std::string former;
  auto s = platform::EditFile(path, platform::MissingFile::kFail,
                              [&](std::string_view old) -> Result<std::optional<std::string>> {
                                // Copied inside the locked edit, so the undo holds exactly the
                                // text that this edit replaced; `old` is only a view, hence the
                                // copy.
                                former = old;
                                return edit(old);
                              });
  if (!s) return Fail(std::move(s.error()));
  // The undo owns its path and text and can run long after this call. It writes the whole former
  // text whatever the file holds by then, so changes made in between are lost.
  return Undo([path, former = std::move(former)]() -> Status {
    return platform::EditFile(
        path, platform::MissingFile::kEditEmpty,
        [&](std::string_view) -> Result<std::optional<std::string>> { return former; });
  });
}

void LogRecordFailure(std::string_view noun, const std::string& id, bool running,
                      const Error& error) {
  // The server did start or stop: the restore at the next agent start then
  // goes by the old value, which is worth a line in the log.
  log::Printf("warn: {} {}: record lastRunning {}: {}", noun, id, running, error.message());
}

namespace detail {

void ReplyStarted(httpx::Response& w, StartRoute style, const Started& started) {
  if (style == StartRoute::kOkOnly) return httpx::Json(w, 200, {{"ok", true}});
  boost::json::object reply;
  if (started.already) reply["already"] = true;
  reply["ok"] = true;
  // A pid of 0 means not known and is left out rather than sent as a number.
  if (started.pid > 0) reply["pid"] = started.pid;
  reply["port"] = started.port;
  httpx::Json(w, 200, reply);
}

void ReplyStartFailure(httpx::Response& w, StartRoute style, const Error& error) {
  if (style == StartRoute::kReportsServer) return httpx::ReplyError(w, error);
  // This style has three statuses only: a timeout, for instance, is answered 500 here, while the
  // other style leaves the status to ReplyError.
  const int status = error.kind() == ErrorKind::kConflict   ? 409
                     : error.kind() == ErrorKind::kBadInput ? 400
                                                            : 500;
  httpx::Error(w, status, error.message());
}

void ReplyMoved(httpx::Response& w, int64_t port, std::optional<int> pid) {
  // Tests whether a pid is present, not its value: ChangePort gives an empty optional when it
  // started nothing, and that alone means "not restarted".
  if (pid) {
    return httpx::Json(w, 200, {{"ok", true}, {"pid", *pid}, {"port", port}, {"restarted", true}});
  }
  httpx::Json(w, 200, {{"ok", true}, {"port", port}, {"restarted", false}});
}

void ReplyUnchanged(httpx::Response& w, int64_t port) {
  httpx::Json(w, 200, {{"ok", true}, {"port", port}, {"restarted", false}, {"unchanged", true}});
}

std::optional<std::string> IdFromQuery(const httpx::Request& r, httpx::Response& w,
                                       std::string_view key, IdForm form) {
  std::string id = r.QueryParam(key);
  // With kAsSent white space is part of the id, and only an empty text is refused below.
  if (form == IdForm::kTrimmed) id = std::string(TrimSpace(id));
  if (id.empty()) {
    httpx::Error(w, 400, "missing " + std::string(key));
    return std::nullopt;
  }
  return id;
}

std::optional<PortRequest> DecodePortBody(const httpx::Request& r, httpx::Response& w,
                                          std::string_view key, IdForm form, int refusal_status) {
  const std::string refusal = std::string(key) + " and positive port required";
  auto req = DecodePortRequest(r.body, key);
  if (!req) {
    // An engine that refuses with 409 gives one answer to a body that does not decode and to one
    // with missing values.
    if (refusal_status == 409)
      httpx::Error(w, 409, refusal);
    else
      httpx::Error(w, 400, "invalid json body");
    return std::nullopt;
  }
  if (form == IdForm::kTrimmed) req->id = std::string(TrimSpace(req->id));
  // Port 0 gets the engine's refusal status, but 70000 passes here and is answered 400 below for
  // every engine.
  if (req->id.empty() || req->port < 1) {
    httpx::Error(w, refusal_status, refusal);
    return std::nullopt;
  }
  if (!ports::IsValidPort(req->port)) {
    httpx::Error(w, 400, "port must be at most 65535");
    return std::nullopt;
  }
  return req;
}

Status CheckPortFree(const config::Store& config, int64_t port, const std::string& id,
                     AssignedWording wording) {
  // The configuration is asked first: a port assigned to another instance is refused even when
  // nothing listens on it, and with the wording the engine chose.
  if (auto s = CheckNotAssigned(config, port, id, wording); !s) return s;
  const PortHolder holder = HolderOf(port);
  if (holder.pid > 0) return Fail(ErrorKind::kConflict, InUseText(port, holder));
  // A listener whose process this account cannot see (another account's)
  // holds the port all the same: the new server could not bind it.
  const int p = static_cast<int>(port);
  // Either probe is enough to refuse: the listener table or a port found open. The range check
  // stands before both because `p` is already narrowed.
  if (ports::IsValidPort(port) && (ports::PortListening(p) || ports::PortOpen(p))) {
    std::string text = fmt::format("port {} is already in use", port);
    // The accounts found with the holder are preferred, and the loopback listeners are asked only
    // without them. When neither names an account, the text ends at "already in use".
    if (!holder.accounts.empty()) {
      std::vector<std::string> names;
      for (unsigned account : holder.accounts) names.push_back(platform::AccountName(account));
      text += fmt::format(" by a program of the account {}", fmt::join(names, ", "));
    } else if (auto accounts = platform::LoopbackListenerAccounts(p);
               accounts && !accounts->empty()) {
      std::vector<std::string> names;
      for (unsigned account : *accounts) names.push_back(platform::AccountName(account));
      text += fmt::format(" by a program of the account {}", fmt::join(names, ", "));
    }
    return Fail(ErrorKind::kConflict, std::move(text));
  }
  return {};
}

// The kind is kInternal in both cases, whatever the failed save reported. ChangePort starts the
// old server again only when `back` succeeded, since otherwise its files may not name the old
// port.
Error SaveFailed(const Error& failed, const Status& back, std::string_view files, int64_t port) {
  if (!back) {
    return Error(ErrorKind::kInternal,
                 fmt::format("save port: {}; {} not restored: {}", failed.message(), files,
                             back.error().message()));
  }
  return Error(ErrorKind::kInternal,
               fmt::format("save port: {}; {} restored to port {}", failed.message(), files, port));
}

Error PutBackFailed(const Error& failed, const Status& config_back, int64_t port) {
  if (!config_back) {
    return Error(ErrorKind::kInternal,
                 fmt::format("{}; files restored to port {}, configuration not: {}",
                             failed.message(), port, config_back.error().message()));
  }
  // With everything back on the old port the start's own kind is kept, so the reply's status still
  // tells why the start failed; a configuration left on the new port is kInternal above.
  return Error(failed.kind(), fmt::format("{}; files and configuration restored to port {}",
                                          failed.message(), port));
}

// Added last, onto a text that may already tell of the files. A failed start on a new port that
// was put back to 3306 reads "<error>; files and configuration restored to port 3306; the server
// runs again on port 3306". Of `again` only success or failure counts; the new pid is not
// reported.
Error StartedAgain(const Error& failed, const Result<int>& again, int64_t port) {
  if (!again) {
    return Error(failed.kind(),
                 fmt::format("{}; the server could not be started again on port {}: {}",
                             failed.message(), port, again.error().message()));
  }
  return Error(failed.kind(),
               fmt::format("{}; the server runs again on port {}", failed.message(), port));
}

}  // namespace detail
}  // namespace zentrova::serverctl
