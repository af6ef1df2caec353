#pragma once

// Database server control: starting, stopping and moving to another port the
// server (MariaDB's or MySQL's mysqld) of an existing database instance.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/records.h"
#include "config/store.h"
#include "httpx/frame.h"
#include "serverctl/engine_state.h"
#include "serverctl/serverctl.h"

namespace zentrova::dbengine {

// The kind of this engine's instances: the word of its list in the
// configuration (databases).
inline constexpr serverctl::Kind kKind{"db"};

// Adds POST /v1/dbengine/start and POST /v1/dbengine/stop (query key dbId),
// and POST /v1/dbengine/port (JSON body dbId, port, restart: moves the
// instance to another port, restarting the server when it ran or when
// asked); another method: 405 "use POST". A start, a stop and a port change
// of one instance take turns (the instance lock of `state`, the engine's
// state in the registry, which must outlive the mux). A stop ends only a
// server this agent started for the instance or one whose image is a
// database server's (mysqld, mariadbd), SIGTERM first and SIGKILL only after
// 15 s; any other program on the port is left running (409).
//
// `port_changed` is called by the port route once a new port is recorded in
// the configuration (the phpMyAdmin server entry follows it), with the
// instance's id, the new port and the instance's name; the instance's lock is
// held meanwhile, so it must not start, stop or move the instance. None:
// nothing is called. Over `config`, which must outlive the mux.
using PortChangedHook =
    std::function<void(const std::string& id, int64_t port, const std::string& name)>;
void Register(httpx::Mux& mux, config::Store& config, serverctl::EngineState& state,
              PortChangedHook port_changed = nullptr);

// Starts the instance as the start route does, for the one-time restore at
// the agent's start-up: the id is trimmed ("missing dbId" when blank),
// failures are returned with their texts, a database server already on the
// port counts as success and lastRunning is left alone. Takes the instance's
// lock; safe from any thread.
Status StartForRestore(const config::Store& config, serverctl::EngineState& state,
                       const std::string& db_id);

// The command line of the instance's server on `port`: <binPath>
// --defaults-file=<iniPath, backslashes turned into slashes> --port=<port>
// --console, and --user=<database account> when the agent runs as root (the
// server refuses to run as root), in the install root (InstallRoot), with
// the agent's environment. The test kit and tests start servers by hand
// through it.
serverctl::ServerCommand MysqldCommand(const config::DatabaseInstance& inst, int64_t port);

// The folder the instance's server may read files from and write files to
// (LOAD DATA INFILE, LOAD_FILE, SELECT ... INTO OUTFILE; my.ini's
// secure_file_priv): <instance folder>/imports, the instance folder being
// instanceDir (trimmed), else the folder of iniPath (trimmed); empty when
// both are blank. A start makes it when it is missing: the server refuses to
// start without it.
std::filesystem::path ImportsDir(const config::DatabaseInstance& inst);

// The folder the server runs in: the folder of `bin_path` (trimmed), or that
// folder's parent when it is named "bin" (case ignored).
std::filesystem::path InstallRoot(std::string_view bin_path);

// The text of a my.ini moved to `port`. The text is cut at line feeds; the
// first line that, trimmed, is no comment ("#", ";") and begins with "port="
// (case ignored, no blank before "=") becomes "port=<port>" whole (its
// indentation and carriage return go). Without such a line, "port=<port>" is
// put after the first line beginning with "[mysqld]" (trimmed, case ignored)
// when the text holds "[mysqld]" at all (nowhere when that text stands only
// inside another line), else before the first line.
std::string ReplaceIniPortText(std::string_view text, int64_t port);

// The my.ini of a database instance, lines ended by "\r\n": [mysqld], port,
// basedir, datadir, tmpdir, log-error <logs>/mysql-error.log, bind-address
// 127.0.0.1, skip-name-resolve, the socket file <tmp>/mysqld.sock, the
// pid file <tmp>/mysqld.pid, secure_file_priv (ImportsDir; a
// record with no instance folder is refused), utf8mb4 and the three
// performance keys (PerfTuningKeys, db_bootstrap.h). Every
// path lexically cleaned and refused (kBadInput) when a server file could
// not hold it (config::CheckServerPath with ";" refused); a socket path
// longer than 107 bytes is refused too.
Result<std::string> MyIniText(const config::DatabaseInstance& db,
                              const std::filesystem::path& runtime_root);

}  // namespace zentrova::dbengine
