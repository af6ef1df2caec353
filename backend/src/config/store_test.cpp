/*
 * Runs the configuration store against real files in a temporary folder and compares three things
 * after each step: the text on disk, the document in memory and the exact error message. Two paths
 * through the store are set against each other: Load decodes the file over what memory holds and
 * puts the detected root folder in approot, while Mutate and Commit start from the file alone and
 * write the result back. Hand edits are played by writing the file between two calls. Further
 * tests cover the lock-free readers, the file's mode and owner, and port lookups.
 */
#include "config/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/config_limits.h"
#include "config/config_file.h"
#include "config/yaml_write.h"
#include "platform/file_io.h"
#include "testing/test_support.h"

namespace zentrova::config {
namespace {
namespace fs = std::filesystem;
using testing::ReadText;
using testing::WriteText;

// The least a document the agent runs on holds.
constexpr char kDaemon[] = "daemon:\n    apiPort: 39055\n";

// The in-memory counterpart of kDaemon. The port lies within 1024-65535, which the document check
// asks for, so a file encoded from this can be loaded.
Config SoundDocument() {
  Config doc;
  doc.daemon.api_port = 39055;
  return doc;
}

class StoreTest : public ::testing::Test {
 protected:
  // The folder the "executable" lives in.
  fs::path ExeDir(const fs::path& rel = "bin") {
    // Creates the folder with its parents; calling it again for the same folder is harmless, as an
    // existing one is kept.
    fs::path dir = tmp_.path() / rel;
    fs::create_directories(dir);
    return dir;
  }
  fs::path Root() const { return tmp_.path(); }

  // GoogleTest builds a new fixture for each test, so no test sees the files of another.
  testing::TempDir tmp_;
};

TEST_F(StoreTest, FileTwoFoldersUpMakesThatFolderTheRoot) {
  // The file names /moved/away as its root while it lies two folders above a/b. The folder it was
  // found in must win in memory over the one it names.
  WriteText(
      Root() / "Zentrova.yaml",
      "preferences:\n    theme: dark\n    approot: /moved/away\ndaemon:\n    apiPort: 4000\n");
  // Taken before Load, so that the comparison at the end is with the bytes as written, approot
  // line included.
  std::string before = ReadText(Root() / "Zentrova.yaml");
  Store store(ExeDir("a/b"));
  ASSERT_TRUE(store.Load());
  EXPECT_EQ(store.Path(), Root() / "Zentrova.yaml");
  EXPECT_EQ(store.AppRoot(), Root());
  Config doc = store.Snapshot();
  EXPECT_EQ(doc.preferences.approot, Root().string());
  EXPECT_EQ(doc.preferences.theme, "dark");
  EXPECT_EQ(doc.daemon.api_port, 4000);
  EXPECT_EQ(ReadText(Root() / "Zentrova.yaml"), before);  // the detected root is not written back
}

TEST_F(StoreTest, FileFiveFoldersUpIsNotLookedAt) {
  WriteText(Root() / "Zentrova.yaml", "daemon:\n    apiPort: 4000\n");
  // From a/b/c/d/e the four nearest ancestors are d, c, b and a. The test's root folder is the
  // fifth, so the file there is out of reach and the store falls back to a path beside the
  // executable.
  fs::path exe = ExeDir("a/b/c/d/e");
  Store store(exe);
  // Load reads the file again after the writer returns, so the writer has to leave a document that
  // passes the check, not merely report success.
  store.SetFirstRunWriter(
      [](const fs::path& path) { return WriteConfigFile(path, SoundDocument()); });
  ::testing::internal::CaptureStderr();
  // Load logs that it creates defaults; standard error is captured around the call to keep that
  // notice out of the test output.
  ASSERT_TRUE(store.Load());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(store.Path(), exe / "Zentrova.yaml");
  EXPECT_TRUE(fs::exists(exe / "Zentrova.yaml"));
}

// A document like the first run's: a web server, a database, two sites.
Config RunningDocument() {
  // Every reference in this document resolves and every required field is set, so a case that
  // damages one field is refused for that field alone.
  Config doc = SoundDocument();
  doc.preferences.theme = "light";
  doc.web_servers.push_back({.id = "web-default",
                             .name = "Apache",
                             .type = "apache",
                             .version = "2.4",
                             .config_path = "/z/instances/web/conf/httpd.conf",
                             .bin_path = "/z/bin/apache/bin/httpd",
                             .ports = {.http = 8080, .https = 8443},
                             .php = {.enabled = true, .mode = "module"}});
  doc.databases.push_back({.id = "db-default",
                           .name = "MariaDB",
                           .type = "mariadb",
                           .version = "10.11",
                           .port = 3306,
                           .bin_path = "/z/bin/mariadb/bin/mariadbd"});
  // Both sites point at web-default, declared above. For site-a this gives the path
  // /z/sites/site-a and the domain site-a.test.
  for (std::string id : {"site-a", "site-b"}) {
    doc.sites.push_back({.id = id,
                         .name = id,
                         .path = "/z/sites/" + id,
                         .domains = {id + ".test"},
                         .web_server_id = "web-default"});
  }
  return doc;
}

// The 1-based line of the first line of `text` holding `piece`.
int LineWith(const std::string& text, const std::string& piece) {
  // A piece that spans lines counts from where it starts. With two line breaks before it the
  // result is 3.
  const size_t at = text.find(piece);
  EXPECT_NE(at, std::string::npos) << piece;
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + at, '\n'));
}

// A file the agent cannot run on is refused at the start and at a reload
// with its first problem and line, and no change is made on top of it: the
// file stays byte for byte, memory as it was.
TEST_F(StoreTest, DamagedDocumentsAreRefusedAtLoadReloadAndChange) {
  const std::string sound = EncodeYaml(RunningDocument());
  // Damages a fresh copy each time, so the cases do not add up, and returns the text the store
  // will find on disk.
  auto with = [](const std::function<void(Config&)>& damage) {
    Config doc = RunningDocument();
    damage(doc);
    return EncodeYaml(doc);
  };
  const std::string no_config_path = with([](Config& c) { c.web_servers[0].config_path = ""; });
  const std::string no_db_bin = with([](Config& c) { c.databases[0].bin_path = ""; });
  // Only the id is doubled; the second site keeps the name site-b, by which the expected line
  // number is found below.
  const std::string twice = with([](Config& c) { c.sites[1].id = "site-a"; });
  const std::string missing_web = with([](Config& c) { c.sites[1].web_server_id = "web-gone"; });
  const std::string port_25 = with([](Config& c) { c.daemon.api_port = 25; });
  const std::string port_70000 = with([](Config& c) { c.daemon.api_port = 70000; });
  const std::string web_port = with([](Config& c) { c.web_servers[0].ports.http = 0; });
  std::string no_daemon = sound;
  // Cuts from "daemon:" up to "sites:", which relies on the encoder writing the daemon section
  // before the sites.
  no_daemon.erase(no_daemon.find("daemon:"), no_daemon.find("sites:") - no_daemon.find("daemon:"));
  // The x's alone already reach the limit; with the document in front and the two bytes around
  // them, the text is over it by sound.size() + 2.
  const std::string too_large = sound + "#" + std::string(kMaxConfigFileBytes, 'x') + "\n";

  // The expected line numbers are searched for in each damaged text, so they follow the encoder's
  // layout. Two cases leave the problem empty: where half a document breaks depends on the cut,
  // and the oversized file has a message of its own, matched after the loop.
  struct Case {
    std::string name;
    std::string text;
    // The problem after "config: <path> is refused: "; empty: only refused.
    std::string problem;
  } cases[] = {
      {"empty", "", "line 1: the document is empty"},
      {"comments only", "# nothing here\n\n", "line 1: the document is empty"},
      {"cut in half", sound.substr(0, sound.size() / 2), ""},
      {"no daemon section", no_daemon, "line 1: no daemon section (daemon: apiPort: 1024-65535)"},
      {"web server without configPath", no_config_path,
       "line " + std::to_string(LineWith(no_config_path, "- id: web-default")) +
           ": web server web-default has no configPath"},
      {"database without binPath", no_db_bin,
       "line " + std::to_string(LineWith(no_db_bin, "- id: db-default")) +
           ": database db-default has no binPath"},
      {"web server without a port", web_port,
       "line " + std::to_string(LineWith(web_port, "- id: web-default")) +
           ": web server web-default has no port in 1-65535 (0)"},
      {"two sites with one id", twice,
       "line " + std::to_string(LineWith(twice, "- id: site-a\n      name: site-b")) +
           ": a second site with the id site-a (the first at line " +
           std::to_string(LineWith(twice, "- id: site-a")) + ")"},
      {"a site on a missing web server", missing_web,
       "line " + std::to_string(LineWith(missing_web, "- id: site-b")) +
           ": site site-b names the web server web-gone, which the document does not have"},
      {"apiPort 25", port_25,
       "line " + std::to_string(LineWith(port_25, "apiPort:")) +
           ": daemon: apiPort 25 is outside 1024-65535"},
      {"apiPort 70000", port_70000,
       "line " + std::to_string(LineWith(port_70000, "apiPort:")) +
           ": daemon: apiPort 70000 is outside 1024-65535"},
      {"over the size limit", too_large, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case: the first store must meet the damaged file with nothing loaded
    // before it.
    testing::TempDir dir;
    const fs::path file = dir.path() / "Zentrova.yaml";
    const std::string refused = "config: " + file.string() + " is refused: " + c.problem;

    // At the start, with a first-run writer that must not be called.
    WriteText(file, c.text);
    bool first_run = false;
    {
      // The block ends this store before the reload part, which needs one that has already loaded
      // a sound file.
      Store store(dir.path());
      store.SetFirstRunWriter([&](const fs::path&) -> Status {
        first_run = true;
        return {};
      });
      auto loaded = store.Load();
      // Has to stop the test when Load succeeds, since the lines below read the error.
      ASSERT_FALSE(loaded);
      if (!c.problem.empty()) {
        EXPECT_EQ(loaded.error().message(), refused);
      }
      // Holds for each case, also those without a pinned problem: a refusal, a decoding error and
      // an oversized file all begin this way.
      EXPECT_TRUE(loaded.error().message().starts_with("config: ")) << loaded.error().message();
    }
    EXPECT_FALSE(first_run);
    EXPECT_EQ(ReadText(file), c.text);

    // At a reload, and at the change after it.
    WriteText(file, sound);
    // This store loads the sound text first, so memory holds a full document that could hide what
    // the damaged file lacks. The case without a daemon section is refused all the same, because
    // Load checks the file decoded alone before it decodes it over memory.
    Store store(dir.path());
    ASSERT_TRUE(store.Load());
    const Config before = store.Snapshot();
    WriteText(file, c.text);
    auto reloaded = store.Load();
    ASSERT_FALSE(reloaded);
    if (!c.problem.empty()) {
      EXPECT_EQ(reloaded.error().message(), refused);
    }
    EXPECT_EQ(store.Snapshot(), before);
    bool changed = false;
    // The change itself would be valid, its site naming an existing web server. It must not even
    // be called: Commit checks the file before it runs the change function.
    auto st = store.Mutate([&](Config& doc) -> Status {
      changed = true;
      doc.sites.push_back({.id = "site-c", .web_server_id = "web-default"});
      return {};
    });
    ASSERT_FALSE(st);
    if (!c.problem.empty()) {
      EXPECT_EQ(st.error().message(),
                "config: " + file.string() + " is refused (nothing was changed): " + c.problem);
    }
    EXPECT_FALSE(changed);
    // Compared with == inside EXPECT_TRUE, so a mismatch prints the short message and not two
    // texts, one of them over 16 MB.
    EXPECT_TRUE(ReadText(file) == c.text) << "the file was written";
    EXPECT_EQ(store.Snapshot(), before);
  }
  // The size is named: the file is not read.
  testing::TempDir dir;
  WriteText(dir.path() / "Zentrova.yaml", too_large);
  Store store(dir.path());
  auto loaded = store.Load();
  ASSERT_FALSE(loaded);
  // Load wraps this error with "config" alone, as the message already names the file; the words
  // "is refused" do not appear.
  EXPECT_EQ(loaded.error().message(),
            "config: " + (dir.path() / "Zentrova.yaml").string() + " is " +
                std::to_string(too_large.size()) +
                " bytes, more than the 16777216 a configuration file may have");
}

// What earlier files hold still loads: comments, keys no release reads, a
// site without a web server, old fields.
TEST_F(StoreTest, OlderAndHandEditedDocumentsStillLoad) {
  const fs::path file = ExeDir() / "Zentrova.yaml";
  // The empty webServerId is accepted, unlike web-gone above: a site may have no web server, but
  // may not name one the document lacks. The unknown keys stand at the top level and inside two
  // sections.
  const std::string text =
      "# kept by hand\npreferences:\n    theme: dark\n    oldSetting: 1\ndaemon:\n"
      "    apiPort: 39055  # the API\n    extra: [a, b]\nsites:\n    - id: s\n      name: S\n"
      "      path: /srv/s\n      domains: []\n      webServerId: \"\"\nlegacy:\n    any: thing\n";
  WriteText(file, text);
  Store store(file.parent_path());
  ASSERT_TRUE(store.Load());
  EXPECT_EQ(store.Snapshot().sites.size(), 1u);
  // Load leaves no remembered text, so this change decodes and checks the file again. It shows
  // that Mutate accepts what Load accepts.
  ASSERT_TRUE(store.Mutate([](Config& c) -> Status {
    c.preferences.theme = "light";
    return {};
  }));
}

// The first three blocks share one path and depend on their order: no file at first, then a file
// with a bad value, then a folder in its place.
TEST_F(StoreTest, LoadErrorsCarryTheFatalMessage) {
  fs::path exe = ExeDir();
  fs::path file = exe / "Zentrova.yaml";
  {
    // Without a first-run writer a missing file is one that cannot be read.
    Store store(exe);
    auto st = store.Load();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "config: couldn't read " + file.string() + ": open " +
                                        file.string() + ": no such file or directory");
  }
  {
    // A value of the wrong type is a decoding error, not a failed document check, so the message
    // says "bad YAML" where the cases above say "is refused".
    WriteText(file, "daemon:\n    apiPort: abc\n");
    Store store(exe);
    auto st = store.Load();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "config: bad YAML in " + file.string() +
                                        ": yaml: unmarshal errors:\n"
                                        "  line 2: cannot unmarshal !!str `abc` into int64");
  }
  {
    // The file of the block before has to go first, as a folder cannot be created over it.
    fs::remove(file);
    fs::create_directory(file);
    Store store(exe);
    auto st = store.Load();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "config: couldn't read " + file.string() + ": read " +
                                        file.string() + ": is a directory");
  }
  {
    // A file where the executable's folder should be: the lookup reports
    // that, not a missing file.
    fs::path not_a_dir = Root() / "plain-file";
    WriteText(not_a_dir, "x");
    fs::path at = not_a_dir / "Zentrova.yaml";
    Store store(not_a_dir);
    ::testing::internal::CaptureStderr();
    auto st = store.Load();
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "config: couldn't read " + at.string() + ": open " +
                                        at.string() + ": not a directory");
  }
  {
    // The constructor keeps the error and Load reports it. The path is still empty on a new store,
    // so resolving it needs the executable's folder, and the message gains one prefix there and
    // another in Load.
    Store store(Fail(ErrorKind::kInternal, "no exe"));
    auto st = store.Load();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "config: could not resolve config path: cannot get executable path: no exe");
  }
}

TEST_F(StoreTest, BadFileOnReloadKeepsMemory) {
  fs::path exe = ExeDir();
  WriteText(exe / "Zentrova.yaml", std::string("preferences:\n    theme: dark\n") + kDaemon);
  Store store(exe);
  ASSERT_TRUE(store.Load());
  Config before = store.Snapshot();
  // A list where the theme takes a string fails in decoding, before Load has replaced or published
  // anything.
  WriteText(exe / "Zentrova.yaml", "preferences:\n    theme: [x]\n");
  EXPECT_FALSE(store.Load());
  EXPECT_EQ(store.Snapshot(), before);
}

// Shows the difference between the two ways of reading: Load decodes over a copy of memory, so
// missing keys keep their values, while Mutate decodes into an empty document, so missing keys are
// gone.
TEST_F(StoreTest, ReloadKeepsKeysRemovedByHandUntilTheNextMutate) {
  fs::path exe = ExeDir();
  fs::path file = exe / "Zentrova.yaml";
  WriteText(file,
            "preferences:\n    theme: dark\ndaemon:\n    apiPort: 4000\nsites:\n    - id: s1\n"
            "      name: One\n      path: /srv/one\n      domains: [one.test]\n");
  Store store(exe);
  ASSERT_TRUE(store.Load());
  ASSERT_EQ(store.Snapshot().sites.size(), 1u);

  // The file now holds the port alone. After this Load memory has port 5000 from the file, and
  // still the theme and the site from before.
  WriteText(file, "daemon:\n    apiPort: 5000\n");
  ASSERT_TRUE(store.Load());
  Config reloaded = store.Snapshot();
  EXPECT_EQ(reloaded.sites.size(), 1u);
  EXPECT_EQ(reloaded.preferences.theme, "dark");
  EXPECT_EQ(reloaded.daemon.api_port, 5000);

  // The change function does nothing, and nothing is written either. The document read from the
  // file is still published, which is what drops the site and the theme from memory.
  ASSERT_TRUE(store.Mutate([](Config&) -> Status { return {}; }));
  Config after = store.Snapshot();
  EXPECT_TRUE(after.sites.empty());
  EXPECT_EQ(after.preferences.theme, "");
  EXPECT_EQ(after.daemon.api_port, 5000);
}

TEST_F(StoreTest, MutateStartsFromTheFileAndWritesTheWholeDocument) {
  fs::path exe = ExeDir();
  fs::path file = exe / "Zentrova.yaml";
  WriteText(file, std::string("preferences:\n    approot: /old/root\n") + kDaemon);
  Store store(exe);
  ASSERT_TRUE(store.Load());
  // The file lies beside the executable, so that folder is the detected root; /old/root stays in
  // the file only.
  EXPECT_EQ(store.Snapshot().preferences.approot, exe.string());

  // Edited without a reload, so only a Mutate that reads the file can know the theme and the port
  // 39054.
  WriteText(file,
            "preferences:\n    approot: /old/root\n    theme: by-hand\ndaemon:\n"
            "    apiPort: 39054\n");
  ASSERT_TRUE(store.Mutate([](Config& c) -> Status {
    c.daemon.api_port = 39055;
    return {};
  }));
  Config doc = store.Snapshot();
  EXPECT_EQ(doc.preferences.theme, "by-hand");
  EXPECT_EQ(doc.preferences.approot, "/old/root");  // the file's value, not the detected one
  EXPECT_EQ(doc.daemon.api_port, 39055);
  auto on_disk = ReadConfigFile(file);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, doc);
  // The file holds no token, so it is readable by every account; TheModeFollowsTheToken covers the
  // other case.
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));
}

// A change that leaves the document as the file holds it (a state recorded
// as it already stood) writes nothing; Commit returns what it published.
TEST_F(StoreTest, AChangeThatChangesNothingWritesNothing) {
  fs::path exe = ExeDir();
  fs::path file = exe / "Zentrova.yaml";
  // The blanks, the indent and the braces are layout, which the decoded document does not hold, so
  // a rewrite would show up as changed bytes.
  const std::string by_hand = "preferences:\n  theme:   dark\ndaemon: {apiPort: 39055}\n";
  WriteText(file, by_hand);
  Store store(exe);
  ASSERT_TRUE(store.Load());

  // Memory already differs from the file here, because Load put the root folder in approot. Commit
  // compares the changed document with the one it read from the file, not with memory, so this
  // still counts as no change.
  ASSERT_TRUE(store.Mutate([](Config& c) -> Status {
    c.preferences.theme = "dark";
    return {};
  }));
  EXPECT_EQ(ReadText(file), by_hand);

  auto committed = store.Commit([](Config& c) -> Status {
    c.preferences.theme = "light";
    return {};
  });
  ASSERT_TRUE(committed);
  EXPECT_EQ((*committed)->preferences.theme, "light");
  // Compares the two pointers, not the documents: Commit hands out the very object it published,
  // without a copy.
  EXPECT_EQ(*committed, store.Published());
  auto on_disk = ReadConfigFile(file);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, **committed);
}

// The file a change wrote is not decoded again by the next change, but an
// edit by hand after it is read, even one of the same length made at once.
TEST_F(StoreTest, AnEditByHandAfterAChangeIsRead) {
  fs::path exe = ExeDir();
  fs::path file = exe / "Zentrova.yaml";
  WriteText(file, kDaemon);
  Store store(exe);
  ASSERT_TRUE(store.Load());
  // Returns the result of Commit, so that the callers below can assert on it.
  auto set_port = [&](int64_t port) {
    return store.Commit([port](Config& c) -> Status {
      c.daemon.api_port = port;
      return {};
    });
  };
  // Load clears the remembered text, so this first change decodes the file; from here on the store
  // remembers the text it wrote.
  ASSERT_TRUE(set_port(2001));
  ASSERT_TRUE(set_port(2002));  // from the text it wrote
  std::string text = ReadText(file);
  const std::size_t at = text.find("apiPort: 2002");
  ASSERT_NE(at, std::string::npos) << text;
  // 13 is the length of "apiPort: 2002". The replacement is just as long, so neither the file's
  // size nor, when made at once, a coarse time stamp would reveal the edit; only comparing the
  // text does.
  text.replace(at, 13, "apiPort: 2007");
  WriteText(file, text);

  auto committed = store.Commit([](Config& c) -> Status {
    c.preferences.theme = "dark";
    return {};
  });
  ASSERT_TRUE(committed);
  // 2007 stands in the edited file only. Had Commit started from memory, the port would be 2002
  // and the edit would be overwritten.
  EXPECT_EQ((*committed)->daemon.api_port, 2007);
  EXPECT_EQ((*committed)->preferences.theme, "dark");
  auto on_disk = ReadConfigFile(file);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, **committed);
}

TEST_F(StoreTest, FailingMutateLeavesFileAndMemoryUnchanged) {
  fs::path exe = ExeDir();
  fs::path file = exe / "Zentrova.yaml";
  const std::string original =
      "# edited by hand\npreferences:\n  theme: dark   # two-space indent\ndaemon: {apiPort: "
      "7000}\n";
  WriteText(file, original);
  Store store(exe);
  ASSERT_TRUE(store.Load());
  Config before = store.Snapshot();

  // Changes the document before it fails. The function works on Commit's own copy, so the altered
  // theme is dropped together with that copy.
  auto st = store.Mutate([](Config& c) -> Status {
    c.preferences.theme = "changed";
    return Fail(ErrorKind::kConflict, "port 8080 is already assigned");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::kConflict);
  // The error of the change function comes back without a prefix, kind included, so a caller can
  // still tell a conflict from other failures.
  EXPECT_EQ(st.error().message(), "port 8080 is already assigned");
  EXPECT_EQ(ReadText(file), original);
  EXPECT_EQ(store.Snapshot(), before);
}

TEST_F(StoreTest, MutateReturnsTheReadErrorAndKeepsMemory) {
  fs::path exe = ExeDir();
  fs::path file = exe / "Zentrova.yaml";
  WriteText(file, std::string("preferences:\n    theme: dark\n") + kDaemon);
  Store store(exe);
  ASSERT_TRUE(store.Load());
  Config before = store.Snapshot();
  bool called = false;

  // Load would put "config: bad YAML in" and the path in front of this error; Mutate returns a
  // decoding error as it is.
  WriteText(file, "daemon:\n    apiPort: x\n");
  auto st = store.Mutate([&](Config&) -> Status {
    called = true;
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `x` into int64");

  // A missing file is an error for Mutate: creating defaults belongs to Load alone.
  fs::remove(file);
  st = store.Mutate([&](Config&) -> Status {
    called = true;
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + file.string() + ": no such file or directory");
  // Covers both failures: the function runs only after the file was read, decoded and checked.
  EXPECT_FALSE(called);
  EXPECT_EQ(store.Snapshot(), before);
}

// The API checks every request against Daemon: each committed change must be
// there when its Load or Mutate returns, and nothing uncommitted ever.
TEST_F(StoreTest, DaemonFollowsEveryCommittedChange) {
  fs::path exe = ExeDir();
  fs::path file = exe / "Zentrova.yaml";
  // Writes only the daemon section, so a reload changes the token and leaves the rest of memory
  // alone.
  auto daemon_file = [&](const std::string& token) {
    WriteText(file,
              "daemon:\n    apiPort: 7000\n    requireToken: true\n    token: " + token + "\n");
  };
  Store store(exe);
  EXPECT_EQ(*store.Daemon(), DaemonConfig{});  // before the first Load

  daemon_file("loaded");
  ASSERT_TRUE(store.Load());
  // The values stand in the order port, token required, token.
  EXPECT_EQ(*store.Daemon(), (DaemonConfig{7000, true, "loaded"}));

  daemon_file("edited");  // by hand, then reloaded
  ASSERT_TRUE(store.Load());
  EXPECT_EQ(store.Daemon()->token, "edited");

  WriteText(file, "daemon:\n    apiPort: x\n");  // a reload that fails changes nothing
  ASSERT_FALSE(store.Load());
  EXPECT_EQ(store.Daemon()->token, "edited");

  // The file has to be sound again: with the broken port in it, Mutate would fail in decoding and
  // never reach the change function.
  daemon_file("edited");
  auto failing = store.Mutate([](Config& c) -> Status {
    c.daemon.token = "uncommitted";
    return Fail(ErrorKind::kConflict, "no");
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(store.Daemon()->token, "edited");

  // Read inside a change function, which holds the configuration lock: the
  // section takes no lock (a relock would abort here) and is still the old.
  std::string seen_inside;
  ASSERT_TRUE(store.Mutate([&](Config& c) -> Status {
    c.daemon.token = "mutated";
    c.daemon.require_token = false;
    // The new token is set in Commit's copy by now, but publishing comes after the function
    // returns and the file is written.
    seen_inside = store.Daemon()->token;
    return {};
  }));
  EXPECT_EQ(seen_inside, "edited");
  EXPECT_EQ(*store.Daemon(), (DaemonConfig{7000, false, "mutated"}));
  EXPECT_EQ(*store.Daemon(), store.Snapshot().daemon);

  // A Mutate about something else still commits a hand edit it read.
  daemon_file("by-hand");
  // The published section is compared with that of the whole document read, whatever the change
  // touched. The file turns the token requirement on again, which the Mutate above had turned off.
  ASSERT_TRUE(store.Mutate([](Config& c) -> Status {
    c.preferences.theme = "dark";
    return {};
  }));
  EXPECT_EQ(*store.Daemon(), (DaemonConfig{7000, true, "by-hand"}));
}

// The API's per-thread copy is taken again after each published change, and
// a thread that reads two stores gets each one's own section.
TEST_F(StoreTest, DaemonOnThisThreadFollowsItsOwnStore) {
  fs::path exe = ExeDir();
  WriteText(exe / "Zentrova.yaml",
            "daemon:\n    apiPort: 7000\n    requireToken: true\n    token: first\n");
  Store store(exe);
  // Both stores use the same folder, but each has a section and a version of its own.
  Store other(exe);
  EXPECT_EQ(store.DaemonOnThisThread(), DaemonConfig{});
  ASSERT_TRUE(store.Load());
  // Load published a section unlike the default one, which gave the store a new version; the
  // thread's copy no longer matches it and is taken again.
  EXPECT_EQ(store.DaemonOnThisThread(), (DaemonConfig{7000, true, "first"}));
  // A thread keeps one copy for all stores, and it now holds the section of the first. Versions
  // come from one counter shared by all stores, so this store's version cannot match and the copy
  // is replaced. With a counter in each store, the token "first" could show up here.
  EXPECT_EQ(other.DaemonOnThisThread(), DaemonConfig{});  // not loaded
  ASSERT_TRUE(store.Mutate([](Config& c) -> Status {
    c.daemon.token = "second";
    return {};
  }));
  EXPECT_EQ(store.DaemonOnThisThread().token, "second");
  std::string on_another_thread;
  // A new thread starts with a copy of version 0, which no store has, so its first call takes the
  // current section. Joining before the string is read keeps the two threads from touching it at
  // once.
  std::thread([&] { on_another_thread = store.DaemonOnThisThread().token; }).join();
  EXPECT_EQ(on_another_thread, "second");
}

TEST_F(StoreTest, ConcurrentMutatesLoseNoChange) {
  fs::path exe = ExeDir();
  WriteText(exe / "Zentrova.yaml", kDaemon);
  Store store(exe);
  ASSERT_TRUE(store.Load());

  constexpr int kThreads = 8, kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the store by reference, as it
    // outlives the threads joined below.
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kEach; ++i) {
        auto st = store.Mutate([&](Config& c) -> Status {
          Site s;
          // The id tells who made the change: site-3-7 is change 7 of thread 3.
          s.id = "site-" + std::to_string(t) + "-" + std::to_string(i);
          c.sites.push_back(s);
          return {};
        });
        EXPECT_TRUE(st);
        (void)store.Snapshot();
      }
    });
  }
  for (auto& th : threads) th.join();

  auto on_disk = ReadConfigFile(exe / "Zentrova.yaml");
  ASSERT_TRUE(on_disk);
  // 8 threads with 15 changes each make 120 sites. If the lock did not cover the whole read and
  // write, two threads could start from the same file and the later write would drop the other's
  // site.
  EXPECT_EQ(on_disk->sites.size(), size_t{kThreads * kEach});
  // Equal in approot too: the first Mutate replaced the folder detected by Load with what the file
  // holds.
  EXPECT_EQ(store.Snapshot(), *on_disk);
}

// The status reads the document while site changes run their servers'
// restarts inside Mutate: a reader never waits for a change in progress.
TEST_F(StoreTest, ASnapshotDoesNotWaitForAChangeInProgress) {
  fs::path exe = ExeDir();
  WriteText(exe / "Zentrova.yaml", kDaemon);
  Store store(exe);
  ASSERT_TRUE(store.Load());

  // One promise reports that the change function is running, so the lock is held; the other keeps
  // it there until the reader has had its chance.
  std::promise<void> inside, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread change([&] {
    EXPECT_TRUE(store.Mutate([&](Config& c) -> Status {
      c.sites.push_back(Site{.id = "new"});
      inside.set_value();
      released.wait();
      return {};
    }));
  });
  inside.get_future().wait();
  // Started on a thread of its own. A deferred call would not run until get, and wait_for would
  // never report it ready.
  auto read = std::async(std::launch::async, [&] { return store.Snapshot().sites.size(); });
  // The 30 seconds only limit a failing run; the wait ends as soon as the snapshot is there.
  const bool answered = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The change is let go and joined before any assertion. An early return from ASSERT_TRUE would
  // destroy a thread still joinable, which ends the process, and a blocked reader would never
  // finish.
  release.set_value();
  change.join();
  ASSERT_TRUE(answered) << "Snapshot waited for the change";
  EXPECT_EQ(read.get(), 0u) << "the document as it was before the change";
  EXPECT_EQ(store.Snapshot().sites.size(), 1u);
}

TEST_F(StoreTest, SeederChangeWritesTheDocumentBack) {
  fs::path exe = ExeDir();
  fs::path file = exe / "Zentrova.yaml";
  const std::string original = std::string("preferences:\n    approot: /elsewhere\n") + kDaemon;
  WriteText(file, original);
  {
    Store store(exe);
    // Returning false tells Load that nothing changed, so the file must stay as it is, although
    // approot in memory already differs from it.
    store.SetPreferredAppsSeeder([](PreferredApps&) { return false; });
    ASSERT_TRUE(store.Load());
    EXPECT_EQ(ReadText(file), original);
  }
  Store store(exe);
  store.SetPreferredAppsSeeder([](PreferredApps& apps) {
    apps.terminal = {"xterm", "XTerm", "/usr/bin/xterm"};
    return true;
  });
  ASSERT_TRUE(store.Load());
  auto on_disk = ReadConfigFile(file);
  ASSERT_TRUE(on_disk);
  // The write-back saves the document in memory, detected root folder included, so /elsewhere is
  // replaced in the file. After a Mutate the file would keep its own value.
  EXPECT_EQ(on_disk->preferences.approot, exe.string());
  EXPECT_EQ(on_disk->preferences.preferred_apps.terminal.id, "xterm");
  EXPECT_EQ(*on_disk, store.Snapshot());
}

TEST_F(StoreTest, FailedWriteBackIsOnlyLogged) {
  fs::path exe = ExeDir();
  fs::path file = exe / "Zentrova.yaml";
  WriteText(file, std::string("preferences:\n    theme: dark\n") + kDaemon);
  Store store(exe);
  // The seeder runs after the file was read and the document published, so removing the folder
  // here affects the write-back only.
  store.SetPreferredAppsSeeder([&](PreferredApps& apps) {
    fs::remove_all(exe);  // the write-back that follows cannot succeed
    apps.terminal.id = "xterm";
    return true;
  });
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(store.Load());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("warn: write config " + file.string() + ": write " + file.string() +
                     ": no such file or directory\n"),
            std::string::npos)
      << log;
  // The document is published again after the save whether or not the save worked, so memory has
  // the seeded application while no file holds it.
  EXPECT_EQ(store.Snapshot().preferences.preferred_apps.terminal.id, "xterm");
}

// The token controls an agent that may run as root: a file holding one is
// readable by its owner only, however it is written; without one it is
// readable by every account (the user's zova reads it).
TEST_F(StoreTest, TheModeFollowsTheToken) {
  // The three ways a file gets written: straight through WriteConfigFile where none exists, by a
  // change, and by Load after the seeder changed something.
  enum class Via { kNewFile, kMutate, kLoadWriteBack };
  struct Case {
    const char* name;
    Via via;
    unsigned old_mode;  // of the file before the write; unused for a new one
    const char* token;
    unsigned want;
  } cases[] = {
      {"new file with a token", Via::kNewFile, 0, "s3cret", 0600},
      {"new file without one", Via::kNewFile, 0, "", 0644},
      {"Mutate of a 0644 file with a token", Via::kMutate, 0644, "s3cret", 0600},
      {"Mutate of a 0660 file with a token", Via::kMutate, 0660, "s3cret", 0600},
      {"Mutate of a 0600 file without one", Via::kMutate, 0600, "", 0644},
      {"Mutate of a 0640 file without one", Via::kMutate, 0640, "", 0644},
      {"Mutate of a 0666 file without one", Via::kMutate, 0666, "", 0644},
      {"write-back of a 0644 file with a token", Via::kLoadWriteBack, 0644, "s3cret", 0600},
  };
  for (const auto& c : cases) {
    // The folder is numbered by the case's place in the array, m2 for the third. This needs c to
    // be a reference into cases, as a copy would have another address.
    fs::path exe = ExeDir(std::string("m") + std::to_string(&c - cases));
    fs::path file = exe / "Zentrova.yaml";
    Config doc;
    // The port lets the document pass the check when the file is loaded below.
    doc.daemon.api_port = 39055;
    doc.daemon.token = c.token;
    if (c.via == Via::kNewFile) {
      ASSERT_TRUE(WriteConfigFile(file, doc)) << c.name;
    } else {
      WriteText(file, EncodeYaml(doc));
      // Set after the file was written, so that the starting mode is the one of the case, whatever
      // mode a new file gets.
      fs::permissions(file, fs::perms(c.old_mode));
      Store store(exe);
      // Sets the id in each case but reports a change only for the write-back. For a Mutate case
      // Load therefore leaves the file alone, and the mode seen at the end comes from Mutate.
      store.SetPreferredAppsSeeder([&](PreferredApps& apps) {
        apps.terminal.id = "xterm";
        return c.via == Via::kLoadWriteBack;
      });
      ASSERT_TRUE(store.Load()) << c.name;
      if (c.via == Via::kMutate) {
        ASSERT_TRUE(store.Mutate([](Config& d) -> Status {
          d.preferences.theme = "dark";
          return {};
        })) << c.name;
      }
      // Each way of writing leaves its own mark in the text. Without it, the mode would say
      // nothing about the write under test.
      const char* change = c.via == Via::kMutate ? "theme: dark" : "id: xterm";
      ASSERT_NE(ReadText(file).find(change), std::string::npos) << c.name << ": not rewritten";
    }
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(c.want)) << c.name;
    EXPECT_EQ(ReadConfigFile(file)->daemon.token, c.token) << c.name;
  }
}

// A token set and removed again through Mutate: the file turns private and
// back, keeps its owner and group, and a link to it stays a link.
TEST_F(StoreTest, TokenSetThenRemovedKeepsTheOwner) {
  // Looked up by name, as the account's numbers differ between systems.
  auto nobody = platform::AccountOwner("nobody");
  ASSERT_TRUE(nobody) << nobody.error().message();
  const platform::FileOwner root{0, 0};
  struct Case {
    const char* name;
    platform::FileOwner owner;
    bool linked;  // Zentrova.yaml a link to the file beside it
  } cases[] = {
      {"root's file", root, false},
      {"another account's file", *nobody, false},
      {"root's file behind a link", root, true},
  };
  // Giving a file to another account takes root, so without it the test fails here with a reason
  // and not at chown.
  ASSERT_EQ(::geteuid(), 0u) << "the owners need root";
  for (const auto& c : cases) {
    fs::path exe = ExeDir(std::string("t") + std::to_string(&c - cases));
    // Always the regular file; in the linked case the store reaches it through Zentrova.yaml,
    // created below.
    fs::path file = exe / (c.linked ? "real.yaml" : "Zentrova.yaml");
    WriteText(file, "daemon:\n    apiPort: 39055\n");
    fs::permissions(file, fs::perms(0644));
    ASSERT_EQ(::chown(file.c_str(), c.owner.user, c.owner.group), 0);
    // The target is relative, so it is resolved from the folder the link lies in.
    if (c.linked) fs::create_symlink("real.yaml", exe / "Zentrova.yaml");
    Store store(exe);
    ASSERT_TRUE(store.Load()) << c.name;
    // One store makes both changes in turn, so the second starts from the file the first left
    // private.
    for (const char* token : {"s3cret", ""}) {
      ASSERT_TRUE(store.Mutate([&](Config& d) -> Status {
        d.daemon.require_token = true;
        d.daemon.token = token;
        return {};
      })) << c.name;
      const std::string step = std::string(c.name) + (*token ? ", token set" : ", token removed");
      struct stat st {};
      // lstat does not follow links, so this describes the entry itself and would notice if the
      // real file had been replaced by a link.
      ASSERT_EQ(::lstat(file.c_str(), &st), 0) << step;
      // The mask drops the file type and keeps the permission bits together with set-user-id,
      // set-group-id and sticky, none of which may appear.
      EXPECT_EQ(st.st_mode & 07777, *token ? 0600u : 0644u) << step;
      EXPECT_EQ((platform::FileOwner{st.st_uid, st.st_gid}), c.owner) << step;
      EXPECT_EQ(ReadConfigFile(exe / "Zentrova.yaml")->daemon.token, token) << step;
      // Writing a new file over the name Zentrova.yaml would turn the link into a regular file and
      // leave the real one out of date.
      EXPECT_EQ(fs::is_symlink(exe / "Zentrova.yaml"), c.linked) << step;
    }
  }
}

TEST_F(StoreTest, PortConflicts) {
  fs::path exe = ExeDir();
  // web-2 and db-1 share port 3306 on purpose, to pin the order of the search. The blanks around
  // Web One must be gone from the name reported.
  WriteText(exe / "Zentrova.yaml",
            "daemon: {apiPort: 39055}\n"
            "webServers:\n"
            "    - {id: web-1, name: '  Web One  ', configPath: /c, binPath: /b,\n"
            "       ports: {http: 8080, https: 8443}}\n"
            "    - {id: web-2, name: Web Two, configPath: /c, binPath: /b, ports: {http: 3306}}\n"
            "databases:\n"
            "    - {id: db-1, name: DB, binPath: /b, port: 3306}\n"
            "mailServers:\n"
            "    - {id: mail-1, name: Mail, smtpPort: 1025, httpPort: 8025}\n"
            "cacheServers:\n"
            "    - {id: cache-1, name: Redis, port: 6379}\n");
  Store store(exe);
  ASSERT_TRUE(store.Load());
  // Port 3306 gives web-2, as web servers are searched first; with web-2 skipped it gives db-1.
  // 8443 is free because https ports do not count. The id to skip is matched by case, so CACHE-1
  // does not skip cache-1.
  struct Case {
    int64_t port;
    std::string skip;
    std::optional<PortConflict> want;
  } cases[] = {
      {0, "", std::nullopt},
      {-1, "", std::nullopt},
      {8080, "", PortConflict{"web", "web-1", "Web One"}},
      {8080, "web-1", std::nullopt},
      {8443, "", std::nullopt},
      {3306, "", PortConflict{"web", "web-2", "Web Two"}},
      {3306, "web-2", PortConflict{"db", "db-1", "DB"}},
      {1025, "", PortConflict{"mail", "mail-1", "Mail"}},
      {8025, "", PortConflict{"mail", "mail-1", "Mail"}},
      {8025, "mail-1", std::nullopt},
      {6379, "", PortConflict{"cache", "cache-1", "Redis"}},
      {6379, "CACHE-1", PortConflict{"cache", "cache-1", "Redis"}},
      {9999, "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store.ZentrovaPortConflict(c.port, c.skip), c.want) << c.port << " " << c.skip;
  }
}

#ifndef NDEBUG
// Needs the debug check of the lock; with NDEBUG defined, the inner call would wait for its own
// thread forever.
TEST_F(StoreTest, RelockFromAChangeFunctionAbortsInDebugBuilds) {
  // In this style GoogleTest starts the test program anew for the death test, so the child runs
  // the setup above again and does not go on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fs::path exe = ExeDir();
  WriteText(exe / "Zentrova.yaml", kDaemon);
  Store store(exe);
  ASSERT_TRUE(store.Load());
  // The statement runs in a child process and the text is matched against its standard error; the
  // store in this process is never locked twice.
  EXPECT_DEATH(
      {
        // Never returns: the second lock ends the process.
        (void)store.Mutate(
            [&](Config&) -> Status { return store.Mutate([](Config&) -> Status { return {}; }); });
      },
      "the configuration lock was taken again by the thread that holds it");
}
#endif

}  // namespace
}  // namespace zentrova::config
