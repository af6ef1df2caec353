// The mail engine's routes over a temporary root: the catcher's command line,
// the request checks, and the real catcher (maildev behind the mail runtime
// folder's launcher, as the installation lays it out) started, caught mail,
// found running, stopped and restarted through the agent's own API. Programs
// that stand in for a broken catcher are small scripts.

#include "mailengine/mailengine.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <regex>
#include <tuple>
#include <utility>
#include <vector>

#include "config/store.h"
#include "install/install.h"
#include "platform/kill.h"
#include "platform/peer_account.h"
#include "platform/php_files.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/server_traits.h"
#include "platform/sockets.h"
#include "platform/system_runtimes.h"
#include "ports/ports.h"
#include "ports/probe.h"
#include "proc/job_object.h"
#include "serverctl/serverctl.h"
#include "testing/agent_process.h"
#include "testing/http_peer.h"
#include "testing/port_race.h"
#include "testing/route_fixture.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"

namespace zentrova::mailengine {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadText;
using testing::WriteText;

// Listens on the port its first argument names ("127.0.0.1:2525" or "2525")
// and never answers.
constexpr char kListenForever[] = R"(import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1].rsplit(":", 1)[-1])))
s.listen()
time.sleep(600))";
constexpr char kPython[] = "/usr/bin/python3";

TEST(MailpitCommandTest, BindsTheLanAddressOnlyWithLanAccess) {
  config::MailServerInstance inst;
  inst.id = "mail-1";
  inst.bin_path = "  /srv/z/bin/mailpit-2.1.0/mailpit \t";
  inst.instance_dir = "/srv/z/instances/mail/mail-1";
  inst.smtp_port = 1025;
  inst.http_port = 8025;
  const struct {
    Reach reach;
    std::vector<std::string> args;
  } cases[] = {
      {Reach::kLoopback,
       {"--smtp", "127.0.0.1:1025", "--listen", "127.0.0.1:8025", "--db-file",
        "/srv/z/instances/mail/mail-1/mailpit.db"}},
      {Reach::kLan,
       {"--smtp", "0.0.0.0:1025", "--listen", "0.0.0.0:8025", "--db-file",
        "/srv/z/instances/mail/mail-1/mailpit.db"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(BindAddress(c.reach));
    const serverctl::ServerCommand cmd = MailpitCommand(inst, c.reach);
    EXPECT_EQ(cmd.program, "/srv/z/bin/mailpit-2.1.0/mailpit");
    EXPECT_EQ(cmd.args, c.args);
    EXPECT_EQ(cmd.work_dir, "/srv/z/bin/mailpit-2.1.0");
    EXPECT_FALSE(cmd.env.has_value());
  }
}

// One SMTP reply: lines up to the one whose code is followed by a space; ""
// when the connection ends or stalls first.
std::string ReadReply(int fd) {
  std::string reply, line;
  char c = 0;
  while (::read(fd, &c, 1) == 1) {
    line += c;
    if (c != '\n') continue;
    reply += line;
    if (line.size() >= 4 && line[3] == ' ') return reply;
    line.clear();
  }
  return "";
}

// Hands one message (CRLF lines, dot-stuffed) to the SMTP server on the
// port; "" when every step was accepted, else the step and its reply.
std::string SendMessage(int port, const std::string& message) {
  platform::UniqueFd fd = testing::ConnectLoopback(port);
  if (!fd.valid()) return "connect failed";
  platform::SetBlockingTimeouts(fd.get(), 5s);
  const std::pair<std::string, std::string> steps[] = {
      {"", "220"},
      {"EHLO client.test\r\n", "250"},
      {"MAIL FROM:<a@example.test>\r\n", "250"},
      {"RCPT TO:<b@example.test>\r\n", "250"},
      {"DATA\r\n", "354"},
      {message + ".\r\n", "250"},
      {"QUIT\r\n", "221"},
  };
  for (const auto& [send, want] : steps) {
    if (::send(fd.get(), send.data(), send.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(send.size())) {
      return "write failed: " + send;
    }
    const std::string reply = ReadReply(fd.get());
    if (!reply.starts_with(want)) return send + " -> " + reply;
  }
  return "";
}

std::string SendMail(int port, const std::string& subject) {
  return SendMessage(port, "From: a@example.test\r\nTo: b@example.test\r\nSubject: " + subject +
                               "\r\n\r\nHello.\r\n");
}

// Sends `bytes` on a new connection to the port and reads what comes back
// until the peer closes (5 s at most).
std::string Exchange(int port, const std::string& bytes) {
  platform::UniqueFd fd = testing::ConnectLoopback(port);
  if (!fd.valid()) return "connect failed";
  platform::SetBlockingTimeouts(fd.get(), 5s);
  if (::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(bytes.size())) {
    return "write failed";
  }
  std::string got;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd.get(), chunk, sizeof chunk)) > 0;) {
    got.append(chunk, static_cast<size_t>(n));
  }
  return got;
}

// Two different free ports.
std::pair<int, int> TwoPorts() {
  const int a = testing::FreePort();
  int b = testing::FreePort();
  while (b == a) b = testing::FreePort();
  return {a, b};
}

class MailEngineTest : public testing::RouteFixture {
 protected:
  // The engine's state, as its registry entry holds it.
  serverctl::EngineState state_{mailengine::kKind};
  MailEngineTest() { Register(mux_, store(), state_); }

  void SetUp() override {
    RouteFixture::SetUp();
    // Whatever a test starts ends with the test program.
    ASSERT_TRUE(proc::InitJobObject());
  }

  // Ends every catcher a test left running (a failed assertion halfway).
  void TearDown() override {
    for (const auto& ms : store().Snapshot().mail_servers) {
      (void)Call("/v1/mailengine/stop?mailId=" + ms.id);
    }
  }

  static config::MailServerInstance Mail(const std::string& id, int smtp, int http,
                                         const fs::path& bin) {
    config::MailServerInstance ms;
    ms.id = id;
    ms.name = id;
    ms.bin_path = bin.string();
    ms.instance_dir = (root() / "instances/mail" / id).string();
    ms.logs_dir = (root() / "instances/mail" / id / "logs").string();
    ms.smtp_port = smtp;
    ms.http_port = http;
    return ms;
  }

  static void Put(std::vector<config::MailServerInstance> mail,
                  std::vector<config::WebServerInstance> web = {}, bool lan = false) {
    ASSERT_TRUE(store().Mutate([&](config::Config& doc) -> Status {
      doc.mail_servers = mail;
      doc.web_servers = web;
      doc.preferences.lan.enabled = lan;
      return {};
    }));
  }

  static bool LastRunning(const std::string& id) {
    for (const auto& ms : store().Snapshot().mail_servers) {
      if (ms.id == id) return ms.last_running;
    }
    ADD_FAILURE() << "no mail server " << id;
    return false;
  }

  static void SetLastRunning(const std::string& id, bool running) {
    ASSERT_TRUE(store().Mutate([&](config::Config& doc) -> Status {
      for (auto& ms : doc.mail_servers) {
        if (ms.id == id) ms.last_running = running;
      }
      return {};
    }));
  }

  // An executable script named "mailpit" standing in for the catcher.
  static fs::path FakeMailpit(const std::string& body) {
    const fs::path program = root() / "bin/fake" / "mailpit";
    fs::create_directories(program.parent_path());
    WriteText(program, "#!/bin/sh\n" + body);
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    return program;
  }

  // A browser session of the instance's inbox, started as the UI starts
  // one: the route's one-time key taken at the inbox's address. The Cookie
  // header's value; "" (and a failure) when there is none.
  std::string OpenInbox(const std::string& id, int http) {
    const httpx::Response w = Call("/v1/mailengine/inbox-open?mailId=" + id);
    std::smatch m;
    static const std::regex kReply(
        R"re(^\{"ok":true,"url":"http://127\.0\.0\.1:(\d+)/\?zentrova_open=([0-9a-f]{64})","page":"([^"]+)"\}\n$)re");
    if (w.status != 200 || !std::regex_match(w.body, m, kReply)) {
      ADD_FAILURE() << w.status << " " << w.body;
      return "";
    }
    EXPECT_EQ(m[1].str(), std::to_string(http));
    // The page posts the key to the inbox; it is private.
    const std::string page = ReadText(m[3].str());
    EXPECT_NE(page.find("action=\"http://127.0.0.1:" + std::to_string(http) + "/\""),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("value=\"" + m[2].str() + "\""), std::string::npos) << page;
    struct stat st {};
    EXPECT_EQ(::stat(m[3].str().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const testing::HttpResponse taken = testing::Http(http, "GET", "/?zentrova_open=" + m[2].str());
    EXPECT_EQ(taken.status, 303) << taken.body;
    EXPECT_EQ(taken.header("location"), "/");
    // One use only.
    EXPECT_EQ(testing::Http(http, "GET", "/?zentrova_open=" + m[2].str()).status, 403);
    const std::string set = taken.header("set-cookie");
    EXPECT_NE(set.find("; HttpOnly; SameSite=Strict"), std::string::npos) << set;
    return set.substr(0, set.find(';'));
  }

  // The catcher's JSON list of messages once it holds the subject (10 s),
  // read with the session `cookie`.
  static std::string WaitForMessage(int http, const std::string& cookie,
                                    const std::string& subject) {
    testing::HttpResponse list;
    testing::WaitUntil(
        10s,
        [&] {
          list = testing::Http(http, "GET", "/email", {{"Cookie", cookie}});
          return list.body.find(subject) != std::string::npos;
        },
        20ms);
    return list.body;
  }
};

TEST_F(MailEngineTest, RequestChecks) {
  const auto [free_smtp, free_http] = TwoPorts();
  config::WebServerInstance web;
  web.id = "w1";
  web.name = " Web One ";
  web.ports.http = 18080;
  Put({Mail("no-ports", 0, 8025, "/x/mailpit"), Mail("huge", 1026, 70000, "/x/mailpit"),
       Mail("no-bin", free_smtp, free_http, " "), Mail("taken", 18080, 18081, "/x/mailpit")},
      {web});
  const struct {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/v1/mailengine/start", 400, "missing mailId\n"},
      {"POST", "/v1/mailengine/stop?mailId=%20", 400, "missing mailId\n"},
      {"GET", "/v1/mailengine/start?mailId=no-bin", 405, "use POST"},
      {"PUT", "/v1/mailengine/stop?mailId=no-bin", 405, "use POST"},
      {"POST", "/v1/mailengine/start?mailId=nope", 500, "mail server \"nope\" not found\n"},
      {"POST", "/v1/mailengine/stop?mailId=nope", 404, "mail server \"nope\" not found\n"},
      {"POST", "/v1/mailengine/start?mailId=no-ports", 500,
       "mail server instance no-ports has no ports configured\n"},
      {"POST", "/v1/mailengine/start?mailId=huge", 400,
       "port 70000 of mail server instance huge must be at most 65535\n"},
      {"POST", "/v1/mailengine/stop?mailId=huge", 400,
       "port 70000 of mail server instance huge must be at most 65535\n"},
      {"POST", "/v1/mailengine/start?mailId=%20no-bin%20", 500,
       "no mailpit BinPath configured for instance no-bin\n"},
      {"POST", "/v1/mailengine/start?mailId=taken", 409,
       "port 18080 is already assigned to web w1 (Web One)\n"},
      {"POST", "/v1/mailengine/inbox-open", 400, "missing mailId\n"},
      {"GET", "/v1/mailengine/inbox-open?mailId=huge", 405, "use POST"},
      {"POST", "/v1/mailengine/inbox-open?mailId=nope", 404, "mail server instance not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const httpx::Response w = Call(c.target, c.method);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
  }
  for (const char* id : {"no-ports", "huge", "no-bin", "taken"}) EXPECT_FALSE(LastRunning(id));
  auto restore = StartForRestore(store(), state_, "nope");
  ASSERT_FALSE(restore);
  EXPECT_EQ(restore.error().message(), "mail server \"nope\" not found");
}

TEST_F(MailEngineTest, ACatcherThatEndsDuringStartUpIsReportedWithItsCommandLine) {
  const fs::path program = FakeMailpit("echo \"args: $*\" >&2\nexit 3\n");
  const auto [smtp, http] = TwoPorts();
  for (const bool lan : {false, true}) {
    SCOPED_TRACE(lan);
    Put({Mail("m1", smtp, http, program)}, {}, lan);
    const httpx::Response w = Call("/v1/mailengine/start?mailId=m1");
    EXPECT_EQ(w.status, 500);
    const std::string bind = "127.0.0.1:";  // LAN access or not
    const std::regex report(
        "mailpit \\(pid=[0-9]+\\) exited during startup: exit code 3\n"
        "--- mailpit stderr ---\n"
        "args: --smtp " +
        bind + std::to_string(smtp) + " --listen " + bind + std::to_string(http) + " --db-file " +
        (root() / "instances/mail/m1/mailpit.db").string() + "\n");
    EXPECT_TRUE(std::regex_match(w.body, report)) << w.body;
    EXPECT_TRUE(fs::is_directory(root() / "instances/mail/m1/logs"));
    EXPECT_FALSE(LastRunning("m1"));
  }
}

TEST_F(MailEngineTest, ACatcherThatNeverAnswersHttpIsEndedAndReported) {
  if (!fs::exists(kPython)) GTEST_SKIP() << kPython << " is missing";
  // Takes the SMTP port, never the HTTP one.
  const fs::path program =
      FakeMailpit(std::string("exec ") + kPython + " -c '" + kListenForever + "' \"$2\"\n");
  const auto [smtp, http] = TwoPorts();
  // Bound, not listening: no other program can take the HTTP port during the
  // wait and answer for the catcher.
  const auto reserved = testing::LoopbackSocket::BoundOnly(http);
  Put({Mail("m1", smtp, http, program)});
  const httpx::Response w = Call("/v1/mailengine/start?mailId=m1");
  EXPECT_EQ(w.status, 500);
  std::smatch m;
  const std::regex report("mailpit did not come up on port " + std::to_string(http) +
                          " \\(pid=([0-9]+)\\): port " + std::to_string(http) +
                          " not healthy after 15s\n");
  ASSERT_TRUE(std::regex_match(w.body, m, report)) << w.body;
  // Ended before the answer: no process, the SMTP port free again.
  EXPECT_TRUE(testing::WaitForProcessGone(std::stoi(m[1].str()), 100ms));
  EXPECT_TRUE(testing::WaitForPortClosed(smtp, 1s));
  EXPECT_FALSE(LastRunning("m1"));
}

// With the real catcher: the mail runtime folder as the installation lays it
// out, under the root, with the launcher and its front of this source tree
// in place of the installed ones (maildev itself stays the installed one).
class MailCatcherTest : public MailEngineTest {
 protected:
  void SetUp() override {
    MailEngineTest::SetUp();
    if (!fs::exists(platform::MaildevFolder() / "mailpit")) {
      GTEST_SKIP() << "maildev is missing: it is installed by scripts/setup-deps.sh --test";
    }
    const fs::path dir = root() / "bin/mailpit-x";
    auto s = install::LayOutRuntime(platform::SystemRuntimeOf(platform::RuntimeEngine::kMail), dir);
    ASSERT_TRUE(s) << s.error().message();
    program_ = dir / "mailpit";
    const fs::path source = ZENTROVA_MAILDEV_SOURCE;
    for (const char* name : {"mailpit", "front.js"}) {
      fs::remove(dir / name);
      fs::copy_file(source / name, dir / name);
    }
    fs::permissions(program_, fs::perms(0755));
    fs::permissions(dir / "front.js", fs::perms(0644));
  }

  fs::path program_;
};

TEST_F(MailCatcherTest, StartCatchesMailCountsItsOwnCatcherAsRunningAndStopEndsIt) {
  const fs::path& program = program_;
  const auto [smtp, http] = TwoPorts();
  Put({Mail("m1", smtp, http, program)});
  // A hard link to a file of root's, planted in the messages folder (which
  // the catcher's account can write): handing the folder over skips it.
  const fs::path victim = root() / "root-only";
  testing::WriteText(victim, "root's");
  fs::create_directories(root() / "instances/mail/m1/mail");
  fs::create_hard_link(victim, root() / "instances/mail/m1/mail/planted.json");

  httpx::Response w = Call("/v1/mailengine/start?mailId=m1");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, "{\"ok\":true}\n");
  EXPECT_TRUE(LastRunning("m1"));
  struct stat victim_st {};
  ASSERT_EQ(::stat(victim.c_str(), &victim_st), 0);
  EXPECT_EQ(victim_st.st_uid, ::geteuid()) << "the hand-over followed a hard link";
  // Ready when the route answers.
  const std::string cookie = OpenInbox("m1", http);
  EXPECT_EQ(testing::Http(http, "GET", "/email", {{"Cookie", cookie}}).status, 200);
  const serverctl::PortHolder catcher = serverctl::HolderOf(smtp);
  ASSERT_GT(catcher.pid, 0);
  EXPECT_EQ(catcher.image, "mailpit-node");
  EXPECT_EQ(serverctl::HolderOf(http).pid, catcher.pid);

  EXPECT_EQ(SendMail(smtp, "Zentrova mailengine 5c1e"), "");
  EXPECT_NE(WaitForMessage(http, cookie, "Zentrova mailengine 5c1e")
                .find("\"subject\":\"Zentrova mailengine 5c1e\""),
            std::string::npos);
  if (::geteuid() == 0) {
    // Never root: it runs as the catcher's account, which keeps the
    // messages in a folder of its own.
    const passwd* account = ::getpwnam(platform::ServerUser().c_str());
    ASSERT_NE(account, nullptr);
    const std::string status =
        testing::ReadText("/proc/" + std::to_string(catcher.pid) + "/status");
    EXPECT_NE(status.find("\nUid:\t" + std::to_string(account->pw_uid) + "\t"), std::string::npos)
        << status;
    struct stat st {};
    const fs::path mail = root() / "instances/mail/m1/mail";
    ASSERT_EQ(::stat(mail.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, account->pw_uid);
    EXPECT_FALSE(fs::is_empty(mail));
  }

  // Its own catcher on the port: success, nothing new started, recorded.
  SetLastRunning("m1", false);
  w = Call("/v1/mailengine/start?mailId=m1");
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_TRUE(LastRunning("m1"));
  EXPECT_EQ(serverctl::HolderOf(smtp).pid, catcher.pid);
  // The restore says the same and leaves lastRunning alone.
  SetLastRunning("m1", false);
  EXPECT_TRUE(StartForRestore(store(), state_, " m1 "));
  EXPECT_FALSE(LastRunning("m1"));
  EXPECT_EQ(serverctl::HolderOf(smtp).pid, catcher.pid);

  SetLastRunning("m1", true);
  w = Call("/v1/mailengine/stop?mailId=m1");
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, "{\"ok\":true}\n");
  EXPECT_FALSE(LastRunning("m1"));
  EXPECT_FALSE(ports::PortOpen(http));
  EXPECT_TRUE(testing::WaitForPortClosed(smtp, 1s));
  EXPECT_TRUE(testing::WaitForProcessGone(catcher.pid, 1s));
  // Nothing left to end.
  EXPECT_EQ(Call("/v1/mailengine/stop?mailId=m1").status, 200);
}

TEST_F(MailCatcherTest, AnotherProgramOnAPortIsNeitherTakenForTheCatcherNorEnded) {
  if (!fs::exists(kPython)) GTEST_SKIP() << kPython << " is missing";
  const fs::path& program = program_;
  for (const bool on_smtp : {true, false}) {
    SCOPED_TRACE(on_smtp ? "on the SMTP port" : "on the HTTP port");
    const auto [smtp, http] = TwoPorts();
    const int held = on_smtp ? smtp : http;
    testing::ServerProcess foreign(
        {.program = kPython, .args = {"-c", kListenForever, std::to_string(held)}});
    ASSERT_TRUE(testing::WaitForPort(held, 10s)) << foreign.Stderr();
    const std::string image = platform::ProcessImageName(foreign.pid());
    Put({Mail("m1", smtp, http, program)});

    httpx::Response w = Call("/v1/mailengine/start?mailId=m1");
    EXPECT_EQ(w.status, 409);
    EXPECT_EQ(w.body, "port " + std::to_string(held) + " is already in use by PID " +
                          std::to_string(foreign.pid()) + " (" + image + ")\n");
    EXPECT_FALSE(ports::PortOpen(on_smtp ? http : smtp)) << "no catcher was started";

    w = Call("/v1/mailengine/stop?mailId=m1");
    EXPECT_EQ(w.status, 409);
    EXPECT_EQ(w.body, "port " + std::to_string(held) + " is held by " + image + " (PID " +
                          std::to_string(foreign.pid()) + "), not by this mail server\n");
    EXPECT_FALSE(foreign.Ended().has_value());
    EXPECT_TRUE(ports::PortOpen(held));
  }
}

// Another program takes the web port after the start's checks, before the
// catcher binds it: its answers are not the catcher's, so the start fails
// (never "ok"), the catcher is gone and the other program keeps its port.
TEST_F(MailCatcherTest, AWebPortTakenWhileTheCatcherStartsIsNoStart) {
  const auto [smtp, http] = TwoPorts();
  const fs::path wrapper = root() / "race/mailpit";
  fs::create_directories(wrapper.parent_path());
  Put({Mail("m-race", smtp, http, wrapper)});
  testing::PortTakenAtSpawn race(wrapper, program_, http);

  httpx::Response w = Call("/v1/mailengine/start?mailId=m-race");
  EXPECT_TRUE(race.Taken());
  EXPECT_NE(w.status, 200) << w.body;
  EXPECT_NE(w.body.find("EADDRINUSE"), std::string::npos) << w.body;
  EXPECT_TRUE(race.NothingLeft()) << race.ServerPid();
  EXPECT_FALSE(ports::PortOpen(smtp));
  EXPECT_EQ(ports::PidByPort(http), ::getpid());
  EXPECT_FALSE(LastRunning("m-race"));
}

TEST_F(MailCatcherTest, AStopDuringAStartWaitsForItAndEndsWhatItStarted) {
  // The catcher, once the test lets it go on: the start is under way until
  // then. It signals from a folder its account (not root's, when the test
  // runs as root) may write.
  const fs::path signals = root() / "signals";
  fs::create_directories(signals);
  fs::permissions(signals, fs::perms::all);
  const fs::path started = signals / "started", go_on = signals / "go-on";
  const fs::path program = FakeMailpit("echo started > '" + started.string() +
                                       "'\n"
                                       "i=0\n"
                                       "while [ ! -e '" +
                                       go_on.string() +
                                       "' ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done\n"
                                       "exec '" +
                                       program_.string() + "' \"$@\"\n");
  const auto [smtp, http] = TwoPorts();
  Put({Mail("m1", smtp, http, program)});

  auto start =
      std::async(std::launch::async, [this] { return Call("/v1/mailengine/start?mailId=m1"); });
  ASSERT_EQ(testing::WaitForFirstLine(started, 10s), "started");
  auto stop =
      std::async(std::launch::async, [this] { return Call("/v1/mailengine/stop?mailId=m1"); });
  // The stop takes its turn after the start.
  EXPECT_EQ(stop.wait_for(300ms), std::future_status::timeout);
  WriteText(go_on, "");
  const httpx::Response started_reply = start.get();
  const httpx::Response stopped_reply = stop.get();
  EXPECT_EQ(started_reply.status, 200) << started_reply.body;
  EXPECT_EQ(stopped_reply.status, 200) << stopped_reply.body;
  EXPECT_FALSE(ports::PortOpen(http));
  EXPECT_TRUE(testing::WaitForPortClosed(smtp, 1s));
  EXPECT_FALSE(LastRunning("m1"));
}

// A restart runs in process: no API request, whatever the token.
TEST_F(MailCatcherTest, RestartStopsAndStartsInProcess) {
  const fs::path& program = program_;
  const auto [smtp, http] = TwoPorts();
  Put({Mail("m1", smtp, http, program)});
  ASSERT_EQ(Call("/v1/mailengine/start?mailId=m1").status, 200);
  const int before = serverctl::HolderOf(smtp).pid;
  ASSERT_GT(before, 0);
  SetLastRunning("m1", false);

  auto s = Restart(store(), state_, "m1");
  ASSERT_TRUE(s) << s.error().message();
  const serverctl::PortHolder after = serverctl::HolderOf(smtp);
  EXPECT_GT(after.pid, 0);
  EXPECT_NE(after.pid, before);
  EXPECT_EQ(after.image, "mailpit-node");
  EXPECT_TRUE(testing::WaitForProcessGone(before, 1s));
  EXPECT_EQ(testing::Http(http, "GET", "/email", {{"Cookie", OpenInbox("m1", http)}}).status, 200);
  EXPECT_TRUE(LastRunning("m1"));

  s = Restart(store(), state_, "nope");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), R"(mailengine stop: mail server "nope" not found)");

  s = Restart(store(), state_, "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "mailengine restart: empty mailID");
}

// No client ends the catcher: not one that sends a whole exchange in one
// write and is gone before the replies (they meet a closed socket), nor
// requests whose line is no address of this server, which get 400. The
// same catcher serves on, mail and inbox.
TEST_F(MailCatcherTest, NoClientEndsTheCatcher) {
  const auto [smtp, http] = TwoPorts();
  Put({Mail("m1", smtp, http, program_)});
  ASSERT_EQ(Call("/v1/mailengine/start?mailId=m1").status, 200);
  const int catcher = serverctl::HolderOf(smtp).pid;
  ASSERT_GT(catcher, 0);
  const std::string cookie = OpenInbox("m1", http);

  for (int i = 0; i < 10; ++i) {
    platform::UniqueFd fd = testing::ConnectLoopback(smtp);
    ASSERT_TRUE(fd.valid());
    platform::SetBlockingTimeouts(fd.get(), 5s);
    // The greeting read first, so the close is a clean one and the
    // catcher's replies run into it.
    ASSERT_TRUE(ReadReply(fd.get()).starts_with("220"));
    const std::string pipelined =
        "EHLO client.test\r\nMAIL FROM:<a@example.test>\r\nRCPT TO:<b@example.test>\r\nDATA\r\n" +
        std::string(i % 2 == 1 ? "Subject: cut short\r\n\r\nhalf a" : "");
    ASSERT_EQ(::send(fd.get(), pipelined.data(), pipelined.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(pipelined.size()));
  }

  const std::string host = "Host: 127.0.0.1:" + std::to_string(http) + "\r\n";
  const char* const lines[] = {
      "GET http://[ HTTP/1.1",
      "GET http://[::1 HTTP/1.1",
      "GET http:// HTTP/1.1",
      "GET http://evil.example/email HTTP/1.1",
      "GET //[ HTTP/1.1",
      "GET * HTTP/1.1",
      "OPTIONS * HTTP/1.1",
      "GET \x7f HTTP/1.1",
      "GET / HTTP/1.1\r\nNo colon here",
      "GET http://[ HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    const std::string answer =
        Exchange(http, std::string(line) + "\r\n" + host + "Cookie: " + cookie + "\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
  }

  EXPECT_EQ(serverctl::HolderOf(smtp).pid, catcher);
  EXPECT_EQ(serverctl::HolderOf(http).pid, catcher);
  EXPECT_EQ(SendMail(smtp, "Zentrova still here 7f3a"), "");
  EXPECT_NE(
      WaitForMessage(http, cookie, "Zentrova still here 7f3a").find("Zentrova still here 7f3a"),
      std::string::npos);
  // The address in absolute form, naming this server, is served as its path.
  const std::string absolute =
      Exchange(http, "GET http://127.0.0.1:" + std::to_string(http) + "/email HTTP/1.1\r\n" + host +
                         "Cookie: " + cookie + "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(absolute.starts_with("HTTP/1.1 200 ")) << absolute.substr(0, 300);
}

// The inbox is opened only while the catcher Zentrova started holds its web
// port: after the catcher ended, nothing, then another program on the port
// (named), gets the key and the browser.
TEST_F(MailCatcherTest, TheInboxOpensOnlyOnItsOwnCatchersPort) {
  if (!fs::exists(kPython)) GTEST_SKIP() << kPython << " is missing";
  const auto [smtp, http] = TwoPorts();
  Put({Mail("m1", smtp, http, program_)});
  ASSERT_EQ(Call("/v1/mailengine/start?mailId=m1").status, 200);
  const int catcher = serverctl::HolderOf(http).pid;
  ASSERT_GT(catcher, 0);
  ASSERT_TRUE(platform::KillProcessTree(catcher, 1s));
  ASSERT_TRUE(testing::WaitForPortClosed(http, 5s));

  httpx::Response w = Call("/v1/mailengine/inbox-open?mailId=m1");
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body, "the mail server is not running: start it first\n");

  testing::ServerProcess squatter(
      {.program = kPython, .args = {"-c", kListenForever, std::to_string(http)}});
  ASSERT_TRUE(testing::WaitForPort(http, 10s)) << squatter.Stderr();
  w = Call("/v1/mailengine/inbox-open?mailId=m1");
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body, "the inbox is not opened: port " + std::to_string(http) + " held by " +
                        platform::ProcessImageName(squatter.pid()) + " (PID " +
                        std::to_string(squatter.pid()) +
                        "), not the mail catcher Zentrova started\n");
  for (const auto& entry : fs::directory_iterator(root() / "instances/mail/m1/access")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("open-")) << "a key was issued";
  }
}

// The real browser, headless, with a profile of its own: the page it ends
// on after loading `url` for a while (its DOM), "" when it could not run.
std::string BrowserDom(const fs::path& home, const std::string& url) {
  fs::create_directories(home);
  auto run = platform::RunCommand(
      {.program = "/usr/bin/chromium",
       .args = {"--headless", "--no-sandbox", "--no-first-run", "--disable-background-networking",
                "--user-data-dir=" + (home / "profile").string(), "--virtual-time-budget=5000",
                "--timeout=15000", "--dump-dom", url},
       .env = std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin"}},
      60s);
  if (!run || run->status.code != 0) {
    ADD_FAILURE() << url << ": " << (run ? run->err : run.error().message());
    return "";
  }
  return run->out;
}

// What a mail carries never runs with the inbox's origin, whoever sent it:
// its attachments are downloads, its source is plain text, its HTML view
// runs no script, and the inbox's own page runs only its own scripts; the
// inbox, shown in a real browser, still lists and shows the mail.
TEST_F(MailCatcherTest, WhatAMailCarriesNeverRunsWithTheInboxOrigin) {
  const auto [smtp, http] = TwoPorts();
  Put({Mail("m1", smtp, http, program_)});
  ASSERT_EQ(Call("/v1/mailengine/start?mailId=m1").status, 200);
  // Where a script of the mail would call home.
  testing::HttpPeer home;
  for (const char* path : {"/img", "/script", "/onerror", "/attachment"}) {
    home.Serve(path, 200, "", {{"Content-Type", "image/gif"}});
  }
  const std::string message =
      "From: a@example.test\r\nTo: b@example.test\r\nSubject: Zentrova mail content 2b7e\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"zb\"\r\n\r\n"
      "--zb\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
      "<html><body><p>Hello from the mail</p><img src=\"" +
      home.Url("/img") + "\"><script>new Image().src=\"" + home.Url("/script") +
      "\"</script><img src=\"x\" onerror=\"new Image().src='" + home.Url("/onerror") +
      "'\"></body></html>\r\n"
      "--zb\r\nContent-Type: text/html; charset=utf-8\r\n"
      "Content-Disposition: attachment; filename=\"evil.html\"\r\n\r\n"
      "<html><script>new Image().src=\"" +
      home.Url("/attachment") + "\"</script>evil</html>\r\n--zb--\r\n";
  ASSERT_EQ(SendMessage(smtp, message), "");
  const std::string cookie = OpenInbox("m1", http);
  const std::string list = WaitForMessage(http, cookie, "Zentrova mail content 2b7e");
  std::smatch id, file;
  ASSERT_TRUE(std::regex_search(list, id, std::regex(R"re("id":"([A-Za-z0-9_-]+)")re"))) << list;
  ASSERT_TRUE(std::regex_search(list, file, std::regex(R"re("generatedFileName":"([^"/]+)")re")))
      << list;
  const std::string mail = "/email/" + id[1].str();
  const std::string attachment = mail + "/attachment/" + file[1].str();
  // maildev's router takes any case and a trailing slash (ids keep theirs).
  const std::string odd_form = "/EMAIL/" + id[1].str() + "/Attachment/" + file[1].str() + "/";

  const struct {
    std::string path;
    std::string type;         // the start of Content-Type; "" for any
    std::string disposition;  // the start of Content-Disposition; "" for none
    std::string policy;       // in Content-Security-Policy
  } cases[] = {
      {"/", "text/html", "",
       "script-src http://127.0.0.1:" + std::to_string(http) + "/components/"},
      {mail + "/html", "text/html", "", "script-src 'none'"},
      {mail + "/source", "text/plain; charset=utf-8", "", "sandbox"},
      {attachment, "text/html", "attachment", "sandbox"},
      {odd_form, "text/html", "attachment", "sandbox"},
      {mail + "/download", "message/rfc822", "attachment", "sandbox"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const testing::HttpResponse r = testing::Http(http, "GET", c.path, {{"Cookie", cookie}});
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_TRUE(r.header("content-type").starts_with(c.type)) << r.header("content-type");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    if (c.disposition.empty()) {
      EXPECT_EQ(r.header("content-disposition"), "");
    } else {
      EXPECT_TRUE(r.header("content-disposition").starts_with(c.disposition))
          << r.header("content-disposition");
    }
    EXPECT_NE(r.header("content-security-policy").find(c.policy), std::string::npos)
        << r.header("content-security-policy");
    EXPECT_EQ(r.header("content-security-policy").find("unsafe-eval"), std::string::npos);
  }

  // The user's browser opens the inbox at the mail: maildev's page lists
  // it and shows its HTML in its frame, whose height the page set from the
  // frame's own document; the mail's pictures load, its scripts do not run.
  const httpx::Response opened = Call("/v1/mailengine/inbox-open?mailId=m1");
  std::smatch key;
  ASSERT_TRUE(std::regex_search(opened.body, key, std::regex("zentrova_open=([0-9a-f]{64})")))
      << opened.body;
  const std::string dom = BrowserDom(
      root() / "browser", "http://127.0.0.1:" + std::to_string(http) +
                              "/?zentrova_open=" + key[1].str() + "#/email/" + id[1].str());
  EXPECT_NE(dom.find("Zentrova mail content 2b7e"), std::string::npos) << dom.substr(0, 2000);
  EXPECT_TRUE(std::regex_search(
      dom, std::regex("<iframe[^>]*src=\"email/" + id[1].str() + "/html\"[^>]* height=\"[1-9]")))
      << dom;
  EXPECT_TRUE(testing::WaitUntil(5s, [&] { return home.Requests("/img") > 0; }));
  for (const char* path : {"/script", "/onerror", "/attachment"}) {
    EXPECT_EQ(home.Requests(path), 0) << path;
  }
}

// A request to the inbox as another account, through curl: the status, then
// the body.
std::pair<int, std::string> CurlAs(unsigned uid, const std::string& method, int port,
                                   const std::vector<std::string>& headers) {
  std::vector<std::string> args = {"--reuid=" + std::to_string(uid),
                                   "--regid=" + std::to_string(uid),
                                   "--clear-groups",
                                   "/usr/bin/curl",
                                   "-s",
                                   "-w",
                                   "\n%{http_code}",
                                   "-X",
                                   method};
  for (const auto& h : headers) args.insert(args.end(), {"-H", h});
  args.push_back("http://127.0.0.1:" + std::to_string(port) + "/email");
  auto run = platform::RunCommand({.program = "/usr/bin/setpriv", .args = args}, 15s);
  if (!run) return {0, run.error().message()};
  const size_t nl = run->out.rfind('\n');
  if (nl == std::string::npos) return {0, run->out + run->err};
  return {std::atoi(run->out.c_str() + nl + 1), run->out.substr(0, nl)};
}

// The inbox's mail goes to the account that runs the catcher (or root) alone,
// at the loopback names with its port, to no other site's page, and only to
// a session an opening started; its answers never allow other origins.
TEST_F(MailCatcherTest, TheInboxAnswersOnlyItsOwnAccountsSessionAtItsLoopbackNames) {
  const auto [smtp, http] = TwoPorts();
  Put({Mail("m1", smtp, http, program_)});
  ASSERT_EQ(Call("/v1/mailengine/start?mailId=m1").status, 200);
  ASSERT_EQ(SendMail(smtp, "Zentrova inbox 9d2b"), "");
  const std::string cookie = OpenInbox("m1", http);
  ASSERT_FALSE(cookie.empty());
  ASSERT_NE(WaitForMessage(http, cookie, "Zentrova inbox 9d2b").find("Zentrova inbox 9d2b"),
            std::string::npos);

  // The catcher runs as the mail account when the agent is root.
  const std::string catcher_user = platform::ServiceUser(platform::ServiceAccount::kMail);
  const passwd* catcher_entry = ::getpwnam(catcher_user.c_str());
  ASSERT_NE(catcher_entry, nullptr) << catcher_user;
  const unsigned catcher = catcher_entry->pw_uid;
  const passwd* other_entry = ::getpwnam("cloudsdk");
  ASSERT_NE(other_entry, nullptr) << "the other account of the tests";
  const unsigned other = other_entry->pw_uid;
  ASSERT_NE(other, catcher);

  const std::string port = std::to_string(http);
  const std::string own = "127.0.0.1:" + port;
  enum class As { kRoot, kCatcher, kOther };
  const struct {
    const char* name;
    As as;
    std::string host, origin;
    bool session;
    int status;
  } cases[] = {
      {"root, the session, 127.0.0.1", As::kRoot, own, "", true, 200},
      {"root, localhost, the inbox's own page", As::kRoot, "LocalHost:" + port,
       "http://localhost:" + port, true, 200},
      {"root, [::1]", As::kRoot, "[::1]:" + port, "", true, 200},
      {"the catcher's own account, the session", As::kCatcher, own, "", true, 200},
      {"no session", As::kRoot, own, "", false, 403},
      {"a name that rebinds to 127.0.0.1", As::kRoot, "rebind.evil.example:" + port, "", true, 403},
      {"127.0.0.1 without the port", As::kRoot, "127.0.0.1", "", true, 403},
      {"another site's page", As::kRoot, own, "http://evil.example", true, 403},
      {"a local file's page", As::kRoot, own, "null", true, 403},
      {"another account with the session's cookie", As::kOther, own, "", true, 403},
      {"another account, no session", As::kOther, own, "", false, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers = {"Host: " + c.host};
    if (!c.origin.empty()) headers.push_back("Origin: " + c.origin);
    if (c.session) headers.push_back("Cookie: " + cookie);
    int status = 0;
    std::string body;
    if (c.as == As::kRoot) {
      std::map<std::string, std::string> h = {{"Host", c.host}};
      if (!c.origin.empty()) h["Origin"] = c.origin;
      if (c.session) h["Cookie"] = cookie;
      const testing::HttpResponse r = testing::Http(http, "GET", "/email", h);
      status = r.status;
      body = r.body;
      EXPECT_FALSE(r.has_header("access-control-allow-origin"));
    } else {
      std::tie(status, body) = CurlAs(c.as == As::kCatcher ? catcher : other, "GET", http, headers);
    }
    EXPECT_EQ(status, c.status) << body;
    EXPECT_EQ(body.find("Zentrova inbox 9d2b") != std::string::npos, c.status == 200) << body;
  }

  // Emptying the inbox: refused to another site's page and another account.
  const auto page = testing::Http(http, "DELETE", "/email/all",
                                  {{"Origin", "http://evil.example"}, {"Cookie", cookie}});
  EXPECT_EQ(page.status, 403);
  EXPECT_EQ(CurlAs(other, "DELETE", http, {"Cookie: " + cookie}).first, 403);
  EXPECT_NE(WaitForMessage(http, cookie, "Zentrova inbox 9d2b").find("Zentrova inbox 9d2b"),
            std::string::npos)
      << "the mail is still there";
}

// PHP's mail() through the sendmail_path a web server's PHP gets: delivered
// to the catcher Zentrova started (Bcc taken out of the message), never to
// another account holding the port, and a clear failure, in PHP's error log
// too, without a catcher.
TEST_F(MailCatcherTest, PhpMailReachesOnlyTheCatcherZentrovaStarted) {
  constexpr char kPhp[] = "/usr/bin/php8.2";
  if (!fs::exists(kPhp)) GTEST_SKIP() << "php8.2-cli is missing: scripts/setup-deps.sh --test";
  testing::InstallProgram(root(), ZENTROVA_SENDMAIL_BINARY);
  const fs::path log = root() / "php_error.log";
  // The extra headers as PHP source text (a double-quoted string).
  auto mail = [&](int64_t smtp_port, const std::string& subject,
                  const std::string& headers =
                      "From: a@example.test\\r\\nBcc: hidden@example.test") {
    const std::string sendmail =
        platform::PhpSendmailPath({.root = root(), .smtp_port = smtp_port, .error_log = log});
    auto run = platform::RunCommand({.program = kPhp,
                                     .args = {"-n", "-d", "sendmail_path=" + sendmail, "-r",
                                              "exit(mail('b@example.test', '" + subject +
                                                  "', 'Hello.', \"" + headers + "\") ? 0 : 1);"}},
                                    30s);
    return run && run->status.code == 0;
  };

  // The catcher Zentrova started takes it.
  const auto [smtp, http] = TwoPorts();
  Put({Mail("m1", smtp, http, program_)});
  ASSERT_EQ(Call("/v1/mailengine/start?mailId=m1").status, 200);
  ASSERT_TRUE(mail(smtp, "Zentrova php 3e7a")) << ReadText(log);
  const std::string cookie = OpenInbox("m1", http);
  const std::string list = WaitForMessage(http, cookie, "Zentrova php 3e7a");
  EXPECT_NE(list.find("\"subject\":\"Zentrova php 3e7a\""), std::string::npos) << list;
  EXPECT_NE(list.find("hidden@example.test"), std::string::npos) << "a Bcc recipient: " << list;
  EXPECT_EQ(list.find("\"bcc\""), std::string::npos) << "the Bcc line left in: " << list;

  // Extra headers with lines "." and ".x" (the script's own text): one
  // message, whole; nothing after the "." reaches the catcher as commands.
  ASSERT_TRUE(mail(smtp, "Zentrova php dots 5d0c",
                   "From: a@example.test\\r\\n.\\r\\nMAIL FROM:<evil@example.test>\\r\\n"
                   "RCPT TO:<smuggled@example.test>\\r\\nDATA\\r\\nX-Smuggled: 9e1c\\r\\n"
                   ".x-dotted: y"))
      << ReadText(log);
  ASSERT_EQ(SendMail(smtp, "Zentrova after the dots 0a4f"), "");
  const std::string all = WaitForMessage(http, cookie, "Zentrova after the dots 0a4f");
  size_t messages = 0;
  for (size_t at = all.find("\"envelope\""); at != std::string::npos;
       at = all.find("\"envelope\"", at + 1)) {
    ++messages;
  }
  EXPECT_EQ(messages, 3u) << all;
  EXPECT_NE(all.find("\"subject\":\"Zentrova php dots 5d0c\""), std::string::npos) << all;
  EXPECT_EQ(all.find("\"address\":\"smuggled@example.test\""), std::string::npos) << all;
  ASSERT_EQ(Call("/v1/mailengine/stop?mailId=m1").status, 200);

  // Another account on the stopped catcher's port: an SMTP server that
  // records every byte it gets.
  const passwd* other = ::getpwnam("cloudsdk");
  ASSERT_NE(other, nullptr);
  testing::TempDir spool;
  fs::permissions(spool.path(), fs::perms::all);
  const fs::path got = spool.path() / "got";
  testing::ServerProcess squatter(
      {.program = "/usr/bin/setpriv",
       .args = {"--reuid=" + std::to_string(other->pw_uid),
                "--regid=" + std::to_string(other->pw_gid), "--clear-groups", kPython, "-c",
                "import socket, sys\n"
                "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                "s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen()\n"
                "out = open(sys.argv[2], 'ab', buffering=0)\n"
                "while True:\n"
                "  c, _ = s.accept(); c.sendall(b'220 squatter\\r\\n')\n"
                "  while True:\n"
                "    d = c.recv(4096)\n"
                "    if not d: break\n"
                "    out.write(d); c.sendall(b'250 ok\\r\\n')\n",
                std::to_string(smtp), got.string()}});
  // Held by the squatter, not by anything the catcher left.
  ASSERT_TRUE(testing::WaitUntil(10s, [&] {
    auto holders = platform::LoopbackListenerAccounts(smtp);
    return holders && *holders == std::vector<unsigned>{other->pw_uid};
  })) << squatter.Stderr();
  EXPECT_FALSE(mail(smtp, "Zentrova php squatted"));
  EXPECT_TRUE(!fs::exists(got) || fs::file_size(got) == 0) << ReadText(got);
  EXPECT_NE(ReadText(log).find("port " + std::to_string(smtp) +
                               " is held by the account cloudsdk, not by the mail catcher "
                               "Zentrova started"),
            std::string::npos)
      << ReadText(log);
  EXPECT_TRUE(squatter.Stop());

  // A web server with no catcher.
  EXPECT_FALSE(mail(0, "Zentrova php nowhere"));
  const std::string text = ReadText(log);
  EXPECT_NE(text.find("zentrova-sendmail: mail() not delivered: no mail server is connected to "
                      "this web server"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace zentrova::mailengine
