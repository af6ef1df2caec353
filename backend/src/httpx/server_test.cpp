#include "httpx/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/test_support.h"

namespace zentrova::httpx {
namespace {

using zentrova::testing::Http;

TEST(ServerTest, ServesRepliesAndFreesThePortOnClose) {
  Server server([](const Request& r, Response& w) {
    w.headers.Set("X-Path", r.path);
    w.body = r.method + " " + r.QueryParam("q") + " " + r.body;
  });
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  int port = server.port();
  ASSERT_GT(port, 0);
  std::thread serving([&] { EXPECT_TRUE(server.Serve()); });

  auto res = Http(port, "POST", "/a%20b?q=x%2By&z=1", {}, "payload");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("x-path"), "/a b");
  EXPECT_EQ(res.body, "POST x+y payload");
  EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");

  server.Close();
  serving.join();
  EXPECT_TRUE(zentrova::testing::WaitForPortClosed(port, std::chrono::seconds(2)));
}

TEST(ServerTest, SecondListenerOnSamePortFailsWithBindError) {
  Server first([](const Request&, Response&) {});
  ASSERT_TRUE(first.Listen("127.0.0.1", 0));
  Server second([](const Request&, Response&) {});
  auto s = second.Listen("127.0.0.1", first.port());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "listen tcp 127.0.0.1:" + std::to_string(first.port()) +
                                     ": bind: address already in use");
  EXPECT_EQ(s.error().kind(), ErrorKind::kConflict);
}

}  // namespace
}  // namespace zentrova::httpx
