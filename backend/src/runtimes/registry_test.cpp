// The registry's file form, JSON form and list rules: pure, on temporary
// folders.

#include "runtimes/registry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "testing/test_support.h"

namespace zentrova::runtimes {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Builds an installed PHP record in memory only; the folder in `root` need not exist, and an empty
// `root` gives a record without a folder. Tests that need another kind, engine or version
// overwrite the fields afterwards.
Binary Php(std::string id, std::string root) {
  Binary b;
  b.id = std::move(id);
  b.kind = "php";
  b.engine = "php";
  b.version = "8.3.14";
  b.root_dir = std::move(root);
  b.status = "installed";
  return b;
}

// A PHP runtime folder that passes the marker test.
std::string MakePhpFolder(const fs::path& dir) {
  // An empty file is enough, because the marker test asks whether the program exists, not what it
  // contains.
  WriteText(dir / "php", "");
  return dir.string();
}

// Two records pin both ends of the file form: `full` shows the key order with optional values set,
// `bare` shows which keys stay when there is nothing to say. The whole text is compared, so a
// change of order, indentation or quoting fails here.
TEST(RegistryFile, WritesTheFileFormAndReadsItBack) {
  TempDir tmp;
  Binary full = Php("php-8.3.14", "/opt/zentrova/bin/php-8.3.14");
  full.managed_by_zentrova = true;
  full.platform = "linux";
  full.executable = "/opt/zentrova/bin/php-8.3.14/php";
  full.source_url = "http://example.invalid/php.zip";  // never stored
  // With nothing but an id, the record is still written with id, kind, engine and version, empty
  // ones as "". The other keys, a false managedByZentrova among them, are left out.
  Binary bare;
  bare.id = "x";
  bare.version = "";
  Binaries list = {full, bare};

  // The folder "sub" does not exist yet, so the save has to create it.
  fs::path path = tmp.path() / "sub" / "binaries.yaml";
  ASSERT_TRUE(SaveBinariesFile(path, list));
  EXPECT_EQ(ReadText(path),
            "binaries:\n"
            "    - id: php-8.3.14\n"
            "      kind: php\n"
            "      engine: php\n"
            "      version: 8.3.14\n"
            "      managedByZentrova: true\n"
            "      rootDir: /opt/zentrova/bin/php-8.3.14\n"
            "      status: installed\n"
            "      platform: linux\n"
            "      executable: /opt/zentrova/bin/php-8.3.14/php\n"
            "    - id: x\n"
            "      kind: \"\"\n"
            "      engine: \"\"\n"
            "      version: \"\"\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0644));

  auto back = LoadBinariesFileAt(path);
  ASSERT_TRUE(back) << back.error().message();
  // The source URL is not written to the file, so the record read back can equal `full` only once
  // the field is cleared here.
  full.source_url.clear();
  EXPECT_EQ(*back, (Binaries{full, bare}));

  // Saving over the file of two records must replace it whole; nothing of the old list may remain.
  ASSERT_TRUE(SaveBinariesFile(path, {}));
  EXPECT_EQ(ReadText(path), "binaries: []\n");
}

TEST(RegistryFile, ReadingRules) {
  TempDir tmp;
  struct Case {
    std::string text;
    // Compared only when the load succeeds, so the 0 in the failing rows carries no meaning.
    size_t records;
    bool ok;
  };
  // Empty text, a bare key and a null all read as no records, while one bad value, such as a port
  // of "abc", fails the whole load instead of dropping its record. The rows also show that reading
  // accepts two-space indentation, although the writer uses four.
  const Case cases[] = {
      {"", 0, true},
      {"binaries:\n", 0, true},
      {"binaries: ~\n", 0, true},
      {"other: 1\nbinaries:\n  - id: a\n    unknown: 3\n", 1, true},
      {"binaries:\n  - id: a\n    defaultPort: abc\n", 0, false},
      {"binaries: [\n", 0, false},
      // Cut short: every writer ends the last line.
      {"binaries:\n  - id: a\n    kind: ph", 0, false},
  };
  for (const auto& c : cases) {
    WriteText(tmp.path() / "binaries.yaml", c.text);
    auto list = LoadBinariesFileAt(tmp.path() / "binaries.yaml");
    EXPECT_EQ(list.has_value(), c.ok) << c.text;
    if (list) {
      EXPECT_EQ(list->size(), c.records) << c.text;
    }
  }
  auto missing = LoadBinariesFileAt(tmp.path() / "none.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::kNotFound);
}

// The first half compares the complete text, which fixes the order of the capitalised keys and the
// newline at the end. The second half sets the lower-case fields and checks where they appear.
TEST(RegistryJson, KeysInFieldOrderWithTheLowerCaseOnesLeftOutWhenEmpty) {
  Binary b = Php("php-8.3", "/r");
  // A port of zero is still written, as "DefaultPort":0; being zero does not drop the key.
  b.default_port = 0;
  EXPECT_EQ(*json::Encode(ToJson(b)),
            R"({"ID":"php-8.3","Kind":"php","Engine":"php","Version":"8.3.14",)"
            R"("ManagedByZentrova":false,"RootDir":"/r","Status":"installed","Platform":"",)"
            R"("Executable":"","DataDir":"","IniPath":"","TmpDir":"","LogsDir":"",)"
            R"("ConfigPath":"","ExtensionsDir":"","NpmVersion":"","DefaultPort":0})"
            "\n");
  b.is_custom = true;
  b.external_id = "e";
  b.catalog_source = "local";
  b.source_url = "http://h/a.zip";
  b.checksum = "ab";
  b.size_bytes = 5;
  std::string s = *json::Encode(ToJson(b));
  // Each search text includes the neighbouring keys, so it proves the position as well as the
  // presence: isCustom must stand between ManagedByZentrova and RootDir.
  EXPECT_NE(s.find(R"("ManagedByZentrova":false,"isCustom":true,"RootDir")"), std::string::npos);
  EXPECT_NE(s.find(R"("Status":"installed","externalId":"e","catalogSource":"local","Platform")"),
            std::string::npos);
  // The closing brace in the search text makes sizeBytes the last key of the object.
  EXPECT_NE(
      s.find(R"("DefaultPort":0,"sourceUrl":"http://h/a.zip","checksum":"ab","sizeBytes":5})"),
      std::string::npos);
}

TEST(RegistryIds, MadeUniqueAndNormalised) {
  // An id of blanks only counts as missing, so one is made from the record's other fields: here
  // "php-8.2.1".
  Binary blank_php = Php("  ", "");
  blank_php.version = "8.2.1";
  Binary apache;
  apache.engine = "apache";
  apache.version = "unknown";
  // The id is taken from the parent folder, "httpd-x-official", since "Apache24" would not tell
  // one install from another.
  apache.root_dir = "/x/bin/httpd-x-official/Apache24";
  Binary bare;
  Binaries list = {
      Php("PHP 8.3", ""), Php("php-8.3", ""), Php("php-8.3", ""), blank_php, apache, bare};
  // "PHP 8.3" is normalised to "php-8.3" first and takes that id; the two records that already had
  // it become "php-8.3-2" and "php-8.3-3". Earlier records therefore win, and list order decides
  // who keeps the plain id.
  Binaries out = EnsureUniqueBinaryIDs(list);
  std::vector<std::string> ids;
  for (const auto& b : out) ids.push_back(b.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"php-8.3", "php-8.3-2", "php-8.3-3", "php-8.2.1",
                                           "httpd-x-official", "binary-unknown"}));
  EXPECT_EQ(NextAvailableBinaryID("a", {"a", "a-2"}), "a-3");
}

TEST(RegistryFolders, OfficialAndCustomConventions) {
  struct Case {
    std::string root;
    bool official, custom;
  };
  // The folder name is judged without regard to case or a trailing separator, and for an Apache24
  // folder the parent's name counts. None of these folders is created: the answer comes from the
  // path text.
  const Case cases[] = {
      {"/r/bin/php-8.3-official", true, false},
      {"/r/bin/nginx-4fa90c-custom/", false, true},
      {"/r/bin/httpd-2.4-OFFICIAL/Apache24", true, false},
      {"/r/bin/httpd-custom/apache24", false, true},
      {"/r/bin/php-8.3", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    Binary b = Php("p", c.root);
    EXPECT_EQ(IsOfficialFolderBinary(b), c.official) << c.root;
    EXPECT_EQ(IsCustomFolderBinary(b), c.custom) << c.root;
  }
}

TEST(RegistryLists, FilterKeepsValidRecordsOnceInOrder) {
  TempDir tmp;
  std::string a = MakePhpFolder(tmp.path() / "bin/php-a");
  std::string official = MakePhpFolder(tmp.path() / "bin/php-b-official");
  // This folder exists but holds no program, which separates a lost marker from a vanished folder.
  fs::create_directories(tmp.path() / "bin/empty");
  Binaries list = {
      Php("a", a),
      Php("no-root", ""),
      Php("same-folder", a + "/"),                      // trailing separator
      Php("same-folder-2", a + "/../php-a"),            // same after cleaning
      Php("gone", (tmp.path() / "bin/gone").string()),  // folder vanished
      Php("no-marker", (tmp.path() / "bin/empty").string()),
      Php("official", official),
  };
  Binaries out = FilterValidExistingBinaries(list);
  std::vector<std::string> ids;
  for (const auto& b : out) ids.push_back(b.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "no-root", "official"}));
  // The flag was false on input; the filter sets it because the folder name ends in "-official",
  // and leaves the plain folder's record alone.
  EXPECT_TRUE(out[2].managed_by_zentrova);
  EXPECT_FALSE(out[0].managed_by_zentrova);
}

// A stored record stays while its folder holds its runtime's files.
TEST(RegistryLists, StillValidWhileTheFolderHoldsTheRuntimesFiles) {
  TempDir tmp;
  struct Case {
    std::string kind, engine;
    std::vector<std::string> files;
    bool valid;
  };
  // Kind and engine match without regard to case, and the kind also with blanks around it. The
  // place of a file matters: mysqld counts in bin but not at the top of the folder. Apache needs
  // its configuration file besides the program.
  const std::vector<Case> cases = {
      {"database", "mysql", {"bin/mysqld"}, true},
      {"database", "MariaDB", {"bin/mysqld"}, true},
      {"database", "mariadb", {"mysqld"}, false},
      {"webserver", "apache", {"bin/httpd", "conf/httpd.conf"}, true},
      {"webserver", "apache", {"bin/httpd"}, false},
      {"webserver", "nginx", {"sbin/nginx", "conf/nginx.conf"}, true},
      {"webserver", "nginx", {"nginx"}, false},
      {"php", "php", {"bin/php"}, true},
      {"node", "node", {"node"}, true},
      {"node", "node", {"npm"}, false},
      {"mailserver", "mailpit", {"mailpit"}, true},
      {" cacheServer ", "redis", {"redis-server"}, true},
      {"cacheserver", "memcached", {"bin/memcached"}, true},
      {"cacheserver", "memcached", {"redis-server"}, false},
      {"mailserver", "maildev", {}, true},  // no rule: the folder is enough
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own folder, so files of an earlier case cannot make a later one valid.
    // The number printed on failure is one higher than the folder's name, as `n` has already moved
    // on.
    fs::path dir = tmp.path() / std::to_string(n++);
    // Needed for the case without files, whose folder would otherwise not exist and count as
    // invalid.
    fs::create_directories(dir);
    for (const auto& f : c.files) WriteText(dir / f, "");
    Binary b = Php("x", dir.string());
    b.kind = c.kind;
    b.engine = c.engine;
    EXPECT_EQ(BinaryRootStillValid(b), c.valid) << c.kind << " " << c.engine << " " << n;
  }
}

TEST(RegistryLists, MergeKeepsStoredRecordsAndAddsNewFolders) {
  Binary stored = Php("mine", "/r/bin/php-a");
  stored.version = "custom-text";
  // Differs from the stored folder only in case and a trailing separator, so both give the path
  // key "/r/bin/php-a" and count as one folder.
  Binary same_folder = Php("php-a", "/R/bin/php-a/");
  Binary fresh = Php("php-b", "/r/bin/php-b");
  Binary no_root = Php("x", "");
  // Of the four scanned records only the first `fresh` is added: `same_folder` is already stored,
  // `no_root` has no folder to compare, and the second `fresh` repeats one just added.
  Binaries out = MergeBinariesOnRootDir({stored}, {same_folder, fresh, no_root, fresh});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], stored);
  EXPECT_EQ(out[1].id, "php-b");
}

TEST(RegistryMessages, NodeSitesInUse) {
  // A single site is quoted, with quotes inside its label escaped; several are joined by commas
  // without quotes.
  EXPECT_EQ(NodeBinaryInUseMessage({"a\"b.test"}),
            "This Node version is assigned to site \"a\\\"b.test\". Unassign it from that site "
            "before removing.");
  EXPECT_EQ(NodeBinaryInUseMessage({"one.test", "two"}),
            "This Node version is assigned to these sites: one.test, two. Unassign it from those "
            "sites before removing.");
}

TEST(RegistryLists, DefaultNodeIsTheOnlyOrTheNewest) {
  auto node = [](std::string id, std::string version, std::string kind = "node",
                 std::string status = "installed") {
    Binary b;
    b.id = std::move(id);
    b.kind = std::move(kind);
    b.version = std::move(version);
    b.status = std::move(status);
    return b;
  };
  struct Case {
    const char* name;
    Binaries list;
    std::string want;  // the id; "" for none
  };
  // Compared as text, 9.99.0 would beat 22.1.0; by number the first parts 9, 20 and 22 decide. A
  // leading "v" is ignored, so v20.1.0 ties with 20.1.0 and the earlier record wins.
  const Case cases[] = {
      {"none", {}, ""},
      {"no Node among others", {node("php-8", "8.2.7", "php")}, ""},
      {"the only one",
       {node("php-8", "8.3.0", "php"), node("node-18", "18.19.0", " Node ")},
       "node-18"},
      {"the newest by number",
       {node("node-20", "20.11.1"), node("node-22", "22.1.0"), node("node-9", "9.99.0")},
       "node-22"},
      {"an equal version: the earlier record", {node("a", "v20.1.0"), node("b", "20.1.0")}, "a"},
      {"one not installed is left out",
       {node("node-20", "20.1.0"), node("node-22", "22.1.0", "node", "downloading")},
       "node-20"},
      {"an empty status counts as installed", {node("node-20", "20.1.0", "node", "")}, "node-20"},
  };
  for (const Case& c : cases) {
    const auto got = DefaultNodeRuntime(c.list);
    EXPECT_EQ(got ? got->id : "", c.want) << c.name;
  }
}

}  // namespace
}  // namespace zentrova::runtimes
