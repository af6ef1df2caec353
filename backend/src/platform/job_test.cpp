#include "platform/job.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "testing/test_support.h"

namespace zentrova::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A "server": a shell that leaves a background sleep in its process group
// and becomes a sleep itself. Its group is killed and it is reaped at the end
// of the test, whatever happened.
class Sleepers {
 public:
  explicit Sleepers(const std::string& prelude = "") {
    fs::path pid_file = dir_.path() / "background.pid";
    auto child = Spawn({.program = "/bin/sh",
                        .args = {"-c", prelude + "sleep 300 & echo $! > \"$0\"; exec sleep 300",
                                 pid_file.string()}});
    if (!child) {
      ADD_FAILURE() << child.error().message();
      return;
    }
    leader_ = child->pid;
    background_ = WaitForPid(pid_file);
  }
  ~Sleepers() {
    if (leader_ <= 0) return;
    ::kill(-leader_, SIGKILL);
    if (!reaped_) ::waitpid(leader_, nullptr, 0);
  }
  Sleepers(const Sleepers&) = delete;
  Sleepers& operator=(const Sleepers&) = delete;

  bool started() const { return leader_ > 0 && background_ > 0; }
  int leader() const { return leader_; }
  int background() const { return background_; }
  Result<ExitStatus> Reap() {
    reaped_ = true;
    return WaitChild(leader_);
  }

 private:
  static int WaitForPid(const fs::path& path) {
    std::string line = testing::WaitForFirstLine(path, 10s);
    return line.empty() ? 0 : std::stoi(line);
  }

  testing::TempDir dir_;
  int leader_ = 0;
  int background_ = 0;
  bool reaped_ = false;
};

TEST(JobTest, CloseEndsEveryRecordedGroupWithItsBackgroundChildren) {
  struct Case {
    std::string name;
    std::string prelude;
    int leader_signal;
  };
  const Case cases[] = {
      {"ends on SIGTERM", "", SIGTERM},
      {"ignores SIGTERM, gets SIGKILL", "trap '' TERM; ", SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = CreateJob();
    ASSERT_TRUE(job.has_value()) << job.error().message();
    Sleepers sleepers(c.prelude);
    ASSERT_TRUE(sleepers.started());
    ASSERT_TRUE((*job)->Assign(sleepers.leader()).has_value());

    (*job)->Close();

    EXPECT_TRUE(testing::WaitForProcessGone(sleepers.background(), 10s));
    ASSERT_TRUE(testing::WaitForProcessGone(sleepers.leader(), 10s));
    auto status = sleepers.Reap();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, c.leader_signal);
  }
}

TEST(JobTest, RemovedGroupOutlivesTheJob) {
  auto job = CreateJob();
  ASSERT_TRUE(job.has_value()) << job.error().message();
  Sleepers kept;
  Sleepers removed;
  ASSERT_TRUE(kept.started() && removed.started());
  ASSERT_TRUE((*job)->Assign(kept.leader()).has_value());
  ASSERT_TRUE((*job)->Assign(removed.leader()).has_value());
  ASSERT_TRUE((*job)->Remove(removed.leader()).has_value());

  job->reset();  // destroying closes

  EXPECT_TRUE(testing::WaitForProcessGone(kept.background(), 10s));
  EXPECT_TRUE(testing::ProcessAlive(removed.leader()));
  EXPECT_TRUE(testing::ProcessAlive(removed.background()));
}

// The guardian is named for what it is (a process list, or `pkill -f` with the
// program's name, must not take it for the program) and holds nothing of
// its creator's but its end of the record socket: /dev/null as its standard
// streams, no descriptor the creator left open for its children.
TEST(JobTest, GuardianIsNamedZentrovaJobAndHoldsOnlyItsSocket) {
  UniqueFd inherited(::open("/dev/null", O_RDONLY));  // no close-on-exec
  ASSERT_TRUE(inherited.valid());
  auto job = CreateJob();
  ASSERT_TRUE(job.has_value()) << job.error().message();
  Sleepers sleepers;  // the first Assign starts the guardian
  ASSERT_TRUE(sleepers.started());
  ASSERT_TRUE((*job)->Assign(sleepers.leader()).has_value());

  int guardian = 0;
  ASSERT_TRUE(testing::WaitUntil(10s, [&] {
    auto processes = ListProcesses();
    for (const ProcessInfo& p : processes ? *processes : std::vector<ProcessInfo>{}) {
      if (p.ppid == ::getpid() && p.name == "zentrova-job") guardian = p.pid;
    }
    return guardian != 0;
  }));
  EXPECT_EQ(ProcessArguments(guardian), std::vector<std::string>{"zentrova-job"});
  std::map<std::string, std::string> descriptors;
  ASSERT_TRUE(testing::WaitUntil(10s, [&] {
    descriptors.clear();
    std::error_code ec;  // a descriptor closed while it is read is left out
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(guardian) + "/fd", ec)) {
      if (auto target = fs::read_symlink(fd.path(), ec); !ec) {
        descriptors[fd.path().filename()] = target.string();
      }
    }
    return descriptors.size() == 4;  // once the descriptors it found are closed
  })) << descriptors.size();
  EXPECT_EQ(descriptors["0"], "/dev/null");
  EXPECT_EQ(descriptors["1"], "/dev/null");
  EXPECT_EQ(descriptors["2"], "/dev/null");
  EXPECT_TRUE(descriptors["3"].starts_with("socket:")) << descriptors["3"];
}

TEST(JobTest, AssignErrors) {
  auto job = CreateJob();
  ASSERT_TRUE(job.has_value()) << job.error().message();

  auto ended = Spawn({.program = "/bin/true"});
  ASSERT_TRUE(ended.has_value());
  ASSERT_TRUE(WaitChild(ended->pid).has_value());
  auto gone = (*job)->Assign(ended->pid);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(),
            "assign process " + std::to_string(ended->pid) + " to job: no such process");

  auto own = (*job)->Assign(::getpid());
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error().message(), "assign process " + std::to_string(::getpid()) +
                                       " to job: it is in our own process group");

  Sleepers late;
  ASSERT_TRUE(late.started());
  (*job)->Close();
  (*job)->Close();
  auto closed = (*job)->Assign(late.leader());
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(),
            "assign process " + std::to_string(late.leader()) + " to job: job is closed");
}

}  // namespace
}  // namespace zentrova::platform
