#pragma once

// Package-internal steps of mailengine, shared by its lifecycle steps
// (routes.cpp). The steps never take the instance lock; their callers hold it.

#include <string>

#include "base/error.h"
#include "config/records.h"
#include "config/store.h"
#include "serverctl/engine_state.h"

namespace zentrova::mailengine {

// The instance's configured ports that are above 65535: kBadInput "port
// <port> of mail server instance <id> must be at most 65535". Ports of 0 or
// less pass here (the start refuses them itself; the stop skips them).
Status CheckPortRange(const config::MailServerInstance& inst);

// Starts the catcher unless it runs already, without touching lastRunning.
// Errors: kConflict for a port that another instance is assigned or that
// another program holds; kBadInput for a port above 65535; a catcher that
// ends during start-up is its crash report, one that does not answer HTTP
// within 15 s is ended and reported "mailpit did not come up on port <http>
// (pid=<pid>): port <http> not healthy after 15s" (kTimeout).
// `state`'s record of the servers started decides which catcher is the
// instance's.
Status StartInstanceNoLastRunning(const config::Store& config, const serverctl::EngineState& state,
                                  const config::MailServerInstance& inst);

// Ends the instance's catcher on the SMTP port, then on the HTTP port (each
// when above 0), then waits up to 15 s for the HTTP port to close. Another
// program on either port is left running: kConflict "port <port> is held by
// <image> (PID <pid>), not by this mail server". The wait running out is
// kTimeout "port <port> still open after 15s".
Status StopInstance(const serverctl::EngineState& state, const config::MailServerInstance& inst);

}  // namespace zentrova::mailengine
