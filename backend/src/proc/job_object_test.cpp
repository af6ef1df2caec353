/*
 * Runs the job functions against real processes. The job is process-wide and outlives a test, so
 * each test first brings it to the state it needs. Without a job an assignment succeeds whatever
 * the pid; with one, closing it must end a shell's whole process group.
 */
#include "proc/job_object.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/process.h"
#include "testing/test_support.h"

namespace zentrova::proc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int WaitForPid(const fs::path& path) {
  std::string line = testing::WaitForFirstLine(path, 10s);
  return line.empty() ? 0 : std::stoi(line);
}

TEST(JobObjectTest, AssignWithoutAJobDoesNothingAndSucceeds) {
  CloseJobObject();
  // With a job, our own process would be refused.
  EXPECT_TRUE(AssignPIDToJob(::getpid()).has_value());
  EXPECT_TRUE(AssignPIDToJob(999999999).has_value());
}

TEST(JobObjectTest, CloseEndsTheAssignedProcessesAndForgetsTheJob) {
  ASSERT_TRUE(InitJobObject().has_value());
  ASSERT_TRUE(InitJobObject().has_value());  // kept
  EXPECT_FALSE(AssignPIDToJob(::getpid()).has_value());

  testing::TempDir dir;
  fs::path pid_file = dir.path() / "background.pid";
  // The path after the script becomes $0, and exec turns the shell into the second sleep under the
  // same pid.
  auto server = platform::Spawn(
      {.program = "/bin/sh",
       .args = {"-c", "sleep 300 & echo $! > \"$0\"; exec sleep 300", pid_file.string()}});
  ASSERT_TRUE(server.has_value()) << server.error().message();
  struct Reaper {
    int pid;
    ~Reaper() {
      ::kill(-pid, SIGKILL);  // in case the job did not end them
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{server->pid};
  // The pid file shows that the background sleep already runs, so the assignment must reach an
  // existing group member.
  int background = WaitForPid(pid_file);
  ASSERT_GT(background, 0);
  ASSERT_TRUE(AssignPIDToJob(server->pid).has_value());

  CloseJobObject();

  EXPECT_TRUE(testing::WaitForProcessGone(server->pid, 10s));
  EXPECT_TRUE(testing::WaitForProcessGone(background, 10s));
  EXPECT_TRUE(AssignPIDToJob(::getpid()).has_value());  // forgotten
  CloseJobObject();
}

}  // namespace
}  // namespace zentrova::proc
