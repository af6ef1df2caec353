#pragma once

// Mail server control: starting and stopping the mail catcher of an existing
// mail server instance. The catcher takes mail on the instance's SMTP port
// and shows it on its HTTP port; the program is the runtime's "mailpit"
// (on Linux maildev behind a launcher of that name, whose running process is
// "mailpit-node").

#include <string>

#include "base/error.h"
#include "base/reach.h"
#include "config/records.h"
#include "config/store.h"
#include "httpx/frame.h"
#include "serverctl/engine_state.h"
#include "serverctl/serverctl.h"

namespace zentrova::mailengine {

// The kind of this engine's instances: the word of its list in the
// configuration (mail servers).
inline constexpr serverctl::Kind kKind{"mail"};

// The catcher's command line for the instance: the trimmed binPath with
// "--smtp <bind>:<smtpPort> --listen <bind>:<httpPort> --db-file
// <instanceDir>/mailpit.db", in the program's folder, with the agent's
// environment. The bind address is BindAddress(reach). It
// runs as the catcher's account (platform::ServiceUser(kMail): the servers'
// account) when the agent is root; each start first makes the messages'
// folder <instanceDir>/mail and hands it, with what is in it, to that
// account (never following a link), and the inbox's keys' folder
// <instanceDir>/access (inbox.h).
serverctl::ServerCommand MailpitCommand(const config::MailServerInstance& inst, Reach reach);

// Adds POST /v1/mailengine/start and POST /v1/mailengine/stop (query key
// mailId, trimmed; missing: 400 "missing mailId"); another method: 405 "use
// POST". A start answers 409 for a port another instance or another program
// holds, 400 for a port above 65535, 500 otherwise (an unknown instance
// included); a stop 404 for an unknown instance, 409 when another program
// holds one of its ports (left running), 504 when the HTTP port stays open.
// Both answer {"ok":true} and record lastRunning. A start and a stop of one
// instance take turns (the instance lock of `state`, the engine's state in
// the registry). Also POST /v1/mailengine/inbox-open (query key mailId):
// {"ok":true,"url":<the inbox's address with a one-time key>,"page":<a file
// that opens it>} (inbox.h; 404 for an unknown instance); the key is not
// logged. Only while the catcher Zentrova started for the instance holds its
// HTTP port (serverctl::ForeignHolder, as the router checks a web server):
// 409 "the mail server is not running: start it first" when nothing listens
// there, 409 "the inbox is not opened: <holder>, not the mail catcher
// Zentrova started" when another program does ("port 8025 held by a program
// of <account>"). Over `config` and `state`, which must outlive the mux.
void Register(httpx::Mux& mux, config::Store& config, serverctl::EngineState& state);

// Starts the instance (id trimmed) as the start route does, for the
// one-time restore at the agent's start-up; lastRunning is left alone. A
// catcher already on its port counts as success.
Status StartForRestore(const config::Store& config, serverctl::EngineState& state,
                       const std::string& mail_id);

// Stops and starts the instance in process, as the stop and start routes do
// (lastRunning recorded), under the instance's lock; it takes no API
// handler. A failed stop ends the restart: "mailengine stop: ...", then
// "mailengine start: ..."; an empty id fails before anything is done
// ("mailengine restart: empty mailID"), an unknown one as a failed stop.
Status Restart(config::Store& config, serverctl::EngineState& state, const std::string& mail_id);

}  // namespace zentrova::mailengine
