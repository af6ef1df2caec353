#include "main/launch.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace zentrova::desktop {
namespace fs = std::filesystem;

namespace {

// What a watched program's standard error keeps, and the longest line shown.
constexpr size_t kOutputKept = 16 * 1024;
constexpr size_t kLineShown = 400;

int ReadRetrying(int fd, void* buffer, size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

// A program and its arguments as execv takes them; lives while they are used.
struct Exec {
  Exec(const fs::path& program, const fs::path& work_dir, const std::vector<std::string>& args)
      : prog(program.string()), dir(work_dir.string()), fd_limit(DescriptorLimit()) {
    argv.push_back(const_cast<char*>(prog.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
  }
  std::string prog, dir;
  std::vector<char*> argv;
  int fd_limit;
};

// The forked child's last steps: default signal handling, standard input
// and output on /dev/null, standard error on `stderr_fd` (/dev/null when
// negative), the work folder, exec. A failed step's errno goes to `report`
// (close-on-exec, so it closes unwritten on success). Only async-signal-safe
// calls.
[[noreturn]] void ExecInChild(const Exec& exec, int stderr_fd, int report) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  int null_fd = ::open("/dev/null", O_RDWR);
  int err = 0;
  if (null_fd < 0 || ::chdir(exec.dir.c_str()) != 0) {
    err = errno;
  } else {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(stderr_fd >= 0 ? stderr_fd : null_fd, 2);
    // The program holds descriptors the started one must not keep alive
    // (the web engine's sockets and shared memory among them): only 0-2
    // pass. Close-on-exec rather than closed, so the report pipe still
    // tells of a failed exec.
    CloseOnExecFrom3(exec.fd_limit);
    ::execv(exec.prog.c_str(), exec.argv.data());
    err = errno;
  }
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// The errno a child wrote to the report pipe before it ended or exec'd; 0
// when exec closed the pipe unwritten. Closes the read end.
int ReadReport(int report) {
  int err = 0;
  const int n = ReadRetrying(report, &err, sizeof err);
  ::close(report);
  return n == static_cast<int>(sizeof err) ? err : 0;
}

void WaitForChild(pid_t child, int* status) {
  while (::waitpid(child, status, 0) < 0 && errno == EINTR) {
  }
}

std::string DescribeEnd(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = ::strsignal(sig);
    return "signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : "");
  }
  return "status " + std::to_string(status);
}

// How long an opener is watched: xdg-open that finds no program for the
// path's type (or one that needs a terminal there is none of) ends at once
// with a failure; one still running then has opened it.
constexpr int kOpenerWatchMs = 1500;

// The last non-blank line of an opener's error output.
QString LastLine(const QByteArray& output) {
  const QStringList lines = QString::fromUtf8(output).trimmed().split('\n');
  return lines.isEmpty() ? QString() : lines.last().trimmed().left(300);
}

}  // namespace

void OpenWithDesktop(const QString& target, const std::function<void(const Status&)>& done) {
  const auto fail = [](const QString& text) { return Status(Fail(text.toStdString())); };
  const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  if (opener.isEmpty()) {
    return done(fail("cannot open " + target + ": no opener (xdg-open is not installed)"));
  }
  // The process lives on its own once the watch is over: it goes when it
  // ends, and the answer is given once, by whichever comes first.
  auto* process = new QProcess(qApp);
  auto answered = std::make_shared<bool>(false);
  auto answer = [answered, done](const Status& s) {
    if (*answered) return;
    *answered = true;
    done(s);
  };
  process->setProgram(opener);
  process->setArguments({target});
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardInputFile(QProcess::nullDevice());
  // Standard input, output and error only, in a session of its own.
  const int fd_limit = DescriptorLimit();
  process->setChildProcessModifier([fd_limit] {
    CloseOnExecFrom3(fd_limit);
    ::setsid();
  });
  QObject::connect(process, &QProcess::errorOccurred, process,
                   [process, answer, target, fail](QProcess::ProcessError error) {
                     if (error != QProcess::FailedToStart) return;
                     answer(fail("cannot open " + target + ": " + process->errorString()));
                     process->deleteLater();
                   });
  QObject::connect(process, &QProcess::finished, process,
                   [process, answer, target, fail](int code, QProcess::ExitStatus status) {
                     const QString why = LastLine(process->readAllStandardError());
                     if (status == QProcess::NormalExit && code == 0) {
                       answer({});
                     } else {
                       QString text = "cannot open " + target + ": xdg-open " +
                                      (status == QProcess::NormalExit
                                           ? QStringLiteral("exited with %1").arg(code)
                                           : QStringLiteral("crashed"));
                       if (!why.isEmpty()) text += ": " + why;
                       answer(fail(text));
                     }
                     process->deleteLater();
                   });
  // Still running: it opened the target. Not owned by the application from
  // then on, so the program's end does not end what it opened.
  QTimer::singleShot(kOpenerWatchMs, process, [process, answer] {
    answer({});
    process->setParent(nullptr);
  });
  process->start();
}

int DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

void CloseOnExecFrom3(int limit) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < limit; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Not QProcess::startDetached: Qt 6.4's runs no child modifier (the hook
// that arrives with 6.6's setUnixProcessParameters), so the started program
// would keep every descriptor of ours without close-on-exec.
Status StartDetached(const fs::path& program, const fs::path& work_dir,
                     const std::vector<std::string>& args) {
  const Exec exec(program, work_dir, args);
  int report[2];  // the grandchild's exec error, if any; closed on exec
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(std::strerror(errno));
  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Fail(std::strerror(e));
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    ExecInChild(exec, -1, report[1]);
  }
  ::close(report[1]);
  int status = 0;
  WaitForChild(child, &status);
  if (int err = ReadReport(report[0]); err != 0) return Fail(std::strerror(err));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail("fork failed");
  return {};
}

Status StartElevatedDetached(const fs::path& program, const fs::path& work_dir,
                             const std::vector<std::string>& args, const std::string& what) {
  const char* chosen = std::getenv("ZENTROVA_ELEVATE");
  const QString elevation =
      chosen != nullptr && chosen[0] == '/' ? QString::fromLocal8Bit(chosen) : "/usr/bin/pkexec";
  QStringList elevated{"/sbin/start-stop-daemon",
                       "--start",
                       "--background",
                       "--chdir",
                       QString::fromStdString(work_dir.string()),
                       "--exec",
                       QString::fromStdString(program.string()),
                       "--"};
  for (const auto& a : args) elevated << QString::fromStdString(a);
  QProcess pkexec;
  const int fd_limit = DescriptorLimit();
  pkexec.setChildProcessModifier([fd_limit] { CloseOnExecFrom3(fd_limit); });
  pkexec.start(elevation, elevated);
  if (!pkexec.waitForStarted(5000))
    return Fail("Failed to start " + what + ": pkexec did not start");
  if (!pkexec.waitForFinished(5 * 60 * 1000)) {
    pkexec.kill();
    pkexec.waitForFinished(1000);
    return Fail("Failed to start " + what + ": no answer at the prompt");
  }
  if (pkexec.exitCode() == 126) return Fail(what + " start declined");
  if (pkexec.exitStatus() != QProcess::NormalExit || pkexec.exitCode() != 0) {
    return Fail("Failed to start " + what + ": exit code " + std::to_string(pkexec.exitCode()));
  }
  return {};
}

// One fork, not StartDetached's two: the program stays this program's child,
// so its exit and code can be collected. Its own session detaches it from
// this program's terminal and process group.
Result<WatchedProgram> WatchedProgram::Start(const fs::path& program, const fs::path& work_dir,
                                             const std::vector<std::string>& args) {
  const Exec exec(program, work_dir, args);
  int report[2], output[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(std::strerror(errno));
  if (::pipe2(output, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Fail(std::strerror(e));
  }
  pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    ExecInChild(exec, output[1], report[1]);
  }
  const int fork_errno = errno;
  ::close(report[1]);
  ::close(output[1]);
  if (child < 0) {
    ::close(report[0]);
    ::close(output[0]);
    return Fail(std::strerror(fork_errno));
  }
  if (int err = ReadReport(report[0]); err != 0) {
    ::close(output[0]);
    int status = 0;
    WaitForChild(child, &status);
    return Fail(exec.prog + ": " + std::strerror(err));
  }
  ::fcntl(output[0], F_SETFL, ::fcntl(output[0], F_GETFL) | O_NONBLOCK);
  return WatchedProgram(child, output[0]);
}

WatchedProgram::WatchedProgram(WatchedProgram&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      ended_(std::move(other.ended_)),
      output_(std::move(other.output_)) {}

WatchedProgram::~WatchedProgram() {
  if (pid_ < 0 && stderr_fd_ < 0) return;
  // The program's children get their own standard error (the agent's
  // process layer sets it), so the pipe closes when the program ends; the
  // exit is collected then.
  std::thread([pid = pid_, fd = stderr_fd_] {
    if (fd >= 0) {
      char buffer[4096];
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      for (;;) {
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
        const int n = ReadRetrying(fd, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EAGAIN)) break;
      }
      ::close(fd);
    }
    if (pid > 0) {
      int status = 0;
      WaitForChild(pid, &status);
    }
  }).detach();
}

void WatchedProgram::ReadOutput(int wait_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  char buffer[4096];
  while (stderr_fd_ >= 0) {
    const int n = ReadRetrying(stderr_fd_, buffer, sizeof buffer);
    if (n > 0) {
      output_.append(buffer, n);
      if (output_.size() > kOutputKept) output_.erase(0, output_.size() - kOutputKept);
      continue;
    }
    if (n == 0 || errno != EAGAIN) {
      ::close(stderr_fd_);
      stderr_fd_ = -1;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{.fd = stderr_fd_, .events = POLLIN, .revents = 0};
    (void)::poll(&p, 1, static_cast<int>(left.count()));
  }
}

std::optional<std::string> WatchedProgram::Ended() {
  if (pid_ > 0) {
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got == 0) {
      ReadOutput(0);
      return std::nullopt;
    }
    // ECHILD: collected elsewhere (SIGCHLD ignored), the code is lost.
    ended_ = got == pid_ ? DescribeEnd(status) : "an unknown status";
    pid_ = -1;
  }
  ReadOutput(1000);
  return ended_;
}

std::vector<std::string> WatchedProgram::LastLines(size_t count) {
  ReadOutput(0);
  std::vector<std::string> lines;
  size_t end = output_.size();
  while (end > 0 && lines.size() < count) {
    const size_t newline = end == 0 ? std::string::npos : output_.rfind('\n', end - 1);
    const size_t begin = newline == std::string::npos ? 0 : newline + 1;
    std::string line = output_.substr(begin, end - begin);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) lines.push_back(line.substr(0, kLineShown));
    end = newline == std::string::npos ? 0 : newline;
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

}  // namespace zentrova::desktop
