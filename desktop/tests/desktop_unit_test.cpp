// Pure pieces of the desktop program: the log line form, the grants table,
// the embedded asset table, the popup placement, the agent address, the
// installer rules, and the agent's start as the user (agent_start_tool run
// as another account than root).

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "commands/grants.h"
#include "commands/installer.h"
#include "main/agent_link.h"
#include "main/asset_table.h"
#include "main/autostart.h"
#include "main/launch.h"
#include "main/single_instance.h"
#include "main/ui_log.h"
#include "main/window_rules.h"

namespace zentrova::desktop {
// Checks the desktop program's helpers in two ways. The pure ones get literal input and have their
// result compared, while those that start or probe processes run against real sockets, child
// processes and shell scripts in a throwaway folder. Several tests steer the code under test
// through environment variables, which they set just before the call and clear or restore
// afterwards. Scripts report back by leaving marker files, which the test then looks for or waits
// for. Tests that involve a second account fork a child that drops to nobody, so they need to
// begin as root.
std::span<const EmbeddedAsset> TestUiAssets();

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives a test a folder of its own and removes it with all its content at the end of the scope,
// also when an ASSERT returns early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/zentrova-desktop-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code form reports a failed removal through ec instead of throwing, which a
    // destructor must not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Makes the missing parent folders first, so tests can name deep paths directly. An existing file
// is replaced, not appended to.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement.
  // Callers rely on that: they change its mode and execute it next, and Linux refuses to execute a
  // file still open for writing.
  std::ofstream(p, std::ios::binary) << text;
}

// A file that can't be opened gives "" and no error, so callers that need it to exist check for an
// empty result or compare the content.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The error of a failed step, "" for a success.
std::string ErrorOf(const Status& status) { return status ? std::string() : status.error(); }

TEST(UiLog, LineForm) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so a tm_mon of 2 is March and prints as 03.
  t.tm_year = 2025 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  EXPECT_EQ(FormatLogLine(t, "tray icon created"), "2025/03/07 09:05:03 tray icon created\n");
  // A line break inside the message becomes " | ", and "\r\n" counts as one break, so each log
  // entry stays on one line.
  EXPECT_EQ(FormatLogLine(t, "first\r\nsecond\nthird"),
            "2025/03/07 09:05:03 first | second | third\n");
}

// The largest unit that isn't zero comes first and every smaller one follows, even at zero. For
// example 90061 = 86400 + 3600 + 60 + 1 gives "1d 1h 1m 1s", while 86400 still shows "0h 0m 0s".
TEST(UiLog, UptimeTexts) {
  struct Case {
    long long s;
    const char* text;
  } cases[] = {{0, "0s"},
               {59, "59s"},
               {60, "1m 0s"},
               {3599, "59m 59s"},
               {3600, "1h 0m 0s"},
               {86399, "23h 59m 59s"},
               {86400, "1d 0h 0m 0s"},
               {90061, "1d 1h 1m 1s"}};
  for (const auto& c : cases) {
    EXPECT_EQ(UptimeText(std::chrono::seconds(c.s)), c.text) << c.s;
  }
}

// The first folder wins when both are given, the second stands in for it, and with neither the log
// is a bare relative name, with no logs folder in front.
TEST(UiLog, PathChoice) {
  EXPECT_EQ(UiLogPath(fs::path("/r"), fs::path("/r/agent")), fs::path("/r/logs/ui.log"));
  EXPECT_EQ(UiLogPath(std::nullopt, fs::path("/opt/z")), fs::path("/opt/z/logs/ui.log"));
  EXPECT_EQ(UiLogPath(std::nullopt, std::nullopt), fs::path("ui.log"));
}

TEST(Grants, MainWindowMayInvokeEveryCommand) {
  // The fixed count makes this test fail when a command is added or removed, so the grants get
  // looked at along with the command list.
  ASSERT_EQ(CommandNames().size(), 12u);
  for (auto name : CommandNames()) EXPECT_TRUE(IsGranted("main", name)) << name;
  // Its frame is drawn by the page, which moves and resizes it.
  for (auto name : {"window:start-drag", "window:start-resize", "window:set-min-size"}) {
    EXPECT_TRUE(IsGranted("main", name)) << name;
  }
}

// The popup gets only a small part of what the main window may do. The refused rows matter as much
// as the granted ones: start_agent is allowed, for instance, but restart_agent and agent_status
// are not.
TEST(Grants, TrayPopupTable) {
  struct Case {
    const char* operation;
    bool granted;
  } cases[] = {
      {"open_main_window", true},
      {"stop_agent", true},
      {"app_close", true},
      {"opener:open-url", true},
      {"opener:open-path", true},
      {"window:scale-factor", true},
      {"window:set-size", true},
      {"window:hide", true},
      {"run_installer", false},
      {"agent_status", false},
      {"start_agent", true},
      {"restart_agent", false},
      {"agent_test", false},
      {"get_exe_icon", false},
      {"pick_exe_file", false},
      {"pick_site_root_folder", false},
      {"hide_window", false},
      {"window:minimize", false},
      {"window:is-visible", false},
      {"autostart:enable", false},
      {"opener:reveal-item", false},
      {"webview:set-zoom", false},
      {"window:start-drag", false},
      {"window:start-resize", false},
      {"window:set-min-size", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsGranted("tray-popup", c.operation), c.granted) << c.operation;
}

// Operation names and window labels match exactly. A different case, a trailing space or an empty
// string gives no grant, and a known operation asked for under an unknown label is refused as
// well.
TEST(Grants, UnknownNamesAndLabels) {
  EXPECT_FALSE(IsKnownOperation("App_Close"));
  EXPECT_FALSE(IsKnownOperation("app_close "));
  EXPECT_FALSE(IsGranted("main", "App_Close"));
  EXPECT_FALSE(IsGranted("main", ""));
  EXPECT_FALSE(IsGranted("Main", "app_close"));
  EXPECT_FALSE(IsGranted("", "app_close"));
  EXPECT_FALSE(IsGranted("main", "window:hide"));  // the main window hides through hide_window
}

TEST(Grants, OpenerScope) {
  for (auto url : {"https://zentrova.dev/docs", "http://localhost:8080/", "mailto:a@b.c",
                   "tel:+123", "HTTPS://EXAMPLE.COM"}) {
    EXPECT_TRUE(IsOpenableUrl(url)) << url;
  }
  for (auto url : {"file:///etc/passwd", "ftp://example.com/", "javascript:alert(1)",
                   "zentrova://app/", "", "http:/x"}) {
    EXPECT_FALSE(IsOpenableUrl(url)) << url;
  }
}

TEST(Assets, LookupByExactPath) {
  // The build sets this macro to the folder of the UI files, so the embedded bytes are compared
  // with the files on disk.
  const fs::path dist = ZENTROVA_TEST_UI_DIST;
  // The bare "/" stands for index.html.
  auto index = LookupAsset(TestUiAssets(), "/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  EXPECT_EQ(index->bytes, ReadFile(dist / "index.html"));

  // The query part is dropped before the lookup, so a versioned link finds the same asset.
  auto css = LookupAsset(TestUiAssets(), "/assets/main.css?v=1");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->mime, "text/css; charset=utf-8");
  EXPECT_EQ(css->bytes, ReadFile(dist / "assets/main.css"));

  auto icon = LookupAsset(TestUiAssets(), "/zentrova-icon.png");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->mime, "image/png");
  EXPECT_EQ(icon->bytes, ReadFile(dist / "zentrova-icon.png"));

  // Nothing is normalised: another case, a folder, a ".." step or a missing leading slash finds no
  // asset, even where a file system might have resolved it.
  EXPECT_FALSE(LookupAsset(TestUiAssets(), "/assets/MAIN.css"));
  EXPECT_FALSE(LookupAsset(TestUiAssets(), "/assets/"));
  EXPECT_FALSE(LookupAsset(TestUiAssets(), "/../index.html"));
  EXPECT_FALSE(LookupAsset(TestUiAssets(), "index.html"));
}

TEST(Assets, EveryFileIsCompressedAndWhole) {
  for (const auto& a : TestUiAssets()) {
    auto bytes = Decompress(a.data, a.size, a.raw_size);
    ASSERT_TRUE(bytes) << a.path;
    // substr(1) drops the leading slash. With it the right side would be an absolute path, and
    // operator/ would then discard the dist folder.
    EXPECT_EQ(*bytes, ReadFile(fs::path(ZENTROVA_TEST_UI_DIST) / std::string(a.path.substr(1))));
  }
  // Bytes that are no compressed stream give an empty result and not partial data.
  const unsigned char junk[] = {1, 2, 3, 4};
  EXPECT_FALSE(Decompress(junk, sizeof junk, 10));
}

// The extension is matched without regard to case, and a name without one falls back to the
// generic binary type.
TEST(Assets, MimeTypes) {
  EXPECT_EQ(MimeTypeFor("app-1a2b.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(MimeTypeFor("x.SVG"), "image/svg+xml");
  EXPECT_EQ(MimeTypeFor("font.woff2"), "font/woff2");
  EXPECT_EQ(MimeTypeFor("README"), "application/octet-stream");
}

TEST(WindowRules, PopupPlacement) {
  // The corner and the popup size are both divided by the scale. Left is 1500/1.5 - 326/1.5 =
  // 782.67, and top is 1000/1.5 - 438/1.5 - 4 = 370.67, where the 4 is a gap kept below the popup.
  auto at = PopupPosition(1500, 1000, 1.5, PhysicalSize{326, 438});
  EXPECT_NEAR(at.left, 1000 - 326 / 1.5, 1e-9);
  EXPECT_NEAR(at.top, 1000 / 1.5 - 292 - 4, 1e-9);
  // Without a scale or a measured size, a scale of 1 and a popup of 217 by 292 are assumed, which
  // gives 783 and 504.
  auto fallback = PopupPosition(1000, 800, std::nullopt, std::nullopt);
  EXPECT_DOUBLE_EQ(fallback.left, 1000 - 217);
  EXPECT_DOUBLE_EQ(fallback.top, 800 - 292 - 4);
  // The plain sums would be 100 - 217 = -117 and 50 - 292 - 4 = -246. Both are raised to 0, so the
  // popup doesn't start off the screen.
  auto corner = PopupPosition(100, 50, 1.0, PhysicalSize{217, 292});
  EXPECT_DOUBLE_EQ(corner.left, 0);
  EXPECT_DOUBLE_EQ(corner.top, 0);
}

// The startup flag has to match as a whole argument, so another case or an added "=1" makes it an
// ordinary launch.
TEST(WindowRules, SecondStartArguments) {
  EXPECT_TRUE(IsStartupLaunch({"/opt/Zentrova", "--zentrova-startup", "--minimized"}));
  EXPECT_FALSE(IsStartupLaunch({"/opt/Zentrova"}));
  EXPECT_FALSE(IsStartupLaunch({"/opt/Zentrova", "--Zentrova-Startup"}));
  EXPECT_FALSE(IsStartupLaunch({"/opt/Zentrova", "--zentrova-startup=1"}));
  EXPECT_EQ(SecondInstanceLogLine(true), "second instance launch signaled (startup=true)");
  EXPECT_EQ(SecondInstanceLogLine(false), "second instance launch signaled (startup=false)");
}

// Only a plain integer under daemon counts. 1024 is accepted, while 25 is too low and 70000 is
// above the highest TCP port, 65535. A quoted number, a null, a top-level apiPort and broken YAML
// give no port rather than an exception.
TEST(AgentLink, ApiPort) {
  EXPECT_EQ(ParseApiPort("daemon:\n  apiPort: 40000\n  token: x\nother: 1\n"), 40000);
  EXPECT_EQ(ParseApiPort("daemon:\n  apiPort: 1024\n"), 1024);
  EXPECT_EQ(ParseApiPort("daemon:\n  apiPort: 0\n"), std::nullopt);
  EXPECT_EQ(ParseApiPort("daemon:\n  apiPort: 25\n"), std::nullopt);
  EXPECT_EQ(ParseApiPort("daemon:\n  apiPort: \"40000\"\n"), std::nullopt);
  EXPECT_EQ(ParseApiPort("daemon:\n  apiPort: 70000\n"), std::nullopt);
  EXPECT_EQ(ParseApiPort("daemon:\n  apiPort: -1\n"), std::nullopt);
  EXPECT_EQ(ParseApiPort("daemon:\n  apiPort: ~\n"), std::nullopt);
  EXPECT_EQ(ParseApiPort("apiPort: 40000\n"), std::nullopt);
  EXPECT_EQ(ParseApiPort("daemon:\n  apiPort: 1\n---\ndaemon:\n  apiPort: 2\n"), std::nullopt);
  EXPECT_EQ(ParseApiPort("daemon: [\n"), std::nullopt);
}

TEST(AgentLink, RootWithinFiveFolders) {
  TempDir t;
  // The search takes the program's own folder and four above it: e, d, c, b and a. The temporary
  // folder itself is the fifth ancestor, one step too far.
  const fs::path exe_dir = t.path() / "a" / "b" / "c" / "d" / "e";
  fs::create_directories(exe_dir);
  WriteFile(t.path() / "Zentrova.yaml", "");
  EXPECT_EQ(FindRootFrom(exe_dir), std::nullopt);  // the fifth ancestor is not looked at
  WriteFile(t.path() / "a" / "Zentrova.yaml", "");
  EXPECT_EQ(FindRootFrom(exe_dir), t.path() / "a");
  WriteFile(exe_dir / "Zentrova.yaml", "");
  // The file in "a" is still there, so this shows that the nearest folder wins.
  EXPECT_EQ(FindRootFrom(exe_dir), exe_dir);
}

// details_json goes into the text as it is, as a JSON value and not a quoted string, so it must
// already be valid JSON. Left empty, it is written as null.
TEST(AgentLink, StatusJson) {
  EXPECT_EQ(AgentStatus{}.ToJson(), R"({"running":false,"via":"none","details":null})");
  AgentStatus http{.running = true, .via = "http", .details_json = R"({"a":1})"};
  EXPECT_EQ(http.ToJson(), R"({"running":true,"via":"http","details":{"a":1}})");
}

TEST(AgentLink, LoopbackListenersInTheConnectionTables) {
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n"
      "   0: 0100007F:98AF 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
      "100 1 0\n"
      "   1: 00000000:98AF 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 "
      "101 1 0\n"
      "   2: 0200007F:98AF 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 "
      "102 1 0\n"  // 127.0.0.2: never reached from 127.0.0.1
      "   3: 0100007F:98AF 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1002        0 "
      "103 1 0\n"  // a connection, not a listener
      "   4: 0100007F:98B0 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1003        0 "
      "104 1 0\n"  // another port
      "   5: broken\n";
  EXPECT_EQ(ParseLoopbackListenerAccounts(v4, 39087), (std::vector<unsigned>{0, 65534}));
  const std::string v6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:98AF 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1001        0 200 1 0\n"
      "   1: 0000000000000000FFFF00000100007F:98AF 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1002        0 201 1 0\n"
      "   2: 00000000000000000000000001000000:98AF 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1003        0 202 1 0\n";  // ::1
  EXPECT_EQ(ParseLoopbackListenerAccounts(v6, 39087), (std::vector<unsigned>{1001, 1002}));
}

// A listener on 127.0.0.1 made by another account (nobody) in a child
// process; it says whether anyone connected to it before it went.
class OtherAccountsListener {
 public:
  // Two pipes join parent and child. On ready the child sends its port and later one byte for the
  // result, and on done the parent tells it to finish. An early return leaves port_ at 0, which
  // the test checks.
  OtherAccountsListener() {
    const passwd* nobody = ::getpwnam("nobody");
    int ready[2], done[2];
    if (nobody == nullptr || ::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0) {
      return;
    }
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      // The group has to change first, because once the uid is no longer root the process may not
      // change its gid.
      if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      // The port stays 0 from the zeroed struct, so the kernel picks a free one and getsockname
      // reads it back.
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof at;
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
          ::listen(s, 8) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
        ::_exit(3);
      }
      // Sent only after listen has succeeded, so once the parent has the port, a connection to it
      // would be queued.
      const int port = ntohs(at.sin_port);
      (void)!::write(ready[1], &port, sizeof port);
      char byte = 0;
      (void)!::read(done[0], &byte, 1);  // the parent is done
      pollfd p{.fd = s, .events = POLLIN, .revents = 0};
      // The child never accepts, so a connection that arrived is still in the queue and makes the
      // socket readable. The zero timeout only asks and doesn't wait.
      const char reached = ::poll(&p, 1, 0) == 1 ? 1 : 0;
      (void)!::write(ready[1], &reached, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    ready_ = ready[0];
    done_ = done[1];
    // If the child exits early, the read meets end of file, since the parent has closed its own
    // write end, and the port becomes 0.
    if (::read(ready_, &port_, sizeof port_) != sizeof port_) port_ = 0;
  }
  ~OtherAccountsListener() {
    // The child waits for the done byte, so it has to be released before waitpid, which would
    // otherwise block forever.
    Reached();
    ::close(ready_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  // Ends the listener; whether a connection came to it.
  bool Reached() {
    // done_ is open until the first call. That call ends the child and keeps its answer, and later
    // ones, the destructor's included, return the kept value.
    if (done_ >= 0) {
      (void)!::write(done_, "x", 1);
      ::close(done_);
      done_ = -1;
      char byte = 0;
      reached_ = ::read(ready_, &byte, 1) == 1 && byte == 1;
    }
    return reached_;
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
  int done_ = -1;
  int port_ = 0;
  bool reached_ = false;
};

// On an unprivileged port another account may listen while the agent is
// down: nothing is sent to it (the agent's token would go with it), the
// probe says who holds the port, and no agent is started.
TEST(AgentLink, NothingGoesToAnotherAccountsListener) {
  ASSERT_EQ(::geteuid(), 0U) << "the tests run as root";
  OtherAccountsListener other;
  ASSERT_NE(other.port(), 0);
  const std::string held = "Port " + std::to_string(other.port()) +
                           " is held by the account nobody, not by Zentrova's agent";
  EXPECT_EQ(HeldByOther(other.port()), held);

  // The refusal carries the same text as HeldByOther, so the owner is looked up before anything is
  // sent.
  auto reply = LoopbackRequest(other.port(), "GET", "/v1/health", "", 500ms, 1000ms);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), held);

  TempDir t;
  WriteFile(t.path() / "Zentrova.yaml",
            "daemon:\n  apiPort: " + std::to_string(other.port()) + "\n");
  // Were this agent ever started, it would leave a ".started" file beside itself, and the check
  // below looks for that file.
  WriteFile(t.path() / "agent" / "zentrova-agent", "#!/bin/sh\ntouch \"$0.started\"\n");
  fs::permissions(t.path() / "agent" / "zentrova-agent", fs::perms(0755));
  ::setenv("ZENTROVA_DESKTOP_ROOT", t.path().c_str(), 1);
  const AgentStatus probed = ProbeAgent();
  EXPECT_EQ(ErrorOf(EnsureAgentRunning()), held);
  ::unsetenv("ZENTROVA_DESKTOP_ROOT");
  EXPECT_FALSE(probed.running);
  EXPECT_EQ(probed.held_by, held);
  EXPECT_NE(probed.ToJson().find("\"heldBy\":\"" + held + "\""), std::string::npos);
  EXPECT_FALSE(fs::exists(t.path() / "agent" / "zentrova-agent.started"));
  // Asked only after all the calls above, because it ends the listener they were tested against.
  EXPECT_FALSE(other.Reached()) << "a connection went to another account's listener";

  // Root's listener (or our own) is the agent's.
  int own = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(own, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(own, 4), 0);
  ASSERT_EQ(::getsockname(own, reinterpret_cast<sockaddr*>(&at), &len), 0);
  EXPECT_EQ(HeldByOther(ntohs(at.sin_port)), std::nullopt);
  ::close(own);
}

// Runs `argv` as the account `uid`/`gid` with only `env`, and gives its
// exit code and standard output (-1 when it did not end within 40 s).
std::pair<int, std::string> RunAs(uid_t uid, gid_t gid, const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env) {
  // The pointers refer to the strings in argv and env, which outlive the call. Both arrays are
  // built before the fork and end in a null pointer, as execve requires.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the new program. The copy that dup2 puts
  // on descriptor 1 doesn't have the flag, so standard output alone stays connected.
  if (::pipe2(out, O_CLOEXEC) != 0) return {-1, ""};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    // The uid goes last, since dropping root takes away the right to change the groups. The exit
    // codes 125 and 126 tell a failed account change from a failed exec.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(125);
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(126);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  // One deadline covers both reading and waiting. The time left is worked out anew in each round,
  // so output that trickles in can't stretch it.
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  for (;;) {
    pollfd p{.fd = out[0], .events = POLLIN, .revents = 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    // Zero means end of file, which comes only when every holder of the write end has closed it.
    // An agent that inherited this standard output would keep the loop here until the deadline.
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  // A program can close its output and still run, so its end is polled up to the same deadline.
  // After the kill, the second waitpid collects the process so that no zombie is left.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return {-1, text};
    }
    std::this_thread::sleep_for(10ms);
  }
  // Death by a signal also gives -1, just as a timeout does.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// A port nothing listens on now.
int FreePort() {
  // Binding to port 0 lets the kernel choose. The socket never listens and is closed before the
  // return, and a result of 0 means that no port could be had.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&at), &len) == 0) {
    port = ntohs(at.sin_port);
  }
  ::close(s);
  return port;
}

// A root folder of the session account `user` whose agent program is
// `agent_script`, and the desktop program's start of it (agent_start_tool)
// run as that account, with an elevation program that records being asked.
class AgentStartAsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can count on the
    // account, the port and the files being there.
    ASSERT_EQ(::geteuid(), 0U) << "the tests run as root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;
    root_ = t_.path();
    port_ = FreePort();
    ASSERT_NE(port_, 0);
    WriteFile(root_ / "Zentrova.yaml", "daemon:\n  apiPort: " + std::to_string(port_) + "\n");
    // This elevation program leaves a mark and fails, so a start that went through it would show
    // up in two ways.
    WriteFile(root_ / "elevate",
              "#!/bin/sh\ntouch '" + (root_ / "elevation-asked").string() + "'\nexit 1\n");
    fs::permissions(root_ / "elevate", fs::perms(0755));
    fs::create_directories(root_ / "agent");
  }

  // Callers may pass a mode without the execute bit to get an agent that can't be run.
  void WriteAgent(const std::string& script, fs::perms mode = fs::perms(0755)) {
    WriteFile(agent(), script);
    fs::permissions(agent(), mode);
    // mkdtemp makes the folder for its owner alone, here root. Without the chown the other account
    // could neither enter it nor write the marker files.
    for (const fs::path& p : {root_, root_ / "agent", agent()}) {
      ASSERT_EQ(::chown(p.c_str(), uid_, gid_), 0) << p;
    }
  }

  // The start, with a wait of `wait_ms` when given.
  std::pair<int, std::string> Start(const std::string& wait_ms = "") {
    // The tool prints its error on standard output, so the second part of the result is the error
    // text, empty for a success.
    std::vector<std::string> argv = {ZENTROVA_AGENT_START_TOOL, "start"};
    if (!wait_ms.empty()) argv.push_back(wait_ms);
    return RunAs(
        uid_, gid_, argv,
        {"PATH=/usr/bin:/bin", "HOME=" + root_.string(), "ZENTROVA_DESKTOP_ROOT=" + root_.string(),
         "ZENTROVA_ELEVATE=" + (root_ / "elevate").string()});
  }

  fs::path agent() const { return root_ / "agent" / "zentrova-agent"; }

  TempDir t_;
  fs::path root_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  int port_ = 0;
};

// The desktop program starts the agent as its own account: never through
// the elevation program, detached in its own session, in the agent's
// folder, and still running once the desktop program has ended.
TEST_F(AgentStartAsUser, StartedAsTheSameAccountNeverElevated) {
  // The pid is written under another name and then moved, so "started" never appears half written.
  // exec keeps the pid, so $$ is also the pid of the server that follows. The relative names rely
  // on the agent's folder being the working folder.
  WriteAgent("#!/bin/sh\necho $$ > started.tmp && mv started.tmp started\nexec '" +
             std::string(ZENTROVA_AGENT_START_TOOL) + "' serve\n");
  const auto [code, error] = Start();
  EXPECT_EQ(error, "");
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(fs::exists(root_ / "elevation-asked")) << "the elevation program was asked";

  const std::string started = ReadFile(root_ / "agent" / "started");
  ASSERT_FALSE(started.empty());
  const int pid = std::stoi(started);
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string uids, gids;
  // Everything wanted from /proc is read before the kill below, since the entries go away with the
  // process.
  std::istringstream status(ReadFile(proc + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Uid:")) uids = line;
    if (line.starts_with("Gid:")) gids = line;
  }
  const std::string stat = ReadFile(proc + "/stat");
  // The program name stands in parentheses and may itself hold spaces or a ")", so the fields are
  // counted from the last ")". State, parent, process group and session follow it in that order.
  std::istringstream after_name(stat.substr(stat.rfind(')') + 2));
  std::string state, parent, group, session;
  after_name >> state >> parent >> group >> session;
  std::error_code ec;
  const fs::path cwd = fs::read_symlink(proc + "/cwd", ec);
  ::kill(pid, SIGKILL);

  const std::string u = std::to_string(uid_), g = std::to_string(gid_);
  // The four values are the real, effective, saved and file system ids. All of them have to be the
  // user's, so that no root id remains to switch back to.
  EXPECT_EQ(uids, "Uid:\t" + u + "\t" + u + "\t" + u + "\t" + u);
  EXPECT_EQ(gids, "Gid:\t" + g + "\t" + g + "\t" + g + "\t" + g);
  EXPECT_NE(state, "Z") << "it ended with the desktop program";
  // The leader of a session has its own pid as the session id.
  EXPECT_EQ(session, std::to_string(pid)) << "not in a session of its own";
  EXPECT_EQ(cwd, root_ / "agent");
}

// A start that fails says why: the program could not run, or how it ended
// and the last lines it wrote to standard error (not its standard output).
TEST_F(AgentStartAsUser, AFailedStartSaysWhy) {
  // Each case pins one part of the message. The blank line and the standard output are left out,
  // of eight lines the last six remain (3 to 8), an agent that wrote nothing gets no "last output"
  // part, and a file that can't be executed is named with its path and the system's error.
  struct Case {
    std::string script;
    fs::perms mode;
    std::string error;
  } cases[] = {
      {"#!/bin/sh\necho on stdout\nprintf 'loading Zentrova.yaml\\n\\nZentrova.yaml: bad "
       "indentation at line 3\\n' >&2\nexit 3\n",
       fs::perms(0755),
       "Failed to start agent: it ended with exit code 3. Its last output:\n"
       "loading Zentrova.yaml\nZentrova.yaml: bad indentation at line 3"},
      {"#!/bin/sh\nfor i in 1 2 3 4 5 6 7 8; do echo line $i >&2; done\nexit 1\n", fs::perms(0755),
       "Failed to start agent: it ended with exit code 1. Its last output:\n"
       "line 3\nline 4\nline 5\nline 6\nline 7\nline 8"},
      {"#!/bin/sh\nkill -KILL $$\n", fs::perms(0755),
       "Failed to start agent: it ended with signal 9 (Killed)"},
      {"#!/bin/sh\nexit 0\n", fs::perms(0644),
       "Failed to start agent: " + agent().string() + ": " + std::strerror(EACCES)},
  };
  for (const auto& c : cases) {
    WriteAgent(c.script, c.mode);
    const auto [code, error] = Start();
    EXPECT_EQ(error, c.error) << c.script;
    EXPECT_EQ(code, 1);
  }

  // One that runs on without answering: the wait's end and what it wrote.
  WriteAgent("#!/bin/sh\necho $$ > started\necho 'waiting for the database' >&2\nexec sleep 30\n");
  // A wait of 1000 ms appears as "within 1 s" in the message. The script sleeps for 30 s, so the
  // wait runs out first.
  const auto [code, error] = Start("1000");
  // The script hands its pid over to sleep through exec, so this kill ends the sleeper itself.
  if (const std::string pid = ReadFile(root_ / "agent" / "started"); !pid.empty()) {
    ::kill(std::stoi(pid), SIGKILL);
  }
  EXPECT_EQ(error, "Failed to start agent: no answer at 127.0.0.1:" + std::to_string(port_) +
                       " within 1 s. Its last output:\nwaiting for the database");
  EXPECT_EQ(code, 1);
  EXPECT_FALSE(fs::exists(root_ / "elevation-asked"));
}

// The update installer, where the user may not write the root folder, runs
// as root: through the elevation program (a stand-in for pkexec here) and
// start-stop-daemon, which detaches it; a declined prompt and a missing
// pkexec say so.
TEST(Installer, StartedElevatedThroughTheElevationProgram) {
  TempDir t;
  const fs::path dir = t.path() / "downloads";
  const fs::path installer = dir / "Zentrova-1.9.0-linux-x86_64.run";
  // $0 is the full path that the installer was started with, so the marker lands beside it, and
  // its content is the working folder.
  WriteFile(installer, "#!/bin/sh\npwd > \"$0.started\"\n");
  fs::permissions(installer, fs::perms(0755));
  const fs::path asked = t.path() / "asked";
  const fs::path started = t.path() / "pkexec-started";
  // It notes its arguments and then runs them, so the command line can be compared and the
  // installer is really started through it.
  WriteFile(started, "#!/bin/sh\necho \"$@\" > " + asked.string() + "\nexec \"$@\"\n");
  const fs::path declined = t.path() / "pkexec-declined";
  // 126 is the exit code pkexec gives when the user dismisses the prompt.
  WriteFile(declined, "#!/bin/sh\nexit 126\n");
  for (const fs::path& p : {started, declined}) fs::permissions(p, fs::perms(0755));

  ::setenv("ZENTROVA_ELEVATE", started.c_str(), 1);
  EXPECT_EQ(ErrorOf(StartElevatedDetached(installer, dir, {"/UPDATE=1"}, "installer")), "");
  // The "--" divides the options of start-stop-daemon from the arguments meant for the installer.
  EXPECT_EQ(ReadFile(asked), "/sbin/start-stop-daemon --start --background --chdir " +
                                 dir.string() + " --exec " + installer.string() +
                                 " -- /UPDATE=1\n");
  const fs::path marker = dir / "Zentrova-1.9.0-linux-x86_64.run.started";
  // With --background the call returns without waiting for the installer, so the marker is awaited
  // for up to 10 s.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !fs::exists(marker) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ReadFile(marker), dir.string() + "\n") << "started in its folder";

  ::setenv("ZENTROVA_ELEVATE", declined.c_str(), 1);
  EXPECT_EQ(ErrorOf(StartElevatedDetached(installer, dir, {}, "installer")),
            "installer start declined");
  ::setenv("ZENTROVA_ELEVATE", (t.path() / "no-pkexec").c_str(), 1);
  EXPECT_EQ(ErrorOf(StartElevatedDetached(installer, dir, {}, "installer")),
            "Failed to start installer: pkexec did not start");
  ::unsetenv("ZENTROVA_ELEVATE");
}

// The single-instance lock and socket live in a folder of the user's own,
// never in one every account shares: there another account could take the
// name first and keep the program from starting.
TEST(SingleInstanceFolder, TheUsersRuntimeFolderElseAFolderOfTheirOwn) {
  TempDir t;
  // The three variables belong to the whole test process, so their values are kept and put back
  // for the tests that run later.
  const QByteArray saved_runtime = qgetenv("XDG_RUNTIME_DIR");
  const QByteArray saved_home = qgetenv("HOME");
  const QByteArray saved_cache = qgetenv("XDG_CACHE_HOME");
  ::setenv("XDG_RUNTIME_DIR", t.path().c_str(), 1);
  EXPECT_EQ(SingleInstance::RuntimeFolder().toStdString(), (t.path() / "zentrova").string());

  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("XDG_CACHE_HOME");
  ::setenv("HOME", (t.path() / "home").c_str(), 1);
  const std::string session_runtime = "/run/user/" + std::to_string(::geteuid());
  const std::string folder = SingleInstance::RuntimeFolder().toStdString();
  EXPECT_NE(fs::path(folder).parent_path(), fs::path("/tmp")) << folder;
  // Which fallback applies depends on the machine: the session folder under /run/user if it
  // exists, and otherwise the cache folder below HOME. Both outcomes are accepted, but never a
  // folder directly in /tmp.
  if (fs::is_directory(session_runtime)) {
    EXPECT_EQ(folder, session_runtime + "/zentrova");
  } else {
    EXPECT_EQ(folder, (t.path() / "home/.cache/zentrova-runtime").string());
  }
  ::setenv("XDG_RUNTIME_DIR", saved_runtime.constData(), 1);
  // qgetenv gives an empty value for an unset variable too, so an empty one is removed again and
  // not left set to "".
  if (saved_runtime.isEmpty()) ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("HOME", saved_home.constData(), 1);
  if (!saved_cache.isEmpty()) ::setenv("XDG_CACHE_HOME", saved_cache.constData(), 1);
}

TEST(AgentLink, DetachedStartPassesOnlyTheStandardStreams) {
  // What the program holds that a careless start would hand down: a
  // descriptor without close-on-exec (the web engine's sockets are such).
  TempDir t;
  int leaked = ::dup(2);
  // dup takes the lowest free number. If one of 0 to 2 were closed, the copy would land there and
  // look like a standard stream, and the test would prove nothing.
  ASSERT_GE(leaked, 3);
  const fs::path pid_file = t.path() / "pid";
  // The move makes the pid file appear complete, and exec keeps the pid, so the process looked at
  // below is the very one that was started.
  ASSERT_EQ(ErrorOf(StartDetached("/bin/sh", t.path(),
                                  {"-c", "echo $$ > pid.tmp && mv pid.tmp pid && exec sleep 300"})),
            "");
  ::close(leaked);
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fs::exists(pid_file));
  const int pid = std::stoi(ReadFile(pid_file));
  const std::string proc = "/proc/" + std::to_string(pid);
  // Until sleep runs, the shell or the loader may hold a file for a moment.
  const std::set<std::string> standard{"0", "1", "2"};
  std::set<std::string> fds;
  // Takes a new snapshot of the open descriptors until exactly 0, 1 and 2 remain or 5 s have
  // passed. The last snapshot is judged, so a descriptor that stays open fails the test.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;;) {
    fds.clear();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(proc + "/fd", ec)) {
      fds.insert(entry.path().filename().string());
    }
    if (fds == standard || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  std::error_code ec;
  const fs::path stdin_target = fs::read_symlink(proc + "/fd/0", ec);
  ::kill(pid, SIGKILL);
  EXPECT_EQ(fds, standard);
  EXPECT_EQ(stdin_target, "/dev/null");

  // A failed exec is still reported through the pipe kept until exec.
  EXPECT_EQ(ErrorOf(StartDetached("/nonexistent/program", t.path(), {})), std::strerror(ENOENT));
}

// Each entry is passed as one argument, so a space in the path needs no quotes, and a pair of
// quotes around the folder is taken off.
TEST(Installer, Arguments) {
  EXPECT_EQ(InstallerArguments("/opt/my root"),
            (std::vector<std::string>{"/UPDATE=1", "/DIR=/opt/my root", "/NORESTART"}));
  EXPECT_EQ(InstallerArguments("\"/opt/z\""),
            (std::vector<std::string>{"/UPDATE=1", "/DIR=/opt/z", "/NORESTART"}));
  EXPECT_EQ(InstallerArguments(""), (std::vector<std::string>{"/UPDATE=1", "/DIR=", "/NORESTART"}));
}

TEST(Installer, OnlyTheVerifiedDownload) {
  TempDir t;
  const fs::path root = t.path();
  const fs::path installer = root / "downloads" / "Zentrova-1.9.0-linux-x86_64.run";
  WriteFile(installer, "#!/bin/sh\n");
  WriteFile(root / "elsewhere" / "Zentrova-1.9.0-linux-x86_64.run", "#!/bin/sh\n");
  // This link has a proper installer name and leads to a real installer, so only a check of the
  // file type can refuse it.
  fs::create_symlink(installer, root / "downloads" / "Zentrova-2.0.0-linux-x86_64.run");
  // Builds the agent's answer for a version and a path, so that a case can make the two disagree.
  auto reply = [](const std::string& version, const fs::path& path) {
    return R"({"updateAvailable":true,"downloaded":{"version":")" + version + R"(","localPath":")" +
           path.string() + R"(","sizeBytes":10}})";
  };
  const std::string ok = reply("1.9.0", installer);
  EXPECT_EQ(ErrorOf(CheckInstallerRequest(installer, root.string(), root, ok)), "");
  // The install folder may also come in quotes, as InstallerArguments allows.
  EXPECT_EQ(ErrorOf(CheckInstallerRequest(installer, "\"" + root.string() + "\"", root, ok)), "");

  // Each case changes one thing against the accepted request. For the link the agent itself names
  // the link, so the path agrees and the file type decides. For 1.9.1 the path agrees but the file
  // name carries 1.9.0. The relative path is refused although it ends in the same names.
  struct Case {
    fs::path path;
    std::string dir, reply, error;
  } cases[] = {
      {installer, "/tmp", ok, "installer refused: the install folder is not the root folder"},
      {installer, root.string(), R"({"updateAvailable":true})",
       "installer refused: the agent reports no verified installer"},
      {installer, root.string(), "not json",
       "installer refused: the agent reports no verified installer"},
      {root / "elsewhere" / "Zentrova-1.9.0-linux-x86_64.run", root.string(), ok,
       "installer refused: not the verified installer"},
      {"/bin/sh", root.string(), ok, "installer refused: not the verified installer"},
      {root / "downloads" / "Zentrova-2.0.0-linux-x86_64.run", root.string(),
       reply("2.0.0", root / "downloads" / "Zentrova-2.0.0-linux-x86_64.run"),
       "installer refused: not a regular file"},
      {installer, root.string(), reply("1.9.1", installer),
       "installer refused: not the verified installer"},
      {"downloads/Zentrova-1.9.0-linux-x86_64.run", root.string(), ok,
       "installer refused: not the verified installer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(CheckInstallerRequest(c.path, c.dir, root, c.reply)), c.error) << c.path;
  }
}

TEST(Autostart, FreedesktopEntry) {
  TempDir t;
  ::setenv("XDG_CONFIG_HOME", t.path().c_str(), 1);
  // XDG_CONFIG_HOME points into the temporary folder, so the user's real autostart entry isn't
  // touched.
  EXPECT_EQ(AutostartEntryPath().toStdString(), (t.path() / "autostart/zentrova.desktop").string());
  EXPECT_FALSE(IsAutostartEnabled());
  // The path holds a space and a "$" because both need care in the Exec line of a desktop entry.
  EXPECT_EQ(ErrorOf(EnableAutostart("/opt/my $root/Zentrova")), "");
  EXPECT_TRUE(IsAutostartEnabled());
  const std::string text = ReadFile(t.path() / "autostart/zentrova.desktop");
  // The space calls for quotes around the path, and inside them "$" gets a backslash. The doubled
  // backslash here is C++ escaping for a single one in the file.
  EXPECT_NE(text.find("Exec=\"/opt/my \\$root/Zentrova\" --zentrova-startup --minimized\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(ErrorOf(DisableAutostart()), "");
  EXPECT_FALSE(IsAutostartEnabled());
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace zentrova::desktop
