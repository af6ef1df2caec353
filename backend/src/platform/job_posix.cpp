#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/gcc12_string_copies.h"
#include "base/mutex.h"
#include "platform/fd.h"
#include "platform/job.h"
#include "platform/posix_internal.h"

namespace zentrova::platform {
using posix::CloseFrom3Except;
using posix::MaxFd;
using posix::OpenPidFd;

namespace {

using Clock = std::chrono::steady_clock;

// One record per message on a SOCK_SEQPACKET socket: no partial records, and
// send() can refuse SIGPIPE when the guardian is gone.
enum class Op : int32_t { kAdd = 1, kRemove = 2 };
struct Record {
  Op op;
  int32_t pgid;
};

// The guardian's table has a fixed size: it may not allocate after fork.
// Groups that are gone are pruned, so the table holds only live servers.
constexpr int kMaxGroups = 4096;
constexpr int kPruneIntervalMs = 5000;
constexpr int kTermGraceMs = 1000;
constexpr int kTermPollMs = 20;
constexpr auto kCloseBound = std::chrono::seconds(3);

// The guardian is this program started again (posix_spawn shares the
// creator's memory until the exec: a fork's copy-on-write faults cost the
// creator more than the fork itself). The started program turns into the
// guardian in EnterGuardianWhenAsked below, before its main, when its
// environment holds this variable (the creator's process group); its end of
// the record socket is descriptor 3 and /dev/null its standard streams.
constexpr char kGuardianVariable[] = "ZENTROVA_JOB_GUARDIAN";
constexpr int kGuardianSocket = 3;

// Everything from here to RunGuardian runs in the guardian: no allocation
// once it has its table.

bool GroupAlive(int pgid) { return kill(-pgid, 0) == 0 || errno == EPERM; }

class GroupTable {
 public:
  void Add(int pgid) {
    for (int i = 0; i < count_; ++i) {
      if (groups_[i] == pgid) return;
    }
    if (count_ == kMaxGroups) Prune();
    if (count_ < kMaxGroups) groups_[count_++] = pgid;
  }

  void Remove(int pgid) {
    for (int i = 0; i < count_; ++i) {
      if (groups_[i] == pgid) {
        groups_[i] = groups_[--count_];
        return;
      }
    }
  }

  void Prune() {
    for (int i = 0; i < count_;) {
      if (GroupAlive(groups_[i])) {
        ++i;
      } else {
        groups_[i] = groups_[--count_];
      }
    }
  }

  // SIGTERM, a grace period for a clean stop, then SIGKILL for the rest.
  void EndAll() {
    for (int i = 0; i < count_; ++i) {
      kill(-groups_[i], SIGTERM);
      kill(-groups_[i], SIGCONT);  // a stopped process acts on SIGTERM only once continued
    }
    for (int waited = 0; waited < kTermGraceMs; waited += kTermPollMs) {
      Prune();
      if (count_ == 0) return;
      poll(nullptr, 0, kTermPollMs);
    }
    for (int i = 0; i < count_; ++i) kill(-groups_[i], SIGKILL);
  }

 private:
  int groups_[kMaxGroups];
  int count_ = 0;
};

[[noreturn]] void RunGuardian(int sock, int creator_pgid) {
  // Its own session: a terminal's Ctrl+C or hang-up, or a signal to the
  // creator's group, must not end the guardian before it has done its work.
  setsid();
  prctl(PR_SET_NAME, "zentrova-job", 0, 0, 0);
  struct sigaction act {};
  sigemptyset(&act.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    act.sa_handler = sig == SIGINT || sig == SIGHUP || sig == SIGPIPE ? SIG_IGN : SIG_DFL;
    sigaction(sig, &act, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  // Descriptors the creator left open for its children are not the
  // guardian's to hold.
  CloseFrom3Except(sock, MaxFd());

  const int own_pgid = getpgrp();
  GroupTable table;
  for (;;) {
    pollfd pfd{sock, POLLIN, 0};
    int ready = poll(&pfd, 1, kPruneIntervalMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) {
      table.Prune();
      continue;
    }
    Record record;
    ssize_t n = recv(sock, &record, sizeof record, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // the creator closed the job or died
    if (n != sizeof record) continue;
    int pgid = record.pgid;
    if (pgid <= 1 || pgid == own_pgid || pgid == creator_pgid) continue;
    if (record.op == Op::kAdd) table.Add(pgid);
    if (record.op == Op::kRemove) table.Remove(pgid);
  }
  table.EndAll();
  _exit(0);
}

// In every program that can create a job (this file is linked into it),
// before the program's own static initialisers and its main.
__attribute__((constructor(101))) void EnterGuardianWhenAsked() {
  const char* creator = std::getenv(kGuardianVariable);
  if (creator == nullptr) return;
  RunGuardian(kGuardianSocket, std::atoi(creator));
}

// The creator's environment with kGuardianVariable set to `creator_pgid`.
ZENTROVA_GCC12_STRING_COPIES_BEGIN
std::vector<std::string> GuardianEnvironment(int creator_pgid) {
  std::vector<std::string> environment;
  const std::string prefix = std::string(kGuardianVariable) + "=";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) environment.emplace_back(*entry);
  }
  environment.push_back(prefix + std::to_string(creator_pgid));
  return environment;
}
ZENTROVA_GCC12_STRING_COPIES_END

// A started guardian: its process and the creator's end of the record
// socket.
struct Guardian {
  int pid = 0;
  UniqueFd sock;
};

Result<Guardian> StartGuardian() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return Fail(ErrnoError("start its guardian", errno));
  }
  UniqueFd ours(fds[0]);
  UniqueFd theirs(fds[1]);
  UniqueFd null_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.valid()) return Fail(ErrnoError("start its guardian: open /dev/null", errno));
  // Above the standard streams, which the guardian's first actions replace.
  if (theirs.get() < 3) theirs = UniqueFd(fcntl(theirs.get(), F_DUPFD_CLOEXEC, 3));
  if (!theirs.valid()) return Fail(ErrnoError("start its guardian", errno));
  std::vector<std::string> environment = GuardianEnvironment(getpgrp());
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Its name in process lists: it is not another agent.
  char name[] = "zentrova-job";
  char* argv[] = {name, nullptr};

  // Standard streams on /dev/null: holding the creator's would keep a pipe
  // reader of its output waiting until the job ends.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int target = 0; target < 3; ++target) {
    posix_spawn_file_actions_adddup2(&actions, null_fd.get(), target);
  }
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), kGuardianSocket);
  pid_t pid = 0;
  int failed = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return Fail(ErrnoError("start its guardian", failed));
  return Guardian{pid, std::move(ours)};
}

class PosixJob final : public Job {
 public:
  ~PosixJob() override { Close(); }

  Status Assign(int pid) override {
    std::string step = "assign process " + std::to_string(pid) + " to job";
    int pgid = getpgid(pid);
    if (pgid < 0) return Fail(ErrnoError(step, errno));
    if (pgid == getpgrp())
      return Fail(ErrorKind::kBadInput, step + ": it is in our own process group");
    return Send(Op::kAdd, pgid, step);
  }

  Status Remove(int pid) override {
    int pgid = getpgid(pid);
    return Send(Op::kRemove, pgid < 0 ? pid : pgid,
                "remove process " + std::to_string(pid) + " from job");
  }

  void Close() override {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (!sock_.valid()) return;  // nothing was ever assigned
    sock_.reset();               // the guardian sees the end of the records and ends the groups
    WaitForGuardian();
  }

 private:
  Status Send(Op op, int pgid, const std::string& step) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_) return Fail(ErrorKind::kInternal, step + ": job is closed");
    if (!sock_.valid()) {
      if (op == Op::kRemove) return {};  // nothing recorded yet
      // Started with the first record: a program that never assigns a
      // process pays for no guardian.
      auto started = StartGuardian();
      if (!started) return Fail(std::move(started.error()).Wrap(step));
      guardian_ = started->pid;
      guardian_fd_ = OpenPidFd(guardian_);
      sock_ = std::move(started->sock);
    }
    Record record{op, pgid};
    for (;;) {
      ssize_t n = send(sock_.get(), &record, sizeof record, MSG_NOSIGNAL);
      if (n == sizeof record) return {};
      if (n < 0 && errno == EINTR) continue;
      return Fail(ErrnoError(step, n < 0 ? errno : EIO));
    }
  }

  // Bounded: a guardian that does not finish in time is left to finish on its
  // own (it stays a zombie until the process ends).
  void WaitForGuardian() REQUIRES(mu_) {
    auto deadline = Clock::now() + kCloseBound;
    for (;;) {
      int status = 0;
      pid_t r = waitpid(guardian_, &status, WNOHANG);
      if (r != 0 && !(r < 0 && errno == EINTR)) return;  // reaped, or not ours to reap
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return;
      if (guardian_fd_.valid()) {
        pollfd pfd{guardian_fd_.get(), POLLIN, 0};
        poll(&pfd, 1, static_cast<int>(left.count()));
      } else {
        poll(nullptr, 0, static_cast<int>(std::min<int64_t>(left.count(), 10)));
      }
    }
  }

  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  // The guardian, once started; then sock_ is valid until the job closes.
  int guardian_ GUARDED_BY(mu_) = 0;
  UniqueFd guardian_fd_ GUARDED_BY(mu_);
  UniqueFd sock_ GUARDED_BY(mu_);
};

}  // namespace

Result<std::unique_ptr<Job>> CreateJob() { return std::make_unique<PosixJob>(); }

}  // namespace zentrova::platform
