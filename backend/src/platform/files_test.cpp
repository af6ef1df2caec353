#include "platform/files.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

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

ino_t InodeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

TEST(EditFile, WritesWhatTheEditReturns) {
  const TextEdit append = [](std::string_view old) -> Result<std::optional<std::string>> {
    return std::string(old) + "added\n";
  };
  const TextEdit same = [](std::string_view old) -> Result<std::optional<std::string>> {
    return std::string(old);
  };
  const TextEdit leave = [](std::string_view) -> Result<std::optional<std::string>> {
    return std::nullopt;
  };
  const TextEdit refuse = [](std::string_view) -> Result<std::optional<std::string>> {
    return Fail(ErrorKind::kBadInput, "no http block");
  };
  struct Case {
    const char* name;
    bool exists;
    MissingFile missing;
    const TextEdit& edit;
    std::optional<std::string> text;  // the file afterwards; nullopt: still missing
    bool written;                     // replaced or created
    std::string error;                // the message returned; "" for success
  } cases[] = {
      {"changed", true, MissingFile::kFail, append, "old\nadded\n", true, ""},
      {"the same text is written", true, MissingFile::kFail, same, "old\n", true, ""},
      {"nullopt writes nothing", true, MissingFile::kFail, leave, "old\n", false, ""},
      {"the edit's error", true, MissingFile::kFail, refuse, "old\n", false, "no http block"},
      {"missing: the read error", false, MissingFile::kFail, append, std::nullopt, false,
       "open {}: no such file or directory"},
      {"missing: left alone", false, MissingFile::kLeave, append, std::nullopt, false, ""},
      {"missing: created", false, MissingFile::kEditEmpty, append, "added\n", true, ""},
      {"missing: nothing to create", false, MissingFile::kEditEmpty, leave, std::nullopt, false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path file = dir.path() / "server.conf";
    ino_t before = 0;
    if (c.exists) {
      WriteText(file, "old\n");
      fs::permissions(file, fs::perms(0600));
      before = InodeOf(file);
    }
    auto st = EditFile(file, c.missing, c.edit, 0640);
    std::string error = c.error;
    if (auto at = error.find("{}"); at != std::string::npos) error.replace(at, 2, file.string());
    EXPECT_EQ(st ? "" : st.error().message(), error);
    if (!c.text) {
      EXPECT_FALSE(fs::exists(file));
      continue;
    }
    EXPECT_EQ(ReadText(file), *c.text);
    EXPECT_EQ(AccessOf(file).mode, c.exists ? 0600u : 0640u);
    if (c.exists) {
      EXPECT_EQ(InodeOf(file) != before, c.written);
    }
    EXPECT_EQ(FilesIn(dir.path()), 1) << "a temporary file left";
  }
}

// Edits of one file from several threads each see the text the one before
// wrote: none is lost.
TEST(EditFile, ConcurrentEditsKeepEveryChange) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "php.ini";
  WriteText(file, "");
  constexpr int kThreads = 8, kEdits = 20;
  {
    std::vector<std::jthread> editors;
    for (int t = 0; t < kThreads; ++t) {
      editors.emplace_back([&] {
        for (int i = 0; i < kEdits; ++i) {
          EXPECT_TRUE(EditFile(file, MissingFile::kFail, [](std::string_view old) {
            return Result<std::optional<std::string>>(std::string(old) + "x\n");
          }));
        }
      });
    }
  }
  EXPECT_EQ(ReadText(file).size(), size_t{2 * kThreads * kEdits});
}

}  // namespace
}  // namespace zentrova::platform
