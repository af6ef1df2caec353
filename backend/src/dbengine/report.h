#pragma once

// What the status document and the usage snapshot show of databases
// (serverctl/engine_report.h), for the engine's registry entry.
//
//   status row   binPath, color, dataDir, id, instanceDir, lastRunning,
//                logsDir, myIniPath, name, pid (0), port, tmpDir, type,
//                version
//   snapshot     "databases" after "node": {count, last_running, by_type,
//                versions}

#include "serverctl/engine_report.h"

namespace zentrova::dbengine {

serverctl::StatusRows StatusRows();
serverctl::AnalyticsSection AnalyticsSection();

}  // namespace zentrova::dbengine
