// The command line a database server is started with.

#include <gtest/gtest.h>
#include <unistd.h>

#include "dbengine/dbengine.h"
#include "platform/server_traits.h"

namespace zentrova::dbengine {
namespace {

// Feeds a table of executable and ini paths to MysqldCommand and InstallRoot, and compares the
// resulting program, working folder and full argument list with the expected ones.
TEST(MysqldCommandTest, Cases) {
  // Asked of the platform rather than written in the table, since the answer may depend on the
  // account running the test.
  const std::string user = platform::ServiceUser(platform::ServiceAccount::kDatabase);
  if (::geteuid() == 0) {
    EXPECT_FALSE(user.empty()) << "mysqld refuses to run as root";
  }
  const struct {
    std::string name, bin, ini, program, work_dir, defaults;
  } cases[] = {
      {"a bin folder: the server runs in the folder above it", "/z/bin/mariadb-10.11/bin/mysqld",
       "/z/instances/db/a/my.ini", "/z/bin/mariadb-10.11/bin/mysqld", "/z/bin/mariadb-10.11",
       "--defaults-file=/z/instances/db/a/my.ini"},
      {"directly in the runtime folder: it runs there", "/z/bin/mysql-8/mysqld", "/z/my.ini",
       "/z/bin/mysql-8/mysqld", "/z/bin/mysql-8", "--defaults-file=/z/my.ini"},
      {"the bin folder's name is compared without regard to case", "/z/m/BIN/mysqld", "/z/my.ini",
       "/z/m/BIN/mysqld", "/z/m", "--defaults-file=/z/my.ini"},
      {"another folder name counts as the runtime folder", "/z/m/sbin/mariadbd", "/z/my.ini",
       "/z/m/sbin/mariadbd", "/z/m/sbin", "--defaults-file=/z/my.ini"},
      {"paths are trimmed; backslashes in the ini path become slashes", "  /z/m/bin/mysqld\t",
       " C:\\z\\instances\\db\\a\\my.ini ", "/z/m/bin/mysqld", "/z/m",
       "--defaults-file=C:/z/instances/db/a/my.ini"},
  };
  for (const auto& c : cases) {
    config::DatabaseInstance inst;
    inst.bin_path = c.bin;
    inst.ini_path = c.ini;
    inst.port = 3306;
    // The port differs from the record's 3306 on purpose: expecting --port=3311 below proves that
    // the argument wins over inst.port.
    const serverctl::ServerCommand command = MysqldCommand(inst, 3311);
    EXPECT_EQ(command.program, c.program) << c.name;
    EXPECT_EQ(command.work_dir, c.work_dir) << c.name;
    // Gets the untrimmed path, so InstallRoot must trim by itself: "  /z/m/bin/mysqld\t" still
    // gives "/z/m".
    EXPECT_EQ(InstallRoot(c.bin), c.work_dir) << c.name;
    // Compared as a whole, order included: mysqld accepts --defaults-file only as its first
    // option.
    std::vector<std::string> want = {c.defaults, "--port=3311", "--console"};
    if (!user.empty()) want.push_back("--user=" + user);
    EXPECT_EQ(command.args, want) << c.name;
    EXPECT_FALSE(command.env) << "the agent's own environment";
  }
}

}  // namespace
}  // namespace zentrova::dbengine
