// zentrova-agent: the background program that does all of Zentrova's work and
// serves the JSON API on the loopback interface. It takes no arguments.
//
// Start-up runs the named steps of Run in order; each later feature adds its
// step at its place. Only an unusable configuration file, a second agent on
// the same root and a failing API server end the process during start-up;
// every other failed step is logged with "warn: " and start-up goes on.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "agent/routes.h"
#include "agent/settings.h"
#include "agent/shutdown.h"
#include "analytics/sender.h"
#include "apps/apps.h"
#include "base/config_limits.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/app_root.h"
#include "config/store.h"
#include "engines/engines.h"
#include "fetch/fetch.h"
#include "firstrun/first_run.h"
#include "httpx/frame.h"
#include "httpx/server.h"
#include "instances/create.h"
#include "jobs/jobs.h"
#include "migrations/migrations.h"
#include "phpmyadmin/service.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/limits.h"
#include "platform/log_file.h"
#include "platform/peer_account.h"
#include "platform/server_traits.h"
#include "platform/session.h"
#include "platform/signals.h"
#include "platform/sockets.h"
#include "platform/system.h"
#include "platform/system_runtimes.h"
#include "preferences/restore.h"
#include "proc/job_object.h"
#include "router/ca.h"
#include "router/router.h"
#include "runtimes/install.h"
#include "runtimes/php_setup.h"
#include "serverctl/serverctl.h"
#include "serverctl/started.h"
#include "sites/hosts_trigger.h"
#include "webengine/php_ini_watch.h"
#include "webengine/site_logs.h"
#include "webengine/webengine.h"
#include "webfiles/php_config.h"
#include "webfiles/vhosts.h"
#include "zentrova-agent/routes.h"

namespace zentrova {
namespace {

namespace fs = std::filesystem;

// What the agent's run holds for its whole life and its clean-up ends. It
// lives in Run's frame, which never returns: the threads that use it (the
// signal watcher, the routes, the clean-up on any thread) end with the
// process.
struct AgentProcess {
  // The configuration store every step and route is handed. Never
  // destroyed: worker threads may still use it while the process exits.
  config::Store* config = nullptr;
  // One agent per root folder: held from the first step to the end of the
  // clean-up (the restart route's new agent takes it over).
  std::optional<platform::InterProcessLock> agent_lock;
  // Background work (usage snapshots) stops when this is cancelled, as the
  // first step of the clean-up.
  std::stop_source background;
  std::once_flag cleanup_once;
  // Set once phpMyAdmin's service exists (step 5), before anything can run
  // the clean-up.
  phpmyadmin::Service* phpmyadmin = nullptr;
  // The servers this agent and the one before it started, shared by every
  // engine of the registry (made before any thread that reads it).
  const std::shared_ptr<serverctl::StartedServers> started =
      std::make_shared<serverctl::StartedServers>();
  // The status of the one-time restore, which its route reads.
  preferences::RestoreStatus restore;
  // Started by a restart (agent::kRestartedVariable): what ran comes back.
  preferences::StartReason start_reason = preferences::StartReason::kStart;
  // The reservations of running database creations.
  instances::CreationReservations reservations;
  // The API's port, set once it listens: no fetch may be led back there.
  fetch::OwnApiPort own_api;
};

// Runs at most once per process; a caller arriving while it runs waits for it
// to finish and then returns.
void CleanUp(AgentProcess& agent) {
  std::call_once(agent.cleanup_once, [&agent] {
    log::Print("Zentrova Agent cleanup starting...");
    agent.background.request_stop();
    // The last usage snapshot (when sending is on), within about 2 s.
    analytics::Shutdown();
    if (agent.phpmyadmin) {
      if (auto s = agent.phpmyadmin->ShutDown(); !s) {
        log::Printf("warn: phpMyAdmin shutdown failed: {}", s.error().message());
      }
    }
    // Apache needs longer to stop than the job gives it.
    if (agent.config) webengine::StopApachesForExit(*agent.config, *agent.started);
    proc::CloseJobObject();
    agent.agent_lock.reset();
    log::Print("Zentrova Agent cleanup complete");
  });
}

// 1. The configuration (first-run setup when none exists; empty preferred
// applications filled from what is detected). Fatal on failure.
config::Store& LoadConfiguration(AgentProcess& agent) {
  agent.config = new config::Store(config::ExecutableDir());
  config::Store& store = *agent.config;
  store.SetFirstRunWriter(firstrun::WriteDefaultConfig);
  // The seeding's probes (searching the program path for every terminal
  // and code editor takes about 2 ms) run while the file is read; later
  // loads (the reload route) probe afresh.
  std::future<apps::SeedProbes> probes = std::async(std::launch::async, apps::ProbeForSeeding);
  store.SetPreferredAppsSeeder([&probes](config::PreferredApps& preferred) {
    return apps::SeedPreferredAppDefaults(preferred, probes.get());
  });
  if (auto loaded = store.Load(); !loaded) log::Fatal(loaded.error().message());
  store.SetPreferredAppsSeeder(
      [](config::PreferredApps& preferred) { return apps::SeedPreferredAppDefaults(preferred); });
  return store;
}

// Another agent on this root would fight this one over every server, port
// and file: the second one leaves before it touches anything.
void TakeAgentLock(AgentProcess& agent, const fs::path& root) {
  if (root.empty()) return;
  const fs::path lock_file = root / "conf" / "agent.lock";
  Status made = platform::MakeDirs(lock_file.parent_path());
  auto lock = made ? platform::LockInterProcess(lock_file, std::chrono::milliseconds(0),
                                                platform::LockFileMissing::kCreate)
                   : Result<platform::InterProcessLock>(Fail(std::move(made.error())));
  if (lock) {
    agent.agent_lock.emplace(std::move(*lock));
  } else if (lock.error().kind() == ErrorKind::kTimeout) {
    log::Printf("another Zentrova agent is already running for {} (it holds {})", root.string(),
                lock_file.string());
    agent::ExitProcess(1);
  } else {
    log::Printf("warn: cannot take the agent lock {}: {}", lock_file.string(),
                lock.error().message());
  }
}

// 2. The agent log under the root folder.
void SetupAgentLogging(const fs::path& root) {
  if (root.empty()) return;
  fs::path dir = root / "logs" / "agent";
  if (auto s = platform::MakeDirs(dir); !s) {
    log::Printf("warn: could not create agent logs dir: {}", s.error().message());
    return;
  }
  if (auto s = platform::OpenLogFile(dir / "agent.log"); !s) {
    log::Printf("warn: could not open agent log file: {}", s.error().message());
  }
}

// Temporary files of atomic writes (Zentrova.yaml, binaries.yaml, vhost
// files, redis.conf, php.ini, ...) anywhere under the root folder but the
// sites' own folders, which belong to the user.
void RemoveAtomicWriteLeftovers(const fs::path& root) {
  if (root.empty()) return;
  auto removed = platform::RemoveAtomicWriteLeftoversBelow(root, {"sites"}, 8);
  if (!removed) {
    log::Printf("warn: could not remove temporary files of unfinished writes: {}",
                removed.error().message());
    return;
  }
  for (const fs::path& file : *removed) {
    log::Printf("removed {}, left by an unfinished write", file.string());
  }
}

// What creations an agent ended during made, with their marks.
void RemoveUnfinishedCreations(const fs::path& root, const config::Config& doc,
                               const serverctl::Registry& engines) {
  if (root.empty()) return;
  auto removed = instances::RemoveUnfinishedCreations(root, doc, engines);
  if (!removed) {
    log::Printf("warn: could not remove unfinished instance creations: {}",
                removed.error().message());
    return;
  }
  for (const fs::path& dir : *removed) {
    log::Printf("removed {}, left by an unfinished instance creation", dir.string());
  }
}

// Each web server's vhost file rewritten where it differs from what the
// configuration says (a site saved by an agent that ended before the file
// was written).
void BringVHostsInLine(const fs::path& root, const config::Config& doc) {
  if (root.empty()) return;
  for (const config::WebServerInstance& web : doc.web_servers) {
    auto written = webfiles::BringWebServerVHostsInLine(root, doc, web);
    if (!written) {
      log::Printf("warn: vhosts of {}: {}", web.id, written.error().message());
    } else if (*written) {
      log::Printf("repaired {} of {}: it differed from the configuration", web.vhosts_path, web.id);
    }
  }
}

// The php.ini of each PHP runtime under bin/ and of each web server, where
// an earlier release set the product's values in a trailing section that
// overrode the lines a developer edits: those values moved to their lines;
// and the PHP values an earlier php.conf set over php.ini's gone.
void BringPhpIniFilesInLine(const fs::path& root, const config::Config& doc) {
  if (root.empty()) return;
  std::vector<std::pair<fs::path, fs::path>> files;  // PHP folder, php.ini
  std::error_code ec;
  for (fs::directory_iterator it(root / "bin", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code missing;
    if (fs::exists(it->path() / "php.ini", missing)) {
      files.emplace_back(it->path(), it->path() / "php.ini");
    }
  }
  for (const config::WebServerInstance& web : doc.web_servers) {
    const fs::path ini = webengine::PhpIniOf(web);
    if (!ini.empty()) files.emplace_back(ini.parent_path(), ini);
  }
  for (const auto& [php_dir, ini] : files) {
    if (auto s = runtimes::BringProductSettingsInLine(root, php_dir, ini); !s) {
      log::Printf("warn: settings of {}: {}", ini.string(), s.error().message());
    }
  }
  for (const config::WebServerInstance& web : doc.web_servers) {
    if (auto s = webfiles::DropPhpConfValueLines(web); !s) {
      log::Printf("warn: php.conf of {}: {}", web.id, s.error().message());
    }
  }
}

// The reverse proxy (its routes and I/O threads; its certificates then load
// on a thread of their own), made beside the steps up to step 9, once the
// migrations, which may remove a certificate, have run; those steps leave
// the configuration as it is. It binds nothing before step 10.
std::future<std::shared_ptr<router::Router>> StartMakingProxy(
    const config::Store& store, std::shared_ptr<const serverctl::StartedServers> started) {
  return std::async(std::launch::async, [doc = store.Snapshot(), root = store.AppRoot(),
                                         config_path = store.Path(), started = std::move(started)] {
    // PHP's CA bundle follows the authority, so the sites' PHP trusts their
    // own HTTPS.
    auto on_authority = [root, config_path](const std::filesystem::path& ca_cert, bool replaced) {
      const auto system_bundle = platform::PhpMyAdminOfSystem().ca_bundle;
      if (auto s = runtimes::RefreshCaBundle(root, system_bundle, ca_cert); !s) {
        log::Printf("warn: PHP's CA bundle: {}", s.error().message());
      }
      // The trust stores and the browsers hold the authority it replaced:
      // until the hosts helper has run, no HTTPS site verifies. The refresh
      // is owed from now on, run at this start (step 11) or, should the
      // agent end first, at the next.
      if (!replaced) return;
      if (auto s = sites::OweHostsRefresh(config_path,
                                          "the local certificate authority was "
                                          "made anew");
          !s) {
        log::Printf("warn: hosts: remember the owed refresh: {}", s.error().message());
      }
    };
    // Only a listener of the servers' own accounts gets the user's requests
    // (and their cookies) as a site's backend, and on a web server's port
    // only the server Zentrova started: another program on a stopped
    // server's port gets none. The router asks about the sockets listening
    // there, off its I/O threads; the started servers' own descriptors tell.
    auto server_holds = [started](int, const std::vector<std::uint64_t>& listeners) {
      return started->HoldListeners(listeners);
    };
    return router::Router::NewRouter(
        doc, {.proxy = {.backend_accounts = platform::ServingAccounts(root),
                        .web_server_holds = std::move(server_holds)},
              .tls = {.default_root = root, .on_authority = std::move(on_authority)}});
  });
}

// Archives and staging folders of installations the last run never ended.
void RemoveInstallLeftovers(const fs::path& root) {
  if (auto s = runtimes::RemoveInstallLeftovers(root); !s) {
    log::Printf("warn: could not remove unfinished installations: {}", s.error().message());
  }
}

// 4. The job that ends every started server with the agent.
void InitJob() {
  if (auto s = proc::InitJobObject(); !s) {
    log::Printf("warn: job object init failed: {}", s.error().message());
  }
}

// 6. Interrupt and terminate requests. Detached on purpose: the watcher ends
// the process itself (after the clean-up, without static destructors), so
// no owner could join it; what it uses (the log, the agent's process state)
// lives until the process ends.
void StartSignalWatcher(AgentProcess& agent) {
  std::thread([&agent] {
    platform::WaitForTerminationSignal();
    log::Print("Zentrova Agent shutting down...");
    CleanUp(agent);
    agent::ExitProcess(0);
  }).detach();
}

// 7. phpMyAdmin's server left by an earlier run on its saved port.
void StopOrphanedPhpMyAdmin(phpmyadmin::Service& phpmyadmin) {
  if (auto s = phpmyadmin.StopOrphanedRuntime(); !s) {
    log::Printf("warn: orphaned phpMyAdmin cleanup failed: {}", s.error().message());
  }
}

// 8. phpMyAdmin again, 2 s later, when it was opened before. Detached: it
// ends on its own, and the clean-up stops what it started.
void StartPhpMyAdminAutoStart(phpmyadmin::Service& phpmyadmin) {
  std::thread([&phpmyadmin] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (auto s = phpmyadmin.AutoStartIfInitialized(); !s) {
      log::Printf("warn: phpMyAdmin auto-start failed: {}", s.error().message());
    }
  }).detach();
}

// 11. One-time restore of the services that were running. Detached: it ends
// on its own after its last start; the registry it is given lives as long
// as the process, and the clean-up ends whatever it started. Then a hosts
// refresh that a change could not finish, or that a new local authority
// asks for, when one is owed: run once, on its own detached thread (the
// helper's wait is bounded), once the proxy has loaded or made the
// authority, which the comparison with the trust store reads.
void StartRestoreAndOwedHostsRefresh(AgentProcess& agent, const serverctl::Registry& registry,
                                     std::shared_ptr<const router::Router> proxy) {
  config::Store& store = *agent.config;
  std::thread([&store, &registry, &restore = agent.restore, reason = agent.start_reason] {
    preferences::RestorePreviousServicesOnce(store, registry, restore, reason);
  }).detach();
  std::thread([&store, proxy = std::move(proxy)] {
    proxy->WaitForTLSManager();
    if (auto s = sites::RetryOwedHostsRefresh(store.Path(), store.Snapshot()); !s)
      log::Printf("warn: hosts: owed refresh: {}", s.error().message());
  }).detach();
}

// Listens on 127.0.0.1:<port>; a port another program holds is reported with
// the account that holds it, as another local account may take an
// unprivileged port while the agent is down.
Status ListenNamingTheHolder(httpx::Server& server, int port) {
  Status listened = server.Listen("127.0.0.1", port);
  if (listened || listened.error().kind() != ErrorKind::kConflict) return listened;
  auto holders = platform::LoopbackListenerAccounts(port);
  if (!holders || holders->empty()) return listened;
  std::vector<std::string> names;
  for (unsigned uid : *holders) names.push_back(platform::AccountName(uid));
  return Fail(ErrorKind::kConflict,
              listened.error().message() + " (held by the account " + Join(names, ", ") + ")");
}

// The configured API port, which Load has checked (1024-65535): one below
// would lend the program's right to bind the router's ports to the API.
int ApiPort(AgentProcess& agent) {
  const int64_t configured_port = agent.config->Snapshot().daemon.api_port;
  std::string address = "127.0.0.1:" + std::to_string(configured_port);
  if (configured_port < kMinApiPort || configured_port > 65535) {
    log::Printf("config: {}: daemon: apiPort {} is outside {}-65535: refusing to start",
                agent.config->Path().string(), configured_port, kMinApiPort);
    CleanUp(agent);
    agent::ExitProcess(1);
  }
  log::Printf("Zentrova Agent listening at http://{}", address);
  return static_cast<int>(configured_port);
}

// The accounts the API answers: root, the agent's own account and the
// session account (the desktop program's), and no other local account, such
// as the one every site's PHP runs as. The session account is resolved once,
// here: its setting comes from the environment, which does not change, and
// a new owner of the root folder counts from the agent's next start.
// Resolving it per connection would add a look-up in the account database to
// each of the desktop program's connections for a change that hardly ever
// happens.
std::vector<unsigned> ApiAccounts(const fs::path& root) {
  std::vector<unsigned> api_accounts = {0, platform::OwnAccount()};
  if (auto session = platform::SessionAccountFor(root); session) {
    api_accounts.push_back(session->uid);
  } else {
    log::Printf("warn: no session account, the API answers only root and the agent's account: {}",
                session.error().message());
  }
  return api_accounts;
}

// The API's frame and server, made and listening before any server starts;
// they live in Run's frame, which never returns.
struct Api {
  std::unique_ptr<httpx::Frame> frame;
  std::unique_ptr<httpx::Server> server;
};

// 13. The API's listener on 127.0.0.1:<apiPort>: the one the agent before
// this one handed on when there is one, else a new one. Taken before the
// router binds its ports and the restore starts any server: an agent that
// cannot listen says why and ends here, having started nothing, and what ran
// stays recorded (lastRunning) for the next start.
void ListenApi(AgentProcess& agent, httpx::Mux& mux, const agent::Settings& settings,
               platform::UniqueFd handed_api, Api& api) {
  config::Store& store = *agent.config;
  const int api_port = ApiPort(agent);
  auto account_allowed = [api_accounts = ApiAccounts(store.AppRoot())](unsigned account) {
    return std::ranges::find(api_accounts, account) != api_accounts.end();
  };
  api.frame = std::make_unique<httpx::Frame>(
      httpx::FrameOptions{.allowed_origin = settings.page_origin,
                          .token_policy =
                              [&store] {
                                const config::DaemonConfig& daemon = store.DaemonOnThisThread();
                                if (!daemon.require_token) return httpx::TokenPolicy{};
                                return httpx::TokenPolicy{true, daemon.token};
                              },
                          .account_allowed = account_allowed},
      mux);
  // Another account's connection is closed at the accept, before anything of
  // it is read: it holds no place, buffer or thread the session user needs.
  api.server = std::make_unique<httpx::Server>(
      [frame = api.frame.get()](const httpx::Request& r, httpx::Response& w) { (*frame)(r, w); },
      httpx::ServerOptions{.handler_idle_timeout = settings.api_thread_idle,
                           .admit_account = account_allowed});
  Status listened = Fail(ErrorKind::kUnavailable, "no listener handed on");
  if (handed_api.valid()) {
    listened = api.server->Adopt(std::move(handed_api), "127.0.0.1", api_port);
    if (!listened) log::Printf("warn: {}; listening anew", listened.error().message());
  }
  if (!listened) listened = ListenNamingTheHolder(*api.server, api_port);
  if (!listened) {
    log::Printf("agent http server failed: {}", listened.error().message());
    CleanUp(agent);
    agent::ExitProcess(1);
  }
  api.frame->SetPort(api.server->port());
  agent.own_api.Set(api.server->port());  // no download may be led back here
}

// 14-15. Serves the API until the agent ends. A failing server ends the
// agent with code 1 after the clean-up. A server closed on purpose (the
// restart route) is ended by whoever closed it: this thread then waits for
// the end, keeping the server and its frame alive.
[[noreturn]] void ServeApi(AgentProcess& agent, Api& api) {
  if (Status served = api.server->Serve(); !served) {
    log::Printf("agent http server failed: {}", served.error().message());
    CleanUp(agent);
    agent::ExitProcess(1);
  }
  agent::WaitForExit();
}

// The start-up steps in order. Only an unusable configuration file, a
// second agent on the same root and a failing API server end the process
// here.
[[noreturn]] void Run() {
  // The API's listener, when the agent before this one handed it on at its
  // restart: taken before anything is started, so that no server inherits it.
  platform::UniqueFd handed_api = platform::TakeHandedListener();
  // A restart starts this program through its own image (/proc/self/exe),
  // which would otherwise give it that link's name in process lists.
  platform::NameThisThread("zentrova-agent");
  // Taken as the listener is: no server started later inherits it.
  const bool restarted = std::getenv(agent::kRestartedVariable) != nullptr;
  ::unsetenv(agent::kRestartedVariable);
  // Every thread started from here on inherits the blocked termination
  // signals; only the signal watcher receives them.
  platform::BlockTerminationSignals();
  // Client connections of the proxy and the API share one descriptor limit:
  // take all the system allows.
  platform::RaiseOpenFileLimit();

  AgentProcess agent;
  if (restarted) agent.start_reason = preferences::StartReason::kRestart;
  config::Store& store = LoadConfiguration(agent);  // 1
  TakeAgentLock(agent, store.AppRoot());
  SetupAgentLogging(store.AppRoot());  // 2
  // What an agent killed mid-way left (once this agent holds the root: no
  // other writer's file or creation can go).
  if (agent.agent_lock) {
    RemoveAtomicWriteLeftovers(store.AppRoot());
    // The servers the last agent started (still running after an update or
    // a crash) are this one's; what else listens on their ports is not.
    const fs::path state = store.AppRoot() / "agent";
    if (auto made = platform::MakeDirs(state); !made) {
      log::Printf("warn: {}", made.error().message());
    }
    agent.started->KeepIn(state / "servers.json");
  }
  // 3. One-shot migrations: each runs once per installation, on the
  // document as Load left it; failures are logged and start-up goes on.
  migrations::RunAll(store.AppRoot(), store.Snapshot());
  // The web servers' generated files in line with the configuration, before
  // any server is started.
  BringVHostsInLine(store.AppRoot(), store.Snapshot());
  BringPhpIniFilesInLine(store.AppRoot(), store.Snapshot());
  std::future<std::shared_ptr<router::Router>> making_proxy =
      StartMakingProxy(store, agent.started);
  RemoveInstallLeftovers(store.AppRoot());
  InitJob();  // 4

  // 5. phpMyAdmin's server and the job table, then the clean-up may run.
  phpmyadmin::Service phpmyadmin(store);
  jobs::Table jobs;
  agent.phpmyadmin = &phpmyadmin;
  StartSignalWatcher(agent);             // 6
  StopOrphanedPhpMyAdmin(phpmyadmin);    // 7
  StartPhpMyAdminAutoStart(phpmyadmin);  // 8

  // 9. Routes, with the reverse proxy for the routes that use it.
  std::shared_ptr<router::Router> proxy = making_proxy.get();
  // The engine registry, built once here: Run's frame, where it lives, never
  // returns.
  const serverctl::Registry registry = engines::All(store, proxy.get(), agent.started);
  // What creations a killed agent left, in every engine's folder (no route
  // serves yet, so no creation runs).
  if (agent.agent_lock) RemoveUnfinishedCreations(store.AppRoot(), store.Snapshot(), registry);
  agent::Settings settings = agent::SettingsFromEnvironment();
  httpx::Mux mux;
  Api api;  // listening from step 13 on; routes run only once it serves
  RegisterAgentRoutes(mux, {.proxy = proxy,
                            .hand_over_api_listener = [&api]() -> Result<platform::UniqueFd> {
                              if (!api.server) {
                                return Fail(ErrorKind::kUnavailable, "the API does not serve");
                              }
                              return api.server->HandOver();
                            },
                            .clean_up = [&agent] { CleanUp(agent); },
                            .phpmyadmin = phpmyadmin,
                            .jobs = jobs,
                            .restore = agent.restore,
                            .reservations = agent.reservations,
                            .own_api = agent.own_api,
                            .engines = registry,
                            .config = store});

  ListenApi(agent, mux, settings, std::move(handed_api), api);  // 13

  // 10. Reverse proxy on ports 80 and 443: bound before the API serves; returns once
  // the first bind attempts have ended (a busy port is retried in the
  // background).
  proxy->StartListeners(store.Snapshot());
  StartRestoreAndOwedHostsRefresh(agent, registry, proxy);  // 11
  // 12. Usage snapshots, on the sender's own thread until the clean-up.
  analytics::Start(store, registry, agent.background.get_token(), agent.own_api);
  // A php.ini the developer saves reaches the running servers that read it:
  // looked at every second on a thread of its own until the clean-up.
  // Detached, as the process ends without joining; the proxy it is given
  // lives as long as the process.
  std::thread([&store, &web = engines::WebState(registry), proxy,
               stop = agent.background.get_token()] {
    webengine::RunPhpIniWatch(store, web, proxy.get(), stop);
  }).detach();
  // The sites' logs stay bounded: looked at every 10 s the same way.
  std::thread([&store, &web = engines::WebState(registry), stop = agent.background.get_token()] {
    webengine::RunSiteLogRotation(store, web, stop);
  }).detach();
  ServeApi(agent, api);  // 14-15
}

}  // namespace
}  // namespace zentrova

int main() { zentrova::Run(); }
