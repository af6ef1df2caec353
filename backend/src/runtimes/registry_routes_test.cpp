// The registry routes over one root folder: reading, searching bin and the
// removal with its in-use checks and its folder deletion.

#include <boost/json.hpp>
#include <filesystem>

#include "jobs/jobs.h"
#include "runtimes/registry.h"
#include "runtimes/routes.h"
#include "testing/route_fixture.h"
#include "testing/test_support.h"

namespace zentrova::runtimes {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::WriteText;

class RegistryRoutes : public testing::RouteFixture {
 protected:
  RegistryRoutes() { Register(mux_, store(), jobs_, own_api_); }

  jobs::Table jobs_;
  fetch::OwnApiPort own_api_;

  httpx::Response Remove(const std::string& id) const {
    return Call("/v1/runtimes/remove-binary", "POST",
                boost::json::serialize(boost::json::object{{"BINARYID", id}}));
  }

  // A PHP runtime folder in bin, registered under `id`.
  static Binary AddPhp(const std::string& id, const std::string& folder) {
    Binary b;
    b.id = id;
    b.kind = "php";
    b.engine = "php";
    b.version = "8.2";
    b.root_dir = (root() / "bin" / folder).string();
    WriteText(fs::path(b.root_dir) / "php", "");
    return b;
  }

  static void Store(const Binaries& list) {
    ASSERT_TRUE(SaveBinariesFile(BinariesPath(root()), list));
  }

  static std::vector<std::string> StoredIds() {
    std::vector<std::string> ids;
    for (const auto& b : LoadBinariesFile(root()).value_or(Binaries{})) ids.push_back(b.id);
    return ids;
  }
};

TEST_F(RegistryRoutes, GetConfigWithoutAFileIsAnEmptyList) {
  auto w = Call("/v1/runtimes/get-binaries-config", "GET");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"binaries\":[],\"ok\":true}\n");
  EXPECT_FALSE(fs::exists(BinariesPath(root())));
}

TEST_F(RegistryRoutes, SearchWithoutBinFailsAndLeavesTheRegistryAlone) {
  auto w = Call("/v1/runtimes/search-installed", "GET");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "failed to scan bin directory: open " + (root() / "bin").string() +
                        ": no such file or directory\n");
  EXPECT_FALSE(fs::exists(BinariesPath(root())));
}

TEST_F(RegistryRoutes, SearchKeepsStoredRecordsDropsVanishedOnesAndAddsNewFolders) {
  Binary kept = AddPhp("My PHP", "php-8.1");
  kept.version = "stored-text";
  Binary no_root;
  no_root.id = "manual";
  Binary gone = AddPhp("gone", "php-gone");
  fs::remove_all(gone.root_dir);
  AddPhp("", "php-8.3.1");                     // unpacked by hand, not registered
  WriteText(root() / "bin" / "php-file", "");  // a file, not a folder
  Store({kept, no_root, gone});

  auto w = Call("/v1/runtimes/search-installed", "GET");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(StoredIds(), (std::vector<std::string>{"my-php", "manual", "php-8.3.1"}));
  auto stored = *LoadBinariesFile(root());
  EXPECT_EQ(stored[0].version, "stored-text");
  EXPECT_EQ(stored[2].version, "8.3.1");
  EXPECT_EQ(stored[2].platform, "linux");
  auto reply = boost::json::parse(w.body).as_object();
  EXPECT_EQ(reply.at("binaries").as_array().size(), 3u);
  EXPECT_EQ(reply.at("binaries").as_array()[2].at("ID"), "php-8.3.1");
}

// The list is derived from bin: one that does not parse (garbled, cut short)
// is rebuilt by the search, its bytes kept beside it under a name of its
// own; errors of the other readers name the file.
TEST_F(RegistryRoutes, SearchRebuildsAListThatDoesNotParseAndKeepsTheDamagedFileBeside) {
  Binary kept = AddPhp("php-8.1", "php-8.1");
  Store({kept});
  const std::string good = ReadText(BinariesPath(root()));
  const size_t key = good.find("engine:");
  ASSERT_NE(key, std::string::npos) << good;
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"garbled", "binaries: [\n\x01{{"},
      {"cut short inside a key", good.substr(0, key + 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(root())) {
      if (e.path().filename().string().starts_with("binaries.yaml.")) fs::remove(e.path());
    }
    WriteText(BinariesPath(root()), c.text);
    auto read = Call("/v1/runtimes/get-binaries-config", "GET");
    EXPECT_EQ(read.status, 500);
    EXPECT_TRUE(read.body.starts_with(
        "failed to read binaries.yaml: " + BinariesPath(root()).string() + ": "))
        << read.body;

    auto w = Call("/v1/runtimes/search-installed", "GET");
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(StoredIds(), std::vector<std::string>{"php-8.1"});
    std::vector<fs::path> beside;
    for (const auto& e : fs::directory_iterator(root())) {
      if (e.path().filename().string().starts_with("binaries.yaml.damaged-")) {
        beside.push_back(e.path());
      }
    }
    ASSERT_EQ(beside.size(), 1u);
    EXPECT_EQ(ReadText(beside[0]), c.text);
    EXPECT_EQ(beside[0].filename().string().size(), std::string("binaries.yaml.damaged-").size() +
                                                        std::string("20261217T193000Z").size());
  }
  // A list that parses is kept as it is, a record without a folder too.
  Binary manual;
  manual.id = "manual";
  Store({kept, manual});
  ASSERT_EQ(Call("/v1/runtimes/search-installed", "GET").status, 200);
  EXPECT_EQ(StoredIds(), (std::vector<std::string>{"php-8.1", "manual"}));
}

TEST_F(RegistryRoutes, RemovalRequestErrors) {
  struct Case {
    std::string method, body;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"GET", "", 405, "method not allowed\n"},
      {"POST", "", 400, "invalid json body\n"},
      {"POST", "[1]", 400, "invalid json body\n"},
      {"POST", R"({"binaryId":5})", 400, "invalid json body\n"},
      {"POST", R"({"binaryId":"  "})", 400, "binaryId is required\n"},
      {"POST", R"({"binaryId":"php-9"})", 404, "binary not found\n"},  // no registry file
  };
  for (const auto& c : cases) {
    auto w = Call("/v1/runtimes/remove-binary", c.method, c.body);
    EXPECT_EQ(w.status, c.status) << c.body;
    EXPECT_EQ(w.body, c.reply) << c.body;
  }
  Store({AddPhp("php-8.2", "php-8.2")});
  EXPECT_EQ(Remove("PHP-8.2").status, 404);  // ids are exact
}

// A runtime is in use when a site or instance names its id (in any case) or
// a path inside its folder; a longer id that merely starts with it does not
// count.
TEST_F(RegistryRoutes, RemovalRefusedWhileInUseAndAllowedAfter) {
  Binary php = AddPhp("php-8.2", "php-8.2");
  Binary other = AddPhp("php-8.2-2", "php-8.2-2");
  Store({php, other});
  const std::string uses_other =
      "webServers:\n    - id: w1\n      php:\n        binaryId: php-8.2-2\n";
  const std::string uses_by_case =
      "webServers:\n    - id: w1\n      php:\n        binaryId: PHP-8.2\n";
  const std::string uses_by_path =
      "databases:\n    - id: d1\n      binPath: " + php.root_dir + "/../php-8.2/php\n";
  for (const auto& cfg : {uses_by_case, uses_by_path}) {
    WriteText(root() / "Zentrova.yaml", cfg);
    auto w = Remove("php-8.2");
    EXPECT_EQ(w.status, 409) << cfg;
    EXPECT_EQ(w.body,
              "This binary is currently in use. Decouple it from all instances before removing.\n");
    EXPECT_TRUE(fs::exists(php.root_dir));
  }
  WriteText(root() / "Zentrova.yaml", uses_other);
  auto w = Remove("php-8.2");
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, "{\"ok\":true}\n");
  EXPECT_FALSE(fs::exists(php.root_dir));
  EXPECT_EQ(StoredIds(), std::vector<std::string>{"php-8.2-2"});
}

TEST_F(RegistryRoutes, NodeRuntimeInUseNamesTheSites) {
  Binary node;
  node.id = "node-20";
  node.kind = "Node";
  node.engine = "node";
  node.root_dir = (root() / "bin" / "node-20").string();
  WriteText(fs::path(node.root_dir) / "node", "");
  Store({node});
  WriteText(root() / "Zentrova.yaml",
            "sites:\n"
            "    - id: s1\n      name: first\n      domains: [one.test]\n"
            "      node:\n        rootDir: " +
                node.root_dir +
                "\n"
                "    - id: s2\n      name: second\n      domains: [\" \"]\n"
                "      node:\n        binaryId: node-20\n");
  auto w = Remove("node-20");
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body,
            "This Node version is assigned to these sites: one.test, second. Unassign it from "
            "those sites before removing.\n");
}

// Runtime folders here are made of links into the system: removing one
// removes the links, never what they point at.
TEST_F(RegistryRoutes, RemovalDeletesOnlyInsideBinAndNeverFollowsLinks) {
  testing::TempDir system;
  WriteText(system.path() / "lib" / "keep.so", "lib");
  WriteText(system.path() / "usr-bin" / "php8.2", "prog");

  Binary linked = AddPhp("php-linked", "php-linked");
  fs::path rd = linked.root_dir;
  fs::remove(rd / "php");
  fs::create_symlink(system.path() / "usr-bin" / "php8.2", rd / "php");
  fs::create_symlink(system.path() / "lib", rd / "ext");

  // A runtime folder that is itself a link out of bin.
  fs::create_directories(system.path() / "whole");
  WriteText(system.path() / "whole" / "php", "");
  fs::create_symlink(system.path() / "whole", root() / "bin" / "php-whole");
  Binary whole = AddPhp("php-whole", "php-whole");

  // A folder reached through a linked folder in bin, and one outside bin.
  fs::create_symlink(system.path(), root() / "bin" / "sys");
  Binary through;
  through.id = "through";
  through.kind = "php";
  through.root_dir = (root() / "bin" / "sys" / "lib").string();
  Binary outside;
  outside.id = "outside";
  outside.kind = "php";
  outside.root_dir = system.path().string();

  Store({linked, whole, through, outside});
  for (const char* id : {"php-linked", "php-whole", "outside"}) {
    auto w = Remove(id);
    EXPECT_EQ(w.status, 200) << id << ": " << w.body;
  }
  // Removing the record alone would not remove the runtime: the search of
  // bin would find it again through the link.
  auto w = Remove("through");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "failed to remove binary: remove " + through.root_dir +
                        ": it lies in a folder linked from outside " + (root() / "bin").string() +
                        "; it was not removed\n");
  EXPECT_EQ(StoredIds(), std::vector<std::string>{"through"});
  EXPECT_FALSE(fs::exists(fs::symlink_status(rd)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "bin" / "php-whole")));
  EXPECT_EQ(ReadText(system.path() / "lib" / "keep.so"), "lib");
  EXPECT_EQ(ReadText(system.path() / "usr-bin" / "php8.2"), "prog");
  EXPECT_TRUE(fs::exists(system.path() / "whole" / "php"));
}

// A folder name that is not valid UTF-8 cannot be stored: the search skips
// it, and a record that an earlier search stored with the bytes replaced is
// not reported removed while the folder stays.
TEST_F(RegistryRoutes, FolderNamesThatAreNotUTF8) {
  AddPhp("", "php-8.3.\xff");
  AddPhp("", "php-8.3.1");
  auto w = Call("/v1/runtimes/search-installed", "GET");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(StoredIds(), std::vector<std::string>{"php-8.3.1"});

  Binary replaced;
  replaced.id = "php-8.3";
  replaced.kind = "php";
  replaced.engine = "php";
  replaced.root_dir = (root() / "bin" / "php-8.3.\uFFFD").string();
  Store({replaced});
  w = Remove("php-8.3");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "failed to remove binary: remove " + replaced.root_dir +
                        ": the folder is named \"" + (root() / "bin").string() +
                        "/php-8.3.\\xff\" on disk, which is not valid UTF-8; it was not removed\n");
  EXPECT_EQ(StoredIds(), std::vector<std::string>{"php-8.3"});
  EXPECT_TRUE(fs::exists(root() / "bin" / "php-8.3.\xff" / "php"));
}

TEST_F(RegistryRoutes, RecordWithoutFolderIsRemovedFromTheListOnly) {
  Binary manual;
  manual.id = "manual";
  Binary php = AddPhp("php-8.2", "php-8.2");
  Store({manual, php});
  EXPECT_EQ(Remove("manual").status, 200);
  EXPECT_EQ(StoredIds(), std::vector<std::string>{"php-8.2"});
  EXPECT_TRUE(fs::exists(php.root_dir));
}

}  // namespace
}  // namespace zentrova::runtimes
