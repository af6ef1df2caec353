#pragma once

// Package-internal operations of dbengine, shared by its routes,
// StartForRestore and the port change.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/records.h"
#include "config/store.h"
#include "dbengine/dbengine.h"
#include "httpx/message.h"
#include "serverctl/serverctl.h"

namespace zentrova::dbengine {

using std::chrono::milliseconds;

// How long a started server has to open its port, and how long a stopped
// one has between SIGTERM and SIGKILL, and then to close its port.
inline constexpr milliseconds kStartBound{15000};
inline constexpr milliseconds kStopBound{15000};

// The image names of a database server's process (lower case, compared as
// a part of the holder's image): MySQL's and MariaDB's mysqld, MariaDB's
// mariadbd.
const std::vector<std::string>& ServerImages();

// A copy of the database whose id is exactly `id`, from a copy of `config`;
// kNotFound "database \"<id>\" not found" otherwise.
Result<config::DatabaseInstance> FindDatabase(const config::Store& config, const std::string& id);

// Applies `change` to the database with that id inside a Mutate of
// `config`; without such a database the document is written back unchanged.
Status MutateDatabase(config::Store& config, const std::string& id,
                      const std::function<void(config::DatabaseInstance&)>& change);

// kConflict when another instance is configured on the port:
// "port <port> is already assigned to database server <id> (<name>)",
// "... to web server <id> (<name>)", or "port <port> is already assigned
// inside Zentrova" for the other kinds.
Status CheckAssigned(const config::Store& config, int64_t port, const std::string& id);

// Creates the instance's data, logs, temporary and imports (ImportsDir)
// folders (trimmed; empty ones skipped) with their parents, stopping at the
// first failure. When the server runs as an account of its own, the logs,
// temporary and imports folders, and the data folder when it was made here,
// become that account's. Errors carry no step prefix.
Status EnsureDirs(const config::DatabaseInstance& inst);

// Starts the instance's server on `port` (MysqldCommand) and waits up to
// kStartBound for the port to open; a server that does not open it in time
// is ended before the failure is returned.
std::expected<serverctl::Launched, serverctl::LaunchFailure> LaunchServer(
    const config::DatabaseInstance& inst, int64_t port);

// POST /v1/dbengine/port (port.cpp): moves the instance to another port
// under its lock; `port_changed` (may be empty) follows a recorded move.
void HandlePort(config::Store& config, const httpx::Request& r, httpx::Response& w,
                const PortChangedHook& port_changed);

}  // namespace zentrova::dbengine
