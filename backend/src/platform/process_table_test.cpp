/*
 * Checks the stat parser and the descendant walk on fixed data, and the /proc readers on live
 * processes: the test itself, a child that has ended and a child running a program with a long
 * name. The live tests fork, so each must reap its child; one left behind would still show up as a
 * child of this process in later scans.
 */
#include "platform/process_table.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "testing/test_support.h"

namespace zentrova::platform {
namespace {

TEST(ParseProcStatTest, Forms) {
  // Everything after the state, with ppid 1, pgrp 1234 and, as the nineteenth value, the start
  // time 5678. The values after that one must be ignored.
  const std::string tail = " 1 1234 1234 0 -1 4194560 100 0 0 0 3 1 0 0 20 0 1 0 5678 1000 50";
  struct Case {
    std::string text;
    std::optional<ProcessInfo> want;
  };
  // The second case has parentheses inside the name: the span from the first '(' to the last ')'
  // is "a) b (c)". An empty name is valid. The rejected texts lack a parenthesis, have a pid that
  // is no number or is zero, stop after three fields, or have a two-letter state. The one with
  // "one" as ppid has all twenty fields it needs, so only that word can make it fail.
  const Case cases[] = {
      {"1234 (nginx) S" + tail + "\n", ProcessInfo{.pid = 1234,
                                                   .ppid = 1,
                                                   .pgid = 1234,
                                                   .state = 'S',
                                                   .start_time = 5678,
                                                   .name = "nginx"}},
      {"42 (a) b (c)) R" + tail, ProcessInfo{.pid = 42,
                                             .ppid = 1,
                                             .pgid = 1234,
                                             .state = 'R',
                                             .start_time = 5678,
                                             .name = "a) b (c)"}},
      {"7 () Z" + tail,
       ProcessInfo{
           .pid = 7, .ppid = 1, .pgid = 1234, .state = 'Z', .start_time = 5678, .name = ""}},
      {"", std::nullopt},
      {"1234 nginx S" + tail, std::nullopt},
      {"1234 (nginx S" + tail, std::nullopt},
      {"x (nginx) S" + tail, std::nullopt},
      {"0 (nginx) S" + tail, std::nullopt},
      {"1234 (nginx) S 1 1234", std::nullopt},
      {"1234 (nginx) S one 1234 1234 0 -1 4194560 100 0 0 0 3 1 0 0 20 0 1 0 5678", std::nullopt},
      {"1234 (nginx) SS" + tail, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseProcStat(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    // Both sides are nullopt here, so there are no fields to compare.
    if (!got) continue;
    EXPECT_EQ(got->pid, c.want->pid) << c.text;
    EXPECT_EQ(got->ppid, c.want->ppid) << c.text;
    EXPECT_EQ(got->pgid, c.want->pgid) << c.text;
    EXPECT_EQ(got->state, c.want->state) << c.text;
    EXPECT_EQ(got->start_time, c.want->start_time) << c.text;
    EXPECT_EQ(got->name, c.want->name) << c.text;
  }
}

TEST(ProcessTableTest, ReadsOurOwnProcess) {
  auto self = ReadProcess(::getpid());
  ASSERT_TRUE(self.has_value()) << self.error().message();
  EXPECT_EQ(self->pid, ::getpid());
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_EQ(self->pgid, ::getpgrp());
  // The process is running while it reads its own entry, hence 'R'.
  EXPECT_EQ(self->state, 'R');
  // Holds only while the test binary has this file name. Its 13 bytes fit the kernel's limit, so
  // both ways of reading the name agree.
  EXPECT_EQ(self->name, "platform_test");
  EXPECT_EQ(ProcessImageName(::getpid()), "platform_test");

  auto pids = ListPids();
  ASSERT_TRUE(pids.has_value()) << pids.error().message();
  EXPECT_TRUE(std::is_sorted(pids->begin(), pids->end()));
  EXPECT_TRUE(std::binary_search(pids->begin(), pids->end(), ::getpid()));

  auto all = ListProcesses();
  ASSERT_TRUE(all.has_value()) << all.error().message();
  auto it = std::find_if(all->begin(), all->end(),
                         [](const ProcessInfo& p) { return p.pid == ::getpid(); });
  ASSERT_NE(it, all->end());
  EXPECT_EQ(it->ppid, ::getppid());
  // The start time stays fixed for the life of a process, so two separate reads must agree.
  EXPECT_EQ(it->start_time, self->start_time);
}

TEST(ProcessTableTest, EndedProcessIsNotFound) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ASSERT_GT(pid, 0);
  // The wait must come before the reads: until it is reaped, an ended child stays in /proc as a
  // zombie and ReadProcess would still find it.
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);

  auto gone = ReadProcess(pid);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(ProcessImageName(pid), "");
  EXPECT_EQ(ReadProcess(0).error().kind(), ErrorKind::kBadInput);
  EXPECT_EQ(ProcessImageName(0), "");
}

TEST(ProcessTableTest, ChildAndItsLongImageName) {
  // The kernel keeps 15 bytes of a name; the image name is whole.
  zentrova::testing::TempDir dir;
  // At 24 bytes the name is over the limit, and the kernel keeps "zentrova-long-i". Only the
  // executable's path can supply the rest.
  const auto program = dir.path() / "zentrova-long-image-name";
  std::filesystem::copy_file("/bin/sleep", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(program.c_str(), program.c_str(), "30", "0", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // A failed ASSERT returns from the test at once, so the child is killed and reaped in a
  // destructor. Being declared after `dir`, it runs before the directory object is destroyed.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};

  std::optional<ProcessInfo> child;
  std::string failure;
  // Between fork and exec the child is still a copy of this test under the old name, so the checks
  // wait for the new one. A read error also ends the wait, and is reported below in place of a
  // timeout.
  testing::WaitUntil(
      std::chrono::seconds(10),
      [&] {
        auto info = ReadProcess(pid);
        if (!info) {
          failure = info.error().message();
        } else if (info->name == "zentrova-long-i" && !ProcessArguments(pid).empty()) {
          // The new name shows a moment before the new arguments do: the
          // system renames the process before it lays out the new stack.
          child = std::move(*info);
        }
        return child.has_value() || !failure.empty();
      },
      std::chrono::milliseconds(5));
  ASSERT_EQ(failure, "");
  ASSERT_TRUE(child.has_value()) << "child did not exec";
  EXPECT_EQ(child->ppid, ::getpid());
  EXPECT_EQ(ProcessImageName(pid), "zentrova-long-image-name");
  EXPECT_EQ(ProcessArguments(pid), (std::vector<std::string>{program.string(), "30", "0"}));
  // This pid is above the highest one Linux can assign, so it never names a process.
  EXPECT_TRUE(ProcessArguments(999999999).empty());

  auto table = ListProcesses();
  ASSERT_TRUE(table.has_value()) << table.error().message();
  // Expects the sleeping child to be this process's only descendant.
  EXPECT_EQ(Descendants(*table, ::getpid()), std::vector<int>{pid});
}

TEST(DescendantsTest, ParentsBeforeChildren) {
  auto proc = [](int pid, int ppid) { return ProcessInfo{.pid = pid, .ppid = ppid}; };
  // Deliberately out of order: 30 comes before its parent 20, so the walk cannot lean on table
  // order.
  const std::vector<ProcessInfo> table = {
      proc(1, 0),   proc(10, 1),  proc(30, 20), proc(20, 10), proc(21, 10),
      proc(40, 41), proc(41, 40), proc(42, 41), proc(50, 50),
  };
  struct Case {
    int root;
    std::vector<int> want;
  };
  // From 10 the walk first takes 20 and 21, then 30 below 20. From 40 it reaches 41, whose
  // children are 40, already seen as the root, and 42, which leaves {41, 42}. Root 99 is not in
  // the table and gives an empty list.
  const Case cases[] = {
      {10, {20, 21, 30}}, {1, {10, 20, 21, 30}}, {30, {}},
      {99, {}},           {40, {41, 42}},  // a loop in the parent links is walked once
      {50, {}},                            // its own parent
  };
  for (const Case& c : cases) EXPECT_EQ(Descendants(table, c.root), c.want) << c.root;
}

}  // namespace
}  // namespace zentrova::platform
