/*
 * Runs the file writers, the in-place rewrite, MakeDirs and the leftover cleaners against real
 * files in fresh temporary folders, then reads back text, mode, owner, inode and entry count. The
 * tests that set up other owners need root and assert an effective uid of 0 before they touch
 * anything. Most tests walk a table of cases, and each case or combination that writes gets its
 * own folder, so one result cannot colour the next. The folder table is shared by the link test
 * and the MakeDirs test, so both hold to one rule on which links may be followed. Entry counts
 * after a write catch temporary files left behind, and inode numbers tell a replaced file from one
 * rewritten in place or left alone.
 */
#include "platform/files.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/test_support.h"

namespace zentrova::platform {
namespace {
namespace fs = std::filesystem;
using testing::ReadText;
using testing::WriteText;

// Serves as both user and group id. chown and setuid take bare numbers, so no account lookup is
// involved; what matters here is that it is not 0.
constexpr uid_t kNobody = 65534;

// Mode, owner and group are compared together, so one expectation covers all three.
struct Access {
  unsigned mode;
  uid_t uid;
  gid_t gid;
  bool operator==(const Access&) const = default;
};

// The test framework uses this to print a mismatch in readable form: mode 0640 owned by kNobody
// appears as "0640 65534:65534". Four octal digits and the terminator fit in the buffer as long as
// the mode is within 07777, as AccessOf ensures.
std::ostream& operator<<(std::ostream& out, const Access& a) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", a.mode);
  return out << mode << " " << a.uid << ":" << a.gid;
}

// Follows links, so for a link it reports the file behind it. The check is non-fatal because a
// fatal one needs a void function; if stat fails, the zeroed struct yields mode 0 and owner 0:0.
Access AccessOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100640 for a
  // regular file becomes 0640.
  return {st.st_mode & 07777u, st.st_uid, st.st_gid};
}

// The owner is set before the mode because chown may clear set-id bits that chmod has put in
// place. Both calls follow links. A fatal failure here leaves only this helper; the calling test
// carries on.
void Give(const fs::path& path, const Access& a) {
  ASSERT_EQ(::chown(path.c_str(), a.uid, a.gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), a.mode), 0) << path;
}

// Counts direct entries without descending. Hidden names and links count as one each, so a
// dot-named temporary file is noticed.
int FilesIn(const fs::path& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(WriteFileAtomic, OwnerAndModeOfTheReplacedFile) {
  ASSERT_EQ(::geteuid(), 0u) << "changes owners: run as root";
  // Only the ids of this value are used; the lambda below joins them with the mode a case expects.
  const Access us{0, ::geteuid(), ::getegid()};
  auto ours = [&](unsigned mode) { return Access{mode, us.uid, us.gid}; };
  struct Case {
    const char* name;
    std::optional<Access> old;  // none: the file is new
    bool through_link;
    // The mode passed to the call. Where an old file exists it differs from that file's mode, so a
    // result shows which was used: old 0600 with 0644 asked for must end as 0600 under kKeepOld,
    // while old 0666 must end as 0644 under kAsRequested.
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
    // The link dangles until the old content is written to its target just below, so a case
    // through a link needs an old file. From here on the write goes to the link and the checks
    // look at the target.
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
    // A link case ends with two entries, the link and its target; the others end with one.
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
  // The child needs write permission on the folder itself, since a temporary file is created there
  // and renamed over the old one.
  Give(dir, {0755, kNobody, kNobody});
  fs::path file = dir / "php.ini";
  WriteText(file, "old\n");
  // The child owns the file but is not in group 0, so that group cannot be carried over. The
  // expected result is therefore kNobody for the group as well, with 0600 unchanged.
  Give(file, {0600, kNobody, 0});

  // Giving up root cannot be undone within a process, so a child does it and the parent stays root
  // for the checks and the clean-up.
  int pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The order matters: once setuid has left root, setgroups and setgid would be refused.
    // Clearing the supplementary groups first makes sure no inherited membership gives access to
    // group 0.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      std::_Exit(2);
    }
    // Ends the child at once, so it neither runs the parent's exit handlers nor goes on into the
    // checks and the temporary folder's destructor.
    std::_Exit(WriteFileAtomic(file, "new\n") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so this has to hold before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "1: the write failed, 2: cannot become nobody";
  EXPECT_EQ(ReadText(file), "new\n");
  EXPECT_EQ(AccessOf(file), (Access{0600, kNobody, kNobody}));
}

// Who could have put a link into the folder `shared`: cases that another
// account could have (its owner, a group or other write bit, sticky or not)
// and the one where only root could.
struct SharedFolder {
  const char* name;
  Access access;
  // True means a link in this folder must be refused. The sticky bit does not change that: it
  // limits removing and renaming other users' entries, not creating new ones.
  bool others_could_plant;
};
// The first folder is refused for its owner alone, since 0755 gives no write bit to group or
// others. The next two belong to root but carry write bits, 0020 in 0775 and 0022 in 01777. The
// last has neither.
const SharedFolder kSharedFolders[] = {
    {"another account's folder", {0755, kNobody, kNobody}, true},
    {"group-writable folder", {0775, 0, 0}, true},
    {"sticky world-writable folder", {01777, 0, 0}, true},
    {"root's own folder", {0755, 0, 0}, false},
};

// A state file swapped for a link to a root-only file, or a folder on its
// way swapped for a link to another folder: only a link root could have put
// there is followed. Otherwise nothing is written, the link's target keeps
// its text, inode, mode and owner, and the link stays as it was.
TEST(WriteFileAtomic, FollowsOnlyLinksNoOtherAccountCouldPlant) {
  ASSERT_EQ(::geteuid(), 0u) << "changes owners: run as root";
  using Write = std::function<Status(const fs::path&)>;
  // Both writers would put the same text in place, so a single set of checks serves them.
  const std::pair<const char*, Write> writers[] = {
      {"WriteFileAtomic", [](const fs::path& p) { return WriteFileAtomic(p, "planted\n"); }},
      {"EditFile",
       [](const fs::path& p) {
         // The edit ignores the old text and kEditEmpty accepts a missing file, so neither can be
         // the cause of a failure; a refusal has to come from the link.
         return EditFile(p, MissingFile::kEditEmpty, [](std::string_view) {
           return Result<std::optional<std::string>>(std::string("planted\n"));
         });
       }},
  };
  // Four folders, two link positions and two writers give 16 combinations. Each builds its tree
  // anew because the permitted ones overwrite the target.
  for (const SharedFolder& folder : kSharedFolders) {
    for (const bool on_the_way : {false, true}) {
      for (const auto& [writer, write] : writers) {
        SCOPED_TRACE(std::string(writer) + ", " + folder.name +
                     (on_the_way ? ", a folder on the way" : ", the file itself"));
        testing::TempDir tmp;
        const fs::path shared = tmp.path() / "shared";
        const fs::path root_only = tmp.path() / "root-only";
        fs::create_directories(root_only);
        const fs::path victim = root_only / "shadow";
        WriteText(victim, "secret\n");
        Give(victim, {0640, 0, 0});
        fs::create_directory(shared);
        fs::path written;
        if (on_the_way) {
          fs::create_symlink(root_only, shared / "conf");
          written = shared / "conf" / "shadow";
        } else {
          fs::create_symlink(victim, shared / "state.yaml");
          written = shared / "state.yaml";
        }
        // The entry that is the link, as opposed to the path written. With a folder on the way
        // these are shared/conf and shared/conf/shadow; otherwise both are shared/state.yaml.
        const fs::path link = on_the_way ? shared / "conf" : shared / "state.yaml";
        // lchown changes the link itself, where chown would hand over the target. In the
        // root-owned folders the link stays root's, so a refusal there rests on the folder's write
        // bits and not on who owns the link.
        if (folder.others_could_plant && folder.access.uid != 0) {
          ASSERT_EQ(::lchown(link.c_str(), kNobody, kNobody), 0);
        }
        Give(shared, folder.access);
        // Taken after all the set-up, so any difference found later comes from the write.
        const testing::FileState before = testing::StateOf(victim);

        Status st = write(written);
        if (!folder.others_could_plant) {
          ASSERT_TRUE(st) << st.error().message();
          EXPECT_EQ(ReadText(victim), "planted\n");
          EXPECT_EQ(AccessOf(victim), (Access{0640, 0, 0})) << "the target's owner and mode kept";
          continue;
        }
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().kind(), ErrorKind::kDenied);
        // EditFile reads before it writes, so its refusal already comes from the open and carries
        // that word. The name is wrapped in a string to compare text and not pointers.
        const std::string op = std::string(writer) == "EditFile" ? "open " : "write ";
        EXPECT_EQ(st.error().message(),
                  op + written.string() + ": " + link.string() +
                      " is a symbolic link in a folder another account can write");
        EXPECT_EQ(testing::StateOf(victim), before);
        // The state compared above holds text, inode and mode; this adds the owner and group.
        EXPECT_EQ(AccessOf(victim), (Access{0640, 0, 0}));
        EXPECT_TRUE(fs::is_symlink(link));
        // Temporary files could appear beside the link or beside its target, so both folders are
        // counted: one holds just the target, the other just the link.
        EXPECT_EQ(FilesIn(root_only), 1) << "a temporary file left beside the target";
        EXPECT_EQ(FilesIn(shared), 1) << "a temporary file left in the shared folder";
      }
    }
  }
}

// A regular file in a folder another account can write is still replaced
// (through the folder's handle), keeping its owner and mode.
TEST(WriteFileAtomic, ReplacesARegularFileInAFolderAnotherAccountWrites) {
  ASSERT_EQ(::geteuid(), 0u) << "changes owners: run as root";
  testing::TempDir tmp;
  const fs::path shared = tmp.path() / "shared";
  fs::create_directory(shared);
  Give(shared, {0755, kNobody, kNobody});
  const fs::path file = shared / "php.ini";
  WriteText(file, "old\n");
  Give(file, {0640, kNobody, kNobody});
  // The folder is of a kind whose links are refused, but the last name is a regular file, so there
  // is no link to follow. No mode is passed, and the file's own 0640 must survive.
  ASSERT_TRUE(WriteFileAtomic(file, "new\n"));
  EXPECT_EQ(ReadText(file), "new\n");
  EXPECT_EQ(AccessOf(file), (Access{0640, kNobody, kNobody}));
}

// The in-place rewrite writes only an existing regular file: a link another
// account planted there, a FIFO or a missing file leaves everything as it is.
TEST(RewriteFileInPlace, OnlyAnExistingRegularFile) {
  ASSERT_EQ(::geteuid(), 0u) << "changes owners: run as root";
  testing::TempDir tmp;
  const fs::path victim = tmp.path() / "shadow";
  WriteText(victim, "secret\n");
  Give(victim, {0600, 0, 0});
  const fs::path shared = tmp.path() / "shared";
  fs::create_directory(shared);
  fs::create_symlink(victim, shared / "link");
  ASSERT_EQ(::mkfifo((shared / "fifo").c_str(), 0666), 0);
  // The old text is longer so that a rewrite which failed to cut the file to its new length would
  // leave a visible tail.
  WriteText(shared / "status.json", "old text, longer than the new\n");
  Give(shared / "status.json", {0644, kNobody, kNobody});
  Give(shared, {0755, kNobody, kNobody});
  const testing::FileState before = testing::StateOf(victim);
  // Writing in place must keep this number, whereas a rename over the file would change it.
  const unsigned long inode = testing::StateOf(shared / "status.json").inode;

  ASSERT_TRUE(RewriteFileInPlace(shared / "status.json", "new\n"));
  EXPECT_EQ(testing::StateOf(shared / "status.json"), (testing::FileState{"new\n", inode, 0644}));

  struct Case {
    // Doubles as the file's name inside the shared folder.
    const char* name;
    // For the FIFO the kind is taken from ErrnoError, so the test follows that function's mapping
    // of ENXIO and does not repeat it.
    ErrorKind kind;
    std::string message;  // after "write <path>: "
  } cases[] = {
      {"link", ErrorKind::kDenied,
       (shared / "link").string() + " is a symbolic link in a folder another account can write"},
      // Refused at the open already: no reader waits on the FIFO.
      {"fifo", ErrnoError("", ENXIO).kind(), "no such device or address"},
      {"none", ErrorKind::kNotFound, "no such file or directory"},
  };
  for (const auto& c : cases) {
    const fs::path path = shared / c.name;
    Status st = RewriteFileInPlace(path, "planted\n");
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().kind(), c.kind) << c.name;
    EXPECT_EQ(st.error().message(), "write " + path.string() + ": " + c.message);
  }
  EXPECT_EQ(testing::StateOf(victim), before);
  EXPECT_FALSE(fs::exists(shared / "none"));
}

// MakeDirs makes nothing through a link another account planted on its way.
TEST(MakeDirs, NeverMakesFoldersThroughAForeignLink) {
  ASSERT_EQ(::geteuid(), 0u) << "changes owners: run as root";
  for (const SharedFolder& folder : kSharedFolders) {
    SCOPED_TRACE(folder.name);
    testing::TempDir tmp;
    const fs::path shared = tmp.path() / "shared";
    const fs::path elsewhere = tmp.path() / "etc";
    fs::create_directories(elsewhere);
    fs::create_directory(shared);
    // The link keeps root as its owner even in the folder given to kNobody, so there the folder's
    // owner alone must be enough for a refusal.
    fs::create_symlink(elsewhere, shared / "sites");
    Give(shared, folder.access);
    Status st = MakeDirs(shared / "sites" / "example.test");
    EXPECT_EQ(bool(st), !folder.others_could_plant);
    // Looked up in the link's target, where a folder made through the link would turn up.
    EXPECT_EQ(fs::exists(elsewhere / "example.test"), !folder.others_could_plant);
    if (!st) {
      EXPECT_EQ(st.error().kind(), ErrorKind::kDenied);
      // The message names the full path asked for first, then the link that stopped it.
      EXPECT_EQ(st.error().message(),
                "mkdir " + (shared / "sites" / "example.test").string() + ": " +
                    (shared / "sites").string() +
                    " is a symbolic link in a folder another account can write");
    }
  }
  testing::TempDir tmp;
  // None of the three levels exists yet, so one call has to make them all.
  ASSERT_TRUE(MakeDirs(tmp.path() / "a/b/c"));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "a/b/c"));
  EXPECT_EQ(AccessOf(tmp.path() / "a/b/c").mode, 0755u);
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
  // Returning equal text still counts as a write and gives the file a new inode; returning
  // nullopt, as the next edit does, leaves the file untouched.
  const TextEdit same = [](std::string_view old) -> Result<std::optional<std::string>> {
    return std::string(old);
  };
  const TextEdit leave = [](std::string_view) -> Result<std::optional<std::string>> {
    return std::nullopt;
  };
  // The edit's error must reach the caller as it is, without the file's path added in front.
  const TextEdit refuse = [](std::string_view) -> Result<std::optional<std::string>> {
    return Fail(ErrorKind::kBadInput, "no http block");
  };
  struct Case {
    const char* name;
    bool exists;
    MissingFile missing;
    // A reference, so the edits declared above must outlive the table.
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
      // Differs from the 0640 passed to EditFile, so the mode found afterwards shows whether it
      // was kept or newly set.
      fs::permissions(file, fs::perms(0600));
      before = InodeOf(file);
    }
    auto st = EditFile(file, c.missing, c.edit, 0640);
    std::string error = c.error;
    // The path is known only once the temporary folder exists, so the table holds {} in its place.
    // Messages without it stay as they are.
    if (auto at = error.find("{}"); at != std::string::npos) error.replace(at, 2, file.string());
    EXPECT_EQ(st ? "" : st.error().message(), error);
    // With no file expected there is nothing to read or stat, so the remaining checks are skipped.
    if (!c.text) {
      EXPECT_FALSE(fs::exists(file));
      continue;
    }
    EXPECT_EQ(ReadText(file), *c.text);
    EXPECT_EQ(AccessOf(file).mode, c.exists ? 0600u : 0640u);
    if (c.exists) {
      // The old file still holds its inode while its replacement is created, so the number cannot
      // be reused and a rename always shows as a change.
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
  // Each edit adds two bytes, so 8 threads with 20 edits each must end at 320. An edit based on
  // outdated text would overwrite another's line and leave the file shorter.
  constexpr int kThreads = 8, kEdits = 20;
  {
    // The threads join when this vector is destroyed at the end of the inner block, so every edit
    // has finished before the size is read.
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

// What a killed writer left: only regular files under the writers' exact
// temporary names go; a link named like one stays, and so does what it names.
TEST(RemoveAtomicWriteLeftovers, OnlyTheWritersTemporaryFiles) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "elsewhere.txt";
  WriteText(target, "kept\n");
  struct Entry {
    std::string name;
    enum { kFile, kLink, kFolder } kind;
    bool removed;
  };
  // The link and the folder are ruled out by what they are. Each plain file that stays has a flaw
  // in its name: capitals, 5 characters, 13, a g among 12, no ending at all, another file's name,
  // no leading dot, or no temporary form.
  const Entry entries[] = {
      {".Zentrova.yaml.tmp-0123456789ab", Entry::kFile, true},  // WriteFileAtomic
      {".Zentrova.yaml.tmp-abc123", Entry::kFile, true},        // Folder::WriteFileAtomic
      {".Zentrova.yaml.tmp-xyz789", Entry::kLink, false},
      {".Zentrova.yaml.tmp-0a1b2c", Entry::kFolder, false},
      {".Zentrova.yaml.tmp-ABC123", Entry::kFile, false},
      {".Zentrova.yaml.tmp-abc12", Entry::kFile, false},
      {".Zentrova.yaml.tmp-0123456789abc", Entry::kFile, false},
      {".Zentrova.yaml.tmp-0123456789ag", Entry::kFile, false},
      {".Zentrova.yaml.tmp-", Entry::kFile, false},
      {".binaries.yaml.tmp-abc123", Entry::kFile, false},
      {"Zentrova.yaml.tmp-abc123", Entry::kFile, false},
      {"Zentrova.yaml", Entry::kFile, false},
  };
  for (const Entry& e : entries) {
    const fs::path path = dir.path() / e.name;
    if (e.kind == Entry::kFile) WriteText(path, "x");
    // The target exists and is a regular file, so a check that followed the link would take it for
    // a leftover.
    if (e.kind == Entry::kLink) fs::create_symlink(target, path);
    if (e.kind == Entry::kFolder) fs::create_directory(path);
  }

  auto removed = RemoveAtomicWriteLeftovers(dir.path(), "Zentrova.yaml");
  ASSERT_TRUE(removed) << removed.error().message();
  // The result holds bare names, not paths, and the comparison depends on their order.
  EXPECT_EQ(*removed, (std::vector<std::string>{".Zentrova.yaml.tmp-0123456789ab",
                                                ".Zentrova.yaml.tmp-abc123"}));
  for (const Entry& e : entries) {
    // Looks at the entry itself without following it, so a link counts as present whatever became
    // of its target.
    EXPECT_EQ(fs::symlink_status(dir.path() / e.name).type() == fs::file_type::not_found, e.removed)
        << e.name;
  }
  EXPECT_EQ(ReadText(target), "kept\n");

  // A folder that does not exist is an error, not an empty list.
  auto missing = RemoveAtomicWriteLeftovers(dir.path() / "none", "Zentrova.yaml");
  EXPECT_FALSE(missing);
}

// Below a folder: the temporary files of any writer, in every folder but the
// skipped ones and those reached through a link; other files stay.
TEST(RemoveAtomicWriteLeftoversBelow, EveryWritersFilesNoLinkFollowed) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(root / "instances" / "cache" / "c1");
  fs::create_directories(root / "sites" / "blog");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root / "instances" / "linked");
  struct Case {
    fs::path path;
    bool removed;
  };
  // Leftovers at three depths must go, including one in the root itself. Those that stay include
  // an ending of 7 characters and a name with nothing between the leading dot and the temporary
  // ending.
  const Case cases[] = {
      {root / "instances" / "cache" / "c1" / ".redis.conf.tmp-abc123", true},
      {root / "instances" / "cache" / ".vhosts.conf.tmp-0123456789ab", true},
      {root / ".Zentrova.yaml.tmp-a1b2c3", true},
      {root / "instances" / "cache" / "c1" / "redis.conf", false},
      {root / "instances" / "cache" / "c1" / ".notes.tmp-draft1x", false},
      {root / "instances" / "cache" / "c1" / "..tmp-abc123", false},
      {root / "sites" / "blog" / ".index.php.tmp-abc123", false},  // skipped
      {outside / ".redis.conf.tmp-abc123", false},                 // through a link
  };
  for (const Case& c : cases) WriteText(c.path, "x");

  auto removed = RemoveAtomicWriteLeftoversBelow(root, {"sites"}, 8);
  ASSERT_TRUE(removed) << removed.error().message();
  // Only the number of results is checked here; the loop below shows which files went.
  EXPECT_EQ(removed->size(), size_t{3});
  for (const Case& c : cases) EXPECT_EQ(!fs::exists(c.path), c.removed) << c.path;
}

}  // namespace
}  // namespace zentrova::platform
