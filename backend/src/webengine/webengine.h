#pragma once

// Web server control: starting and stopping the Apache (PHP as a module) and
// nginx (PHP over FastCGI by php-cgi) server of an existing web server
// instance.
//
// A start, in order: the repeated mysqli lines of the instance's php.ini
// removed (runtimes::RepairDuplicateMySQLiExtension); the vhosts file
// brought in line with the document (webfiles::BringWebServerVHostsInLine:
// each nginx rules file's decision as it reads now, the body limit from
// php.ini; a failure is logged and the start goes on); the logs folders made
// safe for the root master (PrepareLogsFolders); for Apache the config test
// and `-D FOREGROUND` with PHP's folder first on PATH and PHPRC naming it;
// for nginx the instance's files written for php-cgi on TCP moved to its
// socket, then php-cgi on that unix socket, which only nginx's workers, its
// own account and root can reach (PHP_FCGI_MAX_REQUESTS=0;
// without an iniPath the runtime folder's php.ini, made on first use by
// runtimes::EnsurePHPIniExists; with a mail server also sendmail_path), then
// nginx; then the listen port read back and the configuration corrected. A
// correction, or lastRunning after a start or stop, that the configuration
// cannot take is logged and the start or stop stands. Servers are launched
// and ended through serverctl: a stop ends only a port holder the agent
// started for the instance (its process group included, so workers a
// killed master left behind), anything else is a 409. The port change
// (port.cpp) saves every file it writes first and, when a step fails after
// the new port was recorded, puts files and configuration back on the old
// port. Main-file edits: webfiles/file_patches.h.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "base/shared_runs.h"
#include "config/records.h"
#include "config/store.h"
#include "httpx/frame.h"
#include "platform/file_io.h"
#include "platform/server_traits.h"
#include "proxyctl/proxy_control.h"
#include "serverctl/engine_state.h"
#include "serverctl/serverctl.h"

namespace zentrova::webengine {

// The kind of this engine's instances: the word of its list in the
// configuration (web servers).
inline constexpr serverctl::Kind kKind{"web"};

// The web engine's process-wide state: beside its instances' locks
// (serverctl::EngineState), what each server process was launched with (a
// restart that keeps the port compares it), each instance's last failed
// start (for the status) and the restarts under way. Kept in memory only: a
// new agent starts with none. One per engine registry (engines::All makes it
// with the web engine's entry); every function below that starts, stops or
// restarts a server is given it, and it must outlive them. Its own locks are
// held only to read or change a record, never while taking another.
// Thread safety: every member may be called from any thread.
class State final : public serverctl::EngineState {
 public:
  // `started`: the registry's record of the servers started (EngineState).
  explicit State(std::shared_ptr<serverctl::StartedServers> started =
                     std::make_shared<serverctl::StartedServers>())
      : EngineState(kKind, std::move(started)) {}

  // The text of the instance's last failed start (the start route, the
  // restore, the port change's start), until a start succeeds or finds the
  // server running; "" when there is none.
  std::string LastStartFailure(const std::string& web_id) const EXCLUDES(failures_mu_);
  // Keeps the outcome of a start of the instance for LastStartFailure.
  void RecordStartOutcome(const std::string& web_id, const Status& outcome) EXCLUDES(failures_mu_);

  // A server process launched for an instance, remembered under a key (the
  // instance id for its server, the id and "/php-cgi" for its php-cgi) with
  // its command line (program, arguments, environment, folder, account).
  // LaunchedAlike is the pid remembered under `key` when it was launched
  // with exactly `wanted`, else 0.
  void RememberLaunch(const std::string& key, int pid, const serverctl::ServerCommand& command)
      EXCLUDES(launched_mu_);
  int LaunchedAlike(const std::string& key, const serverctl::ServerCommand& wanted) const
      EXCLUDES(launched_mu_);

  // The restarts of each instance (Restart): those asked at once share runs.
  SharedRuns<std::string>& restarts() { return restarts_; }

 private:
  struct Launched {
    int pid = 0;
    std::string command;
  };

  mutable Mutex failures_mu_;
  std::map<std::string, std::string> failures_ GUARDED_BY(failures_mu_);
  mutable Mutex launched_mu_;
  std::map<std::string, Launched> launched_ GUARDED_BY(launched_mu_);
  SharedRuns<std::string> restarts_;
};

// Makes the instance's logs folders (its logsDir and the "logs" folder of
// its instance folder, where nginx's prefix and php-cgi's error log point)
// safe for a server whose master runs as root, before every start (the test
// kit calls it too): platform::PrepareRootLogsFolder with the names the
// master opens there (error.log, access.log, the first-run instance's
// apache-error.log and apache-access.log, httpd.pid, nginx.pid) and, with
// PHP enabled, PHP's php_error.log as the file of the account the sites'
// PHP runs as (`php`, platform::SitesPhpAccount). The instance folder's one
// is made for nginx, else prepared only when it exists. Errors name the
// folder's step (platform's texts).
Status PrepareLogsFolders(const config::WebServerInstance& inst, const platform::PhpAccount& php);

// Makes the folder of php-cgi's socket (config::FastCgiSocketFolder) and
// returns it open. When this process is root it belongs to `php`'s account
// (php-cgi makes its socket there) with the group of the servers' account
// (nginx's workers), mode 02750: only those two and root may pass it, and
// the socket gets the servers' group. Otherwise it is this account's, 0700.
// Taken back so from whatever it was before every start (the test kit calls
// it too). kBadInput without a configPath or when the folder's name is a
// link; errors otherwise name the step (platform's texts).
Result<platform::Folder> PrepareFastCgiSocketFolder(const config::WebServerInstance& inst,
                                                    const platform::PhpAccount& php);

// Makes PHP's session folder of the instance (config::PhpSessionFolder),
// before every start of a server with PHP: it belongs to `php`'s account
// (user and primary group) when this process is root, else to this account,
// mode 0700 either way, so that no other account reads the sessions. Nothing
// without a configPath. kBadInput when the folder's name is a link; errors
// otherwise name the step (platform's texts).
Status PreparePhpSessionFolder(const config::WebServerInstance& inst,
                               const platform::PhpAccount& php);

// The command lines of an instance's servers, as the engine starts them (the
// test kit runs them by hand through these): Apache in the foreground from
// its server root with PHP's folder in the environment; nginx with the
// instance folder as its prefix; php-cgi with the php.ini `ini` (none when
// empty), the instance's error log, the mail settings of the instance's
// mail server in `doc` and webfiles::InstancePhpSettings (PHP's other
// settings are php.ini's), its environment naming that php.ini (PHPRC) and
// putting its PHP folder first on PATH, so that a `php` PHP starts reads the
// same php.ini, serving FastCGI on the listening socket it gets
// as its standard input (the engine makes the socket; a program that runs it
// by hand adds "-b <socket>"). The sites' PHP runs as `php`: php-cgi as its
// user, Apache's children as its user and group when it names them (the
// session account), else as the main file says.
serverctl::ServerCommand ApacheCommand(const config::WebServerInstance& inst,
                                       const std::filesystem::path& server_root,
                                       const platform::PhpAccount& php);
serverctl::ServerCommand NginxCommand(const config::WebServerInstance& inst);
serverctl::ServerCommand PhpCgiCommand(const config::Config& doc,
                                       const config::WebServerInstance& inst,
                                       const std::string& ini, const platform::PhpAccount& php);

// Adds POST /v1/webengine/start and POST /v1/webengine/stop (query key
// webId), and POST /v1/webengine/port (JSON body webId, port, restart: moves
// the instance to another HTTP port, restarting it when it ran or when
// asked); another method: 405 "use POST". A start that corrects an
// instance's HTTP port, and a port change, reload `proxy` (none when null).
// A start, a stop, a restart and a port change of one instance take turns
// (the instance lock of `state`). Over `config` and `state`, which must
// outlive the mux.
void Register(httpx::Mux& mux, config::Store& config, State& state,
              std::shared_ptr<proxyctl::ProxyControl> proxy);

// Restarts the instance in process, taking no API handler. The vhosts file
// is first brought in line with the document, as a start does. A server that
// runs is touched only once its own test of the instance's files (httpd -t,
// nginx -t) passes; otherwise the restart fails with "webengine restart of
// <id> not begun, the running server was left running: " and the test's
// failure. Then, under the instance's lock for the whole restart: a server
// this agent launched with the command line it would launch now rereads its
// files with its port open (Apache's graceful restart, nginx's reload), so
// clients lose nothing; lastRunning stays as it is. The restart returns once
// the new files serve every new connection, and `proxy` (none when null)
// then lets go of the idle connections it keeps to web servers. Such a
// reload is never cut short: one still going after 2 minutes fails the
// restart ("webengine restart: apache (pid <pid>) is still reloading its
// configuration after 2m0s; it was left to finish"); only a master that
// ended meanwhile is started again. Any other server is stopped and started
// as the stop and start routes do (lastRunning recorded, the start's failure
// kept for the status, `proxy` reloaded when the start corrects the port;
// none when null). A failed stop ends the restart. Restarts asked
// while one of the same instance runs wait for it and share the next one
// (one that began after they asked), so a burst of changes restarts the
// server once or twice. Errors: "webengine stop: ..." or "webengine start:
// ...", an unknown instance as a failed stop.
Status Restart(config::Store& config, State& state, const std::string& web_id,
               proxyctl::ProxyControl* proxy);

// Starts the instance as the start route does for the one-time restore at
// start-up: the id is trimmed, failures are returned, an open port counts as
// success and lastRunning is left alone.
Status StartForRestore(config::Store& config, State& state, const std::string& web_id,
                       proxyctl::ProxyControl* proxy);

// The agent's clean-up: stops every Apache instance of `config` that serves
// as Apache expects to be stopped (SIGTERM to its server, 5 s to end before
// SIGKILL), all at once, so it logs its stop and removes its pid file. The
// job's own end gives a server only a moment, less than Apache needs to
// wait for its children. Only the servers `started` records count. Failures
// are logged.
void StopApachesForExit(const config::Store& config, const serverctl::StartedServers& started);

}  // namespace zentrova::webengine
