// The mail engine described for serverctl's lifecycle: the routes, the
// restore's start and the in-process restart.

#include <memory>

#include "base/strings.h"
#include "mailengine/internal.h"
#include "mailengine/mailengine.h"
#include "serverctl/engine.h"

namespace zentrova::mailengine {
namespace {
using config::MailServerInstance;

std::shared_ptr<const serverctl::Engine<MailServerInstance>> NewEngine(
    const config::Store& config, serverctl::EngineState& state) {
  return std::make_shared<const serverctl::Engine<MailServerInstance>>(
      serverctl::Engine<MailServerInstance>{
          .state = &state,
          .route = "/v1/mailengine/",
          .id_key = "mailId",
          .start_route = serverctl::StartRoute::kOkOnly,
          .start = [&config, &state](const MailServerInstance& ms,
                                     serverctl::Caller) -> Result<serverctl::Started> {
            if (auto s = StartInstanceNoLastRunning(config, state, ms); !s)
              return Fail(std::move(s.error()));
            return serverctl::Started{.port = ms.http_port};
          },
          .stop = [&state](const MailServerInstance& ms) -> Result<std::string> {
            if (auto s = StopInstance(state, ms); !s) return Fail(std::move(s.error()));
            return std::string();
          },
      });
}

}  // namespace

void Register(httpx::Mux& mux, config::Store& config, serverctl::EngineState& state) {
  serverctl::RegisterRoutes(mux, config, NewEngine(config, state));
}

Status StartForRestore(const config::Store& config, serverctl::EngineState& state,
                       const std::string& mail_id) {
  return serverctl::StartForRestore(config, *NewEngine(config, state), mail_id);
}

Status Restart(config::Store& config, serverctl::EngineState& state, const std::string& mail_id) {
  if (mail_id.empty()) return Fail(ErrorKind::kBadInput, "mailengine restart: empty mailID");
  return serverctl::Restart(config, *NewEngine(config, state), mail_id, "mailengine");
}

}  // namespace zentrova::mailengine
