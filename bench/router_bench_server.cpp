// The router alone, in front of one web server, for load tests.
//
//   router_bench_server <backend port> <http port> <https port> <root folder> [threads]
//                       [-- <web server program> <arguments>...]
//
// Routes one site, bench.test (HTTPS on, not forced), to the web server on
// 127.0.0.1:<backend port>, listens on the given ports of 127.0.0.1 with its
// local authority and certificates under <root folder> (certs/...), and uses
// [threads] I/O threads (default: the hardware threads). Raises its open-file
// limit as the agent does (the connection cap is sized from it). With
// ZENTROVA_BENCH_NO_TRIM=1 freed memory is never trimmed back to the system
// (to measure what the trim gives). Like the agent, it forwards only to a
// backend listening as one of the servers' accounts.
//
// With a web server command after "--", it starts that server, once it
// listens itself, the way the agent starts one (serverctl::Launch: a
// process group of its own, recorded as started, ready once it answers HTTP
// on the backend port) and checks, as
// the agent's router does, that what listens on the backend port is that
// server: the real path of a request to a site. It ends the server when it
// ends. Without one, the backend is not checked.
//
// Prints "ready" once both ports are bound (and the server is ready) and
// runs until SIGTERM or SIGINT.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "config/records.h"
#include "platform/kill.h"
#include "platform/limits.h"
#include "platform/server_traits.h"
#include "proc/job_object.h"
#include "router/router.h"
#include "serverctl/serverctl.h"
#include "serverctl/started.h"

int main(int argc, char** argv) {
  int args = argc;  // those before "--"
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--") {
      args = i;
      break;
    }
  }
  if (args < 5 || args + 1 == argc) {
    std::fprintf(stderr,
                 "usage: %s <backend port> <http port> <https port> <root folder> [threads] "
                 "[-- <web server program> <arguments>...]\n",
                 argv[0]);
    return 2;
  }
  // Blocked before any thread starts, so every thread inherits the mask and
  // only sigwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  zentrova::platform::RaiseOpenFileLimit();

  zentrova::config::Config doc;
  zentrova::config::WebServerInstance web;
  web.id = "bench-web";
  web.name = "bench";
  web.type = "nginx";
  web.ports.http = std::atoi(argv[1]);
  doc.web_servers.push_back(web);
  zentrova::config::Site site;
  site.id = "bench-site";
  site.name = "bench";
  site.domains = {"bench.test"};
  site.web_server_id = web.id;
  site.ssl.enabled = true;
  site.ssl.force_https = false;
  doc.sites.push_back(site);

  zentrova::router::RouterOptions options;
  options.http_port = std::atoi(argv[2]);
  options.https_port = std::atoi(argv[3]);
  options.tls.default_root = argv[4];
  if (args > 5) options.proxy.threads = std::atoi(argv[5]);
  // As the agent does: a new backend connection goes only to a listener of
  // the servers' own accounts.
  options.proxy.backend_accounts = zentrova::platform::ServingAccounts(argv[4]);
  if (const char* no_trim = std::getenv("ZENTROVA_BENCH_NO_TRIM"); no_trim && *no_trim == '1') {
    options.proxy.trim_interval = std::chrono::milliseconds(0);
  }

  // The router's check that the backend port is held by the web server it
  // starts, as the agent's: from the servers it started.
  auto started = std::make_shared<zentrova::serverctl::StartedServers>();
  const bool start_server = args < argc;
  if (start_server) {
    options.proxy.web_server_holds = [started](int, const std::vector<std::uint64_t>& listeners) {
      return started->HoldListeners(listeners);
    };
  }

  auto router = zentrova::router::Router::NewRouter(doc, options);
  router->StartListeners(doc);
  auto health = router->Health();
  if (!health.http.ok || !health.https.ok) {
    std::fprintf(stderr, "router did not bind: http %s, https %s\n", health.http.error.c_str(),
                 health.https.error.c_str());
    return 1;
  }

  // The web server, started as the agent starts one and, as in the agent,
  // after the router listens.
  int server = 0;
  if (start_server) {
    if (!zentrova::proc::InitJobObject()) return 1;
    zentrova::serverctl::LaunchOptions launch{
        .kind = zentrova::serverctl::Kind("web"),
        .id = web.id,
        .name = argv[args + 1],
        .command = {.program = argv[args + 1],
                    .args = std::vector<std::string>(argv + args + 2, argv + argc)},
        .ready = zentrova::serverctl::AnswersHttp(web.ports.http, std::chrono::seconds(10))};
    auto launched = zentrova::serverctl::Launch(*started, launch);
    if (!launched) {
      std::fprintf(stderr, "web server did not start: %s\n",
                   launched.error().error.message().c_str());
      return 1;
    }
    server = launched->pid;
    // As the web engine tells the agent's router after a start.
    router->ForgetIdleConnections();
  }
  std::printf("ready\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  router.reset();
  if (server > 0) (void)zentrova::platform::KillProcessTree(server, std::chrono::seconds(5));
  return 0;
}
