// The built program as the user gets it, under Xvfb with a tray (trayer), in
// a private network namespace: it starts the agent that is down, renders the
// embedded page, answers a second start, keeps the agent running when it
// ends, and writes its log in the described form.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QThread>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "main/agent_link.h"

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
    QProcess install;
    install.start(QString::fromStdString(
                      (kAgentBuild / "backend/apps/zentrova-install/zentrova-install").string()),
                  {QString::fromStdString(root_.string())});
    ASSERT_TRUE(install.waitForFinished(120000));
    ASSERT_EQ(install.exitCode(), 0) << install.readAllStandardError().toStdString();
    fs::create_directories(root_ / "agent");
    fs::copy_file(kAgentBuild / "backend/apps/zentrova-agent/zentrova-agent",
                  root_ / "agent/zentrova-agent");
    fs::copy_file(ZENTROVA_DESKTOP_PROGRAM, root_ / "agent/Zentrova");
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
    tray_.setProcessEnvironment(env_);
    tray_.start("trayer", {"--edge", "bottom", "--align", "right", "--widthtype", "pixel",
                           "--width", "120", "--heighttype", "pixel", "--height", "32"});
    ASSERT_TRUE(tray_.waitForStarted());
    QThread::msleep(800);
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

}  // namespace
}  // namespace zentrova::desktop

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
