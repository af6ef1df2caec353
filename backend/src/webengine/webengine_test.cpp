// Web server control through the API served in this process, with Debian's
// Apache, nginx and php-cgi.

#include "webengine/webengine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "config/store.h"
#include "httpx/frame.h"
#include "httpx/server.h"
#include "platform/fd.h"
#include "platform/kill.h"
#include "platform/net.h"
#include "platform/php_files.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/server_traits.h"
#include "ports/ports.h"
#include "ports/probe.h"
#include "proc/job_object.h"
#include "serverctl/serverctl.h"
#include "testing/port_race.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"
#include "testing/webengine_api.h"
#include "webengine/internal.h"
#include "webengine/site_logs.h"
#include "webfiles/file_patches.h"
#include "webfiles/vhosts.h"

namespace zentrova::webengine {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Http;

using testing::webengine_api::Api;
using testing::webengine_api::Current;
using testing::webengine_api::ReplyInt;

void ExpectStartAndServe(const config::WebServerInstance& web, int* pid_out) {
  Api& api = Api::Get();
  auto start = api.Post("/v1/webengine/start?webId=" + web.id);
  ASSERT_EQ(start.status, 200) << start.body << start.error;
  EXPECT_EQ(start.header("content-type"), "application/json");
  EXPECT_EQ(ReplyInt(start, "port"), web.ports.http);
  *pid_out = ReplyInt(start, "pid");
  EXPECT_TRUE(Current(web.id).last_running);

  auto page = Http(static_cast<int>(web.ports.http), "GET", testing::kInfoPage);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "https= port=" + std::to_string(web.ports.http));

  auto again = api.Post("/v1/webengine/start?webId=" + web.id);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body,
            "{\"already\":true,\"ok\":true,\"port\":" + std::to_string(web.ports.http) + "}\n");
}

void ExpectStopEndsEverything(const config::WebServerInstance& web, std::vector<int> pids) {
  auto stop = Api::Get().Post("/v1/webengine/stop?webId=" + web.id);
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(stop.body, "{\"ok\":true}\n");
  EXPECT_FALSE(ports::PortOpen(static_cast<int>(web.ports.http)));
  for (int pid : pids) EXPECT_TRUE(testing::WaitForProcessGone(pid, 5s)) << pid;
  EXPECT_FALSE(Current(web.id).last_running);
}

TEST(WebEngineTest, NginxServesPhpThroughFastCgiAndStops) {
  Api& api = Api::Get();
  int port = testing::FreeWebPort();
  auto web = api.Add(api.kit().WriteNginxInstance("web-nginx-a", port));
  int pid = 0;
  ExpectStartAndServe(web, &pid);
  int php_cgi = testing::PhpCgiPid(web);
  ASSERT_GT(php_cgi, 0);

  // php-cgi would end itself after 500 requests.
  int ok = 0;
  for (int i = 0; i < 600; ++i) ok += Http(port, "GET", testing::kInfoPage).status == 200;
  EXPECT_EQ(ok, 600);

  ExpectStopEndsEverything(web, {pid, php_cgi});
  EXPECT_FALSE(platform::UnixSocketListening(config::FastCgiSocket(web)));
}

// An nginx file without a `user` line (older files, files written for
// another system): a root master would run its workers as nobody, who cannot
// reach php-cgi's socket; the start names the servers' account instead.
TEST(WebEngineTest, NginxWithoutAUserLineStillServesPhp) {
  EXPECT_FALSE(NginxFileNamesUser("worker_processes 1;\n# user www-data;\nhttp {}\n"));
  EXPECT_TRUE(NginxFileNamesUser("  user\twww-data www-data;\n"));
  EXPECT_FALSE(NginxFileNamesUser("users_file x;\n"));
  if (::geteuid() != 0) GTEST_SKIP() << "the workers' account only matters to a root master";
  Api& api = Api::Get();
  int port = testing::FreeWebPort();
  auto web = api.Add(api.kit().WriteNginxInstance("web-nginx-no-user", port));
  std::string text = testing::ReadText(web.config_path);
  std::string kept;
  bool removed = false;
  for (auto line : Split(text, '\n')) {
    if (TrimSpace(line).starts_with("user ")) {
      removed = true;
    } else {
      kept += std::string(line) + "\n";
    }
  }
  ASSERT_TRUE(removed) << "the kit's file names a user";
  testing::WriteText(web.config_path, kept);
  int pid = 0;
  ExpectStartAndServe(web, &pid);
  ExpectStopEndsEverything(web, {pid});
}

TEST(WebEngineTest, ConcurrentStartsOfOneInstanceStartOneServer) {
  Api& api = Api::Get();
  auto web = api.Add(api.kit().WriteNginxInstance("web-nginx-twice", testing::FreeWebPort()));
  testing::HttpResponse a, b;
  std::thread first([&] { a = api.Post("/v1/webengine/start?webId=" + web.id); });
  std::thread second([&] { b = api.Post("/v1/webengine/start?webId=" + web.id); });
  first.join();
  second.join();
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(b.status, 200) << b.body;
  int started =
      (a.body.find("\"pid\"") != std::string::npos) + (b.body.find("\"pid\"") != std::string::npos);
  int already = (a.body.find("\"already\"") != std::string::npos) +
                (b.body.find("\"already\"") != std::string::npos);
  EXPECT_EQ(started, 1) << a.body << b.body;
  EXPECT_EQ(already, 1) << a.body << b.body;
  EXPECT_EQ(api.Post("/v1/webengine/stop?webId=" + web.id).status, 200);
}

TEST(WebEngineTest, ApacheServesPhpAsAModuleAndStops) {
  Api& api = Api::Get();
  auto web = api.Add(api.kit().WriteApacheInstance("web-apache-a", testing::FreeWebPort()));
  int pid = 0;
  ExpectStartAndServe(web, &pid);
  ExpectStopEndsEverything(web, {pid});
}

// The soft and hard "Max open files" of a process.
std::pair<std::string, std::string> OpenFileLimits(int pid) {
  const std::string limits = testing::ReadText("/proc/" + std::to_string(pid) + "/limits");
  const size_t at = limits.find("Max open files");
  if (at == std::string::npos) return {};
  std::istringstream line(limits.substr(at + std::string_view("Max open files").size()));
  std::pair<std::string, std::string> soft_hard;
  line >> soft_hard.first >> soft_hard.second;
  return soft_hard;
}

// Apache holds two log files per site: the servers start with the most open
// files the system allows, whatever the agent's own soft limit is.
TEST(WebEngineTest, ServersMayOpenAsManyFilesAsTheSystemAllows) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 512) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit low = saved;
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  const std::string hard =
      saved.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(saved.rlim_max);

  Api& api = Api::Get();
  const std::pair<std::string, config::WebServerInstance> servers[] = {
      {"apache", api.kit().WriteApacheInstance("web-apache-files", testing::FreeWebPort())},
      {"nginx", api.kit().WriteNginxInstance("web-nginx-files", testing::FreeWebPort())},
  };
  for (const auto& [name, written] : servers) {
    auto web = api.Add(written);
    auto start = api.Post("/v1/webengine/start?webId=" + web.id);
    ASSERT_EQ(start.status, 200) << name << ": " << start.body;
    std::vector<int> pids = {ReplyInt(start, "pid")};
    if (name == "nginx") pids.push_back(testing::PhpCgiPid(web));
    for (int pid : pids) {
      EXPECT_EQ(OpenFileLimits(pid), std::pair(hard, hard)) << name << " pid " << pid;
    }
    EXPECT_EQ(api.Post("/v1/webengine/stop?webId=" + web.id).status, 200) << name;
  }
}

// An installation whose logs folders were handed to the servers' account:
// the start takes the folder back and removes the log names that account
// pointed at a root file, before the root master opens them.
TEST(WebEngineTest, StartTakesBackALogsFolderOfTheServersAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "changes owners: run as root";
  Api& api = Api::Get();
  const std::string user = platform::ServerUser();
  const passwd* server = ::getpwnam(user.c_str());
  ASSERT_NE(server, nullptr) << user;
  struct Case {
    const char* engine;
    config::WebServerInstance web;
  } cases[] = {
      {"apache",
       api.Add(api.kit().WriteApacheInstance("web-apache-old-logs", testing::FreeWebPort()))},
      {"nginx",
       api.Add(api.kit().WriteNginxInstance("web-nginx-old-logs", testing::FreeWebPort()))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine);
    const fs::path logs(c.web.logs_dir);
    const fs::path victim = api.kit().root() / (std::string(c.engine) + "-root-only.txt");
    testing::WriteText(victim, "root's\n");
    const testing::FileState before = testing::StateOf(victim);
    fs::remove(logs / "error.log");
    fs::create_symlink(victim, logs / "error.log");
    fs::create_symlink(victim, logs / "access.log");
    ASSERT_EQ(::lchown((logs / "error.log").c_str(), server->pw_uid, server->pw_gid), 0);
    ASSERT_EQ(::chown(logs.c_str(), server->pw_uid, server->pw_gid), 0);

    int pid = 0;
    ExpectStartAndServe(c.web, &pid);
    struct stat st {};
    ASSERT_EQ(::stat(logs.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(logs / "error.log")));
    EXPECT_EQ(testing::StateOf(victim), before);
    ExpectStopEndsEverything(c.web, {pid});
    EXPECT_NE(testing::ReadText(logs / "access.log").find("GET "), std::string::npos);
  }
}

// php-cgi without an iniPath gets its runtime's php.ini, made on first use.
TEST(WebEngineTest, PhpCgiMakesItsRuntimesPhpIniOnFirstUse) {
  Api& api = Api::Get();
  const fs::path ini = api.kit().PhpRuntime() / "php.ini";
  fs::remove(ini);
  auto instance = api.kit().WriteNginxInstance("web-nginx-ini", testing::FreeWebPort());
  instance.php.ini_path = "";
  auto web = api.Add(instance);
  int pid = 0;
  ExpectStartAndServe(web, &pid);
  EXPECT_NE(testing::ReadText(ini).find("\n[Zentrova]\n"), std::string::npos);
  EXPECT_EQ(api.Post("/v1/webengine/stop?webId=" + web.id).status, 200);
}

// php-cgi reads each "-d" value as php.ini does: a root folder whose name
// holds a space, quotes, "$" or "\" still gives PHP its exact paths (mail()
// runs sendmail_path through sh, so its words keep their shell quotes).
TEST(WebEngineTest, PhpCgiGetsItsSettingsExactlyWhateverTheFoldersAreCalled) {
  Api& api = Api::Get();
  const auto web = api.kit().WriteNginxInstance("web-nginx-words", testing::FreeWebPort());
  config::Config doc = api.kit().Document({web}, testing::FreePort());
  const fs::path logs = InstanceFolder(web) / "logs";
  const fs::path script = api.kit().root() / "settings.php";
  testing::WriteText(script,
                     "<?php foreach (['sendmail_path', 'error_log', 'session.save_path'] as $n)"
                     " echo ini_get($n), \"\\n\";\n");
  for (const std::string root : {"/srv/dev zone/zentrova", "/srv/it's \"$HOME\" \\ dev"}) {
    SCOPED_TRACE(root);
    doc.preferences.approot = root;
    serverctl::ServerCommand command = PhpCgiCommand(doc, web, "", {});
    platform::SpawnOptions run;
    run.program = command.program;
    run.args = command.args;
    run.args.insert(run.args.end(), {"-q", script.string()});
    auto result = platform::RunCommand(run, 10s);
    ASSERT_TRUE(result) << result.error().message();
    const std::string sendmail = platform::PhpSendmailPath(
        {.root = root, .smtp_port = 0, .error_log = logs / "php_error.log"});
    EXPECT_EQ(result->out, sendmail + "\n" + (logs / "php_error.log").string() + "\n" +
                               config::PhpSessionFolder(web) + "\n")
        << result->err;
  }
}

// A php.ini that loads mysqli twice is repaired before the server starts.
TEST(WebEngineTest, RepeatedMySQLiLinesAreRepairedBeforeAStart) {
  Api& api = Api::Get();
  auto web = api.Add(api.kit().WriteApacheInstance("web-apache-mysqli", testing::FreeWebPort()));
  const fs::path ini = web.php.ini_path;
  const std::string text = testing::ReadText(ini);
  ASSERT_NE(text.find("\nextension=mysqli\n"), std::string::npos);
  testing::WriteText(ini, text + "\nextension=mysqli\n");
  int pid = 0;
  ExpectStartAndServe(web, &pid);
  EXPECT_EQ(testing::ReadText(ini), text + "\n");
  EXPECT_EQ(api.Post("/v1/webengine/stop?webId=" + web.id).status, 200);
}

TEST(WebEngineTest, ServerThatCannotBindIsReportedWithItsStandardError) {
  Api& api = Api::Get();
  int port = testing::FreeWebPort();
  auto web = api.Add(api.kit().WriteApacheInstance("web-apache-held", port));
  // Bound, not listening: a probe finds nothing, but the server cannot bind.
  auto holder = testing::LoopbackSocket::BoundOnly(port);
  auto start = api.Post("/v1/webengine/start?webId=" + web.id);
  EXPECT_EQ(start.status, 500);
  EXPECT_TRUE(start.body.starts_with("apache (pid=")) << start.body;
  EXPECT_NE(start.body.find(") exited during startup: exit code 1\n--- apache stderr ---\n"),
            std::string::npos)
      << start.body;
  EXPECT_NE(start.body.find("Address already in use"), std::string::npos) << start.body;
  EXPECT_FALSE(Current(web.id).last_running);
}

// Another account listening on a stopped server's port under the server's
// own name (any account may listen on an unprivileged port): the start says
// who holds the port and starts nothing; it never answers "already".
TEST(WebEngineTest, AnotherAccountsListenerOnTheServersPortIsNotTheServer) {
  Api& api = Api::Get();
  for (const bool apache : {true, false}) {
    SCOPED_TRACE(apache ? "apache" : "nginx");
    const int port = testing::FreeWebPort();
    const std::string id = std::string("web-squatted-") + (apache ? "apache" : "nginx");
    auto web = api.Add(apache ? api.kit().WriteApacheInstance(id, port)
                              : api.kit().WriteNginxInstance(id, port));
    testing::OtherAccountsListener squatter(port, apache ? "httpd" : "nginx");
    ASSERT_EQ(squatter.port(), port);

    auto start = api.Post("/v1/webengine/start?webId=" + web.id);
    EXPECT_EQ(start.status, 409) << start.body;
    EXPECT_NE(start.body.find("is already in use by PID " + std::to_string(squatter.pid())),
              std::string::npos)
        << start.body;
    EXPECT_FALSE(Current(web.id).last_running);
  }
}

// Another program takes a port after the start's checks, before the server
// binds it: its answers are not the server's, so the start fails (never
// "ok"), the server is gone and the other program keeps its port.
TEST(WebEngineTest, APortTakenWhileAServerStartsIsNoStart) {
  Api& api = Api::Get();
  struct Case {
    std::string name;
    bool apache;
    std::string said;
  };
  const Case cases[] = {
      {"apache", true, "Address already in use"},
      {"nginx", false, "Address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = testing::FreeWebPort();
    config::WebServerInstance web = c.apache
                                        ? api.kit().WriteApacheInstance("web-race-" + c.name, port)
                                        : api.kit().WriteNginxInstance("web-race-" + c.name, port);
    fs::path server = web.bin_path;
    fs::path wrapper = server.parent_path() / (server.filename().string() + "-race");
    web.bin_path = wrapper.string();
    api.Add(web);
    testing::PortTakenAtSpawn race(wrapper, server, port);

    auto start = api.Post("/v1/webengine/start?webId=" + web.id);
    EXPECT_TRUE(race.Taken());
    EXPECT_NE(start.status, 200) << start.body;
    EXPECT_NE(start.body.find(c.said), std::string::npos) << start.body;
    EXPECT_TRUE(race.NothingLeft()) << race.ServerPid();
    EXPECT_EQ(ports::PidByPort(port), ::getpid());
    EXPECT_EQ(testing::PhpCgiPid(web), 0) << "php-cgi ended with the failed start";
    EXPECT_FALSE(Current(web.id).last_running);
  }
}

TEST(WebEngineTest, StopLeavesAForeignProgramOnThePortAlone) {
  Api& api = Api::Get();
  int port = testing::FreeWebPort();
  auto web = api.Add(api.kit().WriteApacheInstance("web-apache-foreign", port));
  // This test program itself listens there: neither ours nor an Apache.
  auto holder = testing::LoopbackSocket::Listening(port);

  auto stop = api.Post("/v1/webengine/stop?webId=" + web.id);
  EXPECT_EQ(stop.status, 409);
  EXPECT_TRUE(
      stop.body.starts_with("apache stop timeout: port " + std::to_string(port) + " is held by "))
      << stop.body;
  EXPECT_TRUE(ports::PortOpen(port));
}

// A server swamped by clients: its accept queue is full, so connections to
// its port time out while it still listens, and a process of its own keeps
// listening a while after the server was ended (it left the server's tree,
// as Apache's children can). The stop answers only once nobody listens, and
// one whose bound runs out first names who still does.
TEST(WebEngineTest, StopUnderAFullQueueWaitsUntilNobodyListens) {
  struct Case {
    int lingers_s;  // how long the stray listener stays
    milliseconds bound;
    bool stops;
  } cases[] = {{3, 10s, true}, {30, 1s, false}};
  for (const Case& c : cases) {
    testing::FullQueueListener full = testing::ListenWithFullQueue();
    config::WebServerInstance inst;
    inst.id = "web-full-queue-" + std::to_string(c.lingers_s);
    inst.type = "apache";
    inst.ports.http = full.port;
    platform::SpawnOptions server;
    server.program = "/bin/sh";
    server.args = {"-c", "(sleep " + std::to_string(c.lingers_s) + " &); exec sleep 60"};
    server.pass_fd = full.listener.get();
    auto started = platform::Spawn(server);
    ASSERT_TRUE(started) << started.error().message();
    Api::Get().state().started().Remember(webengine::kKind, inst.id, started->pid);
    full.listener.reset();  // the server and its stray process hold it now
    ASSERT_TRUE(testing::WaitUntil(5s, [&] {
      auto pids = platform::ListeningPids(full.port);
      return pids && pids->size() == 2;
    }));
    ASSERT_FALSE(ports::PortOpen(full.port)) << "the queue is not full";

    Status stopped = StopApacheByPort(Api::Get().state().started(), inst, c.bound);
    (void)platform::WaitChild(started->pid);
    if (c.stops) {
      EXPECT_TRUE(stopped) << stopped.error().message();
      EXPECT_FALSE(ports::PortListening(full.port)) << "a stop reported a port still held";
      continue;
    }
    ASSERT_FALSE(stopped);
    const int stray = ports::PidByPort(full.port);
    EXPECT_GT(stray, 0);
    EXPECT_EQ(stopped.error().message(), "port " + std::to_string(full.port) +
                                             " not closed after 1s; still held by sleep (PID " +
                                             std::to_string(stray) + ")");
    if (stray > 0) (void)platform::KillProcessTree(stray, 1s);
  }
}

// What lies under the name of php-cgi's socket before a start: a socket
// left by a php-cgi that crashed is no obstacle; a socket another program
// listens on, or anything but a socket, fails the start with a conflict
// (409, nginx not started) and stays as it is.
TEST(WebEngineTest, WhatHoldsTheFastCgiSocketsNameBeforeAStart) {
  Api& api = Api::Get();
  enum class Left { kStaleSocket, kListeningSocket, kFile };
  struct Case {
    std::string name;
    Left left;
  };
  const Case cases[] = {
      {"stale", Left::kStaleSocket},
      {"held", Left::kListeningSocket},
      {"file", Left::kFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = testing::FreeWebPort();
    auto web = api.Add(api.kit().WriteNginxInstance("web-nginx-socket-" + c.name, port));
    const std::string socket = config::FastCgiSocket(web);
    platform::UniqueFd held;
    if (c.left == Left::kFile) {
      testing::WriteText(socket, "mine\n");
    } else {
      held = platform::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      ASSERT_LT(socket.size(), sizeof addr.sun_path);
      socket.copy(addr.sun_path, socket.size());
      ASSERT_EQ(::bind(held.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
      if (c.left == Left::kListeningSocket) {
        ASSERT_EQ(::listen(held.get(), 1), 0);
      } else {
        held.reset();  // closed: only the file is left, as after a crash
      }
    }

    auto start = api.Post("/v1/webengine/start?webId=" + web.id);
    if (c.left == Left::kStaleSocket) {
      ASSERT_EQ(start.status, 200) << start.body;
      EXPECT_EQ(Http(port, "GET", testing::kInfoPage).status, 200);
      EXPECT_EQ(api.Post("/v1/webengine/stop?webId=" + web.id).status, 200);
      continue;
    }
    EXPECT_EQ(start.status, 409);
    if (c.left == Left::kFile) {
      EXPECT_EQ(start.body, "php-fcgi start failed: " + socket +
                                " is not a socket: php-cgi's socket goes there; move it away\n");
      EXPECT_EQ(testing::ReadText(socket), "mine\n");
    } else {
      EXPECT_EQ(start.body, "php-fcgi start failed: FastCGI socket " + socket +
                                " is already in use by PID " + std::to_string(::getpid()) + " (" +
                                platform::ProcessImageName(::getpid()) + ")\n");
      EXPECT_TRUE(platform::UnixSocketListening(socket));
    }
    EXPECT_FALSE(ports::PortOpen(port));
    EXPECT_FALSE(Current(web.id).last_running);
  }
}

// An instance set up when php-cgi listened on TCP (its files pass PHP to
// 127.0.0.1:<HTTP port + 1000>) serves PHP after a start: the start points
// its main file at the socket, and writes its vhosts file again from the
// document (which holds no TCP pass).
TEST(WebEngineTest, FilesWrittenForTcpArePointedAtTheSocketAtTheStart) {
  Api& api = Api::Get();
  const int port = testing::FreeWebPort();
  auto web = api.kit().WriteNginxInstance("web-nginx-tcp-era", port);
  const std::string socket = config::FastCgiSocket(web);
  const std::string former = "fastcgi_pass 127.0.0.1:" + std::to_string(port + 1000) + ";";
  std::string main = testing::ReadText(web.config_path);
  const std::string pass = "fastcgi_pass " + webfiles::NginxFastCgiAddress(socket) + ";";
  const size_t at = main.find(pass);
  ASSERT_NE(at, std::string::npos) << main;
  main.replace(at, pass.size(), former);
  testing::WriteText(web.config_path, main);
  const std::string fastcgi_params = (api.kit().NginxRuntime() / "conf/fastcgi_params").string();
  const std::string vhost =
      "# Zentrova nginx vhosts\nserver {\n    listen 127.0.0.1:" + std::to_string(port) +
      ";\n    server_name old.test;\n    root " + web.doc_root +
      ";\n    location ~ \\.php$ {\n        fastcgi_pass   127.0.0.1:" +
      std::to_string(port + 1000) + ";\n        include " + fastcgi_params +
      ";\n        fastcgi_param SCRIPT_FILENAME "
      "$document_root$fastcgi_script_name;\n    }\n"
      "    location /mine/ {\n        fastcgi_pass 127.0.0.1:9999;\n    }\n}\n";
  testing::WriteText(web.vhosts_path, vhost);
  api.Add(web);

  auto start = api.Post("/v1/webengine/start?webId=" + web.id);
  ASSERT_EQ(start.status, 200) << start.body;
  EXPECT_EQ(Http(port, "GET", testing::kInfoPage).status, 200);
  main = testing::ReadText(web.config_path);
  EXPECT_NE(main.find(pass), std::string::npos) << main;
  EXPECT_EQ(main.find(former), std::string::npos) << main;
  const std::string moved = testing::ReadText(web.vhosts_path);
  EXPECT_EQ(moved.find("127.0.0.1:" + std::to_string(port + 1000)), std::string::npos) << moved;
  EXPECT_TRUE(moved.starts_with("# This file is managed by Zentrova.")) << moved;
  EXPECT_EQ(api.Post("/v1/webengine/stop?webId=" + web.id).status, 200);
}

// Restarts run in process (no API request, whatever the token); those asked
// at once share restarts and all report the server's start.
TEST(WebEngineTest, RestartsRunInProcessAndConcurrentOnesAllSucceed) {
  Api& api = Api::Get();
  auto web = api.Add(api.kit().WriteNginxInstance("web-nginx-restart", testing::FreeWebPort()));
  ASSERT_TRUE(api.store().Mutate([](config::Config& cfg) -> Status {
    cfg.daemon.require_token = true;
    cfg.daemon.token = "t0ken";
    return {};
  }));
  auto first = api.Post("/v1/webengine/start?webId=" + web.id);
  ASSERT_EQ(first.status, 200) << first.body;

  auto restarted = Restart(api.store(), api.state(), web.id, &api.proxy());
  ASSERT_TRUE(restarted) << restarted.error().message();
  // The same master reloads (RestartKeepsThePortOpenWhenTheSameMasterWillDo).
  EXPECT_EQ(ports::PidByPort(static_cast<int>(web.ports.http)), ReplyInt(first, "pid"));
  EXPECT_EQ(Http(static_cast<int>(web.ports.http), "GET", testing::kInfoPage).status, 200);

  std::vector<std::future<Status>> many;
  for (int i = 0; i < 8; ++i) {
    many.push_back(std::async(std::launch::async, [&] {
      return Restart(api.store(), api.state(), web.id, &api.proxy());
    }));
  }
  for (auto& f : many) {
    Status s = f.get();
    EXPECT_TRUE(s) << s.error().message();
  }
  EXPECT_EQ(Http(static_cast<int>(web.ports.http), "GET", testing::kInfoPage).status, 200);

  ASSERT_TRUE(api.store().Mutate([](config::Config& cfg) -> Status {
    cfg.daemon.require_token = false;
    return {};
  }));
  EXPECT_EQ(api.Post("/v1/webengine/stop?webId=" + web.id).status, 200);
  EXPECT_FALSE(Restart(api.store(), api.state(), "", &api.proxy()).has_value());
  auto unknown = Restart(api.store(), api.state(), "web-none", &api.proxy());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message().rfind("webengine stop: ", 0), 0u)
      << unknown.error().message();
}

// A restart whose start could not work does not stop the running server;
// a start that fails is kept for the status until a start succeeds.
TEST(WebEngineTest, RestartTestsTheFilesBeforeItStopsAndAFailedStartIsKept) {
  Api& api = Api::Get();
  auto web = api.Add(api.kit().WriteApacheInstance("web-apache-broken", testing::FreeWebPort()));
  const int port = static_cast<int>(web.ports.http);
  auto first = api.Post("/v1/webengine/start?webId=" + web.id);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string good = testing::ReadText(web.config_path);
  testing::WriteText(web.config_path, good + "NoSuchDirective on\n");

  auto restarted = Restart(api.store(), api.state(), web.id, &api.proxy());
  ASSERT_FALSE(restarted);
  EXPECT_TRUE(restarted.error().message().starts_with(
      "webengine restart of web-apache-broken not begun, the running server was left running: "
      "apache config test failed:\n"))
      << restarted.error().message();
  EXPECT_NE(restarted.error().message().find("NoSuchDirective"), std::string::npos);
  EXPECT_EQ(ports::PidByPort(port), ReplyInt(first, "pid"));
  EXPECT_EQ(Http(port, "GET", testing::kInfoPage).status, 200);
  EXPECT_EQ(api.state().LastStartFailure(web.id), "");

  ASSERT_EQ(api.Post("/v1/webengine/stop?webId=" + web.id).status, 200);
  auto failed = api.Post("/v1/webengine/start?webId=" + web.id);
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.body.starts_with("apache start: apache config test failed:\n")) << failed.body;
  EXPECT_EQ(api.state().LastStartFailure(web.id) + "\n", failed.body);

  testing::WriteText(web.config_path, good);
  ASSERT_EQ(api.Post("/v1/webengine/start?webId=" + web.id).status, 200);
  EXPECT_EQ(api.state().LastStartFailure(web.id), "");
  EXPECT_EQ(api.Post("/v1/webengine/stop?webId=" + web.id).status, 200);
}

// Apache binds its port before it opens its logs, and a log it cannot open
// ends it after its port opened. Neither a start nor the restart a site
// change asks for (whose reload ends the running server) is then a success:
// both fail with Apache's own words, which the status keeps, and nothing is
// left on the port.
TEST(WebEngineTest, ApacheThatCannotOpenItsLogsIsNoStart) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  constexpr rlim_t kFew = 256;
  struct Case {
    std::string name;
    bool running;  // spoiled while it runs: the site change's reload meets it
    std::string reason;
    std::function<void(const config::WebServerInstance&)> spoil;
  };
  // A log file per line of the main file, as each site's vhost adds two.
  auto add_logs = [](const config::WebServerInstance& web, const std::vector<fs::path>& logs) {
    std::string lines;
    for (const fs::path& log : logs) lines += "CustomLog \"" + log.string() + "\" common\n";
    testing::WriteText(web.config_path, testing::ReadText(web.config_path) + lines);
  };
  const Case cases[] = {
      {"a folder where a log goes", true, "Is a directory",
       [&](const config::WebServerInstance& web) {
         const fs::path folder = fs::path(web.config_path).parent_path() / "site-access.log";
         fs::create_directories(folder);
         add_logs(web, {folder});
       }},
      {"too few descriptors", false, "Too many open files",
       [&](const config::WebServerInstance& web) {
         std::vector<fs::path> logs;
         for (rlim_t i = 0; i < kFew + 44; ++i) {
           logs.push_back(fs::path(web.config_path).parent_path() /
                          ("site-" + std::to_string(i) + ".log"));
         }
         add_logs(web, logs);
         rlimit few{kFew, kFew};
         ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);  // what servers inherit
       }},
  };
  Api& api = Api::Get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= kFew && !c.running) continue;
    struct Restore {
      rlimit limit;
      ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};
    const int port = testing::FreeWebPort();
    auto web = api.Add(
        api.kit().WriteApacheInstance("web-apache-logs-" + std::to_string(&c - cases), port));
    if (c.running) {
      ASSERT_EQ(api.Post("/v1/webengine/start?webId=" + web.id).status, 200);
    }
    c.spoil(web);

    auto restarted = Restart(api.store(), api.state(), web.id, &api.proxy());
    ASSERT_FALSE(restarted);
    EXPECT_TRUE(restarted.error().message().starts_with("webengine start: "))
        << restarted.error().message();
    EXPECT_NE(restarted.error().message().find(c.reason), std::string::npos)
        << restarted.error().message();
    EXPECT_TRUE(testing::WaitForPortClosed(port, 10s));

    auto start = api.Post("/v1/webengine/start?webId=" + web.id);
    EXPECT_EQ(start.status, 500) << start.body;
    EXPECT_NE(start.body.find(c.reason), std::string::npos) << start.body;
    EXPECT_EQ(api.state().LastStartFailure(web.id) + "\n", start.body);
    EXPECT_FALSE(Current(web.id).last_running);
    EXPECT_TRUE(testing::WaitForPortClosed(port, 10s));
  }
}

// A web server's master killed with SIGKILL leaves its workers serving on
// its port, in the process group it led. They are still the server's: the
// status names them as left behind rather than as another program, a start
// ends them and starts a new server, and a stop ends them and frees the
// port.
TEST(WebEngineTest, WorkersOfAKilledMasterAreEndedByAStartOrAStop) {
  Api& api = Api::Get();
  for (const bool apache : {true, false}) {
    SCOPED_TRACE(apache ? "apache" : "nginx");
    const int port = testing::FreeWebPort();
    const std::string id = apache ? "web-apache-orphans" : "web-nginx-orphans";
    auto web = api.Add(apache ? api.kit().WriteApacheInstance(id, port)
                              : api.kit().WriteNginxInstance(id, port));
    const std::string start = "/v1/webengine/start?webId=" + web.id;
    // Kills the master; its workers, which hold the port, are returned.
    auto kill_master = [&](int master) {
      auto table = platform::ListProcesses();
      std::vector<int> workers = table ? platform::Descendants(*table, master) : std::vector<int>{};
      EXPECT_FALSE(workers.empty());
      ::kill(master, SIGKILL);
      EXPECT_TRUE(testing::WaitForProcessGone(master, 5s));
      EXPECT_TRUE(ports::PortListening(port));
      return workers;
    };

    auto first = api.Post(start);
    ASSERT_EQ(first.status, 200) << first.body;
    std::vector<int> workers = kill_master(ReplyInt(first, "pid"));
    EXPECT_NE(serverctl::ForeignHolder(api.state().started(), port)
                  .find(", left behind by a server whose main process ended"),
              std::string::npos);

    auto again = api.Post(start);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.body.find("already"), std::string::npos) << again.body;
    for (int pid : workers) EXPECT_TRUE(testing::WaitForProcessGone(pid, 10s)) << pid;
    EXPECT_EQ(Http(port, "GET", testing::kInfoPage).status, 200);
    EXPECT_EQ(serverctl::ForeignHolder(api.state().started(), port), "");

    workers = kill_master(ReplyInt(again, "pid"));
    auto stop = api.Post("/v1/webengine/stop?webId=" + web.id);
    ASSERT_EQ(stop.status, 200) << stop.body;
    EXPECT_FALSE(ports::PortListening(port));
    for (int pid : workers) EXPECT_TRUE(testing::WaitForProcessGone(pid, 10s)) << pid;

    auto third = api.Post(start);
    ASSERT_EQ(third.status, 200) << third.body;
    EXPECT_EQ(Http(port, "GET", testing::kInfoPage).status, 200);
    ASSERT_EQ(api.Post("/v1/webengine/stop?webId=" + web.id).status, 200);
  }
}

// A restart of a server that needs no new master (Apache's graceful
// restart, nginx's reload) rereads its files with its port open: clients
// busy meanwhile lose no request, one in flight is neither waited for nor
// cut, and the new files serve once the restart returns. One whose command line changed (here PHP's
// ini, which php-cgi reads only at its start) gets a new master.
TEST(WebEngineTest, RestartKeepsThePortOpenWhenTheSameMasterWillDo) {
  Api& api = Api::Get();
  struct Case {
    std::string name;
    bool nginx;
    // Makes /no-such-page answer "gen 2" from the server's main file.
    std::function<std::string(std::string)> second_generation;
  };
  const std::vector<Case> cases = {
      {"apache", false, [](std::string text) { return text + "ErrorDocument 404 \"gen 2\"\n"; }},
      {"nginx", true,
       [](std::string text) {
         const std::string anchor = "server_name localhost;\n";
         text.insert(text.find(anchor) + anchor.size(),
                     "        location = /no-such-page { return 404 \"gen 2\"; }\n");
         return text;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "web-" + c.name + "-graceful";
    auto web = api.Add(c.nginx ? api.kit().WriteNginxInstance(id, testing::FreeWebPort())
                               : api.kit().WriteApacheInstance(id, testing::FreeWebPort()));
    const int port = static_cast<int>(web.ports.http);
    // A page that answers once the test lets it (30 s at most).
    const fs::path release = fs::path(web.doc_root) / ("release-" + c.name);
    testing::WriteText(fs::path(web.doc_root) / ("slow-" + c.name + ".php"),
                       "<?php for ($i = 0; $i < 3000 && !file_exists('" + release.string() +
                           "'); ++$i) usleep(10000);\necho 'slow';\n");
    auto first = api.Post("/v1/webengine/start?webId=" + web.id);
    ASSERT_EQ(first.status, 200) << first.body;
    const int master = ports::PidByPort(port);

    std::atomic<bool> done{false};
    std::atomic<int> answered{0}, lost{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
      clients.emplace_back([&] {
        while (!done) (Http(port, "GET", testing::kInfoPage).status == 200 ? answered : lost)++;
      });
    }
    ASSERT_TRUE(testing::WaitUntil(5s, [&] { return answered > 100; }));
    testing::WriteText(web.config_path, c.second_generation(testing::ReadText(web.config_path)));
    const int forgets = api.proxy().forgets();
    // A request in flight on an old worker: the restart neither waits for it
    // nor cuts it.
    auto slow = std::async(std::launch::async,
                           [&] { return Http(port, "GET", "/slow-" + c.name + ".php"); });
    auto restarted = Restart(api.store(), api.state(), web.id, &api.proxy());
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
    // Served from the new files as soon as the restart returns, and the
    // router no longer uses its connections to the old workers.
    EXPECT_EQ(Http(port, "GET", "/no-such-page").body, "gen 2");
    EXPECT_EQ(api.proxy().forgets(), forgets + 1);
    testing::WriteText(release, "");
    EXPECT_EQ(slow.get().body, "slow");
    const int after = answered;
    ASSERT_TRUE(testing::WaitUntil(5s, [&] { return answered > after + 100; }));
    done = true;
    for (auto& t : clients) t.join();
    ASSERT_TRUE(restarted) << restarted.error().message();
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(ports::PidByPort(port), master);

    const fs::path ini = fs::path(web.php.bin_path).parent_path() / "elsewhere" / "php.ini";
    testing::WriteText(ini, "");
    ASSERT_TRUE(api.store().Mutate([&](config::Config& cfg) -> Status {
      for (auto& ws : cfg.web_servers) {
        if (ws.id == web.id) ws.php.ini_path = ini.string();
      }
      return {};
    }));
    restarted = Restart(api.store(), api.state(), web.id, &api.proxy());
    ASSERT_TRUE(restarted) << restarted.error().message();
    EXPECT_NE(ports::PidByPort(port), master);
    EXPECT_EQ(Http(port, "GET", testing::kInfoPage).status, 200);
    // A stop lets go of the router's kept connections too: whoever takes
    // the port next gets none of them.
    const int before_stop = api.proxy().forgets();
    EXPECT_EQ(api.Post("/v1/webengine/stop?webId=" + web.id).status, 200);
    EXPECT_EQ(api.proxy().forgets(), before_stop + 1);
  }
}

// A site's log past the size bound is rotated while its server runs: a few
// old files are kept, and the server goes on writing the live file.
TEST(WebEngineTest, SiteLogsPastTheBoundAreRotatedAndStillWritten) {
  Api& api = Api::Get();
  for (bool nginx : {false, true}) {
    const std::string name = nginx ? "nginx" : "apache";
    SCOPED_TRACE(name);
    const std::string id = "web-" + name + "-logs";
    auto web = api.Add(nginx ? api.kit().WriteNginxInstance(id, testing::FreeWebPort())
                             : api.kit().WriteApacheInstance(id, testing::FreeWebPort()));
    const std::string host = "logs-" + name + ".test";
    config::Site site;
    site.id = "site-" + name;
    site.path = web.doc_root;
    site.domains = {host};
    site.web_server_id = web.id;
    ASSERT_TRUE(api.store().Mutate([&](config::Config& cfg) -> Status {
      cfg.sites.push_back(site);
      return {};
    }));
    // The variables the generated nginx blocks use, as an instance gets them.
    if (nginx) ASSERT_TRUE(webfiles::EnsureNginxForwardedHTTPSMap(web.config_path));
    ASSERT_TRUE(webfiles::RefreshWebServerVHosts(api.store().AppRoot(), api.store().Snapshot(),
                                                 Current(web.id)));
    auto started = api.Post("/v1/webengine/start?webId=" + web.id);
    ASSERT_EQ(started.status, 200) << started.body;
    const int port = static_cast<int>(web.ports.http);
    const fs::path logs = api.store().AppRoot() / "logs/sites" / host;
    const fs::path access = logs / "access.log";
    auto size = [&] {
      std::error_code ec;
      const auto n = fs::file_size(access, ec);
      return ec ? 0 : n;
    };
    const SiteLogLimits limits{.max_bytes = 2048, .kept = 2};
    for (int round = 1; round <= 3; ++round) {
      const std::string before = "/before-" + std::to_string(round);
      while (size() <= limits.max_bytes) Http(port, "GET", before, {{"Host", host}});
      RotateSiteLogsOnce(api.store(), api.state(), limits);
      EXPECT_NE(testing::ReadText(logs / "access.log.1").find(before), std::string::npos);
      const std::string after = "/after-" + std::to_string(round);
      EXPECT_TRUE(testing::WaitUntil(10s, [&] {
        Http(port, "GET", after, {{"Host", host}});
        return testing::ReadText(access).find(after) != std::string::npos;
      })) << "the server no longer writes its live log";
    }
    EXPECT_TRUE(fs::exists(logs / "access.log.2"));
    EXPECT_FALSE(fs::exists(logs / "access.log.3"));
    EXPECT_EQ(api.Post("/v1/webengine/stop?webId=" + web.id).status, 200);
  }
}

TEST(WebEngineTest, RestoreStartsByTrimmedIdAndLeavesLastRunning) {
  Api& api = Api::Get();
  auto web = api.Add(api.kit().WriteApacheInstance("web-apache-restore", testing::FreeWebPort()));
  ASSERT_TRUE(StartForRestore(api.store(), api.state(), "  web-apache-restore ", &api.proxy()));
  EXPECT_TRUE(ports::PortOpen(static_cast<int>(web.ports.http)));
  EXPECT_FALSE(Current(web.id).last_running);
  EXPECT_TRUE(StartForRestore(api.store(), api.state(), "web-apache-restore", nullptr))
      << "an open port counts as started";
  EXPECT_EQ(StartForRestore(api.store(), api.state(), "nope", nullptr).error().message(),
            "web server \"nope\" not found");
  EXPECT_EQ(api.Post("/v1/webengine/start?webId=%20web-apache-restore").status, 404);
  EXPECT_EQ(api.Post("/v1/webengine/stop?webId=" + web.id).status, 200);
}

// The port in the instance's file wins over the recorded one, and the proxy
// is reloaded with it before the start goes on.
TEST(WebEngineTest, CorrectedPortIsRecordedAndReloadsTheProxy) {
  Api& api = Api::Get();
  int port = testing::FreeWebPort();
  auto web = api.kit().WriteApacheInstance("web-apache-moved", port);
  web.ports.http = port + 1;
  api.Add(web);
  // Another program listens there: the start ends without an Apache, after
  // the correction.
  auto holder = testing::LoopbackSocket::Listening(port);

  auto start = api.Post("/v1/webengine/start?webId=" + web.id);
  EXPECT_EQ(start.status, 409) << start.body;
  EXPECT_TRUE(start.body.starts_with("port " + std::to_string(port) + " is already in use by PID "))
      << start.body;
  EXPECT_EQ(Current(web.id).ports.http, port);
  EXPECT_EQ(api.proxy().ReloadedPorts(web.id), std::vector<int64_t>{port});
}

TEST(WebEngineTest, RequestErrors) {
  Api& api = Api::Get();
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/v1/webengine/start?webId=x", 405, "use POST"},
      {"POST", "/v1/webengine/start", 400, "missing webId\n"},
      {"POST", "/v1/webengine/stop?webId=", 400, "missing webId\n"},
      {"POST", "/v1/webengine/start?webId=ghost", 404, "web server \"ghost\" not found\n"},
  };
  for (const auto& c : cases) {
    auto res = Http(api.port(), c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, c.body) << c.target;
  }
}

TEST(ListenPortTest, FirstMatchingDirective) {
  testing::TempDir dir;
  struct Case {
    std::string text;
    bool nginx;
    int64_t fallback;
    std::string want;  // the port, or the error
  } cases[] = {
      {"Listen 8080\n", false, 0, "8080"},
      {"# Listen 1\n  listen 127.0.0.1:8081  \nListen 9000\n", false, 0, "8081"},
      {"Listen [::]:80\n", false, 0, "no Listen directive found in F"},
      {"Listen 0\n", false, 0, "invalid Listen port in F"},
      {"server {\n    listen 8090;\n}\n", true, 0, "8090"},
      {"server {\n    listen 127.0.0.1:8091 ;\n}\n", true, 0, "8091"},
      {"server {}\n", true, 8080, "8080"},
      {"server {\n    listen 0;\n}\n", true, 8080, "invalid listen port in F"},
      {"server {}\n", true, 0, "no listen directive found in F"},
  };
  for (const auto& c : cases) {
    fs::path file = dir.path() / "f.conf";
    testing::WriteText(file, c.text);
    auto got = c.nginx ? ParseNginxListenPort(file, c.fallback) : ParseListenPort(file);
    std::string text = got ? std::to_string(*got) : got.error().message();
    auto pos = text.find(file.string());
    if (pos != std::string::npos) text.replace(pos, file.string().size(), "F");
    EXPECT_EQ(text, c.want) << c.text;
  }
}

TEST(ProcessEnvTest, PhpFolderLeadsPathAndPhprcIsReplaced) {
  config::WebServerInstance web;
  web.php.enabled = true;
  web.php.ini_path = "/rt/php/php.ini";
  web.php.bin_path = "/other/php";
  auto env = BuildPHPProcessEnv(web);
  int paths = 0, phprc = 0;
  for (const auto& e : env) {
    if (e.starts_with("PATH=")) {
      ++paths;
      EXPECT_TRUE(e.starts_with("PATH=/rt/php:")) << e;
    }
    if (e.starts_with("PHPRC=")) {
      ++phprc;
      EXPECT_EQ(e, "PHPRC=/rt/php");
    }
  }
  EXPECT_EQ(paths, 1);
  EXPECT_EQ(phprc, 1);

  std::vector<std::string> list = {"Path=/a", "PHPRC=/old", "X=1"};
  SetEnvEntry(list, "PATH", "/p:/a", NameMatch::kIgnoreCase);
  SetEnvEntry(list, "PHPRC", "/new", NameMatch::kExact);
  EXPECT_EQ(list, (std::vector<std::string>{"Path=/p:/a", "PHPRC=/new", "X=1"}));
}

}  // namespace
}  // namespace zentrova::webengine
