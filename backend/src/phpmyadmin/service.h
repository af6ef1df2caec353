#pragma once

// phpMyAdmin's server: PHP's built-in web server of the phpMyAdmin runtime
// (tools/phpmyadmin-runtime) serving tools/phpmyadmin5 on 127.0.0.1 at a
// port of its own (41873, or the next free one of the 200 from the saved
// port; the port used is saved in phpmyadmin-servers.json). One per agent,
// in the agent's job; run as phpMyAdmin's own account when the agent is
// root (never root, never the servers' account of the sites), with a few
// workers so that a health probe is answered while one request runs long
// (an import). Its router answers only requests whose Host is a loopback
// name with its port (PhpMyAdminRouterText).
//
// Two locks: the preparation lock (preparations for opening, restarts, the
// auto-start) is taken before the service lock (every read or change of the
// recorded process); the service lock is never held while waiting for the
// preparation lock.

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "config/records.h"
#include "httpx/frame.h"

namespace zentrova::instances {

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

// Preparations, restarts and the auto-start hold it (before the service's).
Mutex& PhpMyAdminPreparationLock();

// Prepares phpMyAdmin to open database `db_id` of `doc` (a copy of the
// configuration) and makes sure it runs: the shipped files, php.ini,
// config.inc.php, the server list, the server. Returns the database's
// server number and the port. Takes the preparation lock.
struct PhpMyAdminOpening {
  int64_t server = 0;
  int64_t port = 0;
};
Result<PhpMyAdminOpening> PreparePhpMyAdmin(const config::Config& doc, std::string_view db_id)
    EXCLUDES(PhpMyAdminPreparationLock());

// Makes sure a phpMyAdmin server runs and answers; returns its port. A
// recorded server that answers, or that is busy but still holds its port, is
// kept; one that ended or let its port go is ended and another started.
Result<int64_t> EnsurePhpMyAdminService();
// Ends the recorded server (if any) and starts another, on the same port:
// the start waits up to 5 s for the ended server's workers to let the port
// go (after that the port search moves on). Holds the service lock
// throughout, so no other start comes in between.
Result<int64_t> RestartPhpMyAdminService();
// Ends the recorded server, if any.
Status StopPhpMyAdminService();
// The agent's clean-up: ends the recorded server and starts none after it
// (a late auto-start or open fails with "the agent is shutting down").
Status ShutDownPhpMyAdminService();
PhpMyAdminStatus GetPhpMyAdminStatus();

// At agent start: starts phpMyAdmin again when it was opened before
// (`initialized` in the servers file). Takes the preparation lock.
Status AutoStartPhpMyAdminIfInitialized() EXCLUDES(PhpMyAdminPreparationLock());
// At agent start: ends a phpMyAdmin server an earlier agent left on the
// saved port, recognised by its command line (PHP's built-in server on
// 127.0.0.1:<port> serving this root's phpMyAdmin). Any other listener is
// left alone; the port search moves past it.
Status StopOrphanedPhpMyAdminRuntime();

// POST /v1/databases/phpmyadmin-open, GET /v1/databases/phpmyadmin-status,
// POST /v1/databases/phpmyadmin-stop, POST /v1/databases/phpmyadmin-restart.
void RegisterPhpMyAdminRoutes(httpx::Mux& mux);

}  // namespace zentrova::instances
