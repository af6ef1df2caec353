// The data folder's candidate order with fake install programs that record
// their arguments, the account statements, the performance keys and the
// password file.

#include "dbengine/db_bootstrap.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/records.h"
#include "dbengine/db_secret.h"
#include "platform/server_traits.h"
#include "testing/test_support.h"

namespace zentrova::dbengine {
namespace {
namespace fs = std::filesystem;

// How a fake program ends once it has logged its call. kFails also serves for programs that only
// have to exist, such as mariadbd, whose presence makes the runtime count as MariaDB. kDiskFull
// names the full disk in its own output, while kFillsTheDisk really uses up the space and then
// prints a message that says nothing about it.
enum class Fake { kFails, kInitialises, kDiskFull, kFillsTheDisk };

// A program in R/bin that appends "<name> <args...>" to R/calls.log, then
// fails with "boom from <name>", fails with MariaDB's message of a full
// disk, fills the data folder's disk and fails with a later symptom's
// message, or makes <datadir>/mysql (noting a file "stray" it finds in the
// data folder).
void WriteFake(const fs::path& runtime, const std::string& name, Fake fake) {
  const fs::path program = runtime / "bin" / name;
  // The call is logged before the fake does anything else, so a failing program still leaves its
  // line. Arguments are joined by single blanks: "--datadir" followed by a path gives "--datadir
  // <path>", which is told apart from the "--datadir=<path>" form.
  std::string body = "#!/bin/sh\n{ printf '%s' \"" + name +
                     "\"; printf ' %s' \"$@\"; echo; } >> '" + (runtime / "calls.log").string() +
                     "'\n";
  if (fake == Fake::kFails) {
    body += "echo \"boom from " + name + "\"\nexit 1\n";
  } else if (fake == Fake::kDiskFull) {
    body +=
        "echo \"Error writing file './ibdata1' (Errcode: 28 \\\"No space left on device\\\")\"\n"
        "exit 1\n";
  } else if (fake == Fake::kFillsTheDisk) {
    // What a full disk made MariaDB's install program say.
    body +=
        "for a in \"$@\"; do case \"$a\" in --datadir=*) d=\"${a#--datadir=}\";; esac; done\n"
        "[ -n \"$d\" ] || d=\"$3\"\n"
        "dd if=/dev/zero of=\"$d/ibdata1\" bs=64k 2>/dev/null\n"
        "echo 'ERROR: mysql.user table already exists!'\nexit 1\n";
  } else {
    // The loop understands both argument forms: "--datadir=X" is cut at the equals sign, and for
    // "--datadir X" prev remembers the previous argument. A stray file found in the folder adds a
    // line "stray" to the log, which then no longer equals the expected calls. mkdir comes last,
    // so its status is the program's exit status.
    body +=
        "d=; prev=\nfor a in \"$@\"; do\n  case \"$a\" in --datadir=*) d=\"${a#--datadir=}\";; "
        "esac\n  [ \"$prev\" = --datadir ] && d=\"$a\"\n  prev=\"$a\"\ndone\n"
        "[ -e \"$d/stray\" ] && echo stray >> '" +
        (runtime / "calls.log").string() + "'\nmkdir \"$d/mysql\"\n";
  }
  testing::WriteText(program, body);
  // This replaces the mode with 0744. Without the owner's execute bit the script could not be
  // started, and a case would fail for a reason other than the one it tests.
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

std::vector<std::string> Calls(const fs::path& runtime) {
  std::vector<std::string> lines;
  // The log is made by the first fake that runs, so no log means no calls. That lets the cases
  // that run nothing compare with an empty list.
  if (!fs::exists(runtime / "calls.log")) return lines;
  const std::string text = testing::ReadText(runtime / "calls.log");
  size_t start = 0;
  // Each round takes the text up to the next line feed, so the log "a x\nb y\n" gives "a x" and "b
  // y". Text after the last line feed would be dropped, but the fakes end each entry with one.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST(InitializeInstanceDataDirTest, TriesTheCandidatesInOrder) {
  // The expected command lines depend on who runs the test: when there is a service account, every
  // candidate carries "--user". The text starts with a blank so that it can be appended to a call
  // as it stands, and is empty otherwise.
  const std::string user = platform::ServiceUser(platform::ServiceAccount::kDatabase);
  const std::string as_user = user.empty() ? "" : " --user=" + user;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Fake>> programs;  // in R/bin
    bool runtime_data = false;                           // R/data/mysql/user.frm
    std::vector<std::string> calls;  // "<R>", "<D>" and "<T>" stand for the folders
    std::string error;               // empty: success
  };
  // The arguments added after each MariaDB form. "--basedir" is among them because none of those
  // forms names it; the MySQL forms do, so the suffix below leaves it out.
  const std::string maria =
      " --auth-root-authentication-method=normal --basedir=<R> --tmpdir=<T>" + as_user;
  const std::string mysql = " --tmpdir=<T>" + as_user;
  // Calls are compared as a whole list, so a missing, extra or reordered attempt fails the case.
  // In the first case mysqld would succeed if it were run, so the failure expected there proves
  // that a MariaDB runtime does not fall back to it. Where several candidates fail, the error is
  // the last one's, for instance the fourth form of mysql_install_db and not the first of
  // mariadb-install-db.
  const Case cases[] = {
      {"MariaDB with both install programs: four forms each, never mysqld",
       {{"mariadbd", Fake::kFails},
        {"mariadb-install-db", Fake::kFails},
        {"mysql_install_db", Fake::kFails},
        {"mysqld", Fake::kInitialises}},
       false,
       {"mariadb-install-db --no-defaults --datadir=<D>" + maria,
        "mariadb-install-db --no-defaults --datadir <D>" + maria,
        "mariadb-install-db --no-defaults --datadir=<D> --verbose" + maria,
        "mariadb-install-db --no-defaults --datadir <D> --verbose" + maria,
        "mysql_install_db --no-defaults --datadir=<D>" + maria,
        "mysql_install_db --no-defaults --datadir <D>" + maria,
        "mysql_install_db --no-defaults --datadir=<D> --verbose" + maria,
        "mysql_install_db --no-defaults --datadir <D> --verbose" + maria},
       "mysql_install_db (--datadir ... --verbose) failed: exit status 1\n"
       "boom from mysql_install_db\n"},
      {"the first form that initialises ends the search; a stray file was removed first",
       {{"mariadbd", Fake::kFails}, {"mariadb-install-db", Fake::kInitialises}},
       false,
       {"mariadb-install-db --no-defaults --datadir=<D>" + maria},
       ""},
      {"MySQL with only mysqld",
       {{"mysqld", Fake::kInitialises}},
       false,
       {"mysqld --no-defaults --initialize-insecure --basedir=<R> --datadir=<D> --console" + mysql},
       ""},
      {"MySQL: mysql_install_db's two forms, then mysqld",
       {{"mysql_install_db", Fake::kFails}, {"mysqld", Fake::kFails}},
       false,
       {"mysql_install_db --datadir=<D> --basedir=<R>" + mysql,
        "mysql_install_db --datadir <D> --basedir <R>" + mysql,
        "mysqld --no-defaults --initialize-insecure --basedir=<R> --datadir=<D> --console" + mysql},
       "mysqld --initialize-insecure failed: exit status 1\nboom from mysqld\n"},
      {"MySQL whose own data folder is initialised: copied, nothing run",
       {{"mysqld", Fake::kFails}},
       true,
       {},
       ""},
      {"no program", {}, false, {}, "no initialisation executable found under <R>"},
      {"an install program that says the disk is full",
       {{"mariadbd", Fake::kFails}, {"mariadb-install-db", Fake::kDiskFull}},
       false,
       {"mariadb-install-db --no-defaults --datadir=<D>" + maria,
        "mariadb-install-db --no-defaults --datadir <D>" + maria,
        "mariadb-install-db --no-defaults --datadir=<D> --verbose" + maria,
        "mariadb-install-db --no-defaults --datadir <D> --verbose" + maria},
       "no space left on the file system of <D> (<N> KiB free); mariadb-install-db (--datadir "
       "... --verbose) failed: exit status 1\nError writing file './ibdata1' (Errcode: 28 \"No "
       "space left on device\")\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path r = dir.path() / "mysql-8";
    const fs::path d = dir.path() / "inst/data";
    const fs::path t = dir.path() / "inst/tmp";
    fs::create_directories(r / "bin");
    for (const auto& [name, fake] : c.programs) WriteFake(r, name, fake);
    if (c.runtime_data) testing::WriteText(r / "data/mysql/user.frm", "table");
    // Every case starts with a data folder that exists and is not empty but has no "mysql" folder,
    // so it counts as not initialised. The code has to empty it before a program runs or the
    // runtime's own data is copied.
    testing::WriteText(d / "stray", "left by an earlier attempt");
    // Puts this run's temporary paths into the expected texts. The search starts again at the
    // beginning after each replacement, which ends only because the paths do not contain the
    // placeholders themselves. "<N>" is not replaced here: it stays in the expected error and is
    // put into the real one below.
    auto subst = [&](std::string s) {
      for (const auto& [from, to] : {std::pair<std::string, std::string>{"<R>", r.string()},
                                     {"<D>", d.string()},
                                     {"<T>", t.string()}}) {
        for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
      }
      return s;
    };
    std::vector<std::string> want;
    for (const auto& call : c.calls) want.push_back(subst(call));

    auto status = InitializeInstanceDataDir(r, d, t);
    // Checked before the status, so that a wrong call list is reported even when the assertion on
    // the outcome then leaves the test.
    EXPECT_EQ(Calls(r), want);
    if (c.error.empty()) {
      ASSERT_TRUE(status.has_value()) << status.error().message();
      EXPECT_TRUE(LooksInitialized(d));
      EXPECT_FALSE(fs::exists(d / "stray"));
    } else {
      ASSERT_FALSE(status.has_value());
      std::string message = status.error().message();
      // The free space changes as other programs write.
      static const RE2 kFree(R"(\((\d+) KiB free\))");
      // Makes the error comparable: "(73412 KiB free)" becomes "(<N> KiB free)". A message without
      // such a part is left unchanged, so the step can run for every failing case.
      RE2::Replace(&message, kFree, "(<N> KiB free)");
      EXPECT_EQ(message, subst(c.error));
      // After failed attempts nothing is left; without a program the folder
      // was made before the search.
      EXPECT_EQ(fs::exists(d), c.calls.empty());
    }
    if (c.runtime_data) {
      // The content shows that the runtime's own data folder was copied with its files; a freshly
      // made "mysql" folder would not hold this table.
      EXPECT_EQ(testing::ReadText(d / "mysql/user.frm"), "table");
    }
  }
}

// Run by the test below in a process of its own (a fresh one: it must be
// alone to take a mount namespace), with ZENTROVA_FULL_DISK_ROOT naming the
// folder to work in: the data folder lies on a 1 MiB file system that the
// install program fills, and the error goes to <root>/message.
TEST(InitializeInstanceDataDirTest, DISABLED_OnASmallFileSystem) {
  // GoogleTest skips a test with the DISABLED_ prefix unless asked to run it. If it is started by
  // hand without the variable, the assertion below ends it before anything is mounted.
  const char* root = std::getenv("ZENTROVA_FULL_DISK_ROOT");
  ASSERT_NE(root, nullptr);
  const fs::path dir(root);
  const fs::path r = dir / "mariadb";
  fs::create_directories(r / "bin");
  // The mount point has to exist before the mount. The runtime folder lies beside it, not in it,
  // so the fakes can still write their log once the small file system is full.
  fs::create_directories(dir / "inst");
  WriteFake(r, "mariadbd", Fake::kFails);
  WriteFake(r, "mariadb-install-db", Fake::kFillsTheDisk);
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  // A new mount namespace can still share mount events with the one it was copied from. Making the
  // whole tree private keeps the tmpfs below from appearing in the rest of the system; it has to
  // happen before that mount.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(::mount("tmpfs", (dir / "inst").c_str(), "tmpfs", 0, "size=1m"), 0);
  // No temporary folder is given, so the calls carry no "--tmpdir". The fake relies on the
  // argument order for the form with a separate path: in "--no-defaults --datadir <D>" the path is
  // the third argument.
  auto status = InitializeInstanceDataDir(r, dir / "inst/data", {});
  // The file lies outside the tmpfs, so it can be written although that disk was filled, and the
  // parent process can read it. The tmpfs itself is visible only in this process's namespace. On
  // success the text is empty, which the test below does not accept.
  testing::WriteText(dir / "message", status ? "" : status.error().message());
}

TEST(InitializeInstanceDataDirTest, AFullDiskIsNamedInsteadOfTheLaterSymptom) {
  // Both unshare with CLONE_NEWNS and mount need privileges, so the test fails here with a clear
  // reason instead of inside the child process.
  ASSERT_EQ(::geteuid(), 0u) << "mounts a file system: run as root";
  testing::TempDir dir;
  ASSERT_EQ(
      testing::RunTestInOwnProcess("InitializeInstanceDataDirTest.DISABLED_OnASmallFileSystem",
                                   {{"ZENTROVA_FULL_DISK_ROOT", dir.path().string()}}),
      "");
  const std::string data = (dir.path() / "inst/data").string();
  // The fake's output does not mention space, so the first sentence has to come from looking at
  // the file system. The 0 is exact and not masked: the space must be measured while the fake's
  // ibdata1 still fills the disk, since removing the data folder first would free it again.
  EXPECT_EQ(testing::ReadText(dir.path() / "message"),
            "no space left on the file system of " + data +
                " (0 KiB free); mariadb-install-db (--datadir ... --verbose) failed: exit status "
                "1\nERROR: mysql.user table already exists!\n");
}

TEST(InitializeInstanceDataDirTest, AnInitialisedFolderIsLeftAloneAndNothingRuns) {
  testing::TempDir dir;
  const fs::path r = dir.path() / "mariadb";
  const fs::path d = dir.path() / "data";
  fs::create_directories(r / "bin");
  // Both programs would log a line and fail if they were run, so either the status or the empty
  // call list would show it.
  WriteFake(r, "mariadbd", Fake::kFails);
  WriteFake(r, "mariadb-install-db", Fake::kFails);
  // A data folder that does not exist yet counts as not initialised and is not an error.
  EXPECT_FALSE(LooksInitialized(d));
  testing::WriteText(d / "mysql/user.MAI", "x");
  testing::WriteText(d / "ibdata1", "y");
  ASSERT_TRUE(LooksInitialized(d));

  ASSERT_TRUE(InitializeInstanceDataDir(r, d, {}));
  EXPECT_EQ(Calls(r), std::vector<std::string>{});
  // The unchanged file proves that the folder was not emptied and made again, which would destroy
  // an existing database.
  EXPECT_EQ(testing::ReadText(d / "ibdata1"), "y");

  // A file named mysql is not the system tables' folder.
  fs::remove_all(d / "mysql");
  testing::WriteText(d / "mysql", "");
  EXPECT_FALSE(LooksInitialized(d));
}

TEST(BootstrapUsersSqlTest, FormByEngineAndVersion) {
  struct Case {
    std::string engine;
    std::string version;
    bool account_form;
  };
  // The pair 5.7.5 and 5.7.6 marks the boundary. "5.7.6-log" falls below it because its third
  // part, "6-log", is no number and counts as 0, which makes it 5.7.0. An empty MySQL version
  // reads as 0.0.0 and gets the old form, while for MariaDB the version makes no difference.
  const Case cases[] = {
      {"mysql", "5.7.5", false},  {"mysql", "5.7.6", true},   {"mysql", "8.0.36", true},
      {"mysql", "5.6.51", false}, {"mysql", "", false},       {"mysql", "5.7.6-log", false},
      {"MySQL", "5.6.51", false}, {" mysql ", " 5.8 ", true}, {"mysql", "6", true},
      {"mariadb", "5.5.1", true}, {"mariadb", "", true},      {"MariaDB", "10.11.6", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine + " " + c.version);
    const std::string sql = BuildBootstrapUsersSQL(c.engine, c.version, "pw");
    EXPECT_EQ(sql.find("CREATE USER IF NOT EXISTS") != std::string::npos, c.account_form) << sql;
  }

  struct VersionCase {
    std::string version;
    std::tuple<int, int, int> parts;
  };
  const VersionCase versions[] = {
      {"8.0.36", {8, 0, 36}},     {" 5 . 7 . 6 ", {5, 7, 6}}, {"5.7.6-log", {5, 7, 0}},
      {"10.11.6.1", {10, 11, 0}}, {"x.7", {0, 7, 0}},         {"", {0, 0, 0}},
      {"5", {5, 0, 0}},
  };
  for (const VersionCase& p : versions)
    EXPECT_EQ(ParseVersionParts(p.version), p.parts) << p.version;
}

TEST(BootstrapUsersSqlTest, ExactTextWithAnEscapedPassword) {
  // Holds both characters that need escaping. In SQL it'\s\x must read it\'s\\x, and the C++
  // literals below double each backslash once more.
  const std::string password = R"(it's\x)";
  // CREATE USER IF NOT EXISTS leaves an existing account's password alone, hence the ALTER USER
  // after it. An account name cannot be an expression, so the machine's name goes through PREPARE.
  // There "_" and "%" are escaped because they are wildcards in a host: "Web_1" becomes "web\_1".
  // QUOTE escapes the password again for the inner statement. The DELETE changes a grant table
  // directly, which the running server notices only after the last FLUSH PRIVILEGES.
  EXPECT_EQ(BuildBootstrapUsersSQL("mariadb", "10.11.6", password),
            "FLUSH PRIVILEGES;\n"
            "\n"
            "CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY 'it\\'s\\\\x';\n"
            "ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY 'it\\'s\\\\x';\n"
            "GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;\n"
            "\n"
            "CREATE USER IF NOT EXISTS 'root'@'localhost' IDENTIFIED BY 'it\\'s\\\\x';\n"
            "ALTER USER 'root'@'localhost' IDENTIFIED BY 'it\\'s\\\\x';\n"
            "GRANT ALL PRIVILEGES ON *.* TO 'root'@'localhost' WITH GRANT OPTION;\n"
            "\n"
            "ALTER USER IF EXISTS 'root'@'::1' IDENTIFIED BY 'it\\'s\\\\x';\n"
            "SET @zentrova_host = LOWER(REPLACE(REPLACE(@@hostname, '_', '\\_'), '%', '\\%'));\n"
            "SET @zentrova_sql = CONCAT('ALTER USER IF EXISTS ''root''@', QUOTE(@zentrova_host), "
            "' IDENTIFIED BY ', QUOTE('it\\'s\\\\x'));\n"
            "PREPARE zentrova_stmt FROM @zentrova_sql;\n"
            "EXECUTE zentrova_stmt;\n"
            "DEALLOCATE PREPARE zentrova_stmt;\n"
            "\n"
            "CREATE USER IF NOT EXISTS 'zentrova'@'127.0.0.1' IDENTIFIED BY 'it\\'s\\\\x';\n"
            "ALTER USER 'zentrova'@'127.0.0.1' IDENTIFIED BY 'it\\'s\\\\x';\n"
            "GRANT ALL PRIVILEGES ON *.* TO 'zentrova'@'127.0.0.1' WITH GRANT OPTION;\n"
            "\n"
            "CREATE USER IF NOT EXISTS 'zentrova'@'localhost' IDENTIFIED BY 'it\\'s\\\\x';\n"
            "ALTER USER 'zentrova'@'localhost' IDENTIFIED BY 'it\\'s\\\\x';\n"
            "GRANT ALL PRIVILEGES ON *.* TO 'zentrova'@'localhost' WITH GRANT OPTION;\n"
            "\n"
            "CREATE USER IF NOT EXISTS 'zentrova'@'%' IDENTIFIED BY 'it\\'s\\\\x';\n"
            "ALTER USER 'zentrova'@'%' IDENTIFIED BY 'it\\'s\\\\x';\n"
            "GRANT ALL PRIVILEGES ON *.* TO 'zentrova'@'%' WITH GRANT OPTION;\n"
            "\n"
            "DROP USER IF EXISTS ''@'localhost';\n"
            "SET @zentrova_sql = CONCAT('DROP USER IF EXISTS ''''@', QUOTE(@zentrova_host));\n"
            "PREPARE zentrova_stmt FROM @zentrova_sql;\n"
            "EXECUTE zentrova_stmt;\n"
            "DEALLOCATE PREPARE zentrova_stmt;\n"
            "DELETE FROM mysql.db WHERE Db IN ('test', 'test\\\\_%');\n"
            "\n"
            "FLUSH PRIVILEGES;\n");
  // Here GRANT both creates the account and sets its password. The UPDATE reaches the root
  // accounts at other hosts and has to store the hash made by PASSWORD(), not the plain text. Like
  // the DELETE statements it bypasses the account statements, so it takes effect with the closing
  // FLUSH PRIVILEGES.
  EXPECT_EQ(BuildBootstrapUsersSQL("mysql", "5.6.51", password),
            "FLUSH PRIVILEGES;\n"
            "\n"
            "GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' IDENTIFIED BY 'it\\'s\\\\x' WITH "
            "GRANT OPTION;\n"
            "GRANT ALL PRIVILEGES ON *.* TO 'root'@'localhost' IDENTIFIED BY 'it\\'s\\\\x' WITH "
            "GRANT OPTION;\n"
            "UPDATE mysql.user SET Password = PASSWORD('it\\'s\\\\x') WHERE User = 'root';\n"
            "GRANT ALL PRIVILEGES ON *.* TO 'zentrova'@'127.0.0.1' IDENTIFIED BY 'it\\'s\\\\x' "
            "WITH GRANT OPTION;\n"
            "GRANT ALL PRIVILEGES ON *.* TO 'zentrova'@'localhost' IDENTIFIED BY 'it\\'s\\\\x' "
            "WITH GRANT OPTION;\n"
            "GRANT ALL PRIVILEGES ON *.* TO 'zentrova'@'%' IDENTIFIED BY 'it\\'s\\\\x' WITH "
            "GRANT OPTION;\n"
            "DELETE FROM mysql.user WHERE User = '';\n"
            "DELETE FROM mysql.db WHERE Db IN ('test', 'test\\\\_%');\n"
            "\n"
            "FLUSH PRIVILEGES;\n");
}

TEST(PerfTuningTest, AppendsOnlyMissingKeys) {
  struct Case {
    std::string name;
    std::string before;
    std::optional<std::string> after;  // nullopt: the file is not written
  };
  const std::string all3 =
      "innodb_buffer_pool_size=512M\ninnodb_flush_log_at_trx_commit=2\nmax_allowed_packet=256M\n";
  // A key followed by "=", a blank, a tab or the line's end counts as set, whatever its value.
  // max_allowed_packet_x does not count as max_allowed_packet, because the key must end there.
  // Trimming also takes the carriage return of the last line, so that line ends with a bare line
  // feed while earlier ones keep CR LF. An empty file gets the single line end too and so starts
  // with an empty line.
  const Case cases[] = {
      {"a present key with blanks is kept", "[mysqld]\ninnodb_buffer_pool_size = 1G\n",
       "[mysqld]\ninnodb_buffer_pool_size = 1G\ninnodb_flush_log_at_trx_commit=2\n"
       "max_allowed_packet=256M\n"},
      {"all keys present, in any case and form: not rewritten",
       "[mysqld]\n  INNODB_BUFFER_POOL_SIZE=1G\ninnodb_flush_log_at_trx_commit\tx\n"
       "max_allowed_packet\n",
       std::nullopt},
      {"blank lines at the end go; a commented key and a longer name do not count; CR LF lines "
       "stay",
       "[mysqld]\r\n#max_allowed_packet=64M\r\nmax_allowed_packet_x=1\r\n"
       "innodb_buffer_pool_size=1G\r\ninnodb_flush_log_at_trx_commit=1\r\n\r\n\n",
       "[mysqld]\r\n#max_allowed_packet=64M\r\nmax_allowed_packet_x=1\r\n"
       "innodb_buffer_pool_size=1G\r\ninnodb_flush_log_at_trx_commit=1\n"
       "max_allowed_packet=256M\n"},
      {"empty file", "", "\n" + all3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path ini = dir.path() / "my.ini";
    testing::WriteText(ini, c.before);
    const auto before = testing::StateOf(ini);
    ASSERT_TRUE(AppendMissingMyIniKeys(ini, PerfTuningKeys()));
    const auto after = testing::StateOf(ini);
    if (c.after) {
      EXPECT_EQ(after.text, *c.after);
      // A changed file has a new inode, so it was replaced by another file and not rewritten in
      // place.
      EXPECT_NE(after.inode, before.inode);
    } else {
      // The whole recorded state is compared, inode included, so writing the same text again as a
      // new file would fail as well.
      EXPECT_EQ(after, before);
    }
  }
}

TEST(PerfTuningTest, EveryDatabaseInstanceInOrder) {
  EXPECT_EQ(ApplyPerfTuningToAllDatabaseInstances(nullptr).error().message(),
            "nil config passed to instances manager");

  testing::TempDir dir;
  config::Config doc;
  auto add = [&](const std::string& id, const std::string& ini) {
    config::DatabaseInstance db;
    db.id = id;
    db.ini_path = ini;
    doc.databases.push_back(db);
  };
  const fs::path one = dir.path() / "one.ini";
  const fs::path three = dir.path() / "three.ini";
  testing::WriteText(one, "[mysqld]\n");
  testing::WriteText(three, "[mysqld]\n");
  // A folder where my.ini should be exists but cannot be edited as a file, which gives a failure
  // in the middle of the list.
  fs::create_directories(dir.path() / "folder.ini");
  add("db-1", one.string());
  add("db-blank", "  ");
  add("db-missing", (dir.path() / "missing.ini").string());
  add("db-folder", (dir.path() / "folder.ini").string());
  add("db-3", three.string());

  // The blank path and the missing file are passed over without an error, so the run gets as far
  // as db-folder and stops there. What was done before stays done: one.ini has its keys, while
  // three.ini, which comes after the failure, is untouched.
  auto status = ApplyPerfTuningToAllDatabaseInstances(&doc);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().message().starts_with("apply perf tuning for db-folder: "))
      << status.error().message();
  EXPECT_EQ(testing::ReadText(one),
            "[mysqld]\ninnodb_buffer_pool_size=512M\n"
            "innodb_flush_log_at_trx_commit=2\nmax_allowed_packet=256M\n");
  EXPECT_EQ(testing::ReadText(three), "[mysqld]\n");
  EXPECT_FALSE(fs::exists(dir.path() / "missing.ini"));

  // Index 3 is db-folder, counting from db-1 at 0, so nothing is left that fails.
  doc.databases.erase(doc.databases.begin() + 3);
  ASSERT_TRUE(ApplyPerfTuningToAllDatabaseInstances(&doc));
  // This run went over one.ini a second time. The two files are equal only if no key was appended
  // there twice, so a run that failed can simply be repeated.
  EXPECT_EQ(testing::ReadText(three), testing::ReadText(one));
}

TEST(DatabasePasswordTest, MadeOnceAndPrivate) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "root/conf/database-password";
  // Only the root folder is made here. Its conf folder is left to the call, so that the mode
  // checked below is the one the call gives it.
  fs::create_directories(dir.path() / "root");

  auto first = DatabaseAccountPasswordAt(file);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->size(), 32u);
  // std::isalnum is undefined for negative values, so the characters are passed as unsigned char.
  EXPECT_TRUE(std::all_of(first->begin(), first->end(), [](unsigned char ch) {
    return std::isalnum(ch) != 0;
  })) << *first;
  // The mask removes the file type bits from the mode and keeps the permission and special bits.
  EXPECT_EQ(testing::StateOf(file).mode & 07777, 0600u);
  // The file ends with a line feed that the returned password does not have, so whoever reads the
  // file directly has to strip it.
  EXPECT_EQ(testing::StateOf(file).text, *first + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  auto again = DatabaseAccountPasswordAt(file);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  // Neither "other" nor its conf folder exists yet, so missing parents are made too. The value
  // differs from the first, so each installation gets a password of its own.
  auto other = DatabaseAccountPasswordAt(dir.path() / "other/conf/database-password");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, *first);

  // The stored value is what counts: a changed file gives the new one.
  testing::WriteText(file, "  changed'value\\  \n");
  // Blanks around the value and the line feed are dropped, but a quote and a backslash inside it
  // are kept. A stored password can therefore hold the characters that BuildBootstrapUsersSQL has
  // to escape.
  EXPECT_EQ(DatabaseAccountPasswordAt(file).value_or(""), "changed'value\\");
  testing::WriteText(file, "\n");
  // A file that exists but holds no password is an error. It is not filled with a new one, which
  // would not match the accounts already made with the old value.
  EXPECT_FALSE(DatabaseAccountPasswordAt(file).has_value());
}

}  // namespace
}  // namespace zentrova::dbengine
