#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace zentrova::log {
namespace {

// Standard error a pipe nobody reads (a foreground run piped into a pager
// that stopped, a terminal held with Ctrl+S): logging never waits for it.
// The lines it could not take are counted and told once it takes them again.
// (Each test runs in a process of its own: standard error is reopened once.)
TEST(LogTest, AStandardErrorNobodyReadsNeverHoldsTheLogger) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int saved = ::dup(2);
  ASSERT_EQ(::dup2(pipe_fds[1], 2), 2);
  const std::string line(1000, 'x');
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 500; ++i) Print(line);  // 500 kB into a 64 kB pipe
  const auto took = std::chrono::steady_clock::now() - began;
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_LT(took, std::chrono::seconds(5)) << "a log call waited for standard error";

  // The reader comes back: the next line says how many were lost.
  ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  char buffer[4096];
  while (::read(pipe_fds[0], buffer, sizeof buffer) > 0) {
  }
  Print("after");
  std::string tail;
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) tail.append(buffer, n);
  EXPECT_NE(tail.find("log lines were not written to standard error (nobody read it)\n"),
            std::string::npos)
      << tail;
  EXPECT_NE(tail.find("after\n"), std::string::npos) << tail;
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace zentrova::log
