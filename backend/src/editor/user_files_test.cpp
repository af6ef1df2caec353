// The files an agent running as root makes or changes for the user — the
// login profile, a site folder with its welcome page, a file opened with
// create — never lead root's rights through a link another account planted,
// and what is made belongs to the user.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "config/store.h"
#include "editor/editor.h"
#include "platform/session.h"
#include "sites/site_folder.h"
#include "testing/route_fixture.h"
#include "testing/session_fakes.h"
#include "testing/test_support.h"

namespace zentrova::editor {
namespace {
namespace fs = std::filesystem;
using testing::ReadText;
using testing::StateOf;
using testing::TempDir;
using testing::WriteText;

struct Owned {
  unsigned uid = 0;
  unsigned mode = 0;
  bool operator==(const Owned&) const = default;
};

Owned OwnerOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_mode & 07777u};
}

class UserFilesTest : public testing::RouteFixture {
 protected:
  UserFilesTest() { Register(mux_, store()); }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root acts for another account";
    RouteFixture::SetUp();
    ASSERT_TRUE(store().Mutate([](config::Config&) -> Status { return {}; }));
    fakes_.UseAccount("nobody");
    auto account = platform::SessionAccountFor(store().AppRoot());
    ASSERT_TRUE(account) << account.error().message();
    account_ = *account;
    ASSERT_FALSE(account_.is_agent);
    fakes_.Add("xdg-open");
  }

  // A link at `at` to `to`, owned by the user as if the user had made it.
  void PlantLink(const fs::path& to, const fs::path& at) const {
    std::error_code ec;
    fs::remove(at, ec);
    fs::create_symlink(to, at);
    ASSERT_EQ(::lchown(at.c_str(), account_.uid, account_.gid), 0);
  }

  Status AddToProfile() const {
    return platform::EditSessionFile(account_, ".profile", [](std::string_view old) {
      return Result<std::optional<std::string>>(std::string(old) + "export A=1\n");
    });
  }

  std::string OpenWithCreate(const fs::path& path) const {
    auto w = Call("/v1/openfile", "POST", "{\"path\":\"" + path.string() + "\",\"create\":true}");
    return std::to_string(w.status) + " " + w.body;
  }

  const fs::path& home() const { return fakes_.home(); }

  testing::SessionFakes fakes_;
  platform::SessionAccount account_;
};

TEST_F(UserFilesTest, ALinkPlantedOnTheWayNeverLeadsRootsRightsOutside) {
  // Root's files, which the user may read but not change.
  TempDir outside;
  const fs::path target = outside.path() / "target";
  WriteText(target, "root's\n");
  ::chmod(target.c_str(), 0644);
  fs::create_directory(outside.path() / "empty");
  ::chmod((outside.path() / "empty").c_str(), 0755);
  const auto text_before = StateOf(target);
  const Owned owner_before = OwnerOf(target);
  const Owned empty_before = OwnerOf(outside.path() / "empty");

  struct Case {
    std::string name;
    std::function<void()> plant;
    std::function<std::string()> act;
    std::string want;  // the outcome; empty: only that it failed
  };
  const Case cases[] = {
      {"~/.profile is a link to root's file", [&] { PlantLink(target, home() / ".profile"); },
       [&] {
         auto s = AddToProfile();
         return s ? std::string("ok") : s.error().message();
       },
       (home() / ".profile").string() + " is a symbolic link; not changed"},
      {"~/.profile swapped for a link while edits run", [&] { fs::remove(home() / ".profile"); },
       [&] {
         std::atomic<bool> done{false};
         std::thread swapper([&] {
           const fs::path link = home() / ".link";
           const fs::path file = home() / ".file";
           for (int i = 0; i < 20000 && !done; ++i) {
             std::error_code ec;
             fs::create_symlink(target, link, ec);
             (void)::lchown(link.c_str(), account_.uid, account_.gid);
             WriteText(file, "mine\n");
             (void)::chown(file.c_str(), account_.uid, account_.gid);
             fs::rename(link, home() / ".profile", ec);
             std::this_thread::yield();
             fs::rename(file, home() / ".profile", ec);
           }
         });
         for (int i = 0; i < 200; ++i) (void)AddToProfile();  // some edits fail: a link
         done = true;
         swapper.join();
         return std::string();
       },
       ""},
      {"a site folder behind a link to root's empty folder",
       [&] { PlantLink(outside.path() / "empty", home() / "site"); },
       [&] {
         auto s = sites::EnsureSiteFolderWithIndex(home() / "site", account_);
         return s ? std::string("ok") : s.error().message();
       },
       ""},
      {"a new site folder below a link to root's folder",
       [&] { PlantLink(outside.path(), home() / "sites"); },
       [&] {
         auto s = sites::EnsureSiteFolderWithIndex(home() / "sites/blog", account_);
         return s ? std::string("ok") : s.error().message();
       },
       ""},
      {"openfile create whose folder is a link out of the root",
       [&] { PlantLink(outside.path(), root() / "logs"); },
       [&] { return OpenWithCreate(root() / "logs/new/app.log"); },
       "400 can only create files inside the Zentrova folder\n"},
      {"openfile create whose last folder is a link out of the root",
       [&] { PlantLink(outside.path() / "empty", root() / "logs"); },
       [&] { return OpenWithCreate(root() / "logs/app.log"); },
       "400 can only create files inside the Zentrova folder\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    const std::string got = c.act();
    if (c.want.empty()) {
      EXPECT_NE(got, "ok");
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(StateOf(target), text_before);
    EXPECT_EQ(OwnerOf(target), owner_before);
    EXPECT_EQ(OwnerOf(outside.path() / "empty"), empty_before);
    EXPECT_TRUE(fs::is_empty(outside.path() / "empty"));
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 2)
        << "nothing beside root's file and folder";
  }
}

// What root makes for the user is the user's, as if the user had made it; an
// existing profile keeps its owner and mode.
TEST_F(UserFilesTest, WhatIsMadeForTheUserBelongsToTheUser) {
  const Owned users_file{account_.uid, 0644};
  const Owned users_folder{account_.uid, 0755};

  ASSERT_TRUE(AddToProfile());
  EXPECT_EQ(OwnerOf(home() / ".profile"), users_file);
  ::chmod((home() / ".profile").c_str(), 0600);
  ASSERT_TRUE(AddToProfile());
  EXPECT_EQ(OwnerOf(home() / ".profile"), (Owned{account_.uid, 0600}));
  EXPECT_EQ(ReadText(home() / ".profile"), "export A=1\nexport A=1\n");

  ASSERT_TRUE(sites::EnsureSiteFolderWithIndex(home() / "sites/blog", account_));
  EXPECT_EQ(OwnerOf(home() / "sites"), users_folder);
  EXPECT_EQ(OwnerOf(home() / "sites/blog"), users_folder);
  EXPECT_EQ(OwnerOf(home() / "sites/blog/index.php"), users_file);

  // The user's own link to a folder of the user's is followed, with the
  // user's rights: sites kept on another disk are common.
  TempDir elsewhere;
  ASSERT_EQ(::chown(elsewhere.path().c_str(), account_.uid, account_.gid), 0);
  PlantLink(elsewhere.path(), home() / "projects");
  ASSERT_TRUE(sites::EnsureSiteFolderWithIndex(home() / "projects/shop", account_));
  EXPECT_EQ(OwnerOf(elsewhere.path() / "shop/index.php"), users_file);

  // Inside the root, where the user may write.
  fs::create_directory(root() / "mine");
  ASSERT_EQ(::chown((root() / "mine").c_str(), account_.uid, account_.gid), 0);
  EXPECT_EQ(OpenWithCreate(root() / "mine/logs/app.log"), "200 {\"ok\":true}\n");
  EXPECT_EQ(OwnerOf(root() / "mine/logs"), users_folder);
  EXPECT_EQ(OwnerOf(root() / "mine/logs/app.log"), users_file);
  (void)fakes_.Wait();

  // Root's folders stay root's: the user may not create there.
  const std::string denied = OpenWithCreate(root() / "logs/app.log");
  EXPECT_TRUE(denied.starts_with("500 mkdir failed: ")) << denied;
  EXPECT_FALSE(fs::exists(root() / "logs"));
}

}  // namespace
}  // namespace zentrova::editor
