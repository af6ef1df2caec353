// Load and crash checks of the built agent on an installed root, with its
// router on port 80 and the hosts helper (run through bench/reliability.sh,
// in a network namespace and with a private hosts file of its own).
//
//   reliability_soak <agent> <installer> <hosts helper> [phase ...]
//
// Phases (all by default):
//   changes   40 clients add, edit and remove sites for SOAK_SECONDS (60)
//             while /v1/status is polled: every reply that is not 200 must
//             say what was saved, and no change may be saved behind a reply
//             that says it was not; the status polls' times are printed.
//   restarts  SOAK_CONNECTIONS (300) keep-alive clients through the router
//             to a site of each web server while the server restarts after
//             site edits and is stopped and started: the failed requests
//             are counted, every stop must leave its port free and every
//             start must serve.
//   crashes   SOAK_KILLS (20) times: a random change, a kill -9 of the agent
//             at a random moment, a new agent: no process of the old one may
//             be left, and after the start every site has its vhost, no
//             creation's folder or mark and no temporary file is left.
// Prints what it counted and "FAULT: ..." lines; exits 1 when there are any.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/yaml_read.h"
#include "ports/ports.h"
#include "ports/probe.h"
#include "runtimes/registry.h"
#include "testing/agent_process.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zentrova::testing::Http;
using zentrova::testing::HttpResponse;

namespace {

constexpr int kApi = 39055;
// Keeps lines from several threads whole. Fault takes it and it is not recursive, so a thread that
// holds it must not call Fault.
std::mutex g_print_mu;
std::atomic<int> g_faults{0};
// Failed keep-alive requests by status (0: no answer).
std::array<std::atomic<long>, 600> g_failed_by_status{};

// Can be called from any thread. The flush puts the line out at once, so it is not lost if the run
// ends abruptly.
void Fault(const std::string& what) {
  std::lock_guard lock(g_print_mu);
  ++g_faults;
  std::printf("FAULT: %s\n", what.c_str());
  std::fflush(stdout);
}

// An unset or empty variable gives the fallback, but text that is no number gives 0 through atoi.
int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Adds the quotes without escaping anything, so it fits only values free of quotes and
// backslashes, such as the domains, ids and paths built here.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// A /proc file as it reads now; "" when the process has ended meanwhile.
std::string ProcFile(const fs::path& path) {
  // Read in chunks until read returns 0, because /proc files report no useful size. The NUL bytes
  // between the arguments of a cmdline are kept, and the trailing newlines of files such as comm
  // are cut so that a fault stays on one line.
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// One installed root in a temporary folder serves all phases of a run. What a phase leaves saved
// is there for the next one: the sites added by the restarts phase, for example, are also edited,
// removed and checked by the crashes phase.
class Soak {
 public:
  // The order matters: the installer makes the root, then the agent and the hosts helper are put
  // into it, then the agent starts, and only then can the nginx instance be asked for through the
  // API. A failure throws, and main turns that into a fault and exit code 1.
  Soak(fs::path agent, fs::path installer, fs::path hosts)
      : agent_bin_(std::move(agent)), installer_(std::move(installer)), hosts_(std::move(hosts)) {
    list_ = zentrova::testing::RunInstaller(installer_, root());
    zentrova::testing::InstallAgent(root(), agent_bin_);
    fs::copy_file(hosts_, root() / "agent/zentrova-hosts");
    const fs::path elevate = dir_.path() / "elevate";
    // The script execs its arguments unchanged, so a command put behind it runs with the rights
    // the caller already has.
    zentrova::testing::WriteText(elevate, "#!/bin/sh\nexec \"$@\"\n");
    fs::permissions(elevate, fs::perms(0755));
    env_ = {"ZENTROVA_ELEVATE=" + elevate.string()};
    StartAgent();
    // A second web server, nginx with php-cgi, beside the first run's Apache.
    auto nginx = Api("/v1/instances/add-new",
                     R"({"postData":{"kind":"webServer","name":"Nginx","selectedWebServer":")" +
                         zentrova::testing::RuntimeOf(list_, "nginx").id +
                         R"(","selectedBackendLanguage":")" +
                         zentrova::testing::RuntimeOf(list_, "php").id + "\"}}");
    if (nginx.status != 200) throw std::runtime_error("nginx instance: " + nginx.body);
  }

  fs::path root() const { return dir_.path() / "root"; }

  // Sends a POST even when the body is empty, as for start and stop, which carry their id in the
  // query.
  HttpResponse Api(const std::string& target, const std::string& body = "") {
    return Http(kApi, "POST", target, {}, body);
  }

  // Reads the file on disk instead of asking the agent, so that replies can be checked against
  // what was really saved. When the text does not decode, that is counted as a fault and the
  // document is returned as far as it was filled.
  zentrova::config::Config Saved() const {
    zentrova::config::Config doc;
    if (auto s = zentrova::config::DecodeYaml(zentrova::testing::ReadText(root() / "Zentrova.yaml"),
                                              doc);
        !s) {
      Fault("Zentrova.yaml does not decode: " + s.error().message());
    }
    return doc;
  }

  std::vector<std::string> WebIds() const {
    std::vector<std::string> ids;
    for (const auto& w : Saved().web_servers) ids.push_back(w.id);
    return ids;
  }

  // Gives the fields without the outer braces, so that a caller can put siteId before them and
  // aliases after them: an add wraps them in { }, an edit builds
  // {"siteId":...,"domain":...,"aliases":[...]}.
  std::string SiteBody(const std::string& domain, const std::string& web_id) const {
    return R"("domain":)" + Quoted(domain) + R"(,"siteRoot":)" +
           Quoted((root() / "sites" / domain).string()) + R"(,"webServerID":)" + Quoted(web_id);
  }

  // Also used to replace a killed agent. The shell execs the agent, so the agent keeps the shell's
  // pid and a signal to that pid reaches the agent itself. The log is opened for appending, so it
  // runs on over all agents of the run. Returning means that the API port answers; after 30 s
  // without an answer the log is thrown as the error.
  void StartAgent() {
    agent_.reset();
    // Its log goes to a file: a pipe nobody reads while the router logs a
    // failed request would stop the agent at its next line.
    agent_.emplace(root(), env_,
                   std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" 2>>" + log_.string()});
    if (!zentrova::testing::WaitForPort(kApi, 30s)) {
      throw std::runtime_error("the agent did not answer:\n" + zentrova::testing::ReadText(log_));
    }
  }

  // The 40 clients' adds, edits and removals.
  void Changes() {
    const int seconds = EnvInt("SOAK_SECONDS", 60);
    const int clients = EnvInt("SOAK_CLIENTS", 40);
    // The servers are started first, so that the changes below meet running servers.
    for (const auto& id : WebIds()) Api("/v1/webengine/start?webId=" + id);
    // Stops only the poller; the workers stop by the deadline.
    std::atomic<bool> running{true};
    // Guards the tally, both refused lists and the status figures while the threads run. After the
    // joins they are read without it.
    std::mutex mu;
    std::map<std::string, int> tally;          // reply class -> count
    std::vector<std::string> refused_adds;     // domains whose add was answered "not made"
    std::vector<std::string> refused_removes;  // site ids whose removal was answered "not made"
    std::vector<double> status_ms;
    int status_failed = 0;
    // The word " but " in an error body is what tells a change that was saved, with a later step
    // failing, from one that was not made. A 500 to an add whose body holds it is tallied as "add
    // 500 (saved, step failed)", otherwise as "add 500 (not made)".
    auto count = [&](const std::string& what, const HttpResponse& r) {
      std::string cls = what + " " + std::to_string(r.status);
      if (r.status != 200)
        cls += r.body.find(" but ") != std::string::npos ? " (saved, step failed)" : " (not made)";
      std::lock_guard lock(mu);
      // The old count is compared, so only the first error reply of each class is printed in full.
      if (tally[cls]++ == 0 && r.status != 200) {
        std::printf("  first %s: %s%s\n", cls.c_str(), r.body.c_str(), r.error.c_str());
      }
    };
    // Polls back to back without a pause. The time is taken before the lock, so waiting for the
    // mutex does not count as time of the agent.
    std::thread poller([&] {
      while (running) {
        const auto begin = std::chrono::steady_clock::now();
        const int status = Http(kApi, "GET", "/v1/status").status;
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
                .count();
        std::lock_guard lock(mu);
        status_ms.push_back(ms);
        if (status != 200) ++status_failed;
      }
    });
    // Read once before the load; the workers share it without a lock because nothing changes it.
    const std::vector<std::string> webs = WebIds();
    std::vector<std::thread> workers;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (int c = 0; c < clients; ++c) {
      workers.emplace_back([&, c] {
        // The deadline is checked only between rounds, so an add that has begun is still followed
        // by its edit and removal, and the phase can run somewhat past its seconds.
        for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
          // Client and round make the name unique, as in c3-7.test, so a saved site with this
          // domain can only come from this add.
          const std::string domain = "c" + std::to_string(c) + "-" + std::to_string(n) + ".test";
          // Spreads the sites over the servers: with two of them client 0 takes 0, 1, 0 and client
          // 1 takes 1, 0, 1.
          const std::string web = webs[(c + n) % webs.size()];
          HttpResponse add = Api("/v1/sites/add-new", "{" + SiteBody(domain, web) + "}");
          count("add", add);
          // Only noted here and compared with the saved file when the load is over, so a site that
          // is saved late is found too. There is nothing to edit or remove in this round.
          if (add.status != 200 && add.body.find(" but ") == std::string::npos) {
            std::lock_guard lock(mu);
            refused_adds.push_back(domain);
            continue;
          }
          // The id is looked up in the saved file by the first domain. This doubles as a check:
          // the add was answered with 200 or as saved, so a site that is not there is a fault.
          std::string id;
          for (const auto& s : Saved().sites) {
            if (!s.domains.empty() && s.domains[0] == domain) id = s.id;
          }
          if (id.empty()) {
            Fault("add of " + domain + " answered " + std::to_string(add.status) +
                  " but the site is not saved");
            continue;
          }
          HttpResponse edit =
              Api("/v1/sites/edit", R"({"siteId":)" + Quoted(id) + "," + SiteBody(domain, web) +
                                        R"(,"aliases":["www.)" + domain + "\"]}");
          count("edit", edit);
          HttpResponse removed = Api("/v1/sites/remove", R"({"siteId":)" + Quoted(id) + "}");
          count("remove", removed);
          // No other worker uses this id, so the site must still be there at the end.
          if (removed.status != 200 && removed.body.find(" but ") == std::string::npos) {
            std::lock_guard lock(mu);
            refused_removes.push_back(id);
          }
        }
      });
    }
    // The workers are joined before the poller is told to stop, so the status times cover the
    // whole load.
    for (auto& w : workers) w.join();
    running = false;
    poller.join();

    // Read after all threads have ended, when no request of this phase is under way.
    const auto doc = Saved();
    for (const auto& domain : refused_adds) {
      for (const auto& s : doc.sites) {
        if (!s.domains.empty() && s.domains[0] == domain)
          Fault("add of " + domain + " answered as not made, but the site is saved");
      }
    }
    for (const auto& id : refused_removes) {
      if (std::ranges::none_of(doc.sites, [&](const auto& s) { return s.id == id; }))
        Fault("removal of " + id + " answered as not made, but the site is gone");
    }
    // Sorted so that the percentiles can be taken by index: of 200 polls p50 is element 100 and
    // p95 element 190, counted from 0. With at least one poll both indexes stay in range.
    std::ranges::sort(status_ms);
    std::printf("changes: %d clients, %d s\n", clients, seconds);
    for (const auto& [cls, n] : tally) std::printf("  %-40s %d\n", cls.c_str(), n);
    if (!status_ms.empty()) {
      std::printf("  /v1/status polls %zu, failed %d, p50 %.1f ms, p95 %.1f ms, max %.1f ms\n",
                  status_ms.size(), status_failed, status_ms[status_ms.size() / 2],
                  status_ms[status_ms.size() * 95 / 100], status_ms.back());
    }
    if (status_failed > 0) Fault(std::to_string(status_failed) + " status polls failed");
  }

  // Keep-alive clients through the router while the servers restart.
  void Restarts() {
    const int connections = EnvInt("SOAK_CONNECTIONS", 300);
    const int rounds = EnvInt("SOAK_ROUNDS", 6);
    // The servers are tested one after the other, each with clients of its own. The loop's
    // reference to the member keeps the whole temporary document alive, so web stays valid
    // although the file changes meanwhile.
    for (const auto& web : Saved().web_servers) {
      const std::string domain = "ka-" + web.id + ".test";
      // The folder and its files are made before the site is added, so the first requests already
      // find something to answer with.
      fs::create_directories(root() / "sites" / domain);
      zentrova::testing::WriteText(root() / "sites" / domain / "static.txt", "ok");
      // The explicit Content-Length matters: KeepAliveClient finds the end of a response by it and
      // takes a missing one as an empty body. static.txt is there for runs that set SOAK_PATH to
      // it.
      zentrova::testing::WriteText(root() / "sites" / domain / "index.php",
                                   "<?php header('Content-Length: 2'); echo 'ok';");
      HttpResponse add = Api("/v1/sites/add-new", "{" + SiteBody(domain, web.id) + "}");
      if (add.status != 200) {
        Fault("add of " + domain + ": " + add.body + add.error);
        AgentLogTail();
        continue;
      }
      if (auto s = Api("/v1/webengine/start?webId=" + web.id); s.status != 200) {
        Fault("start of " + web.id + ": " + s.body);
        continue;
      }
      std::string site_id;
      for (const auto& s : Saved().sites) {
        if (!s.domains.empty() && s.domains[0] == domain) site_id = s.id;
      }
      std::atomic<bool> running{true};
      std::atomic<long> ok{0}, failed{0};
      std::vector<std::thread> clients;
      for (int i = 0; i < connections; ++i) {
        // The domain is copied, but the flag and the counters are references to locals of this
        // pass, so the threads must be joined before the pass ends.
        clients.emplace_back([&, domain] { KeepAliveClient(domain, running, ok, failed); });
      }
      // Lets the load settle until there are more than two answers per connection, 600 for 300
      // clients. After 20 s it goes on regardless.
      zentrova::testing::WaitUntil(20s, [&] { return ok > connections * 2; });
      // The same clients without restarts, for comparison.
      const long base_failed = failed, base_ok = ok;
      // Lasts 1.5 s per round, so 9 s with the default 6 rounds.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500 * rounds));
      const long baseline_failed = failed - base_failed, baseline_ok = ok - base_ok;
      // Saved edits restart the site's server: the requests lost meanwhile.
      const int master_before = zentrova::ports::PidByPort(static_cast<int>(web.ports.http));
      const long failed_before = failed, ok_before = ok;
      // Cleared here so that failures from the settling and comparison time are not listed as
      // failures of the restarts.
      for (auto& n : g_failed_by_status) n = 0;
      int edits_ok = 0;
      for (int r = 0; r < rounds; ++r) {
        const auto began = std::chrono::steady_clock::now();
        // Each round saves another alias, r0., r1. and so on before the domain, so every edit
        // really changes the site.
        HttpResponse edit = Api(
            "/v1/sites/edit", R"({"siteId":)" + Quoted(site_id) + "," + SiteBody(domain, web.id) +
                                  R"(,"aliases":["r)" + std::to_string(r) + "." + domain + "\"]}");
        if (edit.status == 200)
          ++edits_ok;
        else
          Fault("edit of " + domain + " answered " + std::to_string(edit.status) + " after " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - began)
                                   .count()) +
                " ms: " + edit.body + edit.error);
        // Gives the clients time to send requests to the restarted server before the next edit.
        std::this_thread::sleep_for(500ms);
      }
      // Taken before the stops below, where failed requests are to be expected and would distort
      // the figures for the edits.
      const long lost_in_restarts = failed - failed_before, served_in_restarts = ok - ok_before;
      const int master_after = zentrova::ports::PidByPort(static_cast<int>(web.ports.http));
      std::printf("  the port's holder before the edits %d, after %d%s\n", master_before,
                  master_after, master_before == master_after ? " (restarts kept the master)" : "");
      std::string by_status;
      for (size_t code = 0; code < g_failed_by_status.size(); ++code) {
        // The clients are still counting, so each counter is read and cleared in one step. The
        // list comes out as " 0:3 502:7", status and count.
        if (long n = g_failed_by_status[code].exchange(0); n > 0)
          by_status += " " + std::to_string(code) + ":" + std::to_string(n);
      }
      // A stop under load must leave the port free when it says so, and the
      // start after it must serve.
      for (int r = 0; r < rounds; ++r) {
        HttpResponse stop = Api("/v1/webengine/stop?webId=" + web.id);
        // Probed straight after the reply, before anything else is asked of the agent, because a
        // 200 says that the port is free now.
        const bool held = zentrova::ports::PortListening(static_cast<int>(web.ports.http));
        if (stop.status != 200)
          Fault("stop of " + web.id + ": " + stop.body + stop.error);
        else if (held)
          Fault("stop of " + web.id + " answered 200 while its port " +
                std::to_string(web.ports.http) + " is still held");
        // Sent even when the stop failed, so that the next round begins with a running server
        // where possible.
        HttpResponse start = Api("/v1/webengine/start?webId=" + web.id);
        if (start.status != 200)
          Fault("start of " + web.id + " after a stop: " + start.body + start.error);
        std::this_thread::sleep_for(500ms);
      }
      // Clients look at the flag between requests. One that waits in recv comes back after at most
      // 10 s without data, so the joins end.
      running = false;
      for (auto& t : clients) t.join();
      // The count is for the whole run, so a fault in an earlier phase prints the log here too.
      if (g_faults > 0) AgentLogTail();
      std::printf("  requests failed during the restarts by status (0: no answer):%s\n",
                  by_status.c_str());
      std::printf(
          "restarts of %s (%s), %d keep-alive connections: %d edits (%d answered 200), requests"
          " meanwhile %ld answered, %ld failed (as long without restarts: %ld answered, %ld"
          " failed); %d stops and starts\n",
          web.id.c_str(), web.type.c_str(), connections, rounds, edits_ok, served_in_restarts,
          lost_in_restarts, baseline_ok, baseline_failed, rounds);
    }
  }

  // Drops the router's proxy errors first, since a restart under load can write a great many, and
  // then prints the last 6000 bytes. Of 7000 bytes left the output starts at byte 1000, possibly
  // in the middle of a line; a shorter log is printed whole.
  void AgentLogTail() {
    std::string log;
    std::istringstream lines(zentrova::testing::ReadText(log_));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("router: proxy error") == std::string::npos) log += line + "\n";
    }
    std::printf("the agent's log ends (proxy errors left out):\n%s\n",
                log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
  }

  // One keep-alive connection at a time through the router; a failed
  // request is counted and a new connection made.
  static void KeepAliveClient(const std::string& host, std::atomic<bool>& running,
                              std::atomic<long>& ok, std::atomic<long>& failed) {
    const char* path = std::getenv("SOAK_PATH");
    // The Host header selects the site. HTTP/1.1 without a Connection header keeps the connection
    // open by default.
    const std::string request = "GET " + std::string(path && *path ? path : "/index.php") +
                                " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    // Each pass of the outer loop makes one connection, and the inner loop sends requests over it
    // until it fails, the server closes it or the phase ends.
    while (running) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(80);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Limits a wait for data to 10 s, so a silent server cannot hold the thread for good.
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        ++failed;
        // Without a pause hundreds of clients would connect in a tight loop while the router
        // refuses them.
        std::this_thread::sleep_for(50ms);
        continue;
      }
      // Belongs to one connection; bytes beyond the response just read stay in it for the next
      // one.
      std::string buffer;
      // sent is the number of requests already answered on this connection, so 0 marks its first
      // request.
      for (int sent = 0; running; ++sent) {
        // MSG_NOSIGNAL makes a send on a closed connection return an error; without it SIGPIPE
        // would end the whole process. A partly sent request counts as failed.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
          ++failed;
          break;
        }
        // One response: its head, then Content-Length bytes.
        bool answered = false, closing = false;
        char chunk[4096];
        while (true) {
          // Looked for again after each recv, because the head and the body can arrive in any
          // number of pieces.
          auto head_end = buffer.find("\r\n\r\n");
          if (head_end != std::string::npos) {
            // A match after the end of the head belongs to the body and is not used. Both
            // spellings of the name are 16 characters long with the colon and the space, so the
            // number starts at cl + 16, and stoul stops at the line's end.
            auto cl = buffer.find("Content-Length: ");
            if (cl == std::string::npos || cl > head_end) cl = buffer.find("content-length: ");
            const size_t length =
                cl != std::string::npos && cl < head_end ? std::stoul(buffer.substr(cl + 16)) : 0;
            // Complete once the head, its 4 closing bytes and the body are there: a 120-byte head
            // with length 2 needs 126 bytes.
            if (buffer.size() >= head_end + 4 + length) {
              answered = buffer.starts_with("HTTP/1.1 200");
              const std::string head = buffer.substr(0, head_end);
              closing = head.find("Connection: close") != std::string::npos ||
                        head.find("connection: close") != std::string::npos;
              if (!answered && buffer.size() > 12) {
                // The status starts at offset 9, after "HTTP/1.1 ". The remainder keeps a strange
                // number inside the 600 counters.
                const int code = std::atoi(buffer.c_str() + 9) % 600;
                if (g_failed_by_status[code]++ == 0) {
                  std::lock_guard lock(g_print_mu);
                  std::printf("  first %d: %s\n", code, buffer.substr(0, 300).c_str());
                }
              }
              buffer.erase(0, head_end + 4 + length);
              break;
            }
          }
          // 0 means that the server closed the connection, a negative value an error or the 10 s
          // limit; both end the wait for this response.
          ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
          if (n <= 0) break;
          buffer.append(chunk, static_cast<size_t>(n));
        }
        // A kept connection the server closed before answering is made anew,
        // as browsers do: the request goes again.
        if (!answered && buffer.empty() && sent > 0) break;
        if (!answered) {
          if (buffer.empty()) ++g_failed_by_status[0];
          ++failed;
          std::this_thread::sleep_for(20ms);
          break;
        }
        ++ok;
        std::this_thread::sleep_for(20ms);
        // The server has announced that it will close, so another request on this connection would
        // be lost.
        if (closing) break;
      }
      buffer.clear();
      ::close(fd);
    }
  }

  // Processes whose command line or working folder names the root.
  std::vector<int> ProcessesOfRoot() const {
    std::vector<int> pids;
    // The root lies in this run's own temporary folder, so its path marks the processes that
    // belong to this run.
    const std::string needle = root().string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      // /proc also holds entries that are no processes; those of processes are named by their pid.
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      const int pid = std::stoi(name);
      if (pid == ::getpid()) continue;
      const std::string cmdline = ProcFile(entry.path() / "cmdline");
      std::error_code ec;
      // The error code form gives an empty path, not an exception, when the process has ended or
      // its link may not be read.
      const std::string cwd = fs::read_symlink(entry.path() / "cwd", ec).string();
      // Nothing can be read for a process that has just ended. One that has ended but is not yet
      // reaped looks the same, so it is not taken for a survivor.
      if (cmdline.empty() && cwd.empty()) continue;
      if (cmdline.find(needle) != std::string::npos || cwd.starts_with(needle)) pids.push_back(pid);
    }
    return pids;
  }

  void Crashes() {
    const int kills = EnvInt("SOAK_KILLS", 20);
    // The same seed gives the same draws, but what they lead to also depends on what each kill let
    // the agent save.
    std::mt19937 random(EnvInt("SOAK_SEED", 55));
    std::map<std::string, int> ops;
    for (int k = 0; k < kills; ++k) {
      // Read anew in each round, because the last change may or may not have been saved before its
      // kill.
      const auto doc = Saved();
      // 0 adds a site, 1 edits one, 2 removes one, 3 creates a database, 4 a cache server, and 5
      // falls to the default, a port change.
      const int op = static_cast<int>(random() % 6);
      const std::string web = doc.web_servers[random() % doc.web_servers.size()].id;
      const std::string domain = "k" + std::to_string(k) + ".test";
      std::string what;
      std::string target, body;
      switch (op) {
        case 0:
          what = "site add";
          target = "/v1/sites/add-new";
          body = "{" + SiteBody(domain, web) + "}";
          break;
        case 1:
        case 2: {
          // With no site to edit or remove, the round adds one and is counted as an add.
          if (doc.sites.empty()) {
            what = "site add";
            target = "/v1/sites/add-new";
            body = "{" + SiteBody(domain, web) + "}";
            break;
          }
          const auto& site = doc.sites[random() % doc.sites.size()];
          if (op == 1) {
            what = "site edit";
            target = "/v1/sites/edit";
            body = R"({"siteId":)" + Quoted(site.id) + "," +
                   SiteBody(site.domains.at(0), site.web_server_id) + R"(,"aliases":["e)" +
                   std::to_string(k) + "." + site.domains.at(0) + "\"]}";
          } else {
            what = "site remove";
            target = "/v1/sites/remove";
            body = R"({"siteId":)" + Quoted(site.id) + "}";
          }
          break;
        }
        case 3:
          what = "database creation";
          target = "/v1/instances/add-new";
          body = R"({"postData":{"kind":"database","name":"D)" + std::to_string(k) +
                 R"(","selectedDatabase":")" + zentrova::testing::RuntimeOf(list_, "mariadb").id +
                 "\"}}";
          break;
        case 4:
          what = "cache creation";
          target = "/v1/instances/add-new";
          body = R"({"postData":{"kind":"cacheServer","name":"C)" + std::to_string(k) +
                 R"(","selectedCacheServer":")" + zentrova::testing::RuntimeOf(list_, "redis").id +
                 "\"}}";
          break;
        default:
          what = "port change";
          target = "/v1/webengine/port";
          body = R"({"webId":)" + Quoted(web) + R"(,"port":)" +
                 std::to_string(zentrova::testing::FreeWebPort()) + "}";
          break;
      }
      ++ops[what];
      // The request runs in its own thread so that the kill can hit it half way. Its result is
      // ignored, since the agent may die before it replies.
      std::thread change([this, target, body] { (void)Api(target, body); });
      // 0 to 1499 ms, so the kill can come before the change has begun, in the midst of it or
      // after it is done.
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1500));
      ::kill(agent_->pid(), SIGKILL);
      // The agent's death breaks the connection, which lets the request return. It has to be over
      // before a new agent listens on the same port.
      change.join();
      agent_->WaitExit(5s);
      // Nothing the agent started may outlive it.
      std::vector<int> left;
      // Processes get 5 s to go by themselves; left then holds the result of the last scan.
      zentrova::testing::WaitUntil(5s, [&] {
        left = ProcessesOfRoot();
        return left.empty();
      });
      // Survivors are reported and then killed, so they cannot keep ports or files from the next
      // agent and cause faults in later rounds. The name is read before the kill, while /proc
      // still has it.
      for (int pid : left) {
        const std::string comm = ProcFile("/proc/" + std::to_string(pid) + "/comm");
        Fault("after a kill during " + what + ": process " + std::to_string(pid) + " (" + comm +
              ") outlived the agent");
        ::kill(pid, SIGKILL);
      }
      StartAgent();
      // StartAgent has returned, so the agent answers, and its repairs are expected to be done by
      // now.
      CheckInLine("after a kill during " + what);
    }
    std::printf("crashes: %d kills:", kills);
    for (const auto& [what, n] : ops) std::printf(" %s %d,", what.c_str(), n);
    std::printf("\n");
  }

  // What a start must have brought in line.
  void CheckInLine(const std::string& when) {
    // Compares the folders with what is saved, whether or not the interrupted change got that far:
    // both outcomes are accepted as long as the files agree with the configuration.
    const auto doc = Saved();
    for (const auto& site : doc.sites) {
      auto web = std::ranges::find_if(doc.web_servers,
                                      [&](const auto& w) { return w.id == site.web_server_id; });
      // A site whose server is not in the configuration has no vhosts file to look in.
      if (web == doc.web_servers.end()) continue;
      if (zentrova::testing::ReadText(web->vhosts_path).find(site.domains.at(0)) ==
          std::string::npos)
        Fault(when + ": site " + site.domains.at(0) + " has no vhost in " + web->vhosts_path);
    }
    // Only the last part of each instance folder's path is kept, to compare with the entry names
    // below.
    std::set<std::string> known;
    for (const auto& d : doc.databases) known.insert(fs::path(d.instance_dir).filename());
    for (const auto& c : doc.cache_servers) known.insert(fs::path(c.instance_dir).filename());
    for (const char* kind : {"databases", "cache"}) {
      const fs::path folder = root() / "instances" / kind;
      std::error_code ec;
      // With the error code a folder that does not exist gives an empty loop, as when no instance
      // of that kind was ever created.
      for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        // Tested before the folder check, so a mark is reported as a mark even if it is a folder.
        if (name.starts_with(".creating-"))
          Fault(when + ": creation mark " + entry.path().string() + " left");
        else if (entry.is_directory() && !known.contains(name))
          Fault(when + ": folder " + entry.path().string() + " belongs to no instance");
      }
    }
    std::error_code ec;
    // The agent is running and may remove entries during the walk, so the steps use the error code
    // form, which does not throw.
    for (auto it = fs::recursive_directory_iterator(root(), ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // What lies in here is the content of the sites. The call must come before the next
      // increment, which would otherwise go down into the folder.
      if (it->path() == root() / "sites") {
        it.disable_recursion_pending();
        continue;
      }
      const std::string name = it->path().filename().string();
      // Both parts are needed: a name such as .a.yaml.tmp-1 is reported, a plain hidden file is
      // not.
      if (name.starts_with(".") && name.find(".tmp-") != std::string::npos)
        Fault(when + ": temporary file " + it->path().string() + " left");
    }
  }

 private:
  fs::path agent_bin_, installer_, hosts_;
  zentrova::testing::TempDir dir_;
  // The runtimes as the installer returned them; the ids for new instances are taken from here.
  std::vector<zentrova::runtimes::Binary> list_;
  std::vector<std::string> env_;
  // Built from dir_, so it must stay declared after it.
  fs::path log_ = dir_.path() / "agent.log";
  // Optional so that StartAgent can replace it. Declared last, it is destroyed first, while the
  // folder, the environment and the log path still exist.
  std::optional<zentrova::testing::AgentProcess> agent_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s <agent> <installer> <hosts helper> [changes|restarts|crashes]...\n",
                 argv[0]);
    return 2;
  }
  // Output to a pipe or a file would otherwise be buffered in blocks, and progress would show late
  // or be lost in a crash.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Phases run in the order given and may be repeated; none given means all three.
  std::vector<std::string> phases(argv + 4, argv + argc);
  if (phases.empty()) phases = {"changes", "restarts", "crashes"};
  try {
    // Built inside the try, so a failed installation or start is printed as a fault too.
    Soak soak(argv[1], argv[2], argv[3]);
    for (const auto& phase : phases) {
      const auto begin = std::chrono::steady_clock::now();
      if (phase == "changes")
        soak.Changes();
      else if (phase == "restarts")
        soak.Restarts();
      else if (phase == "crashes")
        soak.Crashes();
      else {
        // A wrong name is noticed only when its turn comes, after the phases before it have run.
        std::fprintf(stderr, "unknown phase %s\n", phase.c_str());
        return 2;
      }
      std::printf("  (%s took %.0f s)\n", phase.c_str(),
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
  } catch (const std::exception& e) {
    std::printf("FAULT: %s\n", e.what());
    return 1;
  }
  std::printf("%d faults\n", g_faults.load());
  // 0 without faults, 1 with any; 2 is kept for wrong arguments.
  return g_faults > 0 ? 1 : 0;
}
