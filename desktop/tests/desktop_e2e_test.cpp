// The built program as the user gets it, under Xvfb with a tray (trayer), in
// a private network namespace: it starts the agent that is down, renders the
// embedded page, answers a second start, keeps the agent running when it
// ends, writes its log in the described form, and what it opens holds
// nothing of it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

#include "main/agent_link.h"
#include "tray_selection.h"

namespace zentrova::desktop {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kAgentBuild = ZENTROVA_AGENT_BUILD;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool WaitUntil(const std::function<bool()>& done, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QThread::msleep(200);
  }
  return true;
}

// The pids of the running programs named `name` whose environment holds
// `entry` (zombies left out).
std::vector<int> ProcessesWith(const std::string& name, const std::string& entry) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator("/proc", ec)) {
    const std::string pid = dir.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code exe_ec;
    if (fs::read_symlink(dir.path() / "exe", exe_ec).filename() != name) continue;
    std::string environ = ReadFile(dir.path() / "environ");
    std::replace(environ.begin(), environ.end(), '\0', '\n');
    if (("\n" + environ).find("\n" + entry + "\n") != std::string::npos) {
      out.push_back(std::stoi(pid));
    }
  }
  return out;
}

bool AgentAnswers() {
  auto reply = LoopbackRequest(kDefaultApiPort, "GET", "/v1/health", "", 200ms, 1000ms);
  return reply && reply->status == 200;
}

class DesktopE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run under xvfb-run";
    char tmpl[] = "/tmp/zentrova-desktop-e2e-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    ::chmod(base_.c_str(), 0755);
    root_ = base_ / "root";
    fs::create_directories(root_);
    // The installer places the programs, from links under their installed
    // names: the agent, this test's build of the desktop program, and zova
    // from beside the installer. No hosts helper: the machine's hosts file
    // is not this test's.
    const fs::path installer = kAgentBuild / "backend/apps/zentrova-install/zentrova-install";
    const fs::path programs = base_ / "programs";
    fs::create_directories(programs);
    fs::create_symlink(kAgentBuild / "backend/apps/zentrova-agent/zentrova-agent",
                       programs / "zentrova-agent");
    fs::create_symlink(fs::absolute(ZENTROVA_DESKTOP_PROGRAM), programs / "Zentrova");
    if (fs::exists(installer.parent_path() / "zova")) {
      fs::create_symlink(installer.parent_path() / "zova", programs / "zova");
    }
    QProcess install;
    install.start(QString::fromStdString(installer.string()),
                  {"--programs", QString::fromStdString(programs.string()),
                   QString::fromStdString(root_.string())});
    ASSERT_TRUE(install.waitForFinished(120000));
    ASSERT_EQ(install.exitCode(), 0) << install.readAllStandardError().toStdString();
    fs::create_directories(base_ / "run");
    ::chmod((base_ / "run").c_str(), 0700);
    fs::create_directories(base_ / "home");

    env_ = QProcessEnvironment::systemEnvironment();
    env_.insert("XDG_RUNTIME_DIR", QString::fromStdString((base_ / "run").string()));
    env_.insert("HOME", QString::fromStdString((base_ / "home").string()));
    env_.insert("XDG_CONFIG_HOME", QString::fromStdString((base_ / "home/.config").string()));
    env_.insert("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox");
    env_.remove("ZENTROVA_DESKTOP_ROOT");

    out_ = fs::path(ZENTROVA_TEST_OUTPUT_DIR);
    fs::create_directories(out_);
  }

  void StartTray() {
    // A program started before the tray has taken its selection finds no
    // tray: wait for it. On a loaded machine a trayer has been seen running
    // and silent for tens of seconds before it took the selection, so each
    // attempt gets a minute, and one that did not make it says where it was.
    // Trayers have also been seen ending at once, unable to open the display
    // for a few seconds in a row while the display answered again moments
    // later: the wait notices a trayer's end (waiting on the process, not
    // sleeping), and the next attempt waits until the display opens, for up
    // to a minute and a half of attempts.
    QElapsedTimer overall;
    overall.start();
    for (int attempt = 1; overall.elapsed() < 90000; ++attempt) {
      QElapsedTimer opened;
      opened.start();
      const bool opens = WaitUntil(DisplayOpens, 30000);
      if (!opens || opened.elapsed() > 1000) {
        std::cerr << "tray attempt " << attempt << ": the display "
                  << (opens ? "opened" : "did not open") << " after " << opened.elapsed()
                  << " ms\n";
      }
      tray_.setProcessEnvironment(env_);
      tray_.setProcessChannelMode(QProcess::MergedChannels);
      tray_.start("trayer", {"--edge", "bottom", "--align", "right", "--widthtype", "pixel",
                             "--width", "120", "--heighttype", "pixel", "--height", "32"});
      ASSERT_TRUE(tray_.waitForStarted());
      QElapsedTimer waited;
      waited.start();
      while (!TraySelectionOwned() && tray_.state() == QProcess::Running &&
             waited.elapsed() < 60000) {
        tray_.waitForFinished(20);
      }
      const bool owned = TraySelectionOwned();
      if (!owned || waited.elapsed() > 2000) {
        const std::string proc = "/proc/" + std::to_string(tray_.processId());
        std::cerr << "tray attempt " << attempt << ": selection " << (owned ? "taken" : "not taken")
                  << " after " << waited.elapsed() << " ms; trayer "
                  << (tray_.state() == QProcess::Running
                          ? std::string("running")
                          : "ended with " + std::to_string(tray_.exitCode()))
                  << ", waiting in " << ReadFile(proc + "/wchan")
                  << ", its stat: " << ReadFile(proc + "/stat")
                  << ", its output: " << tray_.readAll().toStdString() << "\n";
      }
      if (owned) return;
      tray_.kill();
      tray_.waitForFinished(5000);
      QThread::msleep(500);
    }
    // The X server's messages (xvfb-run -e), the last of them.
    const std::string xvfb = ReadFile(out_ / "xvfb.log");
    FAIL() << "no tray took the selection (see above); the X server's log ends:\n"
           << xvfb.substr(xvfb.size() > 3000 ? xvfb.size() - 3000 : 0);
  }

  void TearDown() override {
    if (desktop_.state() != QProcess::NotRunning) {
      desktop_.terminate();
      desktop_.waitForFinished(5000);
    }
    (void)StopAgent();  // the default port of the private network
    if (tray_.state() != QProcess::NotRunning) {
      tray_.terminate();
      tray_.waitForFinished(3000);
    }
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  QProcess* StartDesktop(QProcess& p, const QStringList& args = {}) {
    p.setProcessEnvironment(env_);
    p.setProgram(QString::fromStdString((root_ / "agent/Zentrova").string()));
    p.setArguments(args);
    p.setStandardOutputFile(QString::fromStdString((out_ / "desktop.out").string()),
                            QIODevice::Append);
    p.setStandardErrorFile(QString::fromStdString((out_ / "desktop.out").string()),
                           QIODevice::Append);
    p.start();
    return &p;
  }

  // Screenshots of the X screen until the pixel at (x, y) has `colour`.
  bool WaitForColour(int x, int y, QRgb colour, const fs::path& shot) {
    return WaitUntil(
        [&] {
          QProcess import;
          import.setProcessEnvironment(env_);
          import.start("import", {"-window", "root", QString::fromStdString(shot.string())});
          if (!import.waitForFinished(10000) || import.exitCode() != 0) return false;
          QImage image(QString::fromStdString(shot.string()));
          return !image.isNull() && (image.pixel(x, y) & 0xffffff) == (colour & 0xffffff);
        },
        40000);
  }

  fs::path base_, root_, out_;
  QProcessEnvironment env_;
  QProcess tray_, desktop_;
};

TEST_F(DesktopE2e, StartsAgentRendersAnswersSecondStartAndLogs) {
  StartTray();
  ASSERT_FALSE(AgentAnswers()) << "an agent already answers in this network";
  StartDesktop(desktop_);
  ASSERT_TRUE(desktop_.waitForStarted());

  // The agent check starts the agent that was down.
  ASSERT_TRUE(WaitUntil(AgentAnswers, 30000)) << ReadFile(out_ / "desktop.out");
  EXPECT_TRUE(fs::exists(root_ / "logs/agent/agent.log"));  // the agent of this root

  // The embedded page renders and its bridge answers (the placeholder page
  // turns #e11d48 once agent_test resolves).
  EXPECT_TRUE(WaitForColour(300, 300, qRgb(0xe1, 0x1d, 0x48), out_ / "main-window.png"))
      << "see " << (out_ / "main-window.png");

  // A second start hands over and ends with 0; so does a logon start.
  QProcess second, logon;
  StartDesktop(second);
  ASSERT_TRUE(second.waitForFinished(15000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  StartDesktop(logon, {"--zentrova-startup", "--minimized"});
  ASSERT_TRUE(logon.waitForFinished(15000));
  EXPECT_EQ(logon.exitCode(), 0);
  EXPECT_EQ(desktop_.state(), QProcess::Running);
  EXPECT_TRUE(WaitForColour(300, 300, qRgb(0xe1, 0x1d, 0x48), out_ / "after-second-start.png"));

  // Ending the program leaves the agent running, and only the agent: the
  // web engine's processes end with the program, the agent holding none of
  // their descriptors.
  const std::string our_env = "XDG_RUNTIME_DIR=" + (base_ / "run").string();
  EXPECT_FALSE(ProcessesWith("QtWebEngineProcess", our_env).empty());
  desktop_.terminate();
  ASSERT_TRUE(desktop_.waitForFinished(10000));
  EXPECT_TRUE(AgentAnswers());
  EXPECT_TRUE(
      WaitUntil([&] { return ProcessesWith("QtWebEngineProcess", our_env).empty(); }, 10000))
      << ProcessesWith("QtWebEngineProcess", our_env).size() << " still running";

  // The log: every line "YYYY/MM/DD hh:mm:ss <message>".
  const auto lines = Lines(ReadFile(root_ / "logs/ui.log"));
  ASSERT_FALSE(lines.empty());
  const std::regex form(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\r\n]+$)");
  std::vector<std::string> messages;
  for (const auto& line : lines) {
    EXPECT_TRUE(std::regex_match(line, form)) << line;
    messages.push_back(line.size() > 20 ? line.substr(20) : "");
  }
  EXPECT_EQ(messages.front(), "Zentrova UI starting");
  EXPECT_EQ(messages.at(1), "tray icon created");
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Zentrova UI starting"), 3);
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "second instance launch signaled (startup=false)"),
            1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "second instance launch signaled (startup=true)"),
            1);
  fs::copy_file(root_ / "logs/ui.log", out_ / "ui.log", fs::copy_options::overwrite_existing);
}

// What the program opens (a folder's file manager) gets only the standard
// streams, in a session of its own, and may outlive the program; the
// program's Exit leaves none of its own processes behind however long the
// opened one runs (a web engine descriptor it held would keep the engine's
// helpers alive). The stand-in opener lists its descriptors (ls adds its own
// 3), then stays as the opened program. The page is driven through the web
// engine's DevTools endpoint.
TEST_F(DesktopE2e, AnOpenedProgramHoldsNothingOfTheProgramAndExitLeavesNothing) {
  const QString node = QStandardPaths::findExecutable("node");
  if (node.isEmpty()) GTEST_SKIP() << "node is missing";
  const fs::path bin = base_ / "bin", opened = base_ / "opened";
  fs::create_directories(bin);
  fs::create_directories(opened);
  {
    std::ofstream opener(bin / "xdg-open");
    opener
        << "#!/bin/sh\n"
           "ls /proc/self/fd | sort -n | tr '\\n' ' ' > \"$1/fds.tmp\"\n"
           "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ] && echo own-session >> \"$1/fds.tmp\"\n"
           "mv \"$1/fds.tmp\" \"$1/fds\"\n"
           "exec sleep 600\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  env_.insert("PATH", QString::fromStdString(bin.string()) + ":" + env_.value("PATH"));
  env_.insert("QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:39222");
  const std::string our_env = "XDG_RUNTIME_DIR=" + (base_ / "run").string();
  struct Reap {
    std::string env;
    ~Reap() {
      for (int pid : ProcessesWith("sleep", env)) ::kill(pid, SIGKILL);
    }
  } reap{our_env};

  StartDesktop(desktop_);
  ASSERT_TRUE(desktop_.waitForStarted());
  ASSERT_TRUE(WaitUntil(AgentAnswers, 30000)) << ReadFile(out_ / "desktop.out");
  ASSERT_TRUE(WaitForColour(300, 300, qRgb(0xe1, 0x1d, 0x48), out_ / "opener-main-window.png"));
  const auto eval = [&](const std::string& expression) {
    QProcess run;
    run.start(node, {"--experimental-websocket", ZENTROVA_PAGE_EVAL, "39222",
                     "zentrova://app/index.html", QString::fromStdString(expression)});
    if (!run.waitForFinished(30000)) return std::string("no answer");
    return run.readAllStandardOutput().toStdString() + run.readAllStandardError().toStdString();
  };
  EXPECT_EQ(eval("window.__ZENTROVA_DESKTOP__.invoke('opener:open-path', {path: '" +
                 opened.string() + "'})"),
            "null\n");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(opened / "fds"); }, 10000));
  EXPECT_EQ(ReadFile(opened / "fds"), "0 1 2 3 own-session\n");
  const std::vector<int> opened_program = ProcessesWith("sleep", our_env);
  ASSERT_EQ(opened_program.size(), 1u);
  EXPECT_FALSE(ProcessesWith("QtWebEngineProcess", our_env).empty());

  // Exit (the tray's, after the agent's stop): the program ends with 0, its
  // web engine with it; the opened program lives on.
  (void)eval("window.__ZENTROVA_DESKTOP__.invoke('app_close')");
  ASSERT_TRUE(desktop_.waitForFinished(15000));
  EXPECT_EQ(desktop_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(desktop_.exitCode(), 0);
  EXPECT_TRUE(
      WaitUntil([&] { return ProcessesWith("QtWebEngineProcess", our_env).empty(); }, 10000))
      << ProcessesWith("QtWebEngineProcess", our_env).size() << " still running";
  EXPECT_EQ(ProcessesWith("sleep", our_env), opened_program);
}

// Many desktops have no tray, and a bare X server never has one: the
// program says so in its log and goes on.
TEST_F(DesktopE2e, RunsWithoutATray) {
  StartDesktop(desktop_);
  ASSERT_TRUE(desktop_.waitForStarted());
  EXPECT_TRUE(WaitForColour(300, 300, qRgb(0xe1, 0x1d, 0x48), out_ / "no-tray.png"));
  EXPECT_EQ(desktop_.state(), QProcess::Running);
  const auto lines = Lines(ReadFile(root_ / "logs/ui.log"));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1].substr(20),
            "tray icon created; no system tray available (closing the main window minimizes it)");
}

// The program as shipped, with the built web UI, under a real window
// manager (openbox): the page draws the window's only title bar, and its
// buttons and free space move, maximise and minimise the window through it.
class RealUiE2e : public DesktopE2e {
 protected:
  // Runs a tool on the test's display and gives its output ("" on failure).
  std::string Tool(const QString& program, const QStringList& args) {
    QProcess p;
    p.setProcessEnvironment(env_);
    p.start(program, args);
    if (!p.waitForFinished(15000) || p.exitCode() != 0) return "";
    return p.readAllStandardOutput().toStdString();
  }

  struct Geometry {
    int x = -1, y = -1, width = 0, height = 0;
    bool operator==(const Geometry&) const = default;
  };
  // The program's shown main window. Qt may replace the native window
  // while the web view sets up its surface, so every look finds it anew.
  bool FindWindow() {
    const QString id =
        QString::fromStdString(
            Tool("xdotool", {"search", "--onlyvisible", "--pid",
                             QString::number(desktop_.processId()), "--name", "^Zentrova$"}))
            .trimmed()
            .split('\n')
            .value(0);
    if (!id.isEmpty()) window_ = id;
    return !id.isEmpty();
  }
  Geometry WindowGeometry() {
    Geometry g;
    if (!FindWindow()) return g;
    for (const auto& line : Lines(Tool("xdotool", {"getwindowgeometry", "--shell", window_}))) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      const int value = std::atoi(line.c_str() + eq + 1);
      if (key == "X") g.x = value;
      if (key == "Y") g.y = value;
      if (key == "WIDTH") g.width = value;
      if (key == "HEIGHT") g.height = value;
    }
    return g;
  }
  std::string Prop(const char* name) { return Tool("xprop", {"-id", window_, name}); }

  QImage Shot(const fs::path& file) {
    Tool("import", {"-window", "root", QString::fromStdString(file.string())});
    return QImage(QString::fromStdString(file.string()));
  }

  // The title bar as the page draws it at `g`: the theme's bar colour along
  // the row through its middle (brand and buttons left out) and its border
  // line at the bottom.
  static std::string TitleBarFault(const QImage& image, const Geometry& g) {
    if (image.isNull()) return "no screenshot";
    const QRgb bar = image.pixel(g.x + g.width / 2, g.y + 16) & 0xffffff;
    if (bar != (qRgb(0x11, 0x13, 0x18) & 0xffffff) && bar != (qRgb(0xec, 0xee, 0xf2) & 0xffffff)) {
      return "no title-bar colour at its middle";
    }
    for (int x = g.x + 200; x < g.x + g.width - 300; x += 10) {
      if ((image.pixel(x, g.y + 16) & 0xffffff) != bar) return "row y=16 not uniform";
      if ((image.pixel(x, g.y + 31) & 0xffffff) == bar) return "no border under the bar";
    }
    return "";
  }

  // Presses the left button on the window's button `from_right` (0 = close)
  // at its centre: each is 44 px wide at the bar's right end.
  void ClickWindowButton(const Geometry& g, int from_right) {
    const int x = g.x + g.width - 44 * from_right - 22;
    Tool("xdotool", {"mousemove", QString::number(x), QString::number(g.y + 16)});
    Tool("xdotool", {"click", "1"});
  }

  // What every test here needs first: the real page embedded (else the
  // test is skipped), xdotool, the program where the agent looks for it, and
  // a window manager that answers on the display. The caller returns when
  // this skipped or failed.
  void StartWithWindowManager() {
    if (!ZENTROVA_REAL_UI_EMBEDDED) {
      GTEST_SKIP() << "the program embeds the placeholder UI: desktop/ui/dist had no index.html "
                      "at configure time (npm run build in desktop/ui, then configure again)";
    }
    ASSERT_FALSE(Tool("which", {"xdotool"}).empty())
        << "xdotool missing (scripts/setup-deps.sh --desktop)";
    fs::copy_file(ZENTROVA_REAL_PROGRAM, root_ / "agent/Zentrova",
                  fs::copy_options::overwrite_existing);
    wm_.setProcessEnvironment(env_);
    // --replace: a window manager still leaving the display (the last test's)
    // is taken over instead of making this one give up.
    wm_.start("openbox", {"--sm-disable", "--replace"});
    ASSERT_TRUE(wm_.waitForStarted()) << "openbox missing (scripts/setup-deps.sh --desktop)";
    ASSERT_TRUE(WaitUntil(
        [&] {
          return Tool("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
                 std::string::npos;
        },
        15000))
        << "openbox did not take the display: " << wm_.readAllStandardError().toStdString();
  }

  void TearDown() override {
    DesktopE2e::TearDown();
    if (wm_.state() != QProcess::NotRunning) {
      wm_.terminate();
      wm_.waitForFinished(5000);
    }
  }

  QProcess wm_;
  QString window_;
};

TEST_F(RealUiE2e, TitleBarAndWindowButtonsWork) {
  StartWithWindowManager();
  if (IsSkipped() || HasFatalFailure()) return;
  // The window manager names itself before it has published the work area.
  std::string workarea;
  ASSERT_TRUE(WaitUntil(
      [&] {
        workarea = Tool("xprop", {"-root", "-notype", "_NET_WORKAREA"});
        return workarea.find(" = ") != std::string::npos;
      },
      15000))
      << workarea;

  StartDesktop(desktop_);
  ASSERT_TRUE(desktop_.waitForStarted());
  ASSERT_TRUE(WaitUntil([&] { return FindWindow(); }, 30000)) << ReadFile(out_ / "desktop.out");

  // The page has drawn its title bar, with the agent's version beside the
  // name once the agent it started answers. A fresh installation's
  // first-run notice would dim the page and hold its input: it is marked
  // seen here, and closed with Escape when the page showed it first.
  ASSERT_TRUE(WaitUntil(AgentAnswers, 30000)) << ReadFile(out_ / "desktop.out");
  // The answer writes a file and flushes it to the disk, which can take
  // seconds while the whole test set runs (3 s once ran out).
  auto seen =
      LoopbackRequest(kDefaultApiPort, "POST", "/v1/analytics/notice-seen", "", 2000ms, 15000ms);
  ASSERT_TRUE(seen) << seen.error();
  ASSERT_EQ(seen->status, 200) << seen->body;
  Geometry normal = WindowGeometry();
  ASSERT_GT(normal.width, 600);
  std::string fault;
  int settled = 0;  // consecutive screenshots showing the bar
  ASSERT_TRUE(WaitUntil(
      [&] {
        const Geometry g = WindowGeometry();
        const QImage image = Shot(out_ / "main-window-real.png");
        fault = TitleBarFault(image, g);
        if (fault.empty()) {
          const QRgb bar = image.pixel(g.x + g.width / 2, g.y + 16);
          fault = "no version beside the name";
          for (int x = g.x + 85; x < g.x + 150 && !fault.empty(); ++x) {
            for (int y = g.y + 8; y < g.y + 24; ++y) {
              if (image.pixel(x, y) != bar) fault.clear();
            }
          }
        } else {
          Tool("xdotool", {"key", "Escape"});
        }
        settled = fault.empty() ? settled + 1 : 0;
        return settled == 2;
      },
      40000))
      << fault << "; see " << (out_ / "main-window-real.png");
  normal = WindowGeometry();

  // No system frame: the window manager adds no border or title of its own.
  EXPECT_NE(Prop("_NET_FRAME_EXTENTS").find("= 0, 0, 0, 0"), std::string::npos)
      << Prop("_NET_FRAME_EXTENTS");

  // The page takes the pointer once its minimise button lights up under it.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const int x = normal.x + normal.width - 44 * 2 - 22;
        Tool("xdotool", {"mousemove", QString::number(x), QString::number(normal.y + 16)});
        const QImage image = Shot(out_ / "main-window-hover.png");
        return !image.isNull() && (image.pixel(x - 20, normal.y + 4) & 0xffffff) !=
                                      (image.pixel(x - 30, normal.y + 4) & 0xffffff);
      },
      20000));

  // A drag on the bar's free space moves the window by the pointer's way.
  const int grab_x = normal.x + normal.width / 2 - 150, grab_y = normal.y + 16;
  Tool("xdotool", {"mousemove", QString::number(grab_x), QString::number(grab_y)});
  Tool("xdotool", {"mousedown", "1"});
  // The window manager takes the pointer only once the page has asked, and
  // from then on the window follows the pointer's motion: the pointer
  // wiggles by a pixel until it does, then travels (120, 90).
  Geometry moved, start;
  int wiggle = 0;
  const auto move_to = [&](int dx, int dy) {
    Tool("xdotool", {"mousemove", QString::number(grab_x + dx), QString::number(grab_y + dy)});
  };
  bool did_move = WaitUntil(
      [&] {
        move_to(++wiggle % 2, 0);
        moved = WindowGeometry();
        return moved.x != normal.x || moved.y != normal.y;
      },
      10000);
  did_move = did_move && WaitUntil(
                             [&] {
                               start = moved;
                               moved = WindowGeometry();
                               return moved == start;
                             },
                             5000);
  move_to(wiggle % 2 + 120, 90);
  did_move = did_move && WaitUntil(
                             [&] {
                               moved = WindowGeometry();
                               return moved.x == start.x + 120 && moved.y == start.y + 90;
                             },
                             5000);
  Tool("xdotool", {"mouseup", "1"});
  EXPECT_TRUE(did_move) << "window at " << moved.x << "," << moved.y << ", was " << normal.x << ","
                        << normal.y << " then " << start.x << "," << start.y;
  normal = WindowGeometry();

  // Maximise fills the work area, the bar along the screen's top; the same
  // button then restores the window where it was.
  ClickWindowButton(normal, 1);
  Geometry maximized;
  EXPECT_TRUE(WaitUntil(
      [&] {
        maximized = WindowGeometry();
        return maximized.width > normal.width && maximized.height > normal.height &&
               Prop("_NET_WM_STATE").find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
      },
      10000));
  std::ostringstream area;
  area << "= " << maximized.x << ", " << maximized.y << ", " << maximized.width << ", "
       << maximized.height;
  EXPECT_NE(workarea.find(area.str()), std::string::npos) << workarea << " vs " << area.str();
  EXPECT_TRUE(WaitUntil(
      [&] {
        fault = TitleBarFault(Shot(out_ / "main-window-maximized.png"), maximized);
        return fault.empty();
      },
      10000))
      << fault;
  ClickWindowButton(maximized, 1);
  EXPECT_TRUE(WaitUntil([&] { return WindowGeometry() == normal; }, 10000));

  // A double click on the bar's free space maximises, and another restores.
  const auto double_click_bar = [&](const Geometry& g) {
    Tool("xdotool", {"mousemove", QString::number(g.x + g.width / 2 - 150),
                     QString::number(g.y + 16), "click", "--repeat", "2", "--delay", "80", "1"});
  };
  double_click_bar(normal);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Prop("_NET_WM_STATE").find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
      },
      10000))
      << "a double click on the title bar did not maximise";
  double_click_bar(WindowGeometry());
  EXPECT_TRUE(WaitUntil([&] { return WindowGeometry() == normal; }, 10000))
      << "a second double click did not restore";

  // Minimise iconifies it.
  ClickWindowButton(normal, 2);
  EXPECT_TRUE(
      WaitUntil([&] { return Prop("WM_STATE").find("Iconic") != std::string::npos; }, 10000))
      << Prop("WM_STATE");
  Shot(out_ / "main-window-minimized.png");
  EXPECT_EQ(desktop_.state(), QProcess::Running);
}

// The tray popup as the user meets it: a right click on the icon in the
// tray host shows the popup page with its bottom-right corner at the click
// point, and the next right click hides it again.
TEST_F(RealUiE2e, TrayPopupOpensOnTheIcon) {
  StartWithWindowManager();
  if (IsSkipped() || HasFatalFailure()) return;
  StartTray();
  StartDesktop(desktop_);
  ASSERT_TRUE(desktop_.waitForStarted());
  ASSERT_TRUE(WaitUntil(AgentAnswers, 30000)) << ReadFile(out_ / "desktop.out");

  // The program's windows that show, with their geometry.
  const auto shown = [&] {
    std::vector<std::pair<QString, Geometry>> out;
    const QString ids = QString::fromStdString(Tool(
        "xdotool", {"search", "--onlyvisible", "--pid", QString::number(desktop_.processId())}));
    for (const QString& id : ids.split('\n', Qt::SkipEmptyParts)) {
      Geometry g;
      for (const auto& line : Lines(Tool("xdotool", {"getwindowgeometry", "--shell", id}))) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const int value = std::atoi(line.c_str() + eq + 1);
        const std::string key = line.substr(0, eq);
        if (key == "X") g.x = value;
        if (key == "Y") g.y = value;
        if (key == "WIDTH") g.width = value;
        if (key == "HEIGHT") g.height = value;
      }
      out.emplace_back(id, g);
    }
    return out;
  };
  // The icon: the program's small window inside the tray host's strip along
  // the screen's bottom edge.
  Geometry icon;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& [id, g] : shown()) {
          if (g.width > 0 && g.width <= 48 && g.height <= 48 && g.y > 900) icon = g;
        }
        return icon.width > 0;
      },
      30000))
      << "no tray icon window; see " << (out_ / "desktop.out");
  const int click_x = icon.x + icon.width / 2, click_y = icon.y + icon.height / 2;
  const auto popup = [&] {
    for (const auto& [id, g] : shown()) {
      if (g.width == 217 && g.height == 292) return g;
    }
    return Geometry{};
  };
  const auto right_click = [&] {
    Tool("xdotool", {"mousemove", QString::number(click_x), QString::number(click_y)});
    Tool("xdotool", {"click", "3"});
  };

  right_click();
  Geometry at;
  ASSERT_TRUE(WaitUntil(
      [&] {
        at = popup();
        return at.width > 0;
      },
      15000))
      << "the popup did not show";
  EXPECT_EQ(at.x, std::max(click_x - 217, 0));
  EXPECT_EQ(at.y, std::max(click_y - 292 - 4, 0));

  // The page has drawn its rows: the panel's colour of either theme in the
  // exit row right of its label, and something else (text, separators)
  // above it.
  std::string fault;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const QImage image = Shot(out_ / "tray-popup.png");
        if (image.isNull()) return (fault = "no screenshot"), false;
        const QRgb panel = image.pixel(at.x + 190, at.y + 282) & 0xffffff;
        if (panel != (qRgb(0xf7, 0xf8, 0xfa) & 0xffffff) &&
            panel != (qRgb(0x16, 0x18, 0x1d) & 0xffffff)) {
          return (fault = "no panel colour at the bottom"), false;
        }
        int other = 0;
        for (int y = at.y + 8; y < at.y + 250; y += 2) {
          for (int x = at.x + 8; x < at.x + 200; x += 2) {
            if ((image.pixel(x, y) & 0xffffff) != panel) ++other;
          }
        }
        fault = other > 300 ? "" : "no rows drawn";
        return fault.empty();
      },
      20000))
      << fault << "; see " << (out_ / "tray-popup.png");

  // A second right click hides it, also one soon enough after the first to
  // count as a double click.
  right_click();
  EXPECT_TRUE(WaitUntil([&] { return popup().width == 0; }, 10000));
  Shot(out_ / "tray-popup-hidden.png");
  EXPECT_EQ(desktop_.state(), QProcess::Running);
  fs::copy_file(root_ / "logs/ui.log", out_ / "tray-popup-ui.log",
                fs::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace zentrova::desktop

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
