/*
 * Sends requests to the two editor routes and checks the reply, the files made and the arguments a
 * fake editor received. A test usually installs a fake program, records it as the chosen editor in
 * the store, posts a path and then waits for the program's record of its start. The store is
 * shared by the tests, so each one begins by making it reread its file. CleanPath is also checked
 * directly, without the fixture.
 */
#include "editor/editor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "config/store.h"
#include "platform/session.h"
#include "testing/route_fixture.h"
#include "testing/session_fakes.h"
#include "testing/test_support.h"

namespace zentrova::editor {
namespace {
namespace fs = std::filesystem;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// The newline is added by the JSON reply, as it is to the error texts compared below.
constexpr char kOk[] = "{\"ok\":true}\n";

using testing::ScopedEnv;

// Joins the routes under test, the shared store and the fake programs; a test that sets no editors
// runs with none chosen.
class EditorTest : public testing::RouteFixture {
 protected:
  EditorTest() { Register(mux_, store()); }

  // The store keeps the previous test's document in memory until a change
  // reads the emptied file.
  void SetUp() override {
    RouteFixture::SetUp();
    ASSERT_TRUE(store().Mutate([](config::Config&) -> Status { return {}; }));
  }

  fs::path Fake(const std::string& name) { return fakes_.Add(name); }

  // Replaces both choices at once, so passing {} clears that editor. A failed assertion here
  // leaves this helper but not the calling test.
  static void SetEditors(const config::AppChoice& logs, const config::AppChoice& code) {
    ASSERT_TRUE(store().Mutate([&](config::Config& doc) -> Status {
      doc.preferences.preferred_apps.logs_editor = logs;
      doc.preferences.preferred_apps.code_editor = code;
      return {};
    }));
  }

  testing::SessionFakes::Record Wait() const { return fakes_.Wait(); }

  // The key is spelled "Path" while the handler's member is "path", so callers also rely on names
  // matching in any case. The path is not JSON-escaped: one with a quote or backslash would break
  // the body.
  static std::string Body(const fs::path& path, bool create = false) {
    std::string text = "{\"Path\":\"" + path.string() + "\"";
    if (create) text += ",\"create\":true";
    return text + "}";
  }

  testing::SessionFakes fakes_;
};

TEST(CleanPathTest, Cases) {
  struct Case {
    std::string in, want;
  };
  // In "a/../../b" the first ".." removes "a"; the second finds nothing to remove and is kept
  // because the path is not rooted, giving "../b". In "/.." it is dropped instead. Blanks are
  // kept: " /srv/a " begins with a space, so it does not count as rooted.
  const Case cases[] = {
      {"/srv/site/logs/app.log", "/srv/site/logs/app.log"},
      {"//srv///site/./logs/", "/srv/site/logs"},
      {"/srv/site/../other/x.log", "/srv/other/x.log"},
      {"/..", "/"},
      {"/", "/"},
      {"a/../../b", "../b"},
      {" /srv/a ", " /srv/a "},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST_F(EditorTest, OtherMethodsAreNotAllowed) {
  for (const char* route : {"/v1/openfile", "/v1/openproject"}) {
    auto w = Call(route, "GET");
    EXPECT_EQ(w.status, 405) << route;
    EXPECT_EQ(w.body, "method not allowed\n") << route;
  }
}

TEST_F(EditorTest, BadBodiesAreBadPaths) {
  for (const char* route : {"/v1/openfile", "/v1/openproject"}) {
    // In order: a path that is blank once trimmed, text that is not JSON, a missing path that
    // keeps its empty default, and a path of the wrong type.
    for (const char* body : {"{\"path\":\"   \"}", "not json", "{}", "{\"path\":3}"}) {
      auto w = Call(route, "POST", body);
      EXPECT_EQ(w.status, 400) << route << " " << body;
      EXPECT_EQ(w.body, "bad path\n") << route << " " << body;
    }
  }
}

// A path that is not absolute would be taken from the agent's working folder
// by create, and reach the editor as an option ("+!cmd" runs a command in
// vi-like editors).
TEST_F(EditorTest, PathsThatAreNotAbsoluteAreBadPaths) {
  const fs::path editor = Fake("gedit");
  // Both routes have an editor to start, so a path that got past the check would go on towards a
  // launch instead of stopping for want of an editor.
  SetEditors({"gedit", "gedit", editor.string()}, {"vscode", "VS Code", editor.string()});
  const fs::path cwd = fs::current_path();
  for (const char* route : {"/v1/openfile", "/v1/openproject"}) {
    // The last one would be absolute if trimmed, but the check looks at the first character as
    // sent, which is a space.
    for (const std::string path :
         {"--extensions-dir=/tmp/x", "+!cmd", "-multiInst", "logs/app.log", " /srv/a"}) {
      auto w = Call(route, "POST", "{\"path\":\"" + path + "\",\"create\":true}");
      EXPECT_EQ(w.status, 400) << route << " " << path;
      EXPECT_EQ(w.body, "bad path\n") << route << " " << path;
    }
  }
  // Taken as relative, "--extensions-dir=/tmp/x" would have create make a folder named
  // "--extensions-dir=" here, so the first element is what to look for.
  EXPECT_FALSE(fs::exists(cwd / "--extensions-dir="));
  EXPECT_FALSE(fs::exists(cwd / "+!cmd"));
  EXPECT_FALSE(fs::exists(cwd / "logs"));
}

// A chosen editor that another account came to own since it was chosen is
// refused at the start, before anything runs.
TEST_F(EditorTest, AnEditorAnotherAccountCanChangeIsNotStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "the program is given to another account";
  const fs::path editor = Fake("code");
  SetEditors({"custom", "Mine", editor.string()}, {"vscode", "VS Code", editor.string()});
  WriteText(root() / "app.log", "x");
  fs::create_directories(root() / "shop");
  // The owner changes after the choice is stored, so the refusal has to come at the start. It has
  // the kind kDenied, which is answered with 400 where other start failures give 500.
  ASSERT_EQ(::chown(editor.c_str(), 65534, 65534), 0);
  const std::string refusal = editor.string() +
                              ": the program and its folders must belong to root and be writable "
                              "by no other account\n";
  auto w = Call("/v1/openfile", "POST", Body(root() / "app.log"));
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, refusal);
  w = Call("/v1/openproject", "POST", Body(root() / "shop"));
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, refusal);

  // Root's own program in the same place starts.
  ASSERT_EQ(::chown(editor.c_str(), 0, 0), 0);
  w = Call("/v1/openproject", "POST", Body(root() / "shop"));
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(Wait().args, std::vector<std::string>{(root() / "shop").string()});
}

TEST_F(EditorTest, MissingFileWithoutCreateIsNotFoundAndNothingIsMade) {
  const fs::path file = root() / "logs/new/app.log";
  auto w = Call("/v1/openfile", "POST", Body(file));
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "file not found\n");
  // Looks at the topmost missing folder, so even a partly made path would show.
  EXPECT_FALSE(fs::exists(root() / "logs"));
}

TEST_F(EditorTest, CreateInsideTheRootMakesFoldersAndFileThenOpensIt) {
  const fs::path editor = Fake("gedit");
  SetEditors({"gedit", "gedit", editor.string()}, {});
  // Two folders and the file are missing: the climb stops at the root, "logs" and "new" are made
  // in turn, and the last name becomes the file.
  const fs::path file = root() / "logs/new/app.log";
  // Written with extra separators and dots: the editor gets the clean path.
  auto w =
      Call("/v1/openfile", "POST",
           "{\"path\":\"" + root().string() + "//logs/./new/../new/app.log\",\"create\":true}");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, kOk);
  EXPECT_TRUE(fs::is_directory(root() / "logs/new"));
  ASSERT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_EQ(Wait().args, std::vector<std::string>{file.string()});
}

TEST_F(EditorTest, CreateOutsideTheRootIsRefused) {
  TempDir outside;
  fs::create_symlink(outside.path(), root() / "link");
  struct Case {
    std::string name;
    fs::path file;
  };
  // In each case the nearest existing folder resolves to the outside one. For "link/sub/nologin"
  // the climb stops at "link", whose canonical path is not below the root, so the request ends
  // before the first folder is made.
  const Case cases[] = {
      {"another folder", outside.path() / "sub/nologin"},
      {"a link inside the root", root() / "link/sub/nologin"},
      {"a link as the last folder", root() / "link/nologin"},
  };
  for (const Case& c : cases) {
    auto w = Call("/v1/openfile", "POST", Body(c.file, true));
    EXPECT_EQ(w.status, 400) << c.name;
    EXPECT_EQ(w.body, "can only create files inside the Zentrova folder\n") << c.name;
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// The root folder limits creation, not opening: the file exists, so the creation step and its
// check are skipped.
TEST_F(EditorTest, ExistingFileOutsideTheRootOpens) {
  TempDir outside;
  WriteText(outside.path() / "app.log", "x");
  const fs::path editor = Fake("kate");
  SetEditors({"kate", "Kate", editor.string()}, {});
  auto w = Call("/v1/openfile", "POST", Body(outside.path() / "app.log"));
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(Wait().args, std::vector<std::string>{(outside.path() / "app.log").string()});
}

TEST_F(EditorTest, WithoutAChoiceTheFirstLogsEditorThenTheOpenerIsUsed) {
  WriteText(root() / "app.log", "x");
  const std::string file = (root() / "app.log").string();
  // No editor is chosen and no logs editor is installed yet, so the search falls through to the
  // opener.
  Fake("xdg-open");
  auto w = Call("/v1/openfile", "POST", Body(file));
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(Wait().args, std::vector<std::string>{file});

  Fake("mousepad");
  w = Call("/v1/openfile", "POST", Body(file));
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(Wait().args, std::vector<std::string>{file});

  // With both gone, detection and the opener lookup must find nothing, so this step needs a search
  // that does not reach programs installed on the host.
  fs::remove(fakes_.bin() / "xdg-open");
  fs::remove(fakes_.bin() / "mousepad");
  w = Call("/v1/openfile", "POST", Body(file));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "no editor found: pick a logs editor in Preferences or install xdg-open\n");
}

// The desktop's opener that finds no program for the file (a text type
// whose program needs a terminal) ends at once with an exit code: the
// reply names the file, the opener's reason and the preference to set.
TEST_F(EditorTest, AFailingOpenerIsReportedWithThePath) {
  WriteText(root() / "php.ini", "x");
  const std::string file = (root() / "php.ini").string();
  const fs::path opener = fakes_.bin() / "xdg-open";
  // Two lines go to stderr and the reply quotes the last one. The script ends well within the 1500
  // ms the opener is watched, which is how its exit code reaches the caller.
  WriteText(opener,
            "#!/bin/sh\necho 'xdg-open: starting' >&2\necho 'x-terminal-emulator: not found' "
            ">&2\nexit 4\n");
  // The shell has to read the script as well as execute it, and possibly as another account. Write
  // permission stays with the owner, since a program others can write is refused.
  fs::permissions(opener, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  auto w = Call("/v1/openfile", "POST", Body(file));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "the desktop could not open " + file +
                        " (xdg-open exited with 4: x-terminal-emulator: not found); pick a logs "
                        "editor in Preferences\n");
}

TEST_F(EditorTest, NotepadPlusPlusGetsItsArguments) {
  WriteText(root() / "app.log", "x");
  const fs::path editor = Fake("notepad-plus-plus");
  // The extra arguments depend on the id "notepadpp", not on the program's file name, which
  // differs here.
  SetEditors({"notepadpp", "Notepad++", editor.string()}, {});
  auto w = Call("/v1/openfile", "POST", Body(root() / "app.log"));
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(Wait().args,
            (std::vector<std::string>{"-multiInst", "-nosession", (root() / "app.log").string()}));
}

TEST_F(EditorTest, ProjectRoots) {
  const fs::path editor = Fake("code");
  SetEditors({}, {"vscode", "VS Code", editor.string()});
  fs::create_directories(root() / "shop/public");
  fs::create_directories(root() / "shop/PUBLIC2/public");
  fs::create_directories(root() / "shop/web");
  fs::create_directories(root() / "plain/public");
  WriteText(root() / "shop/artisan", "");
  fs::create_directories(root() / "upper/PUBLIC");
  fs::create_directories(root() / "upper/.git");
  struct Case {
    std::string path, want;
  };
  // "public" matches in any case, and a marker may be a file (artisan) or a folder (.git). One
  // level is looked at: for shop/PUBLIC2/public the parent PUBLIC2 holds no marker, and the
  // artisan in shop does not count. shop/web stays because its name is not "public".
  const Case cases[] = {
      {"shop/public", "shop"},
      {"upper/PUBLIC", "upper"},
      {"plain/public", "plain/public"},
      {"shop/web", "shop/web"},
      {"shop/PUBLIC2/public", "shop/PUBLIC2/public"},
  };
  for (const Case& c : cases) {
    auto w = Call("/v1/openproject", "POST", Body(root() / c.path));
    ASSERT_EQ(w.status, 200) << c.path << ": " << w.body;
    EXPECT_EQ(w.body, kOk);
    EXPECT_EQ(Wait().args, std::vector<std::string>{(root() / c.want).string()}) << c.path;
  }
}

TEST_F(EditorTest, ProjectFailures) {
  fs::create_directories(root() / "shop");
  // No editor is chosen either, so the 404 shows that the folder is checked before the preference.
  auto w = Call("/v1/openproject", "POST", Body(root() / "missing"));
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "folder not found\n");

  Fake("code");  // installed, but not chosen
  // Unlike the logs route, this one does not fall back to an installed editor when none is chosen.
  w = Call("/v1/openproject", "POST", Body(root() / "shop"));
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "no code editor selected - pick one in Preferences\n");

  // The chosen program is missing while "code" is still installed: another editor is not put in
  // its place.
  SetEditors({}, {"zed", "Zed", (fakes_.bin() / "gone").string()});
  w = Call("/v1/openproject", "POST", Body(root() / "shop"));
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "your preferred code editor wasn't found - pick one in Preferences\n");
}

TEST_F(EditorTest, AnEditorDetectedElsewhereIsStored) {
  fs::create_directories(root() / "shop");
  const fs::path editor = Fake("code");
  // The stored path leads nowhere, so the editor has to be found by detection, which then hands
  // back a path to store.
  SetEditors({}, {"vscode", "VS Code", "/nonexistent/code"});
  auto w = Call("/v1/openproject", "POST", Body(root() / "shop"));
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(Wait().args, std::vector<std::string>{(root() / "shop").string()});
  // The snapshot shows the document in memory; the next check reads the file, so the new path must
  // also have been saved.
  EXPECT_EQ(store().Snapshot().preferences.preferred_apps.code_editor.path, editor.string());
  EXPECT_NE(ReadText(store().Path()).find(editor.string()), std::string::npos);
}

TEST_F(EditorTest, AFolderWithShellCharactersOpensLiterally) {
  const fs::path editor = Fake("code");
  SetEditors({}, {"vscode", "VS Code", editor.string()});
  // Blanks, quotes, "$" and backticks would be split or expanded by a shell; the folder must
  // arrive as one unchanged argument. None of these characters needs escaping in JSON.
  const fs::path folder = root() / "a&b $HOME `id` 'q' %x%";
  fs::create_directories(folder);
  auto w = Call("/v1/openproject", "POST",
                "{\"path\":\"" + root().string() + "/a&b $HOME `id` 'q' %x%\"}");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(Wait().args, std::vector<std::string>{folder.string()});
}

TEST_F(EditorTest, WithoutADisplayNothingStarts) {
  ScopedEnv no_display("DISPLAY", std::nullopt);
  const fs::path editor = Fake("code");
  SetEditors({}, {"vscode", "VS Code", editor.string()});
  fs::create_directories(root() / "shop");
  auto w = Call("/v1/openproject", "POST", Body(root() / "shop"));
  // A missing session is not a kDenied refusal, so it is answered with 500.
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, std::string(platform::kNoGraphicalSession) + "\n");
}

TEST_F(EditorTest, AsRootTheEditorRunsAsTheSessionUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root runs programs as another account";
  ScopedEnv user("ZENTROVA_SESSION_USER", "nobody");
  const fs::path editor = Fake("code");
  SetEditors({}, {"vscode", "VS Code", editor.string()});
  fs::create_directories(root() / "shop");
  auto w = Call("/v1/openproject", "POST", Body(root() / "shop"));
  ASSERT_EQ(w.status, 200) << w.body;
  // The fake records the user id it ran with; the test expects "nobody" to have the id 65534 on
  // this system.
  EXPECT_EQ(Wait().values["uid"], "65534");
}

}  // namespace
}  // namespace zentrova::editor
