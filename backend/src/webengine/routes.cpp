#include <map>
#include <memory>
#include <optional>

#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/shared_runs.h"
#include "base/strings.h"
#include "config/by_id.h"
#include "config/store.h"
#include "httpx/reply.h"
#include "platform/server_traits.h"
#include "ports/ports.h"
#include "ports/probe.h"
#include "runtimes/php_setup.h"
#include "webengine/internal.h"
#include "webengine/php_ini_watch.h"
#include "webengine/webengine.h"
#include "webfiles/vhosts.h"

namespace zentrova::webengine {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// PHP refuses to start with mysqli loaded twice; older set-ups could leave
// two active lines in the php.ini the server uses. A failure only costs the
// repair: the start goes on and PHP reports what it finds.
void RepairDuplicateMySQLi(const config::WebServerInstance& inst) {
  if (!inst.php.enabled) return;
  fs::path ini(std::string(TrimSpace(inst.php.ini_path)));
  if (ini.empty()) {
    const std::string_view bin = TrimSpace(inst.php.bin_path);
    if (bin.empty()) return;
    ini = fs::path(bin).parent_path() / "php.ini";
  }
  if (auto s = runtimes::RepairDuplicateMySQLiExtension(ini);
      !s && s.error().kind() != ErrorKind::kNotFound) {
    log::Printf("warn: web server {}: repair mysqli lines of {}: {}", inst.id, ini.string(),
                s.error().message());
  }
}

// An earlier release's php.ini set the product's values in a trailing
// section, which overrode the lines a developer edits: moved to those lines
// before PHP reads the file. A failure is logged; the start goes on.
void BringPhpIniInLine(const config::Store& config, const config::WebServerInstance& inst) {
  const fs::path ini = PhpIniOf(inst);
  if (ini.empty()) return;
  if (auto s = runtimes::BringProductSettingsInLine(config.AppRoot(), PhpEnvFolder(inst), ini);
      !s) {
    log::Printf("warn: web server {}: settings of {}: {}", inst.id, ini.string(),
                s.error().message());
  }
}

// The instance's vhosts file as the document renders it now, before a
// start or a restart has the server read it: what a change of a site's
// rules file decides (included, owning `location /`, or left out), and
// nginx's body limit from php.ini. Written only when it differs; a failure
// is logged and the server reads the file it has.
void BringVHostsInLine(const config::Store& config, const std::string& web_id) {
  const std::shared_ptr<const config::Config> doc = config.Published();
  const auto* web = config::FindIn<config::WebServerInstance>(*doc, web_id);
  if (web == nullptr) return;
  auto written = webfiles::BringWebServerVHostsInLine(config.AppRoot(), *doc, *web);
  if (!written) {
    log::Printf("warn: web server {}: vhosts: {}", web_id, written.error().message());
  } else if (*written) {
    log::Printf("web server {}: {} brought in line before its start", web_id, web->vhosts_path);
  }
}

// The start steps shared by the route and the restore.
Result<StartReply> StartInstance(config::Store& config, State& state,
                                 const config::WebServerInstance& inst, Caller caller,
                                 proxyctl::ProxyControl* proxy) {
  RepairDuplicateMySQLi(inst);
  BringPhpIniInLine(config, inst);
  BringVHostsInLine(config, inst.id);
  if (inst.config_path.empty()) return Fail(ErrorKind::kBadInput, "instance has no configPath");
  switch (EngineOf(inst)) {
    case Engine::kApache:
      return StartApache(config, state, inst, caller, proxy);
    case Engine::kNginx:
      return StartNginx(config, state, inst, caller, proxy);
    case Engine::kOther:
      break;
  }
  return Fail(ErrorKind::kBadInput, "unsupported web server engine: " + inst.type);
}

Status StopInstance(const serverctl::StartedServers& started,
                    const config::WebServerInstance& inst) {
  switch (EngineOf(inst)) {
    case Engine::kApache:
      if (auto s = StopApacheByPort(started, inst, 20s); !s)
        return Fail(std::move(s.error()).Wrap("apache stop timeout"));
      return {};
    case Engine::kNginx:
      // php-cgi first; whatever it says, nginx is stopped too, and the stop's
      // answer is nginx's.
      if (auto s = StopPHPFastCGI(started, inst, 10s); !s) {
        log::Printf("warn: nginx stop: stop php-cgi of {}: {}", inst.id, s.error().message());
      }
      if (auto s = StopNginx(started, inst, 20s); !s)
        return Fail(std::move(s.error()).Wrap("nginx stop timeout"));
      return {};
    case Engine::kOther:
      if (auto s = StopApacheByPort(started, inst, 20s); !s)
        return Fail(std::move(s.error()).Wrap("stop timeout"));
      return {};
  }
  return {};
}

// Before a restart stops a running server: the server's own test of the
// instance's files, so a start that cannot work leaves it running. An
// instance that is not found, whose port cannot be read or that does not
// run is left to the routes, which answer as they always do.
Status CheckBeforeStop(const config::Store& config, const std::string& id) {
  auto found = config::FindById<config::WebServerInstance>(config, id);
  if (!found) return {};
  const config::WebServerInstance& inst = *found;
  const Engine engine = EngineOf(inst);
  if (inst.config_path.empty() || engine == Engine::kOther) return {};
  auto port = engine == Engine::kNginx ? ParseNginxListenPort(inst.config_path, inst.ports.http)
                                       : ParseListenPort(inst.config_path);
  if (!port || !ports::PortListening(static_cast<int>(*port))) return {};
  Status tested = engine == Engine::kNginx
                      ? NginxConfigTest(inst)
                      : ApacheConfigTestOf(inst, platform::SitesPhpAccount(config.AppRoot()));
  if (tested) return {};
  return Fail(ErrorKind::kInternal,
              "webengine restart of " + id +
                  " not begun, the running server was left running: " + tested.error().message());
}

// A restart that keeps the server's port open (RestartApacheGracefully,
// ReloadNginxGracefully); false when it must stop and start instead. Once
// the new workers serve, `proxy` (may be null) lets go of the connections
// it keeps to web servers: an old Apache worker waiting on one would answer
// its next request from the old files. The caller holds the instance's
// lock.
Result<bool> RestartGracefully(const config::Store& config, State& state,
                               const config::WebServerInstance& inst,
                               proxyctl::ProxyControl* proxy) {
  Result<bool> reloaded = false;
  switch (EngineOf(inst)) {
    case Engine::kApache:
      reloaded = RestartApacheGracefully(config, state, inst);
      break;
    case Engine::kNginx:
      reloaded = ReloadNginxGracefully(config, state, inst);
      break;
    case Engine::kOther:
      break;
  }
  if (!reloaded || !*reloaded) return reloaded;
  if (proxy != nullptr) proxy->ForgetIdleConnections();
  state.RecordStartOutcome(inst.id, {});
  return true;
}

// The start of the routes, the restore and the restart, its outcome kept
// for the status (State::LastStartFailure).
Result<StartReply> StartRecordingOutcome(config::Store& config, State& state,
                                         const config::WebServerInstance& inst, Caller caller,
                                         proxyctl::ProxyControl* proxy) {
  auto started = StartInstance(config, state, inst, caller, proxy);
  state.RecordStartOutcome(inst.id, started ? Status{} : Fail(started.error()));
  // Connections the router kept to whatever held the port before are not
  // this server's.
  if (started && !started->already && proxy != nullptr) proxy->ForgetIdleConnections();
  return started;
}

// The web engine described for serverctl's lifecycle; `proxy` (may be null)
// is reloaded when a start corrects a port and after a port change.
std::shared_ptr<const serverctl::Engine<config::WebServerInstance>> NewEngine(
    config::Store& config, State& state, std::shared_ptr<proxyctl::ProxyControl> proxy) {
  using config::WebServerInstance;
  return std::make_shared<const serverctl::Engine<WebServerInstance>>(
      serverctl::Engine<WebServerInstance>{
          .state = &state,
          .route = "/v1/webengine/",
          .id_key = "webId",
          .id_form = serverctl::IdForm::kAsSent,
          .start_route = serverctl::StartRoute::kReportsServer,
          .start =
              [&config, &state, proxy](const WebServerInstance& ws, Caller caller) {
                return StartRecordingOutcome(config, state, ws, caller, proxy.get());
              },
          // A refused stop is a conflict (409); a wait that ran out is 504.
          .stop = [&state, proxy](const WebServerInstance& ws) -> Result<std::string> {
            if (auto s = StopInstance(state.started(), ws); !s) return Fail(std::move(s.error()));
            // Kept connections to a stopped server would go to whoever
            // takes its port next.
            if (proxy) proxy->ForgetIdleConnections();
            return std::string();
          },
          .port = PortChangeSteps(config, state, proxy.get()),
      });
}

// A pointer the caller keeps alive, for an engine made for one call.
std::shared_ptr<proxyctl::ProxyControl> Borrowed(proxyctl::ProxyControl* proxy) {
  return std::shared_ptr<proxyctl::ProxyControl>(proxy, [](proxyctl::ProxyControl*) {});
}

}  // namespace

void Register(httpx::Mux& mux, config::Store& config, State& state,
              std::shared_ptr<proxyctl::ProxyControl> proxy) {
  serverctl::RegisterRoutes(mux, config, NewEngine(config, state, std::move(proxy)));
}

Status Restart(config::Store& config, State& state, const std::string& web_id,
               proxyctl::ProxyControl* proxy) {
  if (web_id.empty()) return Fail(ErrorKind::kBadInput, "Web engine restart: empty webID");
  // The files the restart's test and the server read are the document's.
  BringVHostsInLine(config, web_id);
  if (auto s = CheckBeforeStop(config, web_id); !s) return s;
  const auto engine = NewEngine(config, state, Borrowed(proxy));
  // Restarts of one web server asked at once share runs (the files a change
  // wrote before asking are read by a start that began after it asked).
  return state.restarts().Run(web_id, state.InstanceLock(web_id), [&]() -> Status {
    // The instance as it is now: a port change may have moved it.
    auto inst = config::FindById<config::WebServerInstance>(config, web_id);
    if (!inst) return Fail(std::move(inst.error()).Wrap("webengine stop"));
    auto graceful = RestartGracefully(config, state, *inst, proxy);
    if (!graceful) return Fail(std::move(graceful.error()));
    if (*graceful) return {};
    if (auto s = serverctl::StopRecorded(config, *engine, *inst); !s) {
      return Fail(std::move(s.error()).Wrap("webengine stop"));
    }
    if (auto s = serverctl::StartRecorded(config, *engine, *inst); !s) {
      return Fail(std::move(s.error()).Wrap("webengine start"));
    }
    return {};
  });
}

Status StartForRestore(config::Store& config, State& state, const std::string& web_id,
                       proxyctl::ProxyControl* proxy) {
  if (TrimSpace(web_id).empty()) return Fail(ErrorKind::kBadInput, "web server id is required");
  return serverctl::StartForRestore(config, *NewEngine(config, state, Borrowed(proxy)), web_id);
}

void State::RecordStartOutcome(const std::string& web_id, const Status& outcome) {
  MutexLock lock(failures_mu_);
  if (outcome) {
    failures_.erase(web_id);
  } else {
    failures_[web_id] = outcome.error().message();
  }
}

std::string State::LastStartFailure(const std::string& web_id) const {
  MutexLock lock(failures_mu_);
  auto it = failures_.find(web_id);
  return it == failures_.end() ? std::string() : it->second;
}

}  // namespace zentrova::webengine
