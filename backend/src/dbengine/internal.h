#pragma once

// Package-internal operations of dbengine, shared by its lifecycle steps
// (routes.cpp), its preparation steps (db_bootstrap.cpp, my_ini.cpp) and the
// test kit's hand-started servers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/records.h"
#include "config/store.h"
#include "dbengine/dbengine.h"
#include "platform/server_traits.h"
#include "serverctl/serverctl.h"

namespace zentrova::dbengine {

using std::chrono::milliseconds;

// How long a started server has to open its port, and how long a stopped
// one has between SIGTERM and SIGKILL, and then to close its port.
inline constexpr milliseconds kStartBound{15000};
inline constexpr milliseconds kStopBound{15000};

// kConflict when another instance is configured on the port:
// "port <port> is already assigned to database server <id> (<name>)",
// "... to web server <id> (<name>)", or "port <port> is already assigned
// inside Zentrova" for the other kinds.
Status CheckAssigned(const config::Store& config, int64_t port, const std::string& id);

// Creates the instance's data, logs, temporary and imports (ImportsDir)
// folders (trimmed; empty ones skipped) with their parents, stopping at the
// first failure. When the server runs as an account of its own, the logs,
// temporary and imports folders, and the data folder when it was made here,
// become that account's; the temporary folder, which holds the server's
// socket file, is made private to its owner, but for the passage of the
// sites' PHP (`php`, PrivateSocketFolder). Errors carry no step prefix.
Status EnsureDirs(const config::DatabaseInstance& inst, const platform::PhpAccount& php);

// The instance's temporary folder (a link is not followed), which holds the
// server's socket: mode 0700, so no other account logs in through the
// socket. Only the sites' PHP (`php`) may pass to reach it, so that a site's
// "localhost" reaches its database as on the user's own machine: where the
// server runs as an account of its own and PHP as another (this process is
// root), the folder gets the group of PHP's account and mode 0710.
Status PrivateSocketFolder(const config::DatabaseInstance& inst, const platform::PhpAccount& php);

// A path as my.ini holds it: lexically cleaned, a trailing separator
// dropped; kBadInput when a server file could not hold it
// (config::CheckServerPath with ";" refused).
Result<std::string> IniPath(const std::filesystem::path& path);

// Starts the instance's server on `port` (MysqldCommand) and waits up to
// kStartBound for the port to open; a server that does not open it in time
// is ended before the failure is returned. The server is remembered in
// `started`.
std::expected<serverctl::Launched, serverctl::LaunchFailure> LaunchServer(
    serverctl::StartedServers& started, const config::DatabaseInstance& inst, int64_t port);

}  // namespace zentrova::dbengine
