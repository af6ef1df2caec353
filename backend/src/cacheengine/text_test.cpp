// The cache engine's text forms: redis.conf as written at creation, its port
// rewrite, and the command lines of both servers.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "cacheengine/cacheengine.h"
#include "testing/test_support.h"

namespace zentrova::cacheengine {
namespace {
namespace fs = std::filesystem;

// Compared byte for byte in front of every accepted text, so a change of wording in the generator
// must be made here too.
constexpr char kHeader[] =
    "# Written once by Zentrova when this cache server was created.\n"
    "# Zentrova will never overwrite this file again - edit it freely (e.g. add\n"
    "# \"save\" lines below to enable RDB snapshotting) and restart the instance\n"
    "# from Zentrova for your changes to take effect.\n";

// A Redis record with fixed paths under /r; only the log folder and the port vary. The tests that
// write files replace conf_path first.
config::CacheServerInstance Redis(std::string logs_dir, int64_t port = 6379) {
  return {.id = "cache-1",
          .engine = "redis",
          .bin_path = "/r/bin/redis-7.x/redis-server",
          .instance_dir = "/r/instances/cache/cache-1",
          .logs_dir = std::move(logs_dir),
          .conf_path = "/r/instances/cache/cache-1/redis.conf",
          .port = port};
}

// Accepted rows show what is normalized: a trailing slash on the log folder does not double in the
// logfile line, and backslashes become slashes. Refused rows hold a quote, a semicolon, a dollar
// sign or a newline, or the port 65536, one above the highest.
TEST(CacheEngineTextTest, RedisConfForms) {
  struct Case {
    std::string logs_dir;
    int64_t port;
    Reach reach;
    std::string want;  // the lines after the header, or the error
  };
  const Case cases[] = {
      {"/r/logs/cache/cache-1", 6379, Reach::kLoopback,
       "port 6379\nbind 127.0.0.1\ndaemonize no\nlogfile \"/r/logs/cache/cache-1/redis.log\"\n"
       "save \"\"\n"},
      {"/r/logs/cache/cache-1/", 6390, Reach::kLan,
       "port 6390\nbind 0.0.0.0\nprotected-mode no\ndaemonize no\n"
       "logfile \"/r/logs/cache/cache-1/redis.log\"\nsave \"\"\n"},
      {"C:\\Zentrova\\logs", 6379, Reach::kLoopback,
       "port 6379\nbind 127.0.0.1\ndaemonize no\nlogfile \"C:/Zentrova/logs/redis.log\"\n"
       "save \"\"\n"},
      {"/r/a\"b", 6379, Reach::kLoopback,
       "logsDir: path \"/r/a\\\"b\" cannot be used: it holds a double quote, \"$\", \";\" or a "
       "control character"},
      {"/r/a;b", 6379, Reach::kLoopback,
       "logsDir: path \"/r/a;b\" cannot be used: it holds a double quote, \"$\", \";\" or a "
       "control character"},
      {"/r/$HOME", 6379, Reach::kLoopback,
       "logsDir: path \"/r/$HOME\" cannot be used: it holds a double quote, \"$\", \";\" or a "
       "control character"},
      {"/r/logs\nport 1", 6379, Reach::kLoopback,
       "logsDir: path \"/r/logs\\nport 1\" cannot be used: it holds a double quote, \"$\", \";\" "
       "or a control character"},
      {"/r/logs", 65536, Reach::kLoopback, "cache server instance cache-1 has invalid port 65536"},
  };
  for (const auto& c : cases) {
    auto text = RedisConfText(Redis(c.logs_dir, c.port), c.reach);
    // The outcome picks the comparison, yet a wrong outcome still fails: a refused text never
    // equals the header plus an error message, and an accepted row's lines never equal an error
    // message.
    if (text) {
      EXPECT_EQ(*text, kHeader + c.want) << c.logs_dir;
    } else {
      EXPECT_EQ(text.error().kind(), ErrorKind::kBadInput) << c.logs_dir;
      EXPECT_EQ(text.error().message(), c.want) << c.logs_dir;
    }
  }
}

TEST(CacheEngineTextTest, PrepareRedisConfWritesTheFileOrNothing) {
  testing::TempDir dir;
  auto inst = Redis((dir.path() / "logs").string(), 6400);
  inst.conf_path = (dir.path() / "redis.conf").string();
  ::umask(022);
  // ASSERT rather than EXPECT, since the next lines read the file this call must have made. The
  // umask is set beforehand so that the expected mode 0644 does not depend on the shell running
  // the test.
  ASSERT_TRUE(PrepareRedisConf(inst, Reach::kLoopback));
  EXPECT_EQ(testing::ReadText(inst.conf_path), *RedisConfText(inst, Reach::kLoopback));
  EXPECT_EQ(testing::StateOf(inst.conf_path).mode, 0644u);

  // A new path, because the file written above would otherwise make the existence check below
  // fail. The semicolon in the log folder is what gets refused.
  inst.conf_path = (dir.path() / "refused.conf").string();
  inst.logs_dir = (dir.path() / "a;b").string();
  auto refused = PrepareRedisConf(inst, Reach::kLan);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kBadInput);
  EXPECT_FALSE(fs::exists(inst.conf_path));
}

TEST(CacheEngineTextTest, RedisConfPortRewrite) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The first line whose whole first word is "port", in upper or lower case, is replaced entirely:
  // indentation, a trailing comment and a carriage return on it are lost. Comment lines,
  // "portable" and a second port line stay. Without a port line one is put at the top, so an empty
  // text becomes "port 6380\n".
  const Case cases[] = {
      {"port 6379\nbind 127.0.0.1\n", "port 6380\nbind 127.0.0.1\n"},
      {"# port 1\nport 6379 # old\nsave \"\"\n", "# port 1\nport 6380\nsave \"\"\n"},
      {"  # port 1\n\tPORT   6379\n", "  # port 1\nport 6380\n"},
      {"port\t6379\n", "port 6380\n"},
      {"portable yes\nport 6379\nport 7000\n", "portable yes\nport 6380\nport 7000\n"},
      {"bind 127.0.0.1\nsave \"\"\n", "port 6380\nbind 127.0.0.1\nsave \"\"\n"},
      {"bind 127.0.0.1", "port 6380\nbind 127.0.0.1"},
      {"port 6379\r\nbind 127.0.0.1\r\n", "port 6380\nbind 127.0.0.1\r\n"},
      {"", "port 6380\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceRedisConfPortText(c.text, 6380), c.want) << c.text;
}

TEST(CacheEngineTextTest, RedisCommand) {
  auto inst = Redis("/r/logs");
  auto command = RedisCommand(inst);
  EXPECT_EQ(command.program, "/r/bin/redis-7.x/redis-server");
  // These follow the file name because Redis lets command line options override the file, so
  // loopback holds whatever the file's bind line says.
  const std::vector<std::string> loopback = {"--bind", "127.0.0.1", "--protected-mode", "yes"};
  // The file lies in the instance folder, which is also the working folder, so its bare name is
  // enough.
  std::vector<std::string> args = {"redis.conf"};
  args.insert(args.end(), loopback.begin(), loopback.end());
  EXPECT_EQ(command.args, args);
  EXPECT_EQ(command.work_dir, "/r/instances/cache/cache-1");
  EXPECT_FALSE(command.env);

  // Blanks and a newline around the stored program path must be trimmed, and a configuration file
  // outside the instance folder must be passed by its full path.
  inst.bin_path = "  /r/bin/redis-7.x/redis-server\n";
  inst.conf_path = "/elsewhere/redis.conf";
  command = RedisCommand(inst);
  EXPECT_EQ(command.program, "/r/bin/redis-7.x/redis-server");
  args = {"/elsewhere/redis.conf"};
  args.insert(args.end(), loopback.begin(), loopback.end());
  EXPECT_EQ(command.args, args);
}

// Memcached refuses root: as root it is told the account to switch to.
TEST(CacheEngineTextTest, MemcachedCommandWithLanOffAndOn) {
  ::setenv("ZENTROVA_MEMCACHED_USER", "cacheuser", 1);
  // The expectations follow the account running the test, so it passes both as root and as an
  // ordinary user.
  const bool root = ::geteuid() == 0;
  const std::vector<std::string> user =
      root ? std::vector<std::string>{"-u", "cacheuser"} : std::vector<std::string>{};
  const std::string user_text = root ? " -u cacheuser" : "";
  const config::CacheServerInstance inst{.id = "mc-1",
                                         .engine = "Memcached",
                                         .bin_path = "/r/bin/memcached-1.6.x/memcached ",
                                         .instance_dir = "/r/instances/cache/mc-1",
                                         .port = 11311};
  struct Case {
    Reach reach;
    std::vector<std::string> args;
    std::string record;
  };
  const Case cases[] = {
      {Reach::kLoopback,
       {"-p", "11311", "-l", "127.0.0.1"},
       "/r/bin/memcached-1.6.x/memcached " + user_text + " -p 11311 -l 127.0.0.1\n"},
      {Reach::kLan,
       {"-p", "11311", "-l", "0.0.0.0"},
       "/r/bin/memcached-1.6.x/memcached " + user_text + " -p 11311 -l 0.0.0.0\n"},
  };
  for (const auto& c : cases) {
    auto command = MemcachedCommand(inst, c.reach);
    std::vector<std::string> args = user;
    // The account option comes before the port and address.
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(command.program, "/r/bin/memcached-1.6.x/memcached");
    EXPECT_EQ(command.args, args);
    // Memcached runs in its program's folder, whereas Redis runs in the instance folder.
    EXPECT_EQ(command.work_dir, "/r/bin/memcached-1.6.x");
    // The record keeps the stored path's trailing blank, which the program itself loses; without
    // an account option two spaces therefore precede "-p".
    EXPECT_EQ(MemcachedLaunchRecord(inst, command), c.record);
  }
  ::unsetenv("ZENTROVA_MEMCACHED_USER");
  // With the variable gone the account falls back to "memcache". Only root gets "-u" first, so for
  // others args[1] would be the port.
  if (root) {
    EXPECT_EQ(MemcachedCommand(inst, Reach::kLoopback).args[1], "memcache");
  }
}

}  // namespace
}  // namespace zentrova::cacheengine
