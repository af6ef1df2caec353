// The mail engine described for serverctl's lifecycle: the routes, the
// restore's start and the in-process restart.

#include <boost/json/object.hpp>
#include <chrono>
#include <memory>

#include "base/strings.h"
#include "httpx/reply.h"
#include "mailengine/inbox.h"
#include "mailengine/internal.h"
#include "mailengine/mailengine.h"
#include "ports/ports.h"
#include "ports/probe.h"
#include "serverctl/engine.h"
#include "serverctl/serverctl.h"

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

// POST /v1/mailengine/inbox-open: a one-time key to the instance's inbox,
// only while the catcher Zentrova started for it holds its web port: the
// key and the browser go to that port, and a catcher that ended leaves the
// port to whichever account takes it next.
void OpenInboxRoute(const config::Store& config, const serverctl::EngineState& state,
                    const httpx::Request& r, httpx::Response& w) {
  const std::string id(TrimSpace(r.QueryParam("mailId")));
  if (id.empty()) return httpx::Error(w, 400, "missing mailId");
  const config::Config doc = config.Snapshot();
  const auto found = std::ranges::find(doc.mail_servers, id, &MailServerInstance::id);
  if (found == doc.mail_servers.end()) {
    return httpx::Error(w, 404, "mail server instance not found");
  }
  if (found->http_port < 1) return httpx::Error(w, 409, "the mail server has no HTTP port");
  if (!ports::IsValidPort(found->http_port) ||
      !ports::PortListening(static_cast<int>(found->http_port))) {
    return httpx::Error(w, 409, "the mail server is not running: start it first");
  }
  // As the router asks before it forwards to a web server's port.
  if (const std::string held =
          serverctl::ForeignHolder(state.started(), static_cast<int>(found->http_port));
      !held.empty()) {
    return httpx::Error(w, 409,
                        "the inbox is not opened: " + held +
                            ", not the mail catcher "
                            "Zentrova started");
  }
  auto opening = IssueInboxKey(*found, std::chrono::system_clock::now());
  if (!opening) return httpx::Error(w, 500, opening.error().message());
  // The key goes into the reply only, never into the log.
  httpx::Json(w, 200,
              boost::json::object{{"ok", true},
                                  {"url", opening->address + "?" + std::string(kInboxKeyParam) +
                                              "=" + opening->key},
                                  {"page", opening->page.string()}});
}

}  // namespace

void Register(httpx::Mux& mux, config::Store& config, serverctl::EngineState& state) {
  serverctl::RegisterRoutes(mux, config, NewEngine(config, state));
  mux.Handle({"/v1/mailengine/inbox-open", httpx::Method::kPost, httpx::WrongMethod::kUsePost},
             [&config, &state](const httpx::Request& r, httpx::Response& w) {
               OpenInboxRoute(config, state, r, w);
             });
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
