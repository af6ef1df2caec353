// The router alone, in front of one web server, for load tests.
//
//   router_bench_server <backend port> <http port> <https port> <root folder> [threads]
//
// Routes one site, bench.test (HTTPS on, not forced), to the web server on
// 127.0.0.1:<backend port>, listens on the given ports of 127.0.0.1 with its
// local authority and certificates under <root folder> (certs/...), and uses
// [threads] I/O threads (default: the hardware threads). Raises its open-file
// limit as the agent does (the connection cap is sized from it). With
// ZENTROVA_BENCH_NO_TRIM=1 freed memory is never trimmed back to the system
// (to measure what the trim gives). Like the agent, it forwards only to a
// backend listening as one of the servers' accounts. Prints "ready" once both ports are
// bound and runs until SIGTERM or SIGINT.

#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "config/records.h"
#include "platform/limits.h"
#include "platform/server_traits.h"
#include "router/router.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: %s <backend port> <http port> <https port> <root folder> [threads]\n",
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
  if (argc > 5) options.proxy.threads = std::atoi(argv[5]);
  // As the agent does: a new backend connection goes only to a listener of
  // the servers' own accounts.
  options.proxy.backend_accounts = zentrova::platform::ServingAccounts(argv[4]);
  if (const char* no_trim = std::getenv("ZENTROVA_BENCH_NO_TRIM"); no_trim && *no_trim == '1') {
    options.proxy.trim_interval = std::chrono::milliseconds(0);
  }

  auto router = zentrova::router::Router::NewRouter(doc, options);
  router->StartListeners(doc);
  auto health = router->Health();
  if (!health.http.ok || !health.https.ok) {
    std::fprintf(stderr, "router did not bind: http %s, https %s\n", health.http.error.c_str(),
                 health.https.error.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  router.reset();
  return 0;
}
