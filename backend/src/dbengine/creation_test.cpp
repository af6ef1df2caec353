// The first-run database's preparation where it must do nothing, and where
// it fails, without a server.

#include "dbengine/creation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/config_file.h"
#include "config/records.h"
#include "testing/test_support.h"

namespace zentrova::dbengine {
namespace {
namespace fs = std::filesystem;

// The installation's preparation of the first-run database where it must do
// nothing, and where it fails: nothing of it is left for the next run.
TEST(PrepareFirstRunDatabaseTest, LeavesItAloneOrLeavesNothingBehind) {
  struct Case {
    std::string name;
    bool program;        // <root>/bin/mariadb-10.11 holds bin/mysqld and sbin/mariadbd
                         // (a MariaDB runtime without its install programs)
    bool ini;            // its my.ini exists
    std::string folder;  // the recorded folder, relative to the root
    std::string error;   // "" when it succeeds
  };
  const Case cases[] = {
      {"no database runtime: recorded only", false, false, "instances/databases/db-default", ""},
      {"prepared before", true, true, "instances/databases/db-default", ""},
      {"folders of its own", true, false, "mine/db", ""},
      {"a runtime that cannot initialise", true, false, "instances/databases/db-default",
       "initialise data dir: no initialisation executable found under "},
      {"the earlier place", true, false, "databases/db-default",
       "initialise data dir: no initialisation executable found under "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path root = dir.path();
    const fs::path runtime = root / "bin/mariadb-10.11";
    const fs::path folder = root / c.folder;
    if (c.program) {
      testing::WriteText(runtime / "bin/mysqld", "");
      testing::WriteText(runtime / "sbin/mariadbd", "");
    }
    if (c.ini) testing::WriteText(folder / "my.ini", "[mysqld]\n");
    config::Config doc;
    doc.databases.push_back({.id = "db-default",
                             .type = "mariadb",
                             .version = "10.11.6",
                             .port = 3306,
                             .data_dir = (folder / "data").string(),
                             .ini_path = (folder / "my.ini").string(),
                             .instance_dir = folder.string(),
                             .logs_dir = (folder / "logs").string(),
                             .tmp_dir = (folder / "tmp").string(),
                             .bin_path = (runtime / "bin/mysqld").string()});
    ASSERT_TRUE(config::WriteConfigFile(root / "Zentrova.yaml", doc));
    const std::string yaml = testing::ReadText(root / "Zentrova.yaml");

    auto s = PrepareFirstRunDatabase(root);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
      EXPECT_EQ(fs::exists(folder), c.ini) << "nothing made";
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error + runtime.string());
      EXPECT_FALSE(fs::exists(folder / "my.ini"));
      EXPECT_FALSE(fs::exists(folder / "data"));
    }
    EXPECT_FALSE(fs::exists(folder / "data"));
    EXPECT_EQ(testing::ReadText(root / "Zentrova.yaml"), yaml) << "the file is only read";
  }
}

}  // namespace
}  // namespace zentrova::dbengine
