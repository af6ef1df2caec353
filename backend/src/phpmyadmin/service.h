#pragma once

// phpMyAdmin's server: PHP's built-in web server of the phpMyAdmin runtime
// (tools/phpmyadmin-runtime) serving tools/phpmyadmin5 on 127.0.0.1 at a
// port of its own (41873, or the next free one of the 200 from the saved
// port; the port used is saved in phpmyadmin-servers.json). One per agent,
// in the agent's job; run as phpMyAdmin's own account when the agent is
// root (never root, never the servers' account of the sites), with a few
// workers so that a health probe is answered while one request runs long
// (an import). Its router answers only connections of root, the agent's
// account and the session account (named in its environment at each start),
// only requests whose Host is a loopback name with its port, and serves
// phpMyAdmin only to a browser session that an opening's address started
// (PhpMyAdminRouterText); every start of the server drops the keys and
// sessions of the one before (files.h).
//
// Each start of the server has a detached thread wait for its end, which
// the recorded process then reports; the thread ends with the server.
//
// Two locks: the preparation lock (preparations for opening, restarts, the
// auto-start) is taken before the service lock (every read or change of the
// recorded process); the service lock is never held while waiting for the
// preparation lock.

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "config/records.h"
#include "config/store.h"

namespace zentrova::phpmyadmin {

// The status route's reply.
struct PhpMyAdminStatus {
  // A process is recorded, has a port, and answers (or is busy with a
  // request and still holds its port).
  bool running = false;
  int64_t port = 0;
  std::string php_version;  // what the runtime's PHP reports; "" when it cannot
  std::optional<std::chrono::system_clock::time_point> started_at;  // when running
  bool needs_restart = false;  // running, and php.ini changed since the start
  std::string php_ini_path;
  std::string config_inc_path;
  std::string runtime_log_path;
  std::string error_log_path;
  std::string uploads_dir;
};
// Keys in the route's order; `port` and `phpVersion` left out when empty,
// `startedAt` the zero time ("0001-01-01T00:00:00Z") when not running.
boost::json::object ToJson(const PhpMyAdminStatus& status);

// What Prepare returns: the database's server number and the
// port.
struct PhpMyAdminOpening {
  int64_t server = 0;
  int64_t port = 0;
};

// The agent's one phpMyAdmin server and its preparation, over the root
// folder of a configuration store. The entry makes it and hands it to the
// routes that need it and to the clean-up. Thread-safe.
class Service {
 public:
  // `config` gives the root folder (AppRoot) and must outlive the service.
  explicit Service(config::Store& config);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Preparations, restarts and the auto-start hold it (before the service's).
  Mutex& PreparationLock() RETURN_CAPABILITY(prepare_mu_) { return prepare_mu_; }

  // The root folder phpMyAdmin's files are under.
  std::filesystem::path Root() const;

  // Prepares phpMyAdmin to open database `db_id` of `doc` (a copy of the
  // configuration) and makes sure it runs: the shipped files, php.ini,
  // config.inc.php, the server list, the server. Takes the preparation lock.
  Result<PhpMyAdminOpening> Prepare(const config::Config& doc, std::string_view db_id)
      EXCLUDES(prepare_mu_);

  // Makes sure a phpMyAdmin server runs and answers; returns its port. A
  // recorded server that answers, or that is busy but still holds its port, is
  // kept; one that ended or let its port go is ended and another started.
  Result<int64_t> Ensure() EXCLUDES(service_mu_);
  // Ends the recorded server (if any) and starts another, on the same port:
  // the start waits up to 5 s for the ended server's workers to let the port
  // go (after that the port search moves on). Holds the service lock
  // throughout, so no other start comes in between.
  Result<int64_t> Restart() EXCLUDES(service_mu_);
  // Ends the recorded server, if any.
  Status Stop() EXCLUDES(service_mu_);
  // The agent's clean-up: ends the recorded server and starts none after it
  // (a late auto-start or open fails with "the agent is shutting down").
  Status ShutDown() EXCLUDES(service_mu_);
  PhpMyAdminStatus GetStatus() EXCLUDES(service_mu_);

  // At agent start: starts phpMyAdmin again when it was opened before
  // (`initialized` in the servers file). Takes the preparation lock.
  Status AutoStartIfInitialized() EXCLUDES(prepare_mu_);
  // At agent start: ends a phpMyAdmin server an earlier agent left on the
  // saved port, recognised by its command line (PHP's built-in server on
  // 127.0.0.1:<port> serving this root's phpMyAdmin). Any other listener is
  // left alone; the port search moves past it.
  Status StopOrphanedRuntime();

 private:
  struct Process;

  // The recorded server still serves: it answers, or it is alive and still
  // holds its port (busy with a long request).
  bool ServingLocked() REQUIRES(service_mu_);
  Status StopLocked() REQUIRES(service_mu_);
  Status StartLocked(int64_t port) REQUIRES(service_mu_);
  Result<int64_t> EnsureLocked() REQUIRES(service_mu_);

  config::Store& config_;
  Mutex prepare_mu_ ACQUIRED_BEFORE(service_mu_);
  Mutex service_mu_;
  std::shared_ptr<Process> process_ GUARDED_BY(service_mu_);
  int64_t port_ GUARDED_BY(service_mu_) = 0;
  std::chrono::system_clock::time_point started_ GUARDED_BY(service_mu_){};
  // Set by the agent's clean-up: no server starts after it (the delayed
  // auto-start may come late), so none is left outside the closed job.
  bool shut_down_ GUARDED_BY(service_mu_) = false;
};

}  // namespace zentrova::phpmyadmin
