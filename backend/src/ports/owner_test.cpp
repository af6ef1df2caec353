#include "ports/owner.h"

#include <gtest/gtest.h>

#include <vector>

namespace zentrova::ports {
namespace {

using platform::ProcessInfo;

ProcessInfo Proc(int pid, int ppid, std::uint64_t start_time) {
  return ProcessInfo{.pid = pid,
                     .ppid = ppid,
                     .pgid = pid,
                     .state = 'S',
                     .start_time = start_time,
                     .name = "p" + std::to_string(pid)};
}

TEST(ChooseOwnerTest, Cases) {
  // 1 init; 100 nginx master with workers 101 and 102; 150 a shell under 100
  // running 200; 300 a supervisor with children 301 and 302, 302 started
  // first; 400 and 401 unrelated, started at the same tick; 500 a master
  // whose worker got a lower pid after the pids wrapped.
  const std::vector<ProcessInfo> table = {
      Proc(1, 0, 1),      Proc(100, 1, 50),   Proc(101, 100, 51), Proc(102, 100, 52),
      Proc(150, 100, 60), Proc(200, 150, 61), Proc(300, 1, 70),   Proc(301, 300, 72),
      Proc(302, 300, 71), Proc(400, 1, 80),   Proc(401, 1, 80),   Proc(500, 1, 90),
      Proc(90, 500, 91),
  };
  struct Case {
    const char* name;
    std::vector<int> holders;
    int want;
  };
  const Case cases[] = {
      {"nobody", {}, 0},
      {"one holder", {101}, 101},
      {"master and workers", {100, 101, 102}, 100},
      {"workers listed first", {102, 101, 100}, 100},
      {"holding grandparent", {100, 200}, 100},
      {"master with the higher pid", {90, 500}, 500},
      {"siblings: first started", {301, 302}, 302},
      {"unrelated, same start: lowest pid", {401, 400}, 400},
      {"ended holder passed over", {999, 101, 102}, 101},
      {"none in the table: lowest pid", {999, 998}, 998},
  };
  for (const Case& c : cases) EXPECT_EQ(ChooseOwner(c.holders, table), c.want) << c.name;
}

TEST(ChooseOwnerTest, LoopingParentsEnd) {
  const std::vector<ProcessInfo> table = {Proc(10, 11, 5), Proc(11, 10, 6), Proc(12, 10, 7)};
  // 10 and 11 are each other's parent; 12 sits under the loop.
  EXPECT_EQ(ChooseOwner(std::vector<int>{12}, table), 12);
  EXPECT_EQ(ChooseOwner(std::vector<int>{11, 12}, table), 11);
}

}  // namespace
}  // namespace zentrova::ports
