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

// Standard error is a file: "agent >> agent.out 2>&1" appends to what the
// file held, and "agent > agent.out 2>&1" goes on after what was written
// through the descriptor already; nothing is written over.
TEST(LogTest, AFileOpenedForAppendingIsAppendedTo) {
  char path[] = "/tmp/zentrova-log-XXXXXX";
  const int made = ::mkstemp(path);
  ASSERT_GE(made, 0);
  ASSERT_EQ(::write(made, "earlier run\n", 12), 12);
  ::close(made);
  const int appending = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(appending, 0);
  const int saved = ::dup(2);
  ASSERT_EQ(::dup2(appending, 2), 2);
  Print("first");
  // Another writer of the file, as a second ">>" would be.
  const int other = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_EQ(::write(other, "other\n", 6), 6);
  ::close(other);
  Print("second");
  ::dup2(saved, 2);
  ::close(saved);
  ::close(appending);

  char buffer[4096];
  const int in = ::open(path, O_RDONLY | O_CLOEXEC);
  const ssize_t n = ::read(in, buffer, sizeof buffer);
  ::close(in);
  ::unlink(path);
  ASSERT_GT(n, 0);
  const std::string text(buffer, static_cast<size_t>(n));
  EXPECT_TRUE(text.starts_with("earlier run\n")) << text;
  const auto first = text.find("first\n"), other_at = text.find("other\n"),
             second = text.find("second\n");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(other_at, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, other_at);
  EXPECT_LT(other_at, second);
  EXPECT_TRUE(text.ends_with("second\n")) << text;
}

}  // namespace
}  // namespace zentrova::log
