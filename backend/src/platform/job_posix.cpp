#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
#include <string>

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

// Everything from here to RunGuardian runs in the forked guardian: only
// async-signal-safe calls, no allocation.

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

[[noreturn]] void RunGuardian(int sock, int null_fd, int max_fd, int creator_pgid) {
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

  // Standard streams on /dev/null: holding the creator's would keep a pipe
  // reader of its output waiting until the job ends.
  if (sock < 3) sock = fcntl(sock, F_DUPFD_CLOEXEC, 3);
  if (null_fd < 3) null_fd = fcntl(null_fd, F_DUPFD_CLOEXEC, 3);
  for (int target = 0; target < 3; ++target) dup2(null_fd, target);
  CloseFrom3Except(sock, max_fd);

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

class PosixJob final : public Job {
 public:
  PosixJob(int guardian, UniqueFd sock)
      : guardian_(guardian), guardian_fd_(OpenPidFd(guardian)), sock_(std::move(sock)) {}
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
    if (!sock_.valid()) return;
    sock_.reset();  // the guardian sees the end of the records and ends the groups
    WaitForGuardian();
  }

 private:
  Status Send(Op op, int pgid, const std::string& step) {
    MutexLock lock(mu_);
    if (!sock_.valid()) return Fail(ErrorKind::kInternal, step + ": job is closed");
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
  void WaitForGuardian() {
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

  const int guardian_;
  const UniqueFd guardian_fd_;
  Mutex mu_;
  UniqueFd sock_ GUARDED_BY(mu_);  // invalid once closed
};

}  // namespace

Result<std::unique_ptr<Job>> CreateJob() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return Fail(ErrnoError("create job", errno));
  }
  UniqueFd ours(fds[0]);
  UniqueFd theirs(fds[1]);
  UniqueFd null_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.valid()) return Fail(ErrnoError("create job: open /dev/null", errno));
  int max_fd = MaxFd();
  int creator_pgid = getpgrp();

  pid_t pid = fork();
  if (pid < 0) return Fail(ErrnoError("create job: fork", errno));
  if (pid == 0) RunGuardian(theirs.get(), null_fd.get(), max_fd, creator_pgid);
  return std::make_unique<PosixJob>(pid, std::move(ours));
}

}  // namespace zentrova::platform
