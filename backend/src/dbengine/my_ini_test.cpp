// The port line of a database instance's my.ini.

#include <gtest/gtest.h>

#include "dbengine/dbengine.h"
#include "testing/test_support.h"

namespace zentrova::dbengine {
namespace {
namespace fs = std::filesystem;

TEST(ReplaceIniPortTest, Cases) {
  const struct {
    std::string name, text, want;
  } cases[] = {
      {"only the first active port line changes, whatever its section",
       "[client]\nport=3306\n[mysqld]\nport=3306\n", "[client]\nport=3307\n[mysqld]\nport=3306\n"},
      {"a [mysqld] section without a port line gets one right after its header",
       "[client]\nuser=root\n[mysqld]\ndatadir=/d\n",
       "[client]\nuser=root\n[mysqld]\nport=3307\ndatadir=/d\n"},
      {"neither a port line nor [mysqld]: the port line comes first", "[client]\nuser=root\n",
       "port=3307\n[client]\nuser=root\n"},
      {"an empty file", "", "port=3307\n"},
      {"blanks around = are no port line", "[mysqld]\nport = 3306\n",
       "[mysqld]\nport=3307\nport = 3306\n"},
      {"comments are passed over", "#port=1\n  ;port=2\n[mysqld]\n",
       "#port=1\n  ;port=2\n[mysqld]\nport=3307\n"},
      {"other keys that begin with port are no port line", "[mysqld]\nport_open_timeout=5\n",
       "[mysqld]\nport=3307\nport_open_timeout=5\n"},
      {"the line is replaced whole: indentation and case go", "[mysqld]\n\t PORT=3306 # main\n",
       "[mysqld]\nport=3307\n"},
      {"CR LF: the replaced line loses its CR, the others keep theirs",
       "[mysqld]\r\nport=3306\r\ndatadir=C:\\d\r\n", "[mysqld]\r\nport=3307\ndatadir=C:\\d\r\n"},
      {"CR LF: the inserted line has none", "[mysqld]\r\ndatadir=C:\\d\r\n",
       "[mysqld]\r\nport=3307\ndatadir=C:\\d\r\n"},
      {"the header is found without regard to case and may carry more",
       "[client]\n  [MySQLd] # server\nsocket=/s\n",
       "[client]\n  [MySQLd] # server\nport=3307\nsocket=/s\n"},
      {"[mysqld] only inside another line: nothing is inserted", "# see [mysqld] below\n[client]\n",
       "# see [mysqld] below\n[client]\n"},
      {"a versioned section is not [mysqld]", "[mysqld-10.11]\nsocket=/s\n",
       "port=3307\n[mysqld-10.11]\nsocket=/s\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceIniPortText(c.text, 3307), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zentrova::dbengine
