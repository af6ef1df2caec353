#pragma once

// One lifecycle for the four engines. An engine is described as data
// (Engine<Instance>: its state, the query key naming an instance, its start
// and stop steps and, for engines that move, the steps of a port change);
// the routes, the restore's start, the in-process restart, lastRunning and
// the port change are written once here, in the order the engines share:
//
//   start route   id (trimmed) -> find -> instance lock -> find again ->
//                 start -> lastRunning -> reply
//   stop route    id -> find -> lock -> find again -> stop -> lastRunning ->
//                 {"ok":true}
//   port route    body -> checks -> lock -> find again -> same port? ->
//                 assigned elsewhere / held by a program? -> running? ->
//                 stop -> files moved (an undo kept) -> configuration
//                 (files put back when it cannot take the port) -> follow-up
//                 (phpMyAdmin's entry) -> start again when it ran or when
//                 asked -> reply
//
// "Running" is read from the listener table (ports::PortListening), never
// from a connection that timed out. Every step below runs under the
// instance's lock (the engine state's InstanceLock), taken here; the
// engine's own steps never take it. Thread safety: every function may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "config/by_id.h"
#include "config/store.h"
#include "httpx/frame.h"
#include "httpx/reply.h"
#include "serverctl/engine_state.h"
#include "serverctl/serverctl.h"

namespace zentrova::serverctl {

// What a start did: the server's pid (0 when not known) and port, and
// whether a server of the instance was found running already.
struct Started {
  int pid = 0;
  int64_t port = 0;
  bool already = false;
};

// How a route takes the id a request names: trimmed of white space, or as
// sent (web servers' ids).
enum class IdForm { kTrimmed, kAsSent };

// Who asks for a start: the restore words some failures apart.
enum class Caller { kRoute, kRestore };

// How an engine's start route answers and records lastRunning.
enum class StartRoute {
  // {"ok":true,"pid":..,"port":..}, for a server found running
  // {"already":true,"ok":true,"pid":.. when known,"port":..}; an unknown
  // instance 404, a failure the status of its kind (httpx::ReplyError).
  // lastRunning is set only by a start that launched the server; a
  // document that cannot record it is logged (web, database).
  kReportsServer,
  // {"ok":true}; a conflict 409, bad input 400, anything else (an unknown
  // instance included) 500. lastRunning is set by every start, also one
  // that found the server running; a document that cannot record it fails
  // the start (mail, cache).
  kOkOnly,
};

// Puts back files a port change rewrote; its error is the write's.
using Undo = std::function<Status()>;

// The steps of a port change that are an engine's own.
template <class Instance>
struct PortSteps {
  // The refusal of a body without the id or with a port below 1 is 400
  // "<idKey> and positive port required", after 400 "invalid json body" for
  // one that does not decode; 409 here answers both with the first text.
  int refusal_status = 400;
  // How a port assigned to another instance is named.
  AssignedWording wording = AssignedWording::kServerNames;
  // The same port again: with true, a restart when asked (else the plain
  // reply); with false, always {"ok","port","restarted":false,
  // "unchanged":true}.
  bool same_port_restarts = true;
  // Whether a start after the change sets lastRunning (a failed record is
  // logged).
  bool restart_records_last_running = false;
  // Whether a failed start after the change puts the files, and the
  // configuration, back on the old port (else both keep the new one).
  bool failed_restart_puts_back = false;
  // The files' name in texts ("my.ini", "redis.conf", "files").
  std::string_view files;

  std::function<int64_t(const Instance&)> port_of;
  std::function<void(Instance&, int64_t)> set_port;
  // Refusals of the instance before anything is looked at (none: none).
  std::function<Status(const Instance&)> check;
  // The port the server runs on now (none: port_of).
  std::function<Result<int64_t>(const Instance&)> current_port;
  // Stops the server running on `inst`'s port (the current one). An error
  // other than kConflict is answered 504 "stop timeout: <error>".
  std::function<Status(const Instance& inst)> stop;
  // Moves the instance's files from the first port to the second; the undo
  // puts them back. Its errors are answered with their texts.
  std::function<Result<Undo>(const Instance&, int64_t from, int64_t to)> move_files;
  // After the configuration took the new port (none: nothing).
  std::function<void(const Instance&, int64_t port)> recorded;
  // Starts the moved instance; the server's pid. Errors are answered with
  // their texts.
  std::function<Result<int>(const Instance& moved)> restart;
  // After a change that succeeded, with the server started again or not
  // (none: nothing).
  std::function<void()> settled;
  // Holds the requests routed to the running server's configured port from
  // before its stop until the change has settled or the server runs again
  // on the old port (the reverse proxy's ProxyControl::HoldPort); none:
  // nothing is held.
  std::function<std::shared_ptr<void>(int64_t port)> hold;
};

template <class Instance>
struct Engine {
  // The engine's state (its registry entry's; never null), which holds
  // its instances' locks and must outlive the description.
  EngineState* state = nullptr;
  // The routes' folder ("/v1/dbengine/"): start, stop and, with port steps,
  // port are added there.
  std::string_view route;
  // The query key (and body key of the port route) naming the instance.
  std::string_view id_key;
  IdForm id_form = IdForm::kTrimmed;
  StartRoute start_route = StartRoute::kReportsServer;
  // The engine's start of the instance (a server of the instance already
  // on its port is `already`).
  std::function<Result<Started>(const Instance&, Caller)> start;
  // The engine's stop of the instance: "" once the port is free, or a note
  // when there was nothing to stop (answered as "message"; lastRunning then
  // stays). kConflict when another program holds the port (left running).
  std::function<Result<std::string>(const Instance&)> stop;
  // None: the engine has no port route.
  std::optional<PortSteps<Instance>> port;
};

// Whether a server listens on the port (the listener table); false for a
// port outside 1-65535.
bool Running(int64_t port);

// Ends the instance's server on `port` (EndPortHolder with `grace`: another
// holder is kConflict and left running; a failure to end it is logged) and
// waits up to `wait` for the port to be free (WaitPortFree's kTimeout
// otherwise).
Status StopOnPort(const StartedServers& started, Kind kind, const std::string& id, int64_t port,
                  std::string_view what, milliseconds grace, milliseconds wait);

// One line of a server's file rewritten through the file's locked
// read-edit-write (platform::EditFile, kNotFound for a missing file), with
// the undo that writes the former text back the same way.
Result<Undo> EditPortLine(const std::filesystem::path& path,
                          const std::function<std::string(std::string_view)>& edit);

// Logs "warn: <noun> <id>: record lastRunning <running>: <error>".
void LogRecordFailure(std::string_view noun, const std::string& id, bool running,
                      const Error& error);

// Sets lastRunning of the instance; a failure is returned.
template <class Instance>
Status RecordLastRunning(config::Store& config, const std::string& id, bool running) {
  return config::MutateById<Instance>(config, id,
                                      [&](Instance& inst) { inst.last_running = running; });
}

// Finds the instance, takes its lock and finds it again under the lock (a
// port change that held it may have moved the instance meanwhile), then runs
// `step` with it; the lookup's error otherwise.
template <class Instance, class Step>
auto UnderLock(const config::Store& config, EngineState& state, const std::string& id, Step step)
    -> decltype(step(std::declval<const Instance&>())) {
  if (auto found = config::FindById<Instance>(config, id); !found) {
    return Fail(std::move(found.error()));
  }
  MutexLock lock(state.InstanceLock(id));
  auto inst = config::FindById<Instance>(config, id);
  if (!inst) return Fail(std::move(inst.error()));
  return step(*inst);
}

// The route's start of a found instance, lastRunning recorded as the engine's
// start route does; the caller holds the instance's lock.
template <class Instance>
Result<Started> StartRecorded(config::Store& config, const Engine<Instance>& e,
                              const Instance& inst) {
  auto started = e.start(inst, Caller::kRoute);
  if (!started) return started;
  if (e.start_route == StartRoute::kOkOnly) {
    if (auto s = RecordLastRunning<Instance>(config, inst.id, true); !s) {
      return Fail(std::move(s.error()));
    }
  } else if (!started->already) {
    if (auto s = RecordLastRunning<Instance>(config, inst.id, true); !s) {
      LogRecordFailure(config::NounOf<Instance>(), inst.id, true, s.error());
    }
  }
  return started;
}

// The route's stop of a found instance, lastRunning false recorded (a
// failure logged) unless the stop had nothing to stop; the note or "".
template <class Instance>
Result<std::string> StopRecorded(config::Store& config, const Engine<Instance>& e,
                                 const Instance& inst) {
  e.state->started().StopAsked(e.state->kind(), inst.id);
  auto stopped = e.stop(inst);
  if (!stopped || !stopped->empty()) return stopped;
  if (auto s = RecordLastRunning<Instance>(config, inst.id, false); !s) {
    LogRecordFailure(config::NounOf<Instance>(), inst.id, false, s.error());
  }
  return stopped;
}

// The start for the one-time restore at the agent's start-up: the id
// trimmed, found, the start under the instance's lock; a server already on
// the port is success; lastRunning is left alone.
template <class Instance>
Status StartForRestore(const config::Store& config, const Engine<Instance>& e,
                       const std::string& raw_id) {
  return UnderLock<Instance>(config, *e.state, std::string(TrimSpace(raw_id)),
                             [&](const Instance& inst) -> Status {
                               auto started = e.start(inst, Caller::kRestore);
                               if (!started) return Fail(std::move(started.error()));
                               return {};
                             });
}

// Stops and starts the instance (id trimmed) in process under its lock, as
// the stop and start routes do (lastRunning recorded). "<prefix> stop: <error>" (an
// unknown instance too) ends it before the start; "<prefix> start:
// <error>".
template <class Instance>
Status Restart(config::Store& config, const Engine<Instance>& e, const std::string& raw_id,
               std::string_view prefix) {
  const std::string p(prefix);
  const std::string id(TrimSpace(raw_id));
  MutexLock lock(e.state->InstanceLock(id));
  auto inst = config::FindById<Instance>(config, id);
  if (!inst) return Fail(std::move(inst.error()).Wrap(p + " stop"));
  if (auto s = StopRecorded(config, e, *inst); !s)
    return Fail(std::move(s.error()).Wrap(p + " stop"));
  if (auto s = StartRecorded(config, e, *inst); !s) {
    return Fail(std::move(s.error()).Wrap(p + " start"));
  }
  return {};
}

namespace detail {

void ReplyStarted(httpx::Response& w, StartRoute style, const Started& started);
void ReplyStartFailure(httpx::Response& w, StartRoute style, const Error& error);
// The port route's replies.
void ReplyMoved(httpx::Response& w, int64_t port, std::optional<int> pid);
void ReplyUnchanged(httpx::Response& w, int64_t port);
// The id of the query key; answers 400 "missing <key>" when blank.
std::optional<std::string> IdFromQuery(const httpx::Request& r, httpx::Response& w,
                                       std::string_view key, IdForm form);
// The request's checks before the instance is looked up; answers the
// refusals itself.
std::optional<PortRequest> DecodePortBody(const httpx::Request& r, httpx::Response& w,
                                          std::string_view key, IdForm form, int refusal_status);
// kConflict when another instance is configured on the port or a program
// listens there (a server of the same engine too: it is not this
// instance's).
Status CheckPortFree(const config::Store& config, int64_t port, const std::string& id,
                     AssignedWording wording);
// "save port: <error>; <files> restored to port <port>" or "...; <files>
// not restored: <error>" (kInternal), by what writing the files back gave.
Error SaveFailed(const Error& failed, const Status& back, std::string_view files, int64_t port);
// The start after the change failed and the files went back: "<error>;
// files and configuration restored to port <port>" (the error's kind), or
// "...; files restored to port <port>, configuration not: <error>".
Error PutBackFailed(const Error& failed, const Status& config_back, int64_t port);
// A server that ran before a change that failed after its stop, started
// again on the old port: the error with "; the server runs again on port
// <port>" or "; the server could not be started again on port <port>:
// <error>" added (its kind kept).
Error StartedAgain(const Error& failed, const Result<int>& again, int64_t port);

// The change after the request's checks, under the instance's lock. A
// server that ran before and is stopped for the change runs again on its
// old port when a later step fails with the files back on the old port.
template <class Instance>
Result<std::optional<int>> ChangePort(config::Store& config, const PortSteps<Instance>& p,
                                      const Instance& inst, int64_t port, bool restart) {
  if (port != p.port_of(inst)) {
    if (auto s = CheckPortFree(config, port, inst.id, p.wording); !s) {
      return Fail(std::move(s.error()));
    }
  }
  int64_t current = p.port_of(inst);
  if (p.current_port) {
    auto read = p.current_port(inst);
    if (!read) return Fail(std::move(read.error()));
    current = *read;
  }
  // The server runs where its files say: the stop looks for it there.
  const bool running = Running(current);
  Instance on_current = inst;
  p.set_port(on_current, current);
  // Let go (its requests sent on) when this call returns: after the
  // router's reload, or after the server runs again on its old port.
  const std::shared_ptr<void> held = running && p.hold ? p.hold(p.port_of(inst)) : nullptr;
  if (running) {
    if (auto s = p.stop(on_current); !s) {
      if (s.error().kind() == ErrorKind::kConflict) return Fail(std::move(s.error()));
      return Fail(ErrorKind::kTimeout, "stop timeout: " + s.error().message());
    }
  }
  // The files are on the old port again: the server that ran runs again.
  auto again = [&](Error failed) -> Error {
    if (!running || !p.restart) return failed;
    return StartedAgain(failed, p.restart(on_current), current);
  };

  auto undo = p.move_files(inst, current, port);
  if (!undo) return Fail(again(std::move(undo.error())));
  if (auto s =
          config::MutateById<Instance>(config, inst.id, [&](Instance& i) { p.set_port(i, port); });
      !s) {
    const Status back = (*undo)();
    Error failed = SaveFailed(s.error(), back, p.files, current);
    if (!back) return Fail(std::move(failed));
    return Fail(again(std::move(failed)));
  }
  if (p.recorded) p.recorded(inst, port);

  if (!running && !restart) {
    if (p.settled) p.settled();
    return std::optional<int>();
  }
  Instance moved = inst;
  p.set_port(moved, port);
  auto pid = p.restart(moved);
  if (!pid) {
    if (!p.failed_restart_puts_back) return Fail(std::move(pid.error()));
    (void)(*undo)();
    const Status back =
        config::MutateById<Instance>(config, inst.id, [&](Instance& i) { p.set_port(i, current); });
    Error failed = PutBackFailed(pid.error(), back, current);
    if (!back) return Fail(std::move(failed));
    return Fail(again(std::move(failed)));
  }
  if (p.restart_records_last_running) {
    if (auto s = RecordLastRunning<Instance>(config, inst.id, true); !s) {
      LogRecordFailure(config::NounOf<Instance>(), inst.id, true, s.error());
    }
  }
  if (p.settled) p.settled();
  return std::optional<int>(*pid);
}

template <class Instance>
void HandleStart(config::Store& config, const Engine<Instance>& e, const httpx::Request& r,
                 httpx::Response& w) {
  auto id = IdFromQuery(r, w, e.id_key, e.id_form);
  if (!id) return;
  auto started = UnderLock<Instance>(
      config, *e.state, *id, [&](const Instance& inst) { return StartRecorded(config, e, inst); });
  if (!started) return ReplyStartFailure(w, e.start_route, started.error());
  ReplyStarted(w, e.start_route, *started);
}

template <class Instance>
void HandleStop(config::Store& config, const Engine<Instance>& e, const httpx::Request& r,
                httpx::Response& w) {
  auto id = IdFromQuery(r, w, e.id_key, e.id_form);
  if (!id) return;
  // Another program on the port is left running (409); a port that stays
  // open is 504.
  auto stopped = UnderLock<Instance>(
      config, *e.state, *id, [&](const Instance& inst) { return StopRecorded(config, e, inst); });
  if (!stopped) return httpx::ReplyError(w, stopped.error());
  if (!stopped->empty()) return httpx::Json(w, 200, {{"message", *stopped}, {"ok", true}});
  httpx::Json(w, 200, {{"ok", true}});
}

template <class Instance>
void HandlePort(config::Store& config, const Engine<Instance>& e, const httpx::Request& r,
                httpx::Response& w) {
  const PortSteps<Instance>& p = *e.port;
  auto req = DecodePortBody(r, w, e.id_key, e.id_form, p.refusal_status);
  if (!req) return;
  if (auto found = config::FindById<Instance>(config, req->id); !found) {
    return httpx::ReplyError(w, found.error());
  }
  MutexLock lock(e.state->InstanceLock(req->id));
  auto inst = config::FindById<Instance>(config, req->id);
  if (!inst) return httpx::ReplyError(w, inst.error());
  if (p.check) {
    if (auto s = p.check(*inst); !s) return httpx::ReplyError(w, s.error());
  }
  if (req->port == p.port_of(*inst)) {
    if (!p.same_port_restarts) return ReplyUnchanged(w, req->port);
    if (!req->restart) return ReplyMoved(w, req->port, std::nullopt);
  }
  // A server the change stops is stopped by the agent, not by itself.
  e.state->started().StopAsked(e.state->kind(), inst->id);
  auto moved = ChangePort(config, p, *inst, req->port, req->restart);
  if (!moved) return httpx::ReplyError(w, moved.error());
  ReplyMoved(w, req->port, *moved);
}

}  // namespace detail

// Adds POST <route>start and POST <route>stop (query key id_key) and, for an
// engine with port steps, POST <route>port (JSON body id_key, port,
// restart); another method: 405 "use POST". The routes share `e`; `config`
// must outlive the mux.
template <class Instance>
void RegisterRoutes(httpx::Mux& mux, config::Store& config,
                    std::shared_ptr<const Engine<Instance>> e) {
  using httpx::Method;
  using httpx::WrongMethod;
  const std::string route(e->route);
  mux.Handle({route + "start", Method::kPost, WrongMethod::kUsePost},
             [&config, e](const httpx::Request& r, httpx::Response& w) {
               detail::HandleStart(config, *e, r, w);
             });
  mux.Handle({route + "stop", Method::kPost, WrongMethod::kUsePost},
             [&config, e](const httpx::Request& r, httpx::Response& w) {
               detail::HandleStop(config, *e, r, w);
             });
  if (!e->port) return;
  mux.Handle({route + "port", Method::kPost, WrongMethod::kUsePost},
             [&config, e](const httpx::Request& r, httpx::Response& w) {
               detail::HandlePort(config, *e, r, w);
             });
}

}  // namespace zentrova::serverctl
