#pragma once

// Package-internal operations of webengine, shared by its routes, Restart,
// StartForRestore and the port change.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/records.h"
#include "config/store.h"
#include "procwatch/procwatch.h"
#include "proxyctl/proxy_control.h"
#include "serverctl/engine.h"
#include "serverctl/serverctl.h"
#include "webengine/webengine.h"
#include "webfiles/port_move.h"

namespace zentrova::webengine {

using std::chrono::milliseconds;

// The start route's reply, or what the restore reports; the route words
// some failures apart from the restore.
using StartReply = serverctl::Started;
using Caller = serverctl::Caller;

// The engine an instance's type names (webfiles::EngineOf).
enum class Engine { kApache, kNginx, kOther };
Engine EngineOf(const config::WebServerInstance& inst);

// The first match of the Listen (Apache) or listen (nginx) directive.
Result<int64_t> ParseListenPort(const std::filesystem::path& config_path);
Result<int64_t> ParseNginxListenPort(const std::filesystem::path& config_path, int64_t fallback);

// Derived paths: the instance folder (two levels above the config file), the
// PHP folder for the server's environment (the ini's folder, else the
// binary's) and for php-cgi (the binary's).
std::filesystem::path InstanceFolder(const config::WebServerInstance& inst);
std::filesystem::path PhpEnvFolder(const config::WebServerInstance& inst);
std::filesystem::path PhpCgiFolder(const config::WebServerInstance& inst);

// The agent's environment with PHP's folder first on PATH and PHPRC naming
// it (entries replaced in place, never duplicated).
std::vector<std::string> BuildPHPProcessEnv(const config::WebServerInstance& inst);

// How SetEnvEntry compares an entry's name with the one it sets.
enum class NameMatch { kExact, kIgnoreCase };

// Sets NAME=value in an environment list: replaces the first entry of that
// name (compared as `match` says), else appends.
void SetEnvEntry(std::vector<std::string>& env, const std::string& name, const std::string& value,
                 NameMatch match);

// The agent's own environment.
std::vector<std::string> AgentEnvironment();

// The routes hold the instance's lock (State::InstanceLock) around a start,
// a stop or a port change; the steps below never take it, so a route that
// holds it calls them freely. Processes started for an instance (server and
// php-cgi) are remembered by serverctl, and with their command lines in the
// engine's State.

// A start that corrects the instance's HTTP port reloads `proxy` (may be
// null). Errors keep the kind of the step where the route answers it: a
// conflict (another program on the FastCGI port) or a wait that ran out. A
// file or program that fails is kInternal whatever its errno said: a missing
// config file or binary is no unknown instance (404).
// Whether the instance's own server already serves its HTTP port: its
// holder is a server Zentrova started for it (serverctl::IsInstanceServer).
// False when nobody listens, and when what listens is what a server of the
// instance left behind when its master was killed (its workers), which is
// ended first (serverctl::EndLeftBehind); kConflict "port <port> is already
// in use by PID <pid> (<image>)" when another program does, whoever runs it:
// never "already".
Result<bool> ServesAlready(const serverctl::StartedServers& started,
                           const config::WebServerInstance& inst, int64_t port);

Result<StartReply> StartApache(config::Store& config, State& state,
                               const config::WebServerInstance& inst, Caller caller,
                               proxyctl::ProxyControl* proxy);
Result<StartReply> StartNginx(config::Store& config, State& state,
                              const config::WebServerInstance& inst, Caller caller,
                              proxyctl::ProxyControl* proxy);

// The start steps the routes share. ServerRootFromBin: two levels above the
// binary, which must hold bin/httpd and modules. RunApache and RunNginx run
// the config test (a failure is the kSpawn stage: "apache config test
// failed:\n<output>", "nginx config test failed:\n<output>") and launch the
// server until `port` opens (10 s; one that does not is ended).
using Launch = std::expected<serverctl::Launched, serverctl::LaunchFailure>;
Result<std::filesystem::path> ServerRootFromBin(std::string_view bin);
Launch RunApache(State& state, const config::WebServerInstance& inst,
                 const std::filesystem::path& server_root, int64_t port,
                 const platform::PhpAccount& php);
Launch RunNginx(State& state, const config::WebServerInstance& inst, int64_t port);

// The server's own test of the instance's files, as RunApache and RunNginx
// run it before a launch ("apache config test failed:\n<output>", "nginx
// config test failed:\n<output>"; for Apache also ServerRootFromBin's
// failure after "cannot resolve ServerRoot: "). Reads files only.
Status ApacheConfigTestOf(const config::WebServerInstance& inst, const platform::PhpAccount& php);
Status NginxConfigTest(const config::WebServerInstance& inst);

// Whether an nginx file sets the workers' account (a `user` directive).
bool NginxFileNamesUser(std::string_view text);

// Restarts that keep the port open: a server launched for an instance is
// remembered with its command line in the State (RememberLaunch).

// What tells that a master has read its files again since its reload was
// asked: `former` are its descendants from before the request, `now` those
// of this moment.
using Reread = std::function<bool(const std::vector<int>& former, const std::vector<int>& now)>;

// Sends `request` (a reload of `master`, which holds `port`) and waits until
// the master has read its files again (`reread`) and its listening socket is
// held by none of its workers from before the request and by one that came
// after it at least: from then on every new connection gets the new files.
// True then; false, logged, when the request fails or the master ends (the
// caller then stops and starts instead). A reload still running after 2 min
// is left to finish, never cut short: kTimeout "webengine restart: <server> (pid
// <pid>) is still reloading its configuration after 2m0s; it was left to
// finish".
Result<bool> ReloadKeepingPort(const config::WebServerInstance& inst, std::string_view server,
                               int master, int64_t port, const std::function<Status()>& request,
                               const Reread& reread);

// Apache's graceful restart (SIGUSR1) and nginx's reload (`nginx -s
// reload`), for a restart that needs no new master: the port's holder is
// the master launched last for the instance with the very command it would
// launch now (for nginx its php-cgi too, which goes on serving), and the
// file listens on ports.http. The server rereads its files and replaces its
// workers while its port stays open (ReloadKeepingPort). Apache has reread
// them when it has written its pid file anew (it does so after every reading
// of its files, the start's included); the file's name is Apache's own
// answer (`httpd -t -D DUMP_RUN_CFG`), which tests the files once more right
// before the signal: a restart shared by several callers may find them
// changed again, and Apache's master ends on files it cannot read. Such a
// test failure leaves the server running and fails the restart ("webengine
// restart of <id> not begun, the running server was left running: apache
// config test failed:\n<output>"). nginx has reread its files when its
// master has a worker it did not have before: it starts them only with files
// it could read. True once workers of the new generation serve; false,
// having changed nothing or with a master that is gone, when the restart
// must stop and start instead; errors as ReloadKeepingPort's. The caller has
// run the config test and holds the instance's lock.
Result<bool> RestartApacheGracefully(const config::Store& config, const State& state,
                                     const config::WebServerInstance& inst);
Result<bool> ReloadNginxGracefully(const config::Store& config, const State& state,
                                   const config::WebServerInstance& inst);

// A failed launch as the caller reports it: the start error after
// `spawn_prefix` (kInternal), the crash report as it is, or a server that was
// not ready in time in the caller's words (kTimeout; `not_ready` gets the pid
// and the wait's text).
Error LaunchError(serverctl::LaunchFailure failure, std::string_view spawn_prefix,
                  const std::function<std::string(int pid, const std::string&)>& not_ready);

// After nginx failed to start or to come up: stops php-cgi (5 s). The start's
// own error is the answer; a php-cgi that stays is logged, and the next start
// ends it as one left by an earlier run.
void StopPhpCgiAfterFailedStart(const serverctl::StartedServers& started,
                                const config::WebServerInstance& inst);

// The stops below end only what `started` records for the instance.
Status StopApacheByPort(const serverctl::StartedServers& started,
                        const config::WebServerInstance& inst, milliseconds timeout);
Status StopNginx(const serverctl::StartedServers& started, const config::WebServerInstance& inst,
                 milliseconds timeout);
// php-cgi listens on the instance's socket (config::FastCgiSocket) in the
// folder PrepareFastCgiSocketFolder makes; it gets the mail settings of a
// copy of `config`, and a php.ini made under its root folder when the
// instance names none. Before it starts, a php-cgi of an earlier run still
// on the socket is ended and a socket file nobody listens on is removed; a
// socket path longer than a unix socket takes, another program on the
// socket or anything but a socket under its name fails the start (the
// latter two kConflict) and is left alone. The agent makes the socket (mode
// 0660, a queue of 4,096 connections, so that requests beyond the busy
// workers wait rather than fail) and hands it to php-cgi as its standard
// input; ready once php-cgi and its first worker hold it.
Status StartPHPFastCGI(const config::Store& config, State& state,
                       const config::WebServerInstance& inst, milliseconds timeout);
// Ends the php-cgi that listens on the instance's socket (one the agent
// started for it or whose image names php; anything else is kConflict "socket
// <path> is held by <image> (PID <pid>), not by this web server") and waits up
// to `timeout` until nobody listens there. Nobody listening is success.
Status StopPHPFastCGI(const serverctl::StartedServers& started,
                      const config::WebServerInstance& inst, milliseconds timeout);
// Whether php-cgi runs for the instance: something listens on its socket.
bool PhpCgiRuns(const config::WebServerInstance& inst);
// Stops and starts the php-cgi the agent started for the instance, which
// reads its php.ini only when it starts; nothing when none runs (or another
// program holds its socket). The caller holds the instance's lock.
Status RestartPhpCgi(const config::Store& config, State& state,
                     const config::WebServerInstance& inst);

// The start moves nginx files written for php-cgi on TCP to its socket.
using webfiles::MoveNginxFilesToFastCgiSocket;

// The reverse proxy learns about a changed port here, from a copy of
// `config`; nothing without one.
void ReloadRouter(const config::Store& config, proxyctl::ProxyControl* proxy);

// A start found the instance's file listening on `port`, not on `ports.http`:
// records it (config::MutateById; a failure is logged, the start goes on) and
// reloads `proxy`.
void RecordListenPort(config::Store& config, const config::WebServerInstance& inst, int64_t port,
                      proxyctl::ProxyControl* proxy);

// POST /v1/webengine/port (port.cpp): moves the instance to another HTTP
// port under its lock in `state`; `proxy` (may be null) is reloaded on
// success.
// The web engine's steps of a port change (port.cpp): its files through
// webfiles::MovePortInFiles, the router reloaded once the change stands.
serverctl::PortSteps<config::WebServerInstance> PortChangeSteps(config::Store& config, State& state,
                                                                proxyctl::ProxyControl* proxy);

}  // namespace zentrova::webengine
