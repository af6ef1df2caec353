#pragma once

// What the status document and the usage snapshot show of web servers
// (serverctl/engine_report.h), for the engine's registry entry.
//
//   status row   color, configPath, docRoot, id, lastRunning, lastStartError,
//                logsDir, mailServerId, name,
//                php{binPath,binaryId,enabled,iniPath,mode,version}, pid (0),
//                ports{http}, siteRulesErrors (each {file,message,siteId}:
//                the site rules files an nginx server's vhosts file leaves
//                out because nginx refused them, webfiles::LeftOutRulesOf;
//                [] for none and for Apache), sites (each
//                {domains,id,name,path}: the sites whose webServerId equals
//                the server's id byte for byte),
//                type, version, vhostsPath; a server whose PHP runs in
//                php-cgi runs only while php-cgi listens on its socket
//                (config::FastCgiSocket) too. lastStartError is the text of
//                the server's last failed start ("" when its last start
//                succeeded or none failed since the agent started), so a
//                restart that stopped a server and could not start it again
//                shows
//   snapshot     "web_servers" after "sites": {count, last_running,
//                by_type, versions}

#include "serverctl/engine_report.h"

namespace zentrova::webengine {

serverctl::StatusRows StatusRows();
serverctl::AnalyticsSection AnalyticsSection();

}  // namespace zentrova::webengine
