#include "router/upstream_pool.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/sockets.h"
#include "router/socket_read.h"

namespace zentrova::router {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = UpstreamPool::Clock;

// Connections to a listener on loopback: the pool keeps the client ends,
// the test holds the backend's ends.
class UpstreamPoolTest : public ::testing::Test {
 protected:
  UpstreamPoolTest() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}

  // A new connection; its number is what the backend end answers with.
  tcp::socket Connect() {
    tcp::socket client(io_);
    client.connect(acceptor_.local_endpoint());
    backends_.push_back(std::make_unique<tcp::socket>(acceptor_.accept()));
    return client;
  }
  tcp::socket& backend(std::size_t i) { return *backends_[i]; }

  // Which connection a socket taken from the pool is: the index of its
  // backend end.
  std::size_t Which(tcp::socket& s) {
    for (std::size_t i = 0; i < backends_.size(); ++i) {
      boost::system::error_code ec;  // one the pool closed may be reset
      if (backends_[i]->is_open() && backends_[i]->remote_endpoint(ec) == s.local_endpoint() &&
          !ec) {
        return i;
      }
    }
    return backends_.size();
  }

  // Whether the pool closed the connection: its backend end reads the end.
  bool Closed(std::size_t i) {
    char byte;
    return ::recv(backend(i).native_handle(), &byte, 1, MSG_DONTWAIT) == 0;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::unique_ptr<tcp::socket>> backends_;
};

TEST_F(UpstreamPoolTest, NewestFirstPerAddressAndAtMostTheMaximum) {
  UpstreamPool pool(30s, 2);
  auto now = Clock::now();
  pool.Put({80}, Connect(), now, pool.generation());        // 0: the oldest, closed when 2 comes
  pool.Put({80}, Connect(), now, pool.generation());        // 1
  pool.Put({80}, Connect(), now, pool.generation());        // 2
  pool.Put({81}, Connect(), now, pool.generation());        // 3: another port
  pool.Put({81, true}, Connect(), now, pool.generation());  // 4: its forwarded-HTTPS address
  EXPECT_TRUE(Closed(0));
  auto a = pool.Take({80}, now);
  ASSERT_TRUE(a);
  EXPECT_EQ(Which(*a), 2u);
  auto b = pool.Take({80}, now);
  ASSERT_TRUE(b);
  EXPECT_EQ(Which(*b), 1u);
  EXPECT_FALSE(pool.Take({80}, now));
  EXPECT_FALSE(pool.Take({82}, now));
  auto c = pool.Take({81}, now);
  ASSERT_TRUE(c);
  EXPECT_EQ(Which(*c), 3u);
  EXPECT_FALSE(pool.Take({81}, now));
  auto d = pool.Take({81, true}, now);
  ASSERT_TRUE(d);
  EXPECT_EQ(Which(*d), 4u);
}

TEST_F(UpstreamPoolTest, UnusableConnectionsAreClosedNotTaken) {
  UpstreamPool pool(30s, 8);
  auto now = Clock::now();
  pool.Put({80}, Connect(), now, pool.generation());        // 0: usable
  pool.Put({80}, Connect(), now - 31s, pool.generation());  // 1: idle too long
  pool.Put({80}, Connect(), now, pool.generation());        // 2: the backend closed it
  pool.Put({80}, Connect(), now, pool.generation());        // 3: the backend sent bytes unasked
  backend(2).close();
  asio::write(backend(3), asio::buffer("x", 1));
  auto taken = pool.Take({80}, now);
  ASSERT_TRUE(taken);
  EXPECT_EQ(Which(*taken), 0u);
  EXPECT_TRUE(Closed(1));
  EXPECT_FALSE(pool.Take({80}, now));
}

// The backends reread their configuration: what was kept before is closed,
// on every port, by the next Take or Sweep; what is kept after is taken.
TEST_F(UpstreamPoolTest, ForgottenConnectionsAreClosedNotTaken) {
  UpstreamPool pool(30s, 8);
  auto now = Clock::now();
  pool.Put({80}, Connect(), now, pool.generation());  // 0
  pool.Put({81}, Connect(), now, pool.generation());  // 1
  pool.Forget();
  pool.Put({80}, Connect(), now, pool.generation());  // 2: kept after
  auto taken = pool.Take({80}, now);
  ASSERT_TRUE(taken);
  EXPECT_EQ(Which(*taken), 2u);
  EXPECT_FALSE(pool.Take({80}, now));
  EXPECT_TRUE(Closed(0));
  EXPECT_FALSE(Closed(1));
  pool.Sweep(now);
  EXPECT_TRUE(Closed(1));
  EXPECT_FALSE(pool.Take({81}, now));
}

// A connection in use when the backends reread their configuration is not
// reused when it comes back after.
TEST_F(UpstreamPoolTest, AConnectionInUseAtForgetIsNotReused) {
  UpstreamPool pool(30s, 8);
  auto now = Clock::now();
  const std::uint64_t made_in = pool.generation();
  tcp::socket in_use = Connect();  // 0
  pool.Forget();
  pool.Put({80}, std::move(in_use), now, made_in);
  EXPECT_FALSE(pool.Take({80}, now));
  EXPECT_TRUE(Closed(0));
}

// A connection whose last read (the proxy's own) left it empty is judged by
// what its event loop has seen since: kept while nothing came, not taken
// once the loop saw the backend close it or send bytes unasked. Asked to,
// the pool asks the socket itself, whatever the loop has seen.
TEST_F(UpstreamPoolTest, ConnectionsReadEmptyAreJudgedByTheirEvents) {
  auto guard = asio::make_work_guard(io_);  // the loop looks at events while there is work
  // A connection the pool's thread read an answer from until it was empty.
  auto read_empty = [&]() {
    tcp::socket s = Connect();
    EXPECT_TRUE(platform::ReportUnread(s.native_handle()));
    std::size_t got = 0;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          char buf[16];
          auto [ec, n] = co_await ReadSocket(s, asio::buffer(buf));
          EXPECT_FALSE(ec);
          got = n;
        },
        asio::detached);
    io_.poll();  // the read waits for the answer, as a proxy's does
    asio::write(backend(backends_.size() - 1), asio::buffer("answer", 6));
    while (got == 0) io_.run_one();
    EXPECT_EQ(got, 6u);
    EXPECT_FALSE(MayFindInput(s));
    return s;
  };
  struct Case {
    bool loop_looked;  // the event loop ran after the backend's end and bytes
    bool ask_socket;
  };
  for (Case c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(testing::Message() << "loop looked " << c.loop_looked << ", ask " << c.ask_socket);
    UpstreamPool pool(30s, 8);
    auto now = Clock::now();
    const std::size_t first = backends_.size();
    for (int i = 0; i < 3; ++i) pool.Put({80}, read_empty(), now, pool.generation());
    backend(first + 1).close();                             // the backend closed it
    asio::write(backend(first + 2), asio::buffer("x", 1));  // bytes unasked
    if (c.loop_looked) {
      for (int i = 0; i < 4; ++i) io_.poll();
    }
    auto taken = pool.Take({80}, now, c.ask_socket);
    ASSERT_TRUE(taken);
    EXPECT_EQ(Which(*taken), first);
    EXPECT_FALSE(pool.Take({80}, now));
  }
}

TEST_F(UpstreamPoolTest, SweepClosesOnlyTheUnusable) {
  UpstreamPool pool(30s, 8);
  EXPECT_EQ(pool.sweep_period(), 15s);
  EXPECT_EQ(UpstreamPool(1s, 8).sweep_period(), 1s);
  auto now = Clock::now();
  pool.Put({80}, Connect(), now - 31s, pool.generation());  // 0
  pool.Put({80}, Connect(), now, pool.generation());        // 1
  pool.Put({81}, Connect(), now - 40s, pool.generation());  // 2
  pool.Sweep(now);
  EXPECT_TRUE(Closed(0));
  EXPECT_FALSE(Closed(1));
  EXPECT_TRUE(Closed(2));
  auto kept = pool.Take({80}, now);
  ASSERT_TRUE(kept);
  EXPECT_EQ(Which(*kept), 1u);
  pool.Put({80}, std::move(*kept), now, pool.generation());
  pool.Clear();
  EXPECT_TRUE(Closed(1));
}

}  // namespace
}  // namespace zentrova::router
