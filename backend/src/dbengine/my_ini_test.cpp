// A database instance's my.ini: a new one's lines and the paths it refuses,
// and its port line.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dbengine/dbengine.h"
#include "testing/test_support.h"

namespace zentrova::dbengine {
namespace {
namespace fs = std::filesystem;

// Each row is a whole file before and after the port is set to 3307, compared exactly, so a lost
// line ending or a second changed line fails too. In the first CR LF row, for instance,
// "port=3306\r" is replaced as one piece and comes back as "port=3307".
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

// Checks the complete text for one valid instance, then spoils a single input at a time and
// expects a refusal.
TEST(MyIniTextTest, LinesAndRefusedPaths) {
  config::DatabaseInstance db;
  db.id = "db-mariadb-11-4-2-i1";
  db.port = 3307;
  // The "/./" must be gone from the datadir line of the expected text.
  db.data_dir = "/z/instances/databases/db-mariadb-11-4-2-i1/./data";
  db.logs_dir = "/z/instances/databases/db-mariadb-11-4-2-i1/logs";
  db.tmp_dir = "/z/instances/databases/db-mariadb-11-4-2-i1/tmp";
  // Ends in a separator on purpose: the imports path built from it must not show a doubled one.
  // ini_path stays unset throughout, so ImportsDir has only this folder to go by.
  db.instance_dir = "/z/instances/databases/db-mariadb-11-4-2-i1/";
  // The doubled and the trailing separator both have to vanish: basedir becomes
  // "/z/bin/mariadb-11.4.2".
  auto text = MyIniText(db, "/z/bin//mariadb-11.4.2/");
  ASSERT_TRUE(text.has_value()) << text.error().message();
  // Compared as one string, which pins the order of the lines as well as their values, with the
  // tuning keys last.
  EXPECT_EQ(*text,
            "[mysqld]\nport=3307\nbasedir=/z/bin/mariadb-11.4.2\n"
            "datadir=/z/instances/databases/db-mariadb-11-4-2-i1/data\n"
            "tmpdir=/z/instances/databases/db-mariadb-11-4-2-i1/tmp\n"
            "log-error=/z/instances/databases/db-mariadb-11-4-2-i1/logs/mysql-error.log\n"
            "bind-address=127.0.0.1\nskip-name-resolve=1\n"
            "socket=/z/instances/databases/db-mariadb-11-4-2-i1/tmp/mysqld.sock\n"
            "pid-file=/z/instances/databases/db-mariadb-11-4-2-i1/tmp/mysqld.pid\n"
            "secure_file_priv=/z/instances/databases/db-mariadb-11-4-2-i1/imports\n"
            "character-set-server=utf8mb4\ncollation-server=utf8mb4_general_ci\n"
            "innodb_buffer_pool_size=512M\ninnodb_flush_log_at_trx_commit=2\n"
            "max_allowed_packet=256M\n");

  // Most rows put a character into a path that a server file cannot hold. The row of 100 letters
  // fails on length instead: "/z/" and the letters make 103 bytes, and "/mysqld.sock" adds 12, so
  // the socket path has 115 where 107 are allowed. The empty instance_dir, with no ini_path to
  // fall back on, leaves no place for the imports folder.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"data_dir", "/z/da;ta"},
      {"logs_dir", "/z/lo\ngs"},
      {"tmp_dir", "/z/$tmp"},
      {"root", "/z/bin/\"maria"},
      {"tmp_dir", "/z/" + std::string(100, 't')},
      {"instance_dir", "/z/in$stance"},
      {"instance_dir", ""}};
  for (const auto& [field, value] : refused) {
    SCOPED_TRACE(value);
    // A fresh copy for each row keeps one spoiled field from causing the next row's refusal.
    config::DatabaseInstance bad = db;
    // Stands in for the runtime root in the rows that spoil another field; only "root" replaces
    // it.
    fs::path runtime = "/z/bin";
    if (field == "data_dir") bad.data_dir = value;
    if (field == "logs_dir") bad.logs_dir = value;
    if (field == "tmp_dir") bad.tmp_dir = value;
    if (field == "instance_dir") bad.instance_dir = value;
    if (field == "root") runtime = value;
    auto got = MyIniText(bad, runtime);
    // Has to be an ASSERT: error() may be read only when there is no value. A row that is wrongly
    // accepted therefore ends the whole test, and the trace names its value.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ErrorKind::kBadInput);
  }
}

}  // namespace
}  // namespace zentrova::dbengine
