#pragma once

// What the status document and the usage snapshot show of mail servers
// (serverctl/engine_report.h), for the engine's registry entry.
//
//   status row   binPath, color, httpPort, id, instanceDir, lastRunning,
//                logsDir, name, smtpPort, version
//   snapshot     "mail" after "databases": {servers, last_running, versions,
//                linked_web_servers (the web servers naming a mail server)}

#include "serverctl/engine_report.h"

namespace zentrova::mailengine {

serverctl::StatusRows StatusRows();
serverctl::AnalyticsSection AnalyticsSection();

}  // namespace zentrova::mailengine
