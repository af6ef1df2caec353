#include "platform/sockets.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace zentrova::platform {
namespace {

using namespace std::chrono_literals;

TEST(SetBlockingTimeouts, AReadWithNothingToReadRunsOut) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd ours(fds[0]);
  UniqueFd peer(fds[1]);
  SetBlockingTimeouts(ours.get(), 150ms);

  char byte;
  auto start = std::chrono::steady_clock::now();
  ssize_t n = ::recv(ours.get(), &byte, 1, 0);
  int err = errno;
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(n, -1);
  EXPECT_TRUE(err == EAGAIN || err == EWOULDBLOCK) << err;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace zentrova::platform
