#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "base/text.h"
#include "platform/posix_internal.h"
#include "platform/process.h"
#include "platform/system.h"

namespace zentrova::platform {
using posix::CloseFromExcept;
using posix::MaxFd;
using posix::OpenPidFd;

namespace {

using Clock = std::chrono::steady_clock;

// Where a child that could not exec failed; written with its errno to the
// report pipe, whose end the exec closes on success.
// kGated is no failure: the child has its own group and waits at its gate.
enum class ChildStage : int { kSetup = 1, kChdir = 2, kExec = 3, kGated = 4 };
struct ChildReport {
  ChildStage stage;
  int err;
};

enum class StdoutTo { kNull, kPipe, kSameAsStderr };

// Everything the child needs, built before fork: the child of a
// multithreaded process may only make async-signal-safe calls, so it must not
// allocate or take a lock.
struct Prepared {
  std::string program;
  std::string work_dir;
  std::vector<std::string> arg_storage;
  std::vector<char*> argv;
  std::vector<std::string> env_storage;
  std::vector<char*> env_ptrs;
  // Become descriptors 0, 1 and 2 of the child; owned by the caller.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int pass_fd = -1;  // becomes descriptor 3; -1: none
  int max_fd = 0;    // for closing descriptors one by one on kernels without close_range
  // The account to become before anything else (a change of credentials
  // clears the parent-death signal, so it comes first).
  bool change_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  // The account's own HOME, USER, LOGNAME and SHELL, which replace ours.
  std::vector<std::string> account_env;
  bool die_with_parent = false;
  bool most_open_files = false;
  pid_t parent = 0;
  // Called in the parent with the child's pid once the child leads its own
  // group and before it runs the program (the child waits at `gate_fd` for
  // one byte; the end of the pipe without it ends the child). Null: no gate.
  const std::function<void(int pid)>* before_exec = nullptr;
  int gate_fd = -1;
};

// Async-signal-safe.
void WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// Runs in the forked child: only async-signal-safe calls from here to exec.
[[noreturn]] void RunChild(const Prepared& p, int report_fd) {
  int report = report_fd;
  auto fail = [&report](ChildStage stage, int err) {
    ChildReport r{stage, err};
    WriteAll(report, &r, sizeof r);
    _exit(127);
  };

  if (p.change_user) {
    if (setgroups(p.groups.size(), p.groups.data()) != 0) fail(ChildStage::kSetup, errno);
    if (setgid(p.gid) != 0) fail(ChildStage::kSetup, errno);
    if (setuid(p.uid) != 0) fail(ChildStage::kSetup, errno);
  }
  if (p.die_with_parent) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(ChildStage::kSetup, errno);
    // The parent may have died before prctl took effect; no signal would come.
    if (getppid() != p.parent) _exit(127);
  }
  if (setsid() < 0) fail(ChildStage::kSetup, errno);
  if (p.most_open_files) {
    // Best effort: a limit that cannot be raised leaves the inherited one.
    struct rlimit files {};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != files.rlim_max) {
      files.rlim_cur = files.rlim_max;
      setrlimit(RLIMIT_NOFILE, &files);
    }
  }
  if (p.gate_fd >= 0) {
    ChildReport gated{ChildStage::kGated, 0};
    WriteAll(report, &gated, sizeof gated);
    char go = 0;
    ssize_t n;
    while ((n = read(p.gate_fd, &go, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) _exit(127);  // the parent is gone: nothing of ours may run
  }

  // Dispositions first: once the mask is cleared a pending signal must find
  // the default action, not a handler of the agent.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);  // libc-reserved ones fail
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  // Lift every source above the descriptors they become first, so no dup2
  // below overwrites a source still needed (the agent may run with 0-2
  // closed).
  const int targets = p.pass_fd >= 0 ? 4 : 3;
  int sources[4] = {p.stdin_fd, p.stdout_fd, p.stderr_fd, p.pass_fd};
  for (int i = 0; i < targets; ++i) {
    int& fd = sources[i];
    if (fd < targets && (fd = fcntl(fd, F_DUPFD_CLOEXEC, targets)) < 0) {
      fail(ChildStage::kSetup, errno);
    }
  }
  if (report < targets && (report = fcntl(report, F_DUPFD_CLOEXEC, targets)) < 0)
    fail(ChildStage::kSetup, errno);
  for (int target = 0; target < targets; ++target) {
    if (dup2(sources[target], target) < 0) fail(ChildStage::kSetup, errno);
  }
  // The report pipe is close-on-exec; everything else goes now.
  CloseFromExcept(targets, report, p.max_fd);

  if (!p.work_dir.empty() && chdir(p.work_dir.c_str()) != 0) fail(ChildStage::kChdir, errno);
  execve(p.program.c_str(), p.argv.data(), p.env_ptrs.data());
  fail(ChildStage::kExec, errno);
  _exit(127);  // not reached
}

// The child's next report, or nullopt when the pipe closed first (exec).
// `got` is how many bytes came.
std::optional<ChildReport> ReadReport(int fd, size_t& got) {
  ChildReport r{};
  got = 0;
  while (got < sizeof r) {
    ssize_t n = read(fd, reinterpret_cast<char*>(&r) + got, sizeof r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof r) return std::nullopt;
  return r;
}

Result<int> ForkExec(Prepared& p) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return Fail(ErrnoError("fork/exec " + p.program, errno));
  UniqueFd report_r(report[0]);
  UniqueFd report_w(report[1]);
  UniqueFd gate_r, gate_w;
  if (p.before_exec) {
    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0) return Fail(ErrnoError("fork/exec " + p.program, errno));
    gate_r.reset(gate[0]);
    gate_w.reset(gate[1]);
    p.gate_fd = gate_r.get();
  }

  pid_t pid = fork();
  if (pid < 0) return Fail(ErrnoError("fork/exec " + p.program, errno));
  if (pid == 0) RunChild(p, report_w.get());
  report_w.reset();
  gate_r.reset();

  size_t got = 0;
  std::optional<ChildReport> r = ReadReport(report_r.get(), got);
  if (r && r->stage == ChildStage::kGated) {
    (*p.before_exec)(pid);
    char go = 1;
    WriteAll(gate_w.get(), &go, 1);
    gate_w.reset();
    r = ReadReport(report_r.get(), got);
  }
  if (got == 0) return pid;  // exec closed the pipe

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!r) return Fail(ErrorKind::kInternal, "fork/exec " + p.program + ": child failed");
  if (r->stage == ChildStage::kChdir) return Fail(ErrnoError("chdir " + p.work_dir, r->err));
  return Fail(ErrnoError("fork/exec " + p.program, r->err));
}

// PR_SET_PDEATHSIG fires when the thread that forked the child ends, not the
// process; children that must end with the agent are therefore forked from
// this one thread, which lives as long as the process.
class Spawner {
 public:
  using Work = std::function<Result<int>()>;

  static Spawner& Instance() {
    // Never destroyed: the thread runs until the process ends.
    static Spawner* spawner = new Spawner;
    return *spawner;
  }

  // Runs `work` on the spawner thread and returns its result.
  Result<int> Run(const Work& work) {
    Request request{&work, std::nullopt, CondVar(mu_)};
    MutexLock lock(mu_);
    queue_.push_back(&request);
    wake_.Signal();
    while (!request.result) request.done.Wait();
    return std::move(*request.result);
  }

 private:
  struct Request {
    const Work* work;
    std::optional<Result<int>> result;  // guarded by the spawner's mu_
    CondVar done;
  };

  Spawner() {
    // The thread takes no signal: a process-directed one is left to the
    // threads that expect it, and children start from a known mask.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread(&Spawner::Loop, this).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  [[noreturn]] void Loop() {
    for (;;) {
      Request* request = nullptr;
      {
        MutexLock lock(mu_);
        while (queue_.empty()) wake_.Wait();
        request = queue_.front();
        queue_.pop_front();
      }
      Result<int> result = (*request->work)();
      MutexLock lock(mu_);
      request->result = std::move(result);
      // Under the lock: the caller may destroy the request once it sees the result.
      request->done.Signal();
    }
  }

  Mutex mu_;
  CondVar wake_{mu_};
  std::deque<Request*> queue_ GUARDED_BY(mu_);
};

enum class StdinFrom { kNull, kPipe };

struct Started {
  int pid = 0;
  UniqueFd stdin_pipe;  // write end, with StdinFrom::kPipe
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;
};

struct PipeFds {
  UniqueFd read;
  UniqueFd write;
};

Result<PipeFds> MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  return PipeFds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The ids of `user` and the groups it belongs to, looked up before the fork.
Status LookUpAccount(const std::string& user, Prepared& p) {
  if (geteuid() != 0) {
    return Fail(ErrorKind::kDenied, "run as " + user + ": only root can change the account");
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int err = 0;
  while ((err = getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (err != 0) return Fail(ErrnoError("look up account " + user, err));
  if (found == nullptr) return Fail(ErrorKind::kNotFound, "no account " + user);
  int count = 32;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  while (getgrouplist(user.c_str(), pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count) + 32);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<size_t>(count));
  p.change_user = true;
  p.uid = pw.pw_uid;
  p.gid = pw.pw_gid;
  p.groups = std::move(groups);
  p.account_env = {std::string("HOME=") + pw.pw_dir, std::string("USER=") + pw.pw_name,
                   std::string("LOGNAME=") + pw.pw_name};
  if (pw.pw_shell != nullptr && *pw.pw_shell != '\0') {
    p.account_env.push_back(std::string("SHELL=") + pw.pw_shell);
  }
  return {};
}

// A program run as another account gets nothing of ours that names our
// account or how we were elevated (root's HOME, sudo's SUDO_USER and
// SUDO_COMMAND): the account's own HOME, USER, LOGNAME and SHELL instead of
// ours. A value the caller chose for it (a HOME of its own) stays.
void MakeEnvironmentTheAccounts(std::vector<std::string>& env,
                                const std::vector<std::string>& account_env) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> ours;
  for (const char* name : {"HOME", "USER", "LOGNAME", "SHELL", "MAIL"}) {
    if (const char* value = std::getenv(name)) ours.push_back(std::string(name) + "=" + value);
  }
  std::erase_if(env, [&](const std::string& entry) {
    const std::string_view name = name_of(entry);
    return name.starts_with("SUDO_") || name == "PKEXEC_UID" ||
           std::ranges::find(ours, entry) != ours.end();
  });
  for (const std::string& entry : account_env) {
    const bool set = std::ranges::any_of(
        env, [&](const std::string& e) { return name_of(e) == name_of(entry); });
    if (!set) env.push_back(entry);
  }
}

Result<UniqueFd> OpenForAppend(const std::filesystem::path& file) {
  UniqueFd fd(open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return Fail(ErrnoError("open " + file.string(), errno));
  return fd;
}

Result<Started> SpawnWith(const SpawnOptions& options, StdoutTo stdout_to,
                          StdinFrom stdin_from = StdinFrom::kNull) {
  UniqueFd null_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.valid()) return Fail(ErrnoError("open /dev/null", errno));
  PipeFds in_pipe;
  if (stdin_from == StdinFrom::kPipe) {
    auto pipe = MakePipe();
    if (!pipe) return Fail(pipe.error());
    in_pipe = std::move(*pipe);
  }
  PipeFds err_pipe;
  PipeFds out_pipe;
  bool stderr_piped = options.stderr_mode == StderrMode::kPipe && options.stderr_file.empty();
  if (stderr_piped) {
    auto pipe = MakePipe();
    if (!pipe) return Fail(pipe.error());
    err_pipe = std::move(*pipe);
  }
  if (stdout_to == StdoutTo::kPipe) {
    auto pipe = MakePipe();
    if (!pipe) return Fail(pipe.error());
    out_pipe = std::move(*pipe);
  }

  UniqueFd out_file;
  UniqueFd err_file;
  if (!options.stdout_file.empty()) {
    auto fd = OpenForAppend(options.stdout_file);
    if (!fd) return Fail(fd.error());
    out_file = std::move(*fd);
  }
  if (!options.stderr_file.empty()) {
    auto fd = OpenForAppend(options.stderr_file);
    if (!fd) return Fail(fd.error());
    err_file = std::move(*fd);
  }

  Prepared p;
  if (!options.user.empty()) {
    if (auto s = LookUpAccount(options.user, p); !s) return Fail(s.error());
  }
  p.program = options.program.string();
  p.work_dir = options.work_dir.string();
  p.arg_storage.reserve(options.args.size() + 1);
  p.arg_storage.push_back(p.program);
  p.arg_storage.insert(p.arg_storage.end(), options.args.begin(), options.args.end());
  for (std::string& arg : p.arg_storage) p.argv.push_back(arg.data());
  p.argv.push_back(nullptr);
  if (options.env) {
    p.env_storage = *options.env;
  } else {
    // A copy: the spawner thread forks later, and setenv may move environ.
    p.env_storage = EnvironmentEntries();
  }
  if (p.change_user) MakeEnvironmentTheAccounts(p.env_storage, p.account_env);
  for (std::string& entry : p.env_storage) p.env_ptrs.push_back(entry.data());
  p.env_ptrs.push_back(nullptr);
  p.stdin_fd = stdin_from == StdinFrom::kPipe ? in_pipe.read.get()
               : options.stdin_fd >= 0        ? options.stdin_fd
                                              : null_fd.get();
  p.pass_fd = options.pass_fd;
  p.stderr_fd = err_file.valid() ? err_file.get()
                : stderr_piped   ? err_pipe.write.get()
                                 : null_fd.get();
  p.stdout_fd = stdout_to == StdoutTo::kPipe           ? out_pipe.write.get()
                : stdout_to == StdoutTo::kSameAsStderr ? p.stderr_fd
                : out_file.valid()                     ? out_file.get()
                                                       : null_fd.get();
  p.max_fd = MaxFd();
  p.die_with_parent = options.lifetime == Lifetime::kEndsWithAgent;
  p.most_open_files = options.open_files == OpenFiles::kMostAllowed;
  p.parent = getpid();
  if (options.on_started) p.before_exec = &options.on_started;

  Spawner::Work work = [&p] { return ForkExec(p); };
  Result<int> pid = p.die_with_parent ? Spawner::Instance().Run(work) : work();
  if (!pid) return Fail(pid.error());
  Started started;
  started.pid = *pid;
  started.stdout_pipe = std::move(out_pipe.read);
  started.stderr_pipe = std::move(err_pipe.read);
  started.stdin_pipe = std::move(in_pipe.write);
  return started;
}

ExitStatus FromWaitStatus(int status) {
  ExitStatus e;
  if (WIFEXITED(status)) {
    e.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    e.signal = WTERMSIG(status);
    e.core_dumped = WCOREDUMP(status);
  }
  return e;
}

// nullopt while the child runs.
std::optional<Result<ExitStatus>> TryReap(int pid) {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == 0) return std::nullopt;
    if (r > 0) return Result<ExitStatus>(FromWaitStatus(status));
    if (errno != EINTR) return Result<ExitStatus>(Fail(ErrnoError("wait", errno)));
  }
}

// Reads a child's pipes and notices its end in one poll: through its pidfd,
// or on kernels without pidfd_open by polling waitpid at a short interval.
class ChildPump {
 public:
  using Sink = std::function<void(std::string_view)>;
  static constexpr std::chrono::milliseconds kForever{-1};

  explicit ChildPump(int pid) : pid_(pid), pidfd_(OpenPidFd(pid)) {}

  void AddPipe(UniqueFd fd, Sink sink) {
    if (!fd.valid()) return;
    int flags = fcntl(fd.get(), F_GETFL);
    if (flags >= 0) fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
    pipes_.push_back(Pipe{std::move(fd), std::move(sink)});
  }

  // Feeds `data` to the child's standard input as it takes it; the pipe is
  // closed after the last byte, or when the child has ended or closed its end.
  void SetInput(UniqueFd fd, std::string data) {
    if (!fd.valid()) return;
    int flags = fcntl(fd.get(), F_GETFL);
    if (flags >= 0) fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
    input_fd_ = std::move(fd);
    input_ = std::move(data);
    input_at_ = 0;
    if (input_.empty()) input_fd_.reset();
  }

  bool reaped() const { return exit_.has_value(); }
  const Result<ExitStatus>& exit() const { return *exit_; }
  bool pipes_open() const {
    return std::any_of(pipes_.begin(), pipes_.end(), [](const Pipe& p) { return p.fd.valid(); });
  }

  // Waits up to `timeout` (kForever: no limit) for output or the child's
  // end, then reads what is readable and reaps the child when it has ended.
  void Step(std::chrono::milliseconds timeout) {
    std::vector<pollfd> fds;
    std::vector<Pipe*> polled;
    for (Pipe& pipe : pipes_) {
      if (!pipe.fd.valid()) continue;
      fds.push_back(pollfd{pipe.fd.get(), POLLIN, 0});
      polled.push_back(&pipe);
    }
    if (reaped()) input_fd_.reset();  // nobody reads it any more
    const bool feeding = input_fd_.valid();
    if (feeding) fds.push_back(pollfd{input_fd_.get(), POLLOUT, 0});
    bool watch_pidfd = !reaped() && pidfd_.valid();
    if (watch_pidfd) fds.push_back(pollfd{pidfd_.get(), POLLIN, 0});
    if (!reaped() && !pidfd_.valid()) {
      timeout = timeout == kForever ? kFallbackInterval : std::min(timeout, kFallbackInterval);
    }
    int ms = timeout == kForever
                 ? -1
                 : static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, 1 << 30));
    int ready = poll(fds.data(), fds.size(), ms);
    if (ready < 0 && errno != EINTR) ready = 0;
    for (size_t i = 0; i < polled.size(); ++i) {
      if (fds[i].revents != 0) ReadSome(*polled[i]);
    }
    if (feeding && fds[polled.size()].revents != 0) WriteSome();
    if (!reaped() && (!watch_pidfd || fds.back().revents != 0)) exit_ = TryReap(pid_);
  }

 private:
  static constexpr std::chrono::milliseconds kFallbackInterval{50};

  struct Pipe {
    UniqueFd fd;
    Sink sink;
  };

  // A write to a pipe whose reader is gone raises SIGPIPE, which would end
  // a program that has not ignored it: the signal is blocked for this thread
  // around the write and a pending one taken back, so only EPIPE remains.
  void WriteSome() {
    sigset_t pipe_only;
    sigset_t old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    ssize_t n = write(input_fd_.get(), input_.data() + input_at_,
                      std::min<size_t>(input_.size() - input_at_, 65536));
    const int err = errno;
    if (n < 0 && err == EPIPE) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1 && sigismember(&old, SIGPIPE) == 0) {
        const timespec now{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (n > 0) {
      input_at_ += static_cast<size_t>(n);
      if (input_at_ == input_.size()) input_fd_.reset();
    } else if (n < 0 && err != EINTR && err != EAGAIN) {
      input_fd_.reset();
    }
  }

  void ReadSome(Pipe& pipe) {
    char buf[65536];
    ssize_t n = read(pipe.fd.get(), buf, sizeof buf);
    if (n > 0) {
      pipe.sink(std::string_view(buf, static_cast<size_t>(n)));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      pipe.fd.reset();
    }
  }

  int pid_;
  UniqueFd pidfd_;
  std::vector<Pipe> pipes_;
  UniqueFd input_fd_;
  std::string input_;
  size_t input_at_ = 0;
  std::optional<Result<ExitStatus>> exit_;
};

// Appends up to kMaxCommandOutput bytes and drops the rest.
ChildPump::Sink CappedSink(std::string& out) {
  return [&out](std::string_view chunk) {
    size_t room = kMaxCommandOutput - std::min(out.size(), kMaxCommandOutput);
    out.append(chunk.substr(0, room));
  };
}

}  // namespace

Result<Child> Spawn(const SpawnOptions& options) {
  auto started = SpawnWith(options, StdoutTo::kNull);
  if (!started) return Fail(started.error());
  return Child{started->pid, std::move(started->stderr_pipe)};
}

Result<ExitStatus> WaitChild(int pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(ErrnoError("wait", errno));
  }
  return FromWaitStatus(status);
}

Status KillProcessGroup(int pgid, Signal signal) {
  if (pgid <= 1 || pgid == getpgrp()) {
    return Fail(ErrorKind::kBadInput, "kill process group " + std::to_string(pgid) + ": refused");
  }
  const int number = signal == Signal::kKill ? SIGKILL : SIGTERM;
  if (kill(-pgid, number) != 0 && errno != ESRCH) {
    return Fail(ErrnoError("kill process group " + std::to_string(pgid), errno));
  }
  return {};
}

bool ProcessGroupExists(int pgid) {
  if (pgid <= 1) return false;
  return kill(-pgid, 0) == 0 || errno == EPERM;
}

namespace {

// SIGUSR1 to one process we started: Apache's graceful restart and nginx's
// log reopen are both that signal.
Status SendUsr1(int pid, const std::string& what) {
  if (pid <= 1 || pid == getpid()) return Fail(ErrorKind::kBadInput, what + ": refused");
  if (kill(pid, SIGUSR1) != 0) {
    if (errno == ESRCH) return Fail(ErrorKind::kNotFound, what + ": no such process");
    return Fail(ErrnoError(what, errno));
  }
  return {};
}

}  // namespace

Status RequestGracefulRestart(int pid) {
  return SendUsr1(pid, "graceful restart of " + std::to_string(pid));
}

Status RequestLogReopen(int pid) { return SendUsr1(pid, "log reopen of " + std::to_string(pid)); }

void WatchChild(Child child, const std::function<void(std::string_view)>& on_output,
                const std::function<void(const Result<ExitStatus>&)>& on_end,
                std::chrono::milliseconds drain_bound) {
  bool ended = false;
  ChildPump pump(child.pid);
  pump.AddPipe(std::move(child.stderr_pipe), [&](std::string_view chunk) {
    if (!ended) on_output(chunk);
  });
  while (!pump.reaped()) pump.Step(ChildPump::kForever);
  // Whatever the child wrote before it ended is in the pipe now; only
  // processes it left behind can keep the pipe open longer.
  auto deadline = Clock::now() + drain_bound;
  while (pump.pipes_open() && Clock::now() < deadline) {
    pump.Step(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
  }
  on_end(pump.exit());
  ended = true;
  // Keep draining, so those processes never block on a full pipe.
  while (pump.pipes_open()) pump.Step(ChildPump::kForever);
}

Result<CommandResult> RunCommand(const SpawnOptions& options, std::chrono::milliseconds bound,
                                 Capture capture) {
  SpawnOptions piped = options;
  piped.stderr_mode = StderrMode::kPipe;
  auto started =
      SpawnWith(piped, capture == Capture::kCombined ? StdoutTo::kSameAsStderr : StdoutTo::kPipe,
                options.stdin_data ? StdinFrom::kPipe : StdinFrom::kNull);
  if (!started) return Fail(started.error());
  int pid = started->pid;

  CommandResult result;
  ChildPump pump(pid);
  if (options.stdin_data) pump.SetInput(std::move(started->stdin_pipe), *options.stdin_data);
  pump.AddPipe(std::move(started->stdout_pipe), CappedSink(result.out));
  pump.AddPipe(std::move(started->stderr_pipe),
               CappedSink(capture == Capture::kCombined ? result.out : result.err));

  auto deadline = Clock::now() + bound;
  while (!pump.reaped() || pump.pipes_open()) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    pump.Step(std::chrono::ceil<std::chrono::milliseconds>(left));
  }
  if (!pump.reaped()) {
    // The kill cannot be refused for a child's own group, and the wait only
    // reaps: the time-out is the error to return.
    (void)KillProcessGroup(pid, Signal::kKill);
    (void)WaitChild(pid);
    return Fail(ErrorKind::kTimeout,
                options.program.string() + " timed out after " + text::FormatDuration(bound));
  }
  // What the command left behind in its group still holds the pipes: ended,
  // the command's own result stands (a group already gone is no error).
  if (pump.pipes_open()) (void)KillProcessGroup(pid, Signal::kKill);
  if (!pump.exit()) return Fail(pump.exit().error());
  result.status = *pump.exit();
  return result;
}

}  // namespace zentrova::platform
