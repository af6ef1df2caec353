/*
 * Checks the netstat and tasklist readers on sample output written into the tests, so no Windows
 * tool is run. The row cases go through Netstat(), which puts the table's heading in front, while
 * the long-line cases build their text directly to control the exact byte counts. AddrPort and
 * ParseTasklistImage are tested alone with small tables of inputs.
 */
#include "platform/windows/tool_output.h"

#include <gtest/gtest.h>

#include <string>

namespace zentrova::platform::windows {
namespace {

// These lines must be passed over without ending the reading: none of them starts with a TCP
// field.
constexpr std::string_view kHeader =
    "\r\n"
    "Active Connections\r\n"
    "\r\n"
    "  Proto  Local Address          Foreign Address        State           PID\r\n";

std::string Netstat(std::string_view rows) { return std::string(kHeader) + std::string(rows); }

TEST(ParseListeningPIDTest, Rows) {
  struct Case {
    const char* name;
    std::string rows;
    int port;
    std::int64_t want;
  };
  // Ports are compared as whole numbers, so 80 and 8080 never match each other. The established
  // row fails on its foreign port, 51000, and not on its state, which is why a row marked
  // ESTABLISHED with foreign port 0 is still taken. Rows ending in CR LF also show that the
  // carriage return does not spoil the last field.
  const Case cases[] = {
      {"established row only",
       "  TCP    127.0.0.1:8080         127.0.0.1:51000        ESTABLISHED     7000\r\n", 8080, 0},
      {"listening row",
       "  TCP    127.0.0.1:8080         127.0.0.1:51000        ESTABLISHED     7000\r\n"
       "  TCP    0.0.0.0:8080           0.0.0.0:0              LISTENING       5120\r\n",
       8080, 5120},
      {"port 80 is not 8080",
       "  TCP    0.0.0.0:80             0.0.0.0:0              LISTENING       4\r\n", 8080, 0},
      {"port 8080 is not 80",
       "  TCP    0.0.0.0:8080           0.0.0.0:0              LISTENING       5120\r\n"
       "  TCP    0.0.0.0:80             0.0.0.0:0              LISTENING       4\r\n",
       80, 4},
      {"IPv6 row",
       "  TCP    [::]:8080              [::]:0                 LISTENING       5120\r\n", 8080,
       5120},
      {"bad last field passed over",
       "  TCP    0.0.0.0:8080           0.0.0.0:0              LISTENING       pid\r\n"
       "  TCP    127.0.0.1:8080         0.0.0.0:0              LISTENING       6001\r\n",
       8080, 6001},
      {"first taken wins",
       "  TCP    0.0.0.0:8080           0.0.0.0:0              LISTENING       6001\r\n"
       "  TCP    [::]:8080              [::]:0                 LISTENING       6002\r\n",
       8080, 6001},
      {"protocol in any case", "  tcp    0.0.0.0:8080  0.0.0.0:0  LISTENING  6003\n", 8080, 6003},
      {"not TCP", "  UDP    0.0.0.0:8080  0.0.0.0:0  LISTENING  6004\n", 8080, 0},
      {"state column not read", "  TCP    0.0.0.0:8080  0.0.0.0:0  ESTABLISHED  6005\n", 8080,
       6005},
      {"foreign port must parse", "  TCP    0.0.0.0:8080  *:*  LISTENING  6006\n", 8080, 0},
      {"local port must parse", "  TCP    0.0.0.0  0.0.0.0:0  LISTENING  6007\n", 8080, 0},
      {"four fields", "  TCP    0.0.0.0:8080  0.0.0.0:0  6008\n", 8080, 0},
      {"last field of more", "TCP 0.0.0.0:8080 0.0.0.0:0 LISTENING x y 6009", 8080, 6009},
      {"empty", "", 8080, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseListeningPID(Netstat(c.rows), c.port), c.want) << c.name;
  }
}

TEST(ParseListeningPIDTest, LongLines) {
  const std::string row = "  TCP    0.0.0.0:8080   0.0.0.0:0   LISTENING   5120\r\n";
  const std::string longest(65535, 'x');  // with its line feed: 65536 bytes
  const std::string too_long(65536, 'x');
  EXPECT_EQ(ParseListeningPID(longest + "\n" + row, 8080), 5120);
  // 65536 bytes and the line feed make 65537, one over the limit, so reading ends there and the
  // good row after it is never reached.
  EXPECT_EQ(ParseListeningPID(too_long + "\n" + row, 8080), 0);
  // A row found before the long line has already been returned, so the limit has no effect.
  EXPECT_EQ(ParseListeningPID(row + too_long + "\n" + row, 8080), 5120);
  EXPECT_EQ(ParseListeningPID(row + too_long, 8080), 5120);
}

TEST(AddrPortTest, Addresses) {
  struct Case {
    std::string_view address;
    std::optional<std::int64_t> want;
  };
  // Only the last colon counts, so those inside IPv6 brackets do no harm. What follows must be a
  // number and nothing else: "80a", " 80" and the empty text after "host:" all give nullopt, not
  // 0, which ParseListeningPID would take for a listener's foreign port.
  const Case cases[] = {
      {"0.0.0.0:80", 80},
      {"127.0.0.1:8080", 8080},
      {"[::]:8080", 8080},
      {"[::1]:0", 0},
      {"[fe80::1%4]:135", 135},
      {":443", 443},
      {"*:*", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"host:", std::nullopt},
      {"1.2.3.4:80a", std::nullopt},
      {"1.2.3.4: 80", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(AddrPort(c.address), c.want) << c.address;
}

TEST(ParseTasklistImageTest, Outputs) {
  struct Case {
    std::string_view output;
    std::string want;
  };
  // The comma in "12,345 K" does no harm because the name ends at the first comma. Blank lines
  // before the row are trimmed, and a row of one field needs no comma.
  const Case cases[] = {
      {"\"httpd.exe\",\"5120\",\"Console\",\"1\",\"12,345 K\"\r\n", "httpd.exe"},
      {"\r\n\"System Idle Process\",\"0\",\"Services\",\"0\",\"8 K\"\r\n", "System Idle Process"},
      {"\"mysqld.exe\"", "mysqld.exe"},
      {"INFO: No tasks are running which match the specified criteria.\r\n", ""},
      {"", ""},
      {"  \r\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseTasklistImage(c.output), c.want) << c.output;
}

}  // namespace
}  // namespace zentrova::platform::windows
