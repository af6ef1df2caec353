#include "platform/files.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <ostream>

#include "testing/test_support.h"

namespace zentrova::platform {
namespace {
namespace fs = std::filesystem;
using testing::ReadText;
using testing::WriteText;

constexpr uid_t kNobody = 65534;

struct Access {
  unsigned mode;
  uid_t uid;
  gid_t gid;
  bool operator==(const Access&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Access& a) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", a.mode);
  return out << mode << " " << a.uid << ":" << a.gid;
}

Access AccessOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_mode & 07777u, st.st_uid, st.st_gid};
}

void Give(const fs::path& path, const Access& a) {
  ASSERT_EQ(::chown(path.c_str(), a.uid, a.gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), a.mode), 0) << path;
}

int FilesIn(const fs::path& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(WriteFileAtomic, OwnerAndModeOfTheReplacedFile) {
  ASSERT_EQ(::geteuid(), 0u) << "changes owners: run as root";
  const Access us{0, ::geteuid(), ::getegid()};
  auto ours = [&](unsigned mode) { return Access{mode, us.uid, us.gid}; };
  struct Case {
    const char* name;
    std::optional<Access> old;  // none: the file is new
    bool through_link;
    unsigned mode;
    FileAccess access;
    Access want;
  } cases[] = {
      {"new file: the mode asked for", std::nullopt, false, 0640, FileAccess::kKeepOld, ours(0640)},
      {"new private file", std::nullopt, false, 0644, FileAccess::kKeepOldPrivate, ours(0600)},
      {"owner-only file stays so", ours(0600), false, 0644, FileAccess::kKeepOld, ours(0600)},
      {"another user's file stays theirs", Access{0640, kNobody, kNobody}, false, 0644,
       FileAccess::kKeepOld, Access{0640, kNobody, kNobody}},
      {"through a link, the target's", Access{0600, kNobody, kNobody}, true, 0644,
       FileAccess::kKeepOld, Access{0600, kNobody, kNobody}},
      {"private: group and other bits dropped", Access{0664, kNobody, kNobody}, false, 0644,
       FileAccess::kKeepOldPrivate, Access{0600, kNobody, kNobody}},
      {"as requested: ours and the mode asked for", Access{0666, kNobody, kNobody}, false, 0644,
       FileAccess::kAsRequested, ours(0644)},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    fs::path file = dir.path() / "state.yaml";
    fs::path written = file;
    if (c.through_link) {
      written = dir.path() / "real.yaml";
      fs::create_symlink(written, file);
    }
    if (c.old) {
      WriteText(written, "old content\n");
      Give(written, *c.old);
    }
    ASSERT_TRUE(WriteFileAtomic(file, "new\n", c.mode, c.access)) << c.name;
    EXPECT_EQ(ReadText(written), "new\n") << c.name;
    EXPECT_EQ(AccessOf(written), c.want) << c.name;
    EXPECT_EQ(fs::is_symlink(file), c.through_link) << c.name;
    EXPECT_EQ(FilesIn(dir.path()), c.through_link ? 2 : 1) << c.name << ": a temporary file left";
  }
}

// Without privileges the owner cannot be taken over, nor a group the writer
// is not in: the file becomes the writer's, keeps its mode, and the write
// succeeds.
TEST(WriteFileAtomic, UnprivilegedWriterKeepsTheModeAndTakesTheFile) {
  ASSERT_EQ(::geteuid(), 0u) << "switches to another user: run as root";
  testing::TempDir tmp;
  fs::path dir = tmp.path() / "nobody";
  fs::create_directory(dir);
  Give(dir, {0755, kNobody, kNobody});
  fs::path file = dir / "php.ini";
  WriteText(file, "old\n");
  Give(file, {0600, kNobody, 0});

  int pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      std::_Exit(2);
    }
    std::_Exit(WriteFileAtomic(file, "new\n") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "1: the write failed, 2: cannot become nobody";
  EXPECT_EQ(ReadText(file), "new\n");
  EXPECT_EQ(AccessOf(file), (Access{0600, kNobody, kNobody}));
}

}  // namespace
}  // namespace zentrova::platform
