#pragma once

// What the status document and the usage snapshot show of cache servers
// (serverctl/engine_report.h), for the engine's registry entry.
//
//   status row   binPath, color, confPath, engine, id, instanceDir,
//                lastRunning, logsDir, name, port, version
//   snapshot     "cache" after "mail": {servers, last_running, by_engine,
//                versions}

#include "serverctl/engine_report.h"

namespace zentrova::cacheengine {

serverctl::StatusRows StatusRows();
serverctl::AnalyticsSection AnalyticsSection();

}  // namespace zentrova::cacheengine
