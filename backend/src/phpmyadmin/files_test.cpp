// phpMyAdmin's state files over a temporary root: the servers file's exact
// form and its updates, the managed lines of php.ini and config.inc.php, the
// schema upgrades, the move from the older layout and the opening keys. No
// PHP program runs.

#include "phpmyadmin/files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "dbengine/db_secret.h"
#include "install/install.h"
#include "phpmyadmin/service.h"
#include "platform/server_traits.h"
#include "testing/test_support.h"

namespace zentrova::phpmyadmin {
namespace {
namespace fs = std::filesystem;
namespace bj = boost::json;
using testing::ReadText;
using testing::StateOf;
using testing::WriteText;

// Uses lstat, so a link reports its own mode and not that of its target. A path that can't be read
// gives 0, which makes a comparison with 0600 or 0700 fail. The mask keeps the permission bits
// with setuid, setgid and sticky, and drops the file type.
unsigned ModeOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<unsigned>(st.st_mode & 07777);
}

// As root the agent hands its phpMyAdmin files to phpMyAdmin's own
// account; otherwise nothing changes owner and there is nothing to check.
void ExpectPhpMyAdminOwns(const fs::path& path) {
  // The account is looked up by name because its ids are chosen by the system. The check passes
  // silently without root or when no account name is defined. An ASSERT in this void helper leaves
  // only the helper, so the calling test goes on after a failure.
  const std::string user = platform::ServiceUser(platform::ServiceAccount::kPhpMyAdmin);
  if (::geteuid() != 0 || user.empty()) return;
  const passwd* pw = ::getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr) << user;
  struct stat st {};
  // lstat looks at the entry itself: with stat, a link to a file of the right owner would pass.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_uid, pw->pw_uid) << path;
  EXPECT_EQ(st.st_gid, pw->pw_gid) << path;
}

// Every entry under `dir`: a file's text, inode and mode, a link's target,
// a folder's mode.
std::map<std::string, std::string> TreeOf(const fs::path& dir) {
  // The map sorts by path, so two snapshots compare equal whatever order the folder is listed in.
  // A file's inode is part of its value, so a file replaced by a new one with the same text still
  // shows up as a difference. Owners aren't recorded; tests that care about them use StatOf as
  // well.
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    // Links have to be recognised first, because is_directory() follows a link and would report a
    // linked folder as a real one. The recursive iterator itself doesn't descend into linked
    // folders by default.
    if (e.is_symlink()) {
      tree[rel] = "link " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      tree[rel] = "dir " + std::to_string(ModeOf(e.path()));
    } else {
      const auto st = StateOf(e.path());
      tree[rel] = st.text + "|" + std::to_string(st.inode) + "|" + std::to_string(st.mode);
    }
  }
  return tree;
}

// A failed read is recorded as a test failure and the defaults are returned, so the caller can go
// on without checking for an error. A caller that indexes into `servers` should be sure of the
// size first, since the defaults hold an empty list.
PhpMyAdminServersFile ReadServers(const fs::path& root) {
  auto file = ReadPhpMyAdminServersFile(root);
  EXPECT_TRUE(file) << file.error().message();
  return file ? *file : PhpMyAdminServersFile{};
}

// Replaces the whole file: the runtime part goes back to its defaults along with the new list. The
// vector is taken by value so that its objects can be moved into the array.
void WriteServers(const fs::path& root, std::vector<bj::object> servers) {
  PhpMyAdminServersFile file;
  for (auto& s : servers) file.servers.push_back(std::move(s));
  ASSERT_TRUE(WritePhpMyAdminServersFile(root, file));
}

// The verbose names of the entries, in order.
std::vector<std::string> Names(const PhpMyAdminServersFile& file) {
  // at() throws when an entry has no "verbose" key, so the entries a test passes through here must
  // have one, and it must be a string.
  std::vector<std::string> names;
  for (const auto& e : file.servers) names.emplace_back(e.as_object().at("verbose").as_string());
  return names;
}

config::DatabaseInstance Db(std::string id, std::string name, int64_t port) {
  // The type is the same for each test database; the tests here vary only the id, the name and the
  // port, which are what a server entry takes from the record.
  config::DatabaseInstance db;
  db.id = std::move(id);
  db.name = std::move(name);
  db.type = "mariadb";
  db.port = port;
  return db;
}

// phpMyAdmin's account, which the installation adds, when the tests run as
// root.
class PhpMyAdminAccount : public ::testing::Environment {
 public:
  // GoogleTest runs this once before the first test of the program. A fatal failure here keeps the
  // tests from running, so a missing account shows up as one clear error and not as many wrong
  // owners.
  void SetUp() override {
    auto added = install::EnsureServiceAccount(platform::ServiceAccount::kPhpMyAdmin);
    ASSERT_TRUE(added) << added.error().message();
  }
};
// The initializer registers the environment before main runs, as it must be in place before
// RUN_ALL_TESTS. GoogleTest takes ownership of the object, so it isn't deleted here. The variable
// exists only for that side effect.
[[maybe_unused]] const auto* const kAccount =
    ::testing::AddGlobalTestEnvironment(new PhpMyAdminAccount);

// Owner, group and mode compared as one value, so that a single EXPECT_EQ covers them. The braces
// in the tests follow this field order: Stat{0, gid, 0710} is root's entry with that group.
struct Stat {
  unsigned uid = 0, gid = 0, mode = 0;
  bool operator==(const Stat&) const = default;
};
// Unlike ModeOf, an unreadable path is a test failure here. That matters because the zeroed result
// would otherwise read as uid 0 and gid 0, which looks like an entry owned by root.
Stat StatOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, static_cast<unsigned>(st.st_mode & 07777)};
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own temporary
// root. Tests that need several independent roots make further TempDirs or subfolders and build
// PhpMyAdminPaths for them.
class PhpMyAdminFilesTest : public ::testing::Test {
 protected:
  const fs::path& root() const { return dir_.path(); }
  PhpMyAdminPaths paths() const { return PhpMyAdminPaths(root()); }
  // The runtime folder with an empty ext/ and the phpMyAdmin folder.
  static void MakeTools(const fs::path& root) {
    // Static and given a root, so that it also serves the tests that work on another root than the
    // fixture's. It makes neither the PHP program nor index.php: that is enough for the php.ini
    // and config.inc.php steps, but EnsurePhpMyAdminFiles would refuse such a root.
    const PhpMyAdminPaths p(root);
    fs::create_directories(p.ext_dir);
    fs::create_directories(p.app_dir);
  }

  testing::TempDir dir_;
};

TEST_F(PhpMyAdminFilesTest, ServersFileExactText) {
  PhpMyAdminServersFile file;
  file.runtime = {.initialized = true,
                  .port = 41900,
                  .version = "5.2",
                  .php_ini_schema_version = 2,
                  .config_schema_version = 3};
  // The keys are given out of order on purpose: zentrovaDbId, port, auth_type must come out as
  // auth_type, port, zentrovaDbId, and verbose, host as host, verbose. The runtime keys keep their
  // fixed order instead.
  file.servers.push_back(
      bj::object{{"zentrovaDbId", "db-1"}, {"port", 3307}, {"auth_type", "config"}});
  file.servers.push_back(bj::object{{"verbose", "B"}, {"host", "127.0.0.1"}});
  auto text = EncodePhpMyAdminServersFile(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"runtime\": {\n"
            "    \"initialized\": true,\n"
            "    \"port\": 41900,\n"
            "    \"version\": \"5.2\",\n"
            "    \"phpIniSchemaVersion\": 2,\n"
            "    \"configSchemaVersion\": 3\n"
            "  },\n"
            "  \"servers\": [\n"
            "    {\n"
            "      \"auth_type\": \"config\",\n"
            "      \"port\": 3307,\n"
            "      \"zentrovaDbId\": \"db-1\"\n"
            "    },\n"
            "    {\n"
            "      \"host\": \"127.0.0.1\",\n"
            "      \"verbose\": \"B\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  // Encoding what was decoded must give the same bytes, so reading the file and writing it back
  // causes no change in its text.
  auto back = DecodePhpMyAdminServersFile(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(EncodePhpMyAdminServersFile(*back).value(), *text);

  // The defaults, the schema keys left out, the empty list as [].
  PhpMyAdminServersFile empty;
  // Port 0 and a version of one space are replaced while encoding: the text holds 41873 and "5".
  // Both schema versions are 0 here and therefore have no key in the text.
  empty.runtime.port = 0;
  empty.runtime.version = " ";
  EXPECT_EQ(EncodePhpMyAdminServersFile(empty).value(),
            "{\n"
            "  \"runtime\": {\n"
            "    \"initialized\": false,\n"
            "    \"port\": 41873,\n"
            "    \"version\": \"5\"\n"
            "  },\n"
            "  \"servers\": []\n"
            "}\n");
}

TEST_F(PhpMyAdminFilesTest, DecodeCases) {
  // The defaults of the later fields let a row stop early: an error row gives just the text and
  // the start of its message, and most decoding rows leave out the schema versions and the server
  // count.
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
    bool initialized = false;
    int64_t port = 0;
    std::string version;
    int64_t php_ini = 0, config = 0;
    size_t servers = 0;
  };
  // The rows show that key names match in any case (PORT, CONFIGSCHEMAVERSION), and that ports 0
  // and -4 both read as 41873. In the list, null is accepted and counted, so [{"a":1},null] has
  // two entries, while the number 1 is refused. A port given as text is an error here, although
  // ParseAnyPort accepts one in a server entry.
  const std::vector<Case> cases = {
      {R"({"Runtime":{"Initialized":true,"PORT":3000,"Version":"5.1"}})", "", true, 3000, "5.1"},
      {R"({"runtime":{"port":0,"version":"  "}})", "", false, 41873, "5"},
      {R"({"runtime":{"port":-4}})", "", false, 41873, "5"},
      {"{}", "", false, 41873, "5"},
      {R"({"runtime":{"phpIniSchemaVersion":2,"CONFIGSCHEMAVERSION":3},"servers":[{"a":1},null]})",
       "", false, 41873, "5", 2, 3, 2},
      {"{\"runtime\":", "invalid phpmyadmin-servers.json: "},
      {"[1]", "invalid phpmyadmin-servers.json: not a JSON object"},
      {R"({"servers":{}})", "invalid phpmyadmin-servers.json: servers is not a list"},
      {R"({"servers":[1]})", "invalid phpmyadmin-servers.json: a server entry is not an object"},
      {R"({"runtime":{"port":"x"}})", "invalid phpmyadmin-servers.json: port is not an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto file = DecodePhpMyAdminServersFile(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(file);
      // Only the start is compared, since the rest of a syntax error's message is the JSON
      // parser's own wording.
      EXPECT_TRUE(file.error().message().starts_with(c.error)) << file.error().message();
      continue;
    }
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(file->runtime.initialized, c.initialized);
    EXPECT_EQ(file->runtime.port, c.port);
    EXPECT_EQ(file->runtime.version, c.version);
    EXPECT_EQ(file->runtime.php_ini_schema_version, c.php_ini);
    EXPECT_EQ(file->runtime.config_schema_version, c.config);
    EXPECT_EQ(file->servers.size(), c.servers);
  }
}

TEST_F(PhpMyAdminFilesTest, ReadAndWriteTheServersFile) {
  // Missing: the defaults, and nothing is made.
  auto missing = ReadPhpMyAdminServersFile(root());
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(EncodePhpMyAdminServersFile(*missing).value(),
            EncodePhpMyAdminServersFile(PhpMyAdminServersFile{}).value());
  EXPECT_FALSE(fs::exists(paths().conf_dir));

  PhpMyAdminServersFile file;
  // A port below 1 may stand in the struct; the default is put in its place on the way to the
  // file, and 41873 is read back below.
  file.runtime.port = -1;
  file.servers.push_back(bj::object{{"verbose", "A"}});
  ASSERT_TRUE(WritePhpMyAdminServersFile(root(), file));
  // The file holds the database password, hence 0600. Its folder is 0700, made so by the write
  // itself: nothing in this test created conf/phpmyadmin before.
  EXPECT_EQ(ModeOf(paths().servers_file), 0600u);
  EXPECT_EQ(ModeOf(paths().conf_dir), 0700u);
  ExpectPhpMyAdminOwns(paths().servers_file);
  ExpectPhpMyAdminOwns(paths().conf_dir);
  // conf/, which holds the database password too, lets only phpMyAdmin's
  // account pass (as root); else it is the agent's alone.
  const fs::path conf = root() / "conf";
  if (::geteuid() == 0) {
    const passwd* pma =
        ::getpwnam(platform::ServiceUser(platform::ServiceAccount::kPhpMyAdmin).c_str());
    ASSERT_NE(pma, nullptr);
    // Mode 0710 gives the group the execute bit alone: phpMyAdmin's account can reach its folder
    // through conf/ but can't list conf/. Root stays the owner, so the account can't rename or
    // replace anything directly in it.
    EXPECT_EQ(StatOf(conf), (Stat{0, pma->pw_gid, 0710}));
  } else {
    EXPECT_EQ(ModeOf(conf), 0700u);
  }
  const auto back = ReadServers(root());
  EXPECT_EQ(back.runtime.port, kPhpMyAdminDefaultPort);
  EXPECT_EQ(Names(back), std::vector<std::string>{"A"});

  // A damaged file must give an error and not the defaults that a missing file gives. With the
  // defaults, an edit that reads, changes and writes would put an empty list in place of the
  // user's entries.
  WriteText(paths().servers_file, "{nope");
  auto bad = ReadPhpMyAdminServersFile(root());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid phpmyadmin-servers.json: "));
}

TEST_F(PhpMyAdminFilesTest, ParseAnyPort) {
  // The fraction is cut and not rounded: 3307.9 gives 3307. Text must be a number as a whole once
  // trimmed, so "33a" gives 0 and not 33, and a lone "+" gives 0. A boolean isn't taken as 1, and
  // an array isn't looked into.
  const std::vector<std::pair<bj::value, int64_t>> cases = {
      {bj::value(int64_t{3307}), 3307},
      {bj::value(uint64_t{3308}), 3308},
      {bj::value(3307.9), 3307},
      {bj::value(" 3307 "), 3307},
      {bj::value("+3307"), 3307},
      {bj::value("33a"), 0},
      {bj::value(""), 0},
      {bj::value("+"), 0},
      {bj::value(true), 0},
      {bj::value(nullptr), 0},
      {bj::value(bj::array{3307}), 0},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(ParseAnyPort(value), want) << bj::serialize(value);
  }
}

TEST_F(PhpMyAdminFilesTest, ServerListFromTheConfiguration) {
  config::Config doc;
  // The order of this list is what the test relies on: the returned position counts from 1 in it,
  // so db-b is 2.
  doc.databases = {Db("db-a", "Alpha", 3306), Db("db-b", "Beta", 3307), Db("db-c", "Gamma", 3308)};

  // Refused requests write nothing.
  for (const auto& [id, error] : std::vector<std::pair<std::string, std::string>>{
           {"", "selected database id is required"},
           {"  ", "selected database id is required"},
           {"db-x", "selected database instance not found"}}) {
    // An id of blanks is treated as missing, not as unknown, which is why it gets the first
    // message. The file must not exist after any of the three calls: the id is checked before
    // anything is written.
    auto r = WritePhpMyAdminServerConfig(root(), doc, id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message(), error);
    EXPECT_FALSE(fs::exists(paths().servers_file));
  }

  // An entry of a database no longer configured is dropped; the runtime
  // state is kept.
  PhpMyAdminServersFile old;
  // A port other than the default, so that the check below can tell a kept runtime state from one
  // that was reset to 41873.
  old.runtime.port = 42000;
  old.servers.push_back(bj::object{{"zentrovaDbId", "db-gone"}, {"verbose", "Gone"}});
  ASSERT_TRUE(WritePhpMyAdminServersFile(root(), old));

  // The id is trimmed before the search. The returned 2 is the entry's place in the whole list,
  // which holds all three databases and not just the selected one.
  auto position = WritePhpMyAdminServerConfig(root(), doc, " db-b ");
  ASSERT_TRUE(position) << position.error().message();
  EXPECT_EQ(*position, 2);

  // The expected password comes from the agent's own password file, so the test knows no fixed
  // value. The check that it isn't empty keeps the comparison below from passing with two empty
  // strings.
  auto password = dbengine::DatabaseAccountPasswordAt(root() / dbengine::kDatabasePasswordFile);
  ASSERT_TRUE(password);
  ASSERT_FALSE(password->empty());
  const auto file = ReadServers(root());
  EXPECT_TRUE(file.runtime.initialized);
  EXPECT_EQ(file.runtime.port, 42000);
  ASSERT_EQ(file.servers.size(), 3u);
  for (size_t i = 0; i < doc.databases.size(); ++i) {
    const auto& db = doc.databases[i];
    // JSON objects compare by key and value, so the order of the keys doesn't matter here; their
    // order in the text is checked by ServersFileExactText. Comparing whole objects also fails on
    // an additional key. The entry is compared by index, which ties the list to the order of the
    // configuration.
    const bj::value want = bj::object{
        {"auth_type", "config"}, {"host", "127.0.0.1"}, {"password", *password}, {"port", db.port},
        {"user", "zentrova"},    {"verbose", db.name},  {"zentrovaDbId", db.id}};
    EXPECT_EQ(file.servers[i], want) << i;
  }
  EXPECT_EQ(ModeOf(paths().servers_file), 0600u);

  // An unknown id leaves the written file as it is.
  const auto before = StateOf(paths().servers_file);
  ASSERT_FALSE(WritePhpMyAdminServerConfig(root(), doc, "db-x"));
  EXPECT_EQ(StateOf(paths().servers_file), before);
}

TEST_F(PhpMyAdminFilesTest, RemoveTheEntriesOfADatabase) {
  // An empty list writes nothing.
  ASSERT_TRUE(RemovePhpMyAdminServerConfig(root(), Db("db-b", "Beta", 3307)));
  EXPECT_FALSE(fs::exists(paths().servers_file));

  WriteServers(
      root(),
      {
          {{"verbose", "by id"}, {"zentrovaDbId", "db-b"}, {"host", "::1"}, {"port", 1}},
          {{"verbose", "port text"},
           {"zentrovaDbId", "db-old"},
           {"host", "127.0.0.1"},
           {"port", "3307"}},
          {{"verbose", "port number"},
           {"zentrovaDbId", "db-z"},
           {"host", "127.0.0.1"},
           {"port", 3307}},
          {{"verbose", "no id"}, {"host", "127.0.0.1"}, {"port", " 3307 "}},
          {{"verbose", "localhost"},
           {"zentrovaDbId", "db-c"},
           {"host", "localhost"},
           {"port", 3307}},
          {{"verbose", "other port"},
           {"zentrovaDbId", "db-a"},
           {"host", "127.0.0.1"},
           {"port", 3306}},
          {{"verbose", "blank id"}, {"zentrovaDbId", ""}, {"host", "127.0.0.2"}, {"port", 3307}},
      });
  ASSERT_TRUE(RemovePhpMyAdminServerConfig(root(), Db("db-b", "Beta", 3307)));
  EXPECT_EQ(Names(ReadServers(root())),
            (std::vector<std::string>{"localhost", "other port", "blank id"}));

  // This time the file exists and its list is empty. With nothing to drop, the file must not be
  // written again, not even with the same text.
  WriteServers(root(), {});
  const auto before = StateOf(paths().servers_file);
  ASSERT_TRUE(RemovePhpMyAdminServerConfig(root(), Db("db-b", "Beta", 3307)));
  EXPECT_EQ(StateOf(paths().servers_file), before);
}

TEST_F(PhpMyAdminFilesTest, UpdatePortAndName) {
  struct Refused {
    std::string id;
    int64_t port;
  };
  // The id is judged after trimming, so blanks alone are refused like an empty id. Both the id and
  // the port are checked before the file is looked at, which doesn't exist yet.
  for (const auto& c : std::vector<Refused>{{"", 3307}, {"  ", 3307}, {"db-a", 0}, {"db-a", -1}}) {
    auto s = UpdatePhpMyAdminServerPort(root(), c.id, c.port, "X");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "dbID and positive newPort required");
  }
  for (const auto& [id, name] :
       std::vector<std::pair<std::string, std::string>>{{"", "X"}, {"db-a", ""}, {"db-a", "  "}}) {
    auto s = UpdatePhpMyAdminServerVerbose(root(), id, name);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "dbID and non-empty newName required");
  }
  // No entry for the id: nothing written.
  ASSERT_TRUE(UpdatePhpMyAdminServerPort(root(), "db-a", 3310, "X"));
  EXPECT_FALSE(fs::exists(paths().servers_file));

  // Two entries share the id db-a, to show that an update changes the first match and leaves the
  // second. The nested "extra" value stands for keys the agent doesn't know, and db-b holds its
  // port as text to show that an update replaces it with a number.
  WriteServers(root(), {
                           {{"zentrovaDbId", "db-a"},
                            {"verbose", "A"},
                            {"port", 3306},
                            {"extra", bj::object{{"k", bj::array{1, "two"}}}}},
                           {{"zentrovaDbId", "db-a"}, {"verbose", "A twin"}, {"port", 3306}},
                           {{"zentrovaDbId", "db-b"}, {"verbose", "B"}, {"port", "3307"}},
                       });
  const auto before = StateOf(paths().servers_file);
  ASSERT_TRUE(UpdatePhpMyAdminServerPort(root(), "db-x", 3310, "X"));
  ASSERT_TRUE(UpdatePhpMyAdminServerVerbose(root(), "db-x", "X"));
  EXPECT_EQ(StateOf(paths().servers_file), before);

  // A blank name keeps the entry's name.
  ASSERT_TRUE(UpdatePhpMyAdminServerPort(root(), " db-a ", 3310, "  "));
  auto file = ReadServers(root());
  EXPECT_EQ(file.servers[0].at("port"), 3310);
  EXPECT_EQ(file.servers[0].at("verbose"), "A");
  EXPECT_EQ(file.servers[0].at("extra"), (bj::object{{"k", bj::array{1, "two"}}}));
  // The twin with the same id keeps its old port.
  EXPECT_EQ(file.servers[1].at("port"), 3306);

  ASSERT_TRUE(UpdatePhpMyAdminServerPort(root(), "db-b", 3311, "Bee"));
  file = ReadServers(root());
  EXPECT_EQ(file.servers[2].at("port"), 3311);
  EXPECT_EQ(file.servers[2].at("verbose"), "Bee");

  // The name is stored trimmed, and again only the first db-a entry gets it: "A twin" stays.
  ASSERT_TRUE(UpdatePhpMyAdminServerVerbose(root(), "db-a", "  Renamed  "));
  file = ReadServers(root());
  EXPECT_EQ(Names(file), (std::vector<std::string>{"Renamed", "A twin", "Bee"}));
  EXPECT_EQ(file.servers[0].at("extra"), (bj::object{{"k", bj::array{1, "two"}}}));
  EXPECT_EQ(ModeOf(paths().servers_file), 0600u);
}

TEST_F(PhpMyAdminFilesTest, PhpIniFromTheTemplateThenOnlyItsManagedLines) {
  MakeTools(root());
  const PhpMyAdminPaths p = paths();
  ASSERT_TRUE(EnsurePhpMyAdminPhpIni(root()));
  const std::string ini = ReadText(p.php_ini);
  const std::string r = root().string();
  EXPECT_TRUE(ini.starts_with("[PHP]\n")) << ini;
  // Each expected line begins and ends with a line feed, so it must be the whole line. A setting
  // that is commented out or has something after its value wouldn't match.
  for (const std::string& line : std::vector<std::string>{
           "\nextension_dir=\"" + r + "/tools/phpmyadmin-runtime/ext\"\n",
           "\nupload_tmp_dir=\"" + r + "/conf/phpmyadmin/tmp\"\n",
           "\nsys_temp_dir=\"" + r + "/conf/phpmyadmin/tmp\"\n",
           "\ncurl.cainfo=\"" + r + "/tools/cacert.pem\"\n",
           "\nsession.save_path=\"" + r + "/conf/phpmyadmin/sessions\"\n",
           "\nmemory_limit=4096M\n",
       }) {
    EXPECT_NE(ini.find(line), std::string::npos) << line << "\n" << ini;
  }
  EXPECT_EQ(ini.find("\nextension="), std::string::npos) << "no modules in ext/:\n" << ini;
  // php.ini holds no secret and may be 0644; the 0700 folder around it keeps other accounts out
  // anyway. config.inc.php and the servers file are 0600.
  EXPECT_EQ(ModeOf(p.php_ini), 0644u);
  EXPECT_EQ(ModeOf(p.conf_dir), 0700u);
  ExpectPhpMyAdminOwns(p.conf_dir);
  EXPECT_EQ(ReadServers(root()).runtime.php_ini_schema_version, kPhpMyAdminPhpIniSchema);

  // Again: neither file is touched.
  const auto ini_before = StateOf(p.php_ini);
  const auto servers_before = StateOf(p.servers_file);
  ASSERT_TRUE(EnsurePhpMyAdminPhpIni(root()));
  EXPECT_EQ(StateOf(p.php_ini), ini_before);
  EXPECT_EQ(StateOf(p.servers_file), servers_before);

  // The user's values stay, a moved managed path comes back, a comment
  // naming one is left alone, a missing one is appended.
  const std::string managed_sessions = "session.save_path=\"" + r + "/conf/phpmyadmin/sessions\"";
  const std::string managed_upload = "upload_tmp_dir=\"" + r + "/conf/phpmyadmin/tmp\"";
  // Three edits are made to the generated text. The memory limit is the user's to set and must
  // stay. The session path is indented, spaced and pointed elsewhere, with a comment naming the
  // same key after it. The upload path is removed.
  std::string edited = std::regex_replace(ini, std::regex("memory_limit=4096M"), "memory_limit=1G");
  edited.replace(edited.find(managed_sessions), managed_sessions.size(),
                 "  session.save_path = \"/elsewhere\"\n; session.save_path=x");
  // The one extra character is the line feed, so the whole line goes and no blank line is left in
  // its place.
  edited.erase(edited.find(managed_upload), managed_upload.size() + 1);
  WriteText(p.php_ini, edited);
  ASSERT_TRUE(EnsurePhpMyAdminPhpIni(root()));
  const std::string fixed = ReadText(p.php_ini);
  EXPECT_NE(fixed.find("\nmemory_limit=1G\n"), std::string::npos) << fixed;
  // The session line is rewritten where it stood and in the template's form, without the user's
  // indentation and spaces, and the comment after it is kept as it was. The removed upload line
  // comes back at the very end of the file.
  EXPECT_NE(fixed.find("\n" + managed_sessions + "\n; session.save_path=x\n"), std::string::npos)
      << fixed;
  EXPECT_EQ(fixed.find("/elsewhere"), std::string::npos) << fixed;
  EXPECT_TRUE(fixed.ends_with("\n" + managed_upload + "\n")) << fixed;

  // A file from before the schema was recorded gets it.
  PhpMyAdminServersFile older;
  // Writing this file resets the runtime state with version 1 in it. The next preparation must
  // raise it to 2 even though the lines of php.ini are already right and need no edit.
  older.runtime.php_ini_schema_version = 1;
  ASSERT_TRUE(WritePhpMyAdminServersFile(root(), older));
  ASSERT_TRUE(EnsurePhpMyAdminPhpIni(root()));
  EXPECT_EQ(ReadServers(root()).runtime.php_ini_schema_version, kPhpMyAdminPhpIniSchema);
}

TEST_F(PhpMyAdminFilesTest, PhpIniRefusals) {
  struct Case {
    std::string root_name;
    bool tools;
    std::string error_start;
    std::string error_end;
  };
  // The first row has no runtime folder and fails on that. The others have the tools folders, so
  // the path itself is the reason. Inside a quoted php.ini value a double quote would end the
  // value, and "$" can start a variable that PHP replaces.
  const std::vector<Case> cases = {
      {"plain", false, "phpMyAdmin runtime missing: stat ", ""},
      {"quote\"d", true, "write phpMyAdmin php.ini: path ",
       "cannot be used: it holds a double quote, \"$\" or a control character"},
      {"dollar$x", true, "write phpMyAdmin php.ini: path ",
       "cannot be used: it holds a double quote, \"$\" or a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root_name);
    const fs::path r = root() / c.root_name;
    fs::create_directories(r);
    if (c.tools) MakeTools(r);
    auto s = EnsurePhpMyAdminPhpIni(r);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with(c.error_start)) << s.error().message();
    EXPECT_TRUE(s.error().message().ends_with(c.error_end)) << s.error().message();
    // A refusal must leave no php.ini behind: a later preparation would find that file and only
    // rewrite its managed lines instead of making it from the template.
    EXPECT_FALSE(fs::exists(PhpMyAdminPaths(r).php_ini));
  }
  // The runtime without its ext folder.
  const fs::path r = root() / "no-ext";
  // MakeTools would make ext/ as well, so the runtime folder is created by hand to reach the check
  // that follows the one for the runtime.
  fs::create_directories(PhpMyAdminPaths(r).runtime_dir);
  auto s = EnsurePhpMyAdminPhpIni(r);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("phpMyAdmin runtime ext folder missing: "))
      << s.error().message();
}

TEST_F(PhpMyAdminFilesTest, ConfigFilesOnFirstPreparation) {
  // A second root is prepared just to compare the cookie secrets: a constant secret in the
  // template would match the pattern in both files, but be equal.
  const fs::path other = root() / "other";
  for (const fs::path& r : {root(), other}) {
    MakeTools(r);
    ASSERT_TRUE(EnsurePhpMyAdminConfig(r));
  }
  const PhpMyAdminPaths p = paths();
  EXPECT_EQ(ReadText(p.servers_include), PhpMyAdminServersIncludeText());
  EXPECT_EQ(ReadText(p.bridge), PhpMyAdminBridgeText());
  const std::string config = ReadText(p.config);
  // The secret must stand as 32 lower-case hex digits in a line of its own; the group captures the
  // digits without the quotes, for the comparison of the two roots.
  const std::regex secret_line("\n\\$cfg\\['blowfish_secret'\\] = '([0-9a-f]{32})';\n");
  std::smatch secret, other_secret;
  ASSERT_TRUE(std::regex_search(config, secret, secret_line)) << config;
  const std::string other_config = ReadText(PhpMyAdminPaths(other).config);
  ASSERT_TRUE(std::regex_search(other_config, other_secret, secret_line)) << other_config;
  EXPECT_NE(secret[1].str(), other_secret[1].str());
  const std::string r = root().string();
  for (const std::string& line : std::vector<std::string>{
           "\n$cfg['UploadDir'] = '" + r + "/conf/phpmyadmin/uploads';\n",
           "\n$cfg['TempDir'] = '" + r + "/conf/phpmyadmin/tmp';\n",
           "\n$cfg['ExecTimeLimit'] = 0;\n",
           "\n$cfg['LoginCookieValidity'] = 21600;\n",
       }) {
    EXPECT_NE(config.find(line), std::string::npos) << line << "\n" << config;
  }
  EXPECT_TRUE(config.starts_with("<?php\n")) << config;
  EXPECT_TRUE(config.ends_with("\ninclude __DIR__ . '/config.servers.inc.php';\n")) << config;
  EXPECT_EQ(ModeOf(p.config), 0600u);
  ExpectPhpMyAdminOwns(p.config);
  ExpectPhpMyAdminOwns(p.servers_include);
  EXPECT_EQ(ReadServers(root()).runtime.config_schema_version, kPhpMyAdminConfigSchema);

  // Again: nothing is rewritten.
  const std::vector<fs::path> files = {p.servers_include, p.bridge, p.config, p.servers_file};
  std::vector<testing::FileState> before;
  for (const auto& f : files) before.push_back(StateOf(f));
  ASSERT_TRUE(EnsurePhpMyAdminConfig(root()));
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(StateOf(files[i]), before[i]) << files[i];
}

TEST_F(PhpMyAdminFilesTest, ManagedConfigPaths) {
  const PhpMyAdminPaths p = paths();
  const std::string r = root().string();
  const std::string upload = "$cfg['UploadDir'] = '" + r + "/conf/phpmyadmin/uploads';";
  const std::string temp = "$cfg['TempDir'] = '" + r + "/conf/phpmyadmin/tmp';";
  const std::string include = "include __DIR__ . '/config.servers.inc.php';";
  struct Case {
    std::string old, want;
  };
  // In the first row the three managed lines are missing and are appended, the include after a
  // blank line. In the second, both path lines are replaced where they stand, whatever their
  // spacing, so TempDir stays below the include, and the include isn't added again.
  const std::vector<Case> cases = {
      {"<?php\n$cfg['DefaultLang'] = 'de';\n",
       "<?php\n$cfg['DefaultLang'] = 'de';\n" + upload + "\n" + temp + "\n\n" + include + "\n"},
      {"<?php\n  $cfg['UploadDir'] = '/old/uploads';\n" + include + "\n$cfg['TempDir']='x';\n",
       "<?php\n" + upload + "\n" + include + "\n" + temp + "\n"},
  };
  fs::create_directories(p.conf_dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old);
    WriteText(p.config, c.old);
    ASSERT_TRUE(RewritePhpMyAdminManagedConfigPaths(root()));
    EXPECT_EQ(ReadText(p.config), c.want);
    // A second run must find its own output in order and write nothing, which the unchanged inode
    // shows. Otherwise the file would be replaced at each preparation.
    const auto current = StateOf(p.config);
    ASSERT_TRUE(RewritePhpMyAdminManagedConfigPaths(root()));
    EXPECT_EQ(StateOf(p.config), current);
  }
  // A missing file is left missing.
  fs::remove(p.config);
  ASSERT_TRUE(RewritePhpMyAdminManagedConfigPaths(root()));
  EXPECT_FALSE(fs::exists(p.config));
}

TEST_F(PhpMyAdminFilesTest, RecommendedDefaultsAddedOnce) {
  struct Case {
    // nullopt and 0 are different starts: without a value there is no servers file at all, while 0
    // gives a file in which the version's key is left out. Both count as older than 3, so the
    // defaults are added.
    std::optional<int64_t> recorded;  // configSchemaVersion before; nullopt: no servers file
    bool added;
  };
  const std::vector<Case> cases = {{std::nullopt, true}, {0, true}, {2, true}, {3, false}};
  const std::string mine = "<?php\n$cfg['DefaultLang'] = 'de';\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded.value_or(-1));
    const testing::TempDir dir;
    const fs::path& r = dir.path();
    MakeTools(r);
    const PhpMyAdminPaths p(r);
    fs::create_directories(p.conf_dir);
    WriteText(p.config, mine);
    if (c.recorded) {
      PhpMyAdminServersFile file;
      file.runtime.config_schema_version = *c.recorded;
      ASSERT_TRUE(WritePhpMyAdminServersFile(r, file));
    }
    ASSERT_TRUE(EnsurePhpMyAdminConfig(r));
    const std::string config = ReadText(p.config);
    // Compared by its start, because the managed paths and the include are appended even when the
    // recorded version is 3 and the defaults aren't added.
    EXPECT_TRUE(config.starts_with(mine)) << config;
    for (const char* line :
         {"\n$cfg['ExecTimeLimit'] = 0;\n", "\n$cfg['LoginCookieValidity'] = 21600;\n"}) {
      const size_t at = config.find(line);
      EXPECT_EQ(at != std::string::npos, c.added) << line << "\n" << config;
      if (at != std::string::npos) {
        // The search goes on one character after the first hit, so a second copy of the line
        // anywhere below is found.
        EXPECT_EQ(config.find(line, at + 1), std::string::npos) << "once:\n" << config;
      }
    }
    EXPECT_EQ(ReadServers(r).runtime.config_schema_version, kPhpMyAdminConfigSchema);

    // Once recorded, the user's removal of them stands.
    WriteText(p.config, mine);
    // The servers file now records version 3, so this run puts back the managed paths but not the
    // two defaults, although the text is the same one that got them before.
    ASSERT_TRUE(EnsurePhpMyAdminConfig(r));
    const std::string again = ReadText(p.config);
    EXPECT_EQ(again.find("ExecTimeLimit"), std::string::npos) << again;
    EXPECT_EQ(again.find("LoginCookieValidity"), std::string::npos) << again;
  }
}

TEST_F(PhpMyAdminFilesTest, ConfigPathsWithAQuoteAreEscaped) {
  const fs::path r = root() / "it's";
  MakeTools(r);
  ASSERT_TRUE(EnsurePhpMyAdminConfig(r));
  const PhpMyAdminPaths p(r);
  const std::string config = ReadText(p.config);
  // The text holds one backslash before the quote, as a single-quoted PHP string needs it: it's
  // becomes it\'s. Unescaped, the quote would end the string in the middle of the path.
  const std::string escaped = root().string() + "/it\\'s/conf/phpmyadmin";
  EXPECT_NE(config.find("\n$cfg['UploadDir'] = '" + escaped + "/uploads';\n"), std::string::npos)
      << config;
  EXPECT_NE(config.find("\n$cfg['TempDir'] = '" + escaped + "/tmp';\n"), std::string::npos)
      << config;
  const auto before = StateOf(p.config);
  // The rewrite must compare the lines in their escaped form. Compared with the plain path, a
  // correct line would look outdated on each run.
  ASSERT_TRUE(RewritePhpMyAdminManagedConfigPaths(r));
  EXPECT_EQ(StateOf(p.config), before);
}

TEST_F(PhpMyAdminFilesTest, MigrationFromTheOlderLayout) {
  const PhpMyAdminPaths p = paths();
  const fs::path old_uploads = p.runtime_dir / "uploads";
  const fs::path old_tmp = p.app_dir / "tmp";
  // The older servers file lay directly in conf/, one level above its present folder, and is given
  // mode 0644 below to show that the move also narrows it to 0600.
  const fs::path old_servers = root() / "conf/phpmyadmin-servers.json";
  WriteText(p.runtime_dir / "php.ini", "; old php.ini\n");
  WriteText(p.bridge, "<?php // mine\n");
  WriteText(p.app_dir / "config.servers.inc.php", "<?php // old loader\n");
  WriteText(old_servers, R"({"runtime":{"port":42001},"servers":[{"verbose":"Old"}]})");
  fs::permissions(old_servers, fs::perms(0644));
  WriteText(old_uploads / "a.sql", "old a");
  WriteText(old_uploads / "b.sql", "old b");
  WriteText(old_uploads / "c.sql", "old c");
  WriteText(old_uploads / "sub/d.sql", "old d");
  WriteText(root() / "outside.sql", "outside");
  // The link's target lies outside the uploads folder. If the move followed the link, the new
  // folder would get a copy of the file in place of the link.
  fs::create_symlink(root() / "outside.sql", old_uploads / "link.sql");
  WriteText(old_tmp / "t1", "temp");
  // Names already taken in the new folder.
  WriteText(p.uploads_dir / "a.sql", "new a");
  WriteText(p.uploads_dir / "a.sql.migrated-1", "new a1");
  WriteText(p.uploads_dir / "b.sql", "new b");

  ASSERT_TRUE(MigratePhpMyAdminState(root()));

  EXPECT_EQ(ReadText(p.php_ini), "; old php.ini\n");
  EXPECT_FALSE(fs::exists(p.runtime_dir / "php.ini"));
  // The user's old configuration is moved first and then gets the managed paths, so its own text
  // is still at the start. The old file's place is empty afterwards, since writing the bridge
  // there is a step of EnsurePhpMyAdminConfig and not of the migration.
  EXPECT_TRUE(ReadText(p.config).starts_with("<?php // mine\n"));
  EXPECT_NE(ReadText(p.config).find("$cfg['UploadDir'] = '" + p.uploads_dir.string() + "';"),
            std::string::npos);
  EXPECT_EQ(ModeOf(p.config), 0600u);
  EXPECT_FALSE(fs::exists(p.bridge));
  EXPECT_FALSE(fs::exists(p.app_dir / "config.servers.inc.php"));
  EXPECT_FALSE(fs::exists(old_servers));
  EXPECT_EQ(ReadServers(root()).runtime.port, 42001);
  EXPECT_EQ(ModeOf(p.servers_file), 0600u);
  EXPECT_EQ(ModeOf(p.conf_dir), 0700u);
  ExpectPhpMyAdminOwns(p.servers_file);
  ExpectPhpMyAdminOwns(p.conf_dir);

  const std::map<std::string, std::string> uploads = {
      {"a.sql", "new a"},     {"a.sql.migrated-1", "new a1"}, {"a.sql.migrated-2", "old a"},
      {"b.sql", "new b"},     {"b.sql.migrated-1", "old b"},  {"c.sql", "old c"},
      {"sub/d.sql", "old d"}, {"link.sql", "outside"},
  };
  // ReadText reads link.sql through the link and so gets the text of the outside file. That alone
  // wouldn't tell a moved link from a copy, hence the two checks that follow.
  for (const auto& [name, text] : uploads) EXPECT_EQ(ReadText(p.uploads_dir / name), text) << name;
  EXPECT_TRUE(fs::is_symlink(p.uploads_dir / "link.sql"));
  EXPECT_EQ(fs::read_symlink(p.uploads_dir / "link.sql"), root() / "outside.sql");
  EXPECT_FALSE(fs::exists(old_uploads));
  EXPECT_EQ(ReadText(p.tmp_dir / "t1"), "temp");
  EXPECT_FALSE(fs::exists(old_tmp));

  // A migration runs at each preparation, so a second one must find nothing to do. The snapshot
  // covers the whole root with inodes and modes, which also catches files replaced by equal ones.
  const auto tree = TreeOf(root());
  ASSERT_TRUE(MigratePhpMyAdminState(root()));
  EXPECT_EQ(TreeOf(root()), tree);
}

TEST_F(PhpMyAdminFilesTest, MigrationOfTheOldConfigurationPlace) {
  const std::string mine = "<?php // mine\n";
  const std::string current = "<?php // current\n";
  struct Case {
    std::string name;
    std::string bridge;                 // at tools/phpmyadmin5/config.inc.php
    std::optional<std::string> config;  // conf/phpmyadmin/config.inc.php before
    std::optional<std::string> want_bridge;
    std::optional<std::string> want_config_start;
  };
  // The old place is cleared only when no configuration exists in the new one: the user's file is
  // then moved, and a bridge is removed. With a file in both places, both stay and neither
  // overwrites the other, even when the one in the old place is the user's own.
  const std::vector<Case> cases = {
      // The bridge would require itself: removed, not moved.
      {"bridge alone", PhpMyAdminBridgeText(), std::nullopt, std::nullopt, std::nullopt},
      {"user's file alone", mine, std::nullopt, std::nullopt, mine},
      {"bridge and config", PhpMyAdminBridgeText(), current, PhpMyAdminBridgeText(), current},
      {"user's file and config", mine, current, mine, current},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir dir;
    const PhpMyAdminPaths p(dir.path());
    WriteText(p.bridge, c.bridge);
    if (c.config) WriteText(p.config, *c.config);
    ASSERT_TRUE(MigratePhpMyAdminState(dir.path()));
    EXPECT_EQ(fs::exists(p.bridge), c.want_bridge.has_value());
    if (c.want_bridge) {
      EXPECT_EQ(ReadText(p.bridge), *c.want_bridge);
    }
    EXPECT_EQ(fs::exists(p.config), c.want_config_start.has_value());
    if (c.want_config_start) {
      EXPECT_TRUE(ReadText(p.config).starts_with(*c.want_config_start));
    }
  }
}

TEST_F(PhpMyAdminFilesTest, MigrationBothPhpIniFiles) {
  const PhpMyAdminPaths p = paths();
  // For php.ini the newer place wins and the older file is removed, unlike config.inc.php, where
  // both files stay.
  WriteText(p.runtime_dir / "php.ini", "; old\n");
  WriteText(p.php_ini, "; new\n");
  ASSERT_TRUE(MigratePhpMyAdminState(root()));
  EXPECT_EQ(ReadText(p.php_ini), "; new\n");
  EXPECT_FALSE(fs::exists(p.runtime_dir / "php.ini"));
}

TEST_F(PhpMyAdminFilesTest, MigrationLeavesALinkedUploadsFolderAlone) {
  // The root is a subfolder here so that the link can point to a folder outside it. Emptying that
  // folder would move files phpMyAdmin's layout doesn't own.
  const fs::path r = root() / "root";
  const fs::path elsewhere = root() / "elsewhere";
  WriteText(elsewhere / "x.sql", "x");
  const PhpMyAdminPaths p(r);
  fs::create_directories(p.runtime_dir);
  fs::create_directory_symlink(elsewhere, p.runtime_dir / "uploads");
  ASSERT_TRUE(MigratePhpMyAdminState(r));
  EXPECT_TRUE(fs::is_symlink(p.runtime_dir / "uploads"));
  EXPECT_EQ(ReadText(elsewhere / "x.sql"), "x");
  // The new uploads folder is made all the same, as a real folder and empty, so phpMyAdmin can use
  // it although the old one wasn't taken over.
  EXPECT_TRUE(fs::is_directory(p.uploads_dir));
  EXPECT_TRUE(fs::is_empty(p.uploads_dir));
}

TEST_F(PhpMyAdminFilesTest, NextMigrationPath) {
  struct Case {
    std::vector<std::string> existing;
    std::string want;
  };
  // The first free number is taken, not the highest plus one: with f and f.migrated-2 present the
  // answer is f.migrated-1. If f itself is free it's returned, even when a numbered name exists.
  const std::vector<Case> cases = {
      {{}, "f"},
      {{"f"}, "f.migrated-1"},
      {{"f", "f.migrated-1"}, "f.migrated-2"},
      {{"f", "f.migrated-2"}, "f.migrated-1"},
      {{"f.migrated-1"}, "f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const testing::TempDir dir;
    for (const auto& name : c.existing) WriteText(dir.path() / name, "");
    EXPECT_EQ(NextMigrationPath(dir.path() / "f"), dir.path() / c.want);
  }
  // A dangling link takes its name too.
  fs::create_symlink(root() / "missing", root() / "f");
  EXPECT_EQ(NextMigrationPath(root() / "f"), root() / "f.migrated-1");
}

TEST_F(PhpMyAdminFilesTest, ShippedFilesAndStateFolders) {
  struct Case {
    int present;  // how many of: runtime folder, phpMyAdmin folder, php program, index.php
    std::string error;
  };
  const PhpMyAdminPaths p = paths();
  const std::vector<Case> cases = {
      {0, "phpMyAdmin runtime not found under " + p.runtime_dir.string()},
      {1, "phpMyAdmin 5 not found under " + p.app_dir.string()},
      {2, p.php.filename().string() + " not found under " + p.php.string()},
      {3, "phpMyAdmin index.php not found under " + p.index_php.string()},
      {4, ""},
  };
  // The rows build on each other: one more shipped item is added each time and nothing is taken
  // away, so their order must match the order in which EnsurePhpMyAdminFiles looks for the items.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.present);
    if (c.present == 1) fs::create_directories(p.runtime_dir);
    if (c.present == 2) fs::create_directories(p.app_dir);
    if (c.present == 3) WriteText(p.php, "");
    if (c.present == 4) WriteText(p.index_php, "<?php\n");
    auto s = EnsurePhpMyAdminFiles(root());
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().kind(), ErrorKind::kNotFound);
      EXPECT_EQ(s.error().message(), c.error);
      // The shipped files are checked before any state is touched, so an incomplete installation
      // gets no conf/phpmyadmin.
      EXPECT_FALSE(fs::exists(p.conf_dir));
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
  }
  for (const fs::path& d : {p.uploads_dir, p.tmp_dir, p.sessions_dir, p.access_dir}) {
    EXPECT_TRUE(fs::is_directory(d)) << d;
    EXPECT_EQ(ModeOf(d), 0700u) << d;
    ExpectPhpMyAdminOwns(d);
  }
  EXPECT_EQ(ModeOf(p.conf_dir), 0700u);
  ExpectPhpMyAdminOwns(p.conf_dir);
}

// Works out the name of a key's file independently of the code under test. A SHA-256 digest has 32
// bytes and gives 64 digits; the width of two in the format keeps the leading zero of bytes below
// 16.
std::string Sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// A set, because a folder is listed in no fixed order. Names that start with a dot are included.
std::set<std::string> NamesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// An opening's key: 64 hex digits, stored only as the SHA-256 that names
// its file in access/, which holds its expiry and is private and
// phpMyAdmin's. A later issue removes the keys expired by then (and what
// cannot be read as one); dropping the access removes every key, session
// and half-taken key, and nothing else.
TEST_F(PhpMyAdminFilesTest, OpeningKeysExpireAndAllGoWhenDropped) {
  using namespace std::chrono_literals;
  const PhpMyAdminPaths p(root());
  // A fixed time makes the expiry exact: 1800000000 plus the lifetime of 120 seconds gives the
  // 1800000120 expected in the file.
  const std::chrono::system_clock::time_point t0(1'800'000'000s);
  auto a = IssuePhpMyAdminOpenKey(root(), t0);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{64}"))) << *a;
  const std::string file_a = "open-" + Sha256Hex(*a);
  EXPECT_EQ(ReadText(p.access_dir / file_a), "1800000120\n");
  EXPECT_EQ(ModeOf(p.access_dir / file_a), 0600u);
  EXPECT_EQ(ModeOf(p.access_dir), 0700u);
  ExpectPhpMyAdminOwns(p.access_dir / file_a);
  ExpectPhpMyAdminOwns(p.access_dir);

  // Issued 60 seconds later, this key runs until t0 + 180 and so must survive the issue at t0 +
  // 121, which removes the first key, expired at t0 + 120.
  auto b = IssuePhpMyAdminOpenKey(root(), t0 + 60s);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_NE(*a, *b);
  const std::string file_b = "open-" + Sha256Hex(*b);
  // The "x" in each file is no expiry. For an "open-" name that means removal at the next issue;
  // the others aren't keys waiting for use, so that issue leaves them. Dropping the access then
  // takes the session and the claimed key as well, but not the name starting with a dot.
  for (const char* other : {"session-1", "claimed-2", "open-unreadable", ".open-x.tmp-abc"}) {
    WriteText(p.access_dir / other, "x");
  }
  auto c = IssuePhpMyAdminOpenKey(root(), t0 + 121s);
  ASSERT_TRUE(c) << c.error().message();
  const std::string file_c = "open-" + Sha256Hex(*c);
  EXPECT_EQ(NamesIn(p.access_dir),
            (std::set<std::string>{file_b, file_c, "session-1", "claimed-2", ".open-x.tmp-abc"}));

  ASSERT_TRUE(DropPhpMyAdminAccess(root()));
  EXPECT_EQ(NamesIn(p.access_dir), std::set<std::string>{".open-x.tmp-abc"});
}

// The file steps of a preparation for opening `db-a`, as PreparePhpMyAdmin
// runs them before it starts the server.
Status PrepareFiles(const fs::path& root) {
  const PhpMyAdminPaths p(root);
  // The shipped files are made on the first call for a root only. A second call is then a plain
  // repeated preparation, which the tests below use after changing something in the state folder.
  if (!fs::exists(p.php)) {
    fs::create_directories(p.ext_dir);
    WriteText(p.php, "");
    WriteText(p.index_php, "<?php\n");
  }
  config::Config doc;
  doc.databases = {Db("db-a", "Alpha", 3306)};
  // The order matters: the first step moves an older layout and makes the state folders, the next
  // two make or mend the files in them and record their schema versions, and the server list comes
  // last. The first error ends the preparation and is returned as it is.
  if (auto s = EnsurePhpMyAdminFiles(root); !s) return s;
  if (auto s = EnsurePhpMyAdminPhpIni(root); !s) return s;
  if (auto s = EnsurePhpMyAdminConfig(root); !s) return s;
  auto server = WritePhpMyAdminServerConfig(root, doc, "db-a");
  if (!server) return Fail(std::move(server.error()));
  return {};
}

// conf/phpmyadmin belongs to phpMyAdmin's account, which may put a link in
// place of anything the agent writes or hands over there: the agent, as
// root, writes and changes nothing through it, and the next preparation
// fails naming it.
TEST_F(PhpMyAdminFilesTest, ALinkPlantedInTheStateFolderIsNeverFollowed) {
  const std::vector<std::string> names = {"php.ini",
                                          "config.inc.php",
                                          "config.servers.inc.php",
                                          "phpmyadmin-servers.json",
                                          "uploads",
                                          "tmp",
                                          "sessions",
                                          "access"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const testing::TempDir dir;
    const fs::path r = dir.path() / "root";
    // A full preparation comes first, so that the entry to be replaced exists and the link is the
    // only thing that differs for the second one.
    ASSERT_TRUE(PrepareFiles(r));
    // Targets only root may change: a file and a folder.
    const fs::path outside = dir.path() / "outside";
    WriteText(outside / "target", "root's own\n");
    fs::permissions(outside / "target", fs::perms(0640));
    fs::create_directory(outside / "folder");
    // Asked before the entry is replaced, so that a folder gets a link to a folder and a file a
    // link to a file. A target of the wrong kind could make the preparation fail for that reason
    // alone.
    const bool folder = fs::is_directory(r / "conf/phpmyadmin" / name);
    const fs::path target = outside / (folder ? "folder" : "target");
    const auto tree = TreeOf(outside);
    // The tree snapshot has no owners, so this is what shows a change of owner or group made
    // through the link.
    const Stat target_stat = StatOf(target);

    const fs::path planted = r / "conf/phpmyadmin" / name;
    // create_symlink fails when the name is taken, so the entry has to go first, with its contents
    // if it's a folder.
    fs::remove_all(planted);
    fs::create_symlink(target, planted);
    auto prepared = PrepareFiles(r);
    ASSERT_FALSE(prepared);
    EXPECT_NE(prepared.error().message().find(planted.string()), std::string::npos)
        << prepared.error().message();
    EXPECT_EQ(TreeOf(outside), tree);
    EXPECT_EQ(StatOf(target), target_stat);
    if (!folder) {
      EXPECT_EQ(ReadText(target), "root's own\n");
    }
    // The link must still be there: the preparation reports it and doesn't replace it with a file
    // or folder of its own.
    EXPECT_TRUE(fs::is_symlink(planted));
    // The server list was not written into anything either.
    EXPECT_EQ(fs::directory_iterator(outside / "folder"), fs::directory_iterator());
  }
}

// An installation whose phpMyAdmin state belongs to the servers' account,
// in a conf/ anyone may enter, is brought to phpMyAdmin's own account by
// the next preparation.
TEST_F(PhpMyAdminFilesTest, AnOlderStateOfTheServersAccountBecomesPhpMyAdmins) {
  if (::geteuid() != 0) GTEST_SKIP() << "owners change only as root";
  const passwd* www = ::getpwnam("www-data");
  ASSERT_NE(www, nullptr);
  const passwd* pma =
      ::getpwnam(platform::ServiceUser(platform::ServiceAccount::kPhpMyAdmin).c_str());
  ASSERT_NE(pma, nullptr);
  ASSERT_TRUE(PrepareFiles(root()));
  const PhpMyAdminPaths p = paths();
  // The list goes below the state folders, to a session file and a nested cache file, because
  // ownership has to be right for the contents and not just for the folders themselves.
  const std::vector<fs::path> owned = {p.conf_dir,
                                       p.php_ini,
                                       p.config,
                                       p.servers_include,
                                       p.servers_file,
                                       p.uploads_dir,
                                       p.tmp_dir,
                                       p.sessions_dir,
                                       p.sessions_dir / "sess_1",
                                       p.tmp_dir / "twig",
                                       p.tmp_dir / "twig/cache.php"};
  // Both files are written before the loop, which asserts that the change of owner succeeds on
  // each listed path.
  WriteText(p.sessions_dir / "sess_1", "s");
  WriteText(p.tmp_dir / "twig/cache.php", "c");
  for (const auto& path : owned) ASSERT_EQ(::lchown(path.c_str(), www->pw_uid, www->pw_gid), 0);
  fs::permissions(p.config, fs::perms(0644));
  fs::permissions(p.conf_dir.parent_path(), fs::perms(0755));

  ASSERT_TRUE(PrepareFiles(root()));
  for (const auto& path : owned) {
    SCOPED_TRACE(path);
    EXPECT_EQ(StatOf(path).uid, pma->pw_uid);
    EXPECT_EQ(StatOf(path).gid, pma->pw_gid);
  }
  // conf/ itself goes from 0755 back to 0710 with root as its owner; only its group is
  // phpMyAdmin's.
  EXPECT_EQ(StatOf(p.conf_dir.parent_path()), (Stat{0, pma->pw_gid, 0710}));
  EXPECT_EQ(ModeOf(p.conf_dir), 0700u);
  EXPECT_EQ(ModeOf(p.config), 0600u);
  EXPECT_EQ(ModeOf(p.servers_file), 0600u);
  // The agent's own password file isn't handed over with the rest: it stays root's with mode 0600,
  // so phpMyAdmin's account knows the password only through its servers file.
  EXPECT_EQ(StatOf(root() / dbengine::kDatabasePasswordFile), (Stat{0, 0, 0600}));
}

// Once the agent's clean-up has shut the service down, nothing starts it
// again: a late auto-start or open gets an error and starts no process.
TEST(PhpMyAdminServiceTest, NothingStartsAfterTheShutDown) {
  // The objects are destroyed in reverse order, so the service goes before the store and the store
  // before the folder.
  testing::TempDir dir;
  config::Store store(dir.path());
  Service service(store);
  ASSERT_TRUE(service.ShutDown());
  auto port = service.Ensure();
  ASSERT_FALSE(port.has_value());
  // The root is empty, so a preparation would fail there too, but with a message about missing
  // files. The exact text shows that the shut-down is checked before that.
  EXPECT_EQ(port.error().message(), "the agent is shutting down");
  EXPECT_FALSE(service.GetStatus().running);
}

}  // namespace
}  // namespace zentrova::phpmyadmin
