/*
 * Runs the file, folder, socket and log-file code against real files, with a temporary directory
 * for each test. The folder tests place links to an outside file where ordinary entries are
 * expected, then check that the outside file did not change. The log tests choose line lengths and
 * size limits so that rotation falls on a known line, and read the files back. Many error messages
 * are compared word for word, so a change of wording in the code under test shows up here.
 */
#include "platform/file_io.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/log_file.h"
#include "platform/net.h"
#include "testing/test_support.h"

namespace zentrova::platform {
namespace {
namespace fs = std::filesystem;
using testing::ReadText;
using testing::WriteText;

// Uses lstat, so for a link this is the link's own mode and not its target's. Set-id and sticky
// bits are included.
unsigned ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777u;
}

// The 3-byte buffer is smaller than the 5-byte content, so one Read cannot return it all and the
// loop has to go on until a count of 0.
TEST(FileIo, InputFileReadsToTheEnd) {
  testing::TempDir dir;
  WriteText(dir.path() / "a", "hello");
  auto in = InputFile::Open(dir.path() / "a");
  ASSERT_TRUE(in) << in.error().message();
  char buf[3];
  std::string got;
  for (;;) {
    auto n = in->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    // Only the first *n bytes are fresh; the rest of the buffer may hold leftovers of an earlier
    // read.
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello");

  auto missing = InputFile::Open(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(missing.error().message(),
            "open " + (dir.path() / "missing").string() + ": no such file or directory");
}

// The new text is shorter than the old on purpose: without truncation the file would read "new
// content".
TEST(FileIo, CreateOrTruncateEmptiesAFileAndRefusesALink) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "f";
  WriteText(file, "old content");
  auto out = OutputFile::CreateOrTruncate(file, 0644);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->Write("new"));
  ASSERT_TRUE(out->Close());
  EXPECT_TRUE(out->Close());  // a second close does nothing
  EXPECT_EQ(ReadText(file), "new");

  const fs::path link = dir.path() / "link";
  fs::create_symlink(file, link);
  auto through = OutputFile::CreateOrTruncate(link, 0644);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message(),
            "open " + link.string() + ": too many levels of symbolic links");
  // The refused open also carried O_TRUNC, so unchanged text shows that it did not reach the
  // target through the link.
  EXPECT_EQ(ReadText(file), "new");
}

// "away" links to an outside folder and "file" to an outside file, so both the folder and the file
// calls meet a link where they expect a real entry.
TEST(FileIo, FolderMakesFoldersAndReplacesFilesWithoutFollowingLinks) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(root);
  fs::create_directories(outside);
  WriteText(outside / "target", "keep");
  fs::create_symlink(outside, root / "away");
  fs::create_symlink(outside / "target", root / "file");

  auto folder = Folder::Open(root);
  ASSERT_TRUE(folder) << folder.error().message();
  auto sub = folder->MakeFolder("sub", root / "sub");
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_TRUE(fs::is_directory(root / "sub"));
  // The second call finds the name taken and takes the path where mkdir reports EEXIST and the
  // open succeeds.
  EXPECT_TRUE(folder->MakeFolder("sub", root / "sub")) << "an existing folder is opened";

  auto away = folder->MakeFolder("away", root / "away");
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().kind(), ErrorKind::kBadInput);
  EXPECT_EQ(away.error().message(), (root / "away").string() + " is a symbolic link");

  auto replaced = folder->ReplaceFile("file", 0600, "shown/file");
  ASSERT_TRUE(replaced) << replaced.error().message();
  ASSERT_TRUE(replaced->Write("inside"));
  ASSERT_TRUE(replaced->Close());
  EXPECT_FALSE(fs::is_symlink(root / "file"));
  EXPECT_EQ(ReadText(root / "file"), "inside");
  // The mode given at creation is narrowed by the umask, so only the owner's bits are compared.
  EXPECT_EQ(ModeOf(root / "file") & 0700u, 0600u);
  EXPECT_EQ(ReadText(outside / "target"), "keep");

  // Folder::Open passes on the plain system error; the "is a symbolic link" wording comes from
  // MakeFolder and OpenFolder.
  auto linked = Folder::Open(root / "away");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "open " + (root / "away").string() + ": not a directory");
}

// A folder another account can change: what the handle reads, writes,
// hands over and moves never goes through a link there.
TEST(FileIo, FolderReadsWritesHandsOverAndMovesWithoutFollowingLinks) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path outside = dir.path() / "outside";
  WriteText(outside / "target", "keep");
  fs::permissions(outside / "target", fs::perms(0640));
  WriteText(root / "plain", "old");
  // 0604 differs from both modes requested later and has a bit for others, so the check below can
  // tell a kept mode from a requested one.
  fs::permissions(root / "plain", fs::perms(0604));
  WriteText(root / "sub/inner", "inner");
  fs::create_symlink(outside / "target", root / "link");
  fs::create_symlink(outside / "target", root / "sub/link");
  // Compared again in the last line of the test, so a step that changes the outside file through a
  // link is caught even if its own checks pass.
  const auto target = testing::StateOf(outside / "target");
  auto folder = Folder::Open(root);
  ASSERT_TRUE(folder) << folder.error().message();

  auto read = folder->ReadFile("link", "shown/link");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::kBadInput);
  EXPECT_EQ(read.error().message(), "shown/link is not a regular file");
  EXPECT_EQ(folder->ReadFile("plain", "p").value(), "old");
  EXPECT_EQ(folder->ReadFile("missing", "m").error().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(folder->SetFileAccess("link", std::nullopt, 077, "shown/link").error().kind(),
            ErrorKind::kBadInput);
  EXPECT_EQ(folder->TypeOf("link", "l").value(), EntryType::kLink);

  // A write replaces the link itself and gives the new file the mode asked
  // for; a regular file keeps its mode, less group and others for a secret.
  ASSERT_TRUE(folder->WriteFileAtomic("link", "new", 0640, FileAccess::kKeepOld, std::nullopt,
                                      "shown/link"));
  EXPECT_FALSE(fs::is_symlink(root / "link"));
  EXPECT_EQ(ReadText(root / "link"), "new");
  // kKeepOld has nothing to keep here because the old entry was a link, so the requested 0640
  // applies exactly, whatever the umask.
  EXPECT_EQ(ModeOf(root / "link"), 0640u);
  const auto plain = testing::StateOf(root / "plain");
  ASSERT_TRUE(folder->WriteFileAtomic("plain", "secret", 0644, FileAccess::kKeepOldPrivate,
                                      std::nullopt, "shown/plain"));
  EXPECT_EQ(ReadText(root / "plain"), "secret");
  // The requested 0644 is not used, because a regular file was replaced: its 0604 less 077 leaves
  // 0600.
  EXPECT_EQ(ModeOf(root / "plain"), 0600u);
  // A different inode shows that a new file was renamed into place and the old one was not
  // rewritten.
  EXPECT_NE(testing::StateOf(root / "plain").inode, plain.inode);

  // Moves never replace; a link moves as a link.
  auto sub = folder->OpenFolder("sub", root / "sub");
  ASSERT_TRUE(sub) << sub.error().message();
  // MoveHere is called on the destination, with the source folder as its argument. "plain" already
  // exists, so the move must fail and leave its content alone.
  auto taken = folder->MoveHere(*sub, "inner", "plain", "shown/plain");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind(), ErrorKind::kConflict);
  EXPECT_EQ(ReadText(root / "plain"), "secret");
  ASSERT_TRUE(folder->MoveHere(*sub, "link", "moved", "shown/moved"));
  EXPECT_EQ(fs::read_symlink(root / "moved"), outside / "target");
  // List returns sorted names, so the whole vector can be compared. "moved" is there as the link
  // itself, no longer in "sub".
  EXPECT_EQ(folder->List(root).value(),
            (std::vector<std::string>{"link", "moved", "plain", "sub"}));

  // Giving files to another account needs privilege, so this part runs only as root.
  if (::geteuid() == 0) {
    const FileOwner nobody{65534, 65534};
    ASSERT_TRUE(folder->HandOverContents(nobody, root));
    struct stat st {};
    ASSERT_EQ(::stat((root / "sub/inner").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody.user);
    ASSERT_EQ(::stat((root / "sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody.user);
    ASSERT_EQ(::stat((outside / "target").c_str(), &st), 0);
    // The test itself runs as root here, so the outside file it made belongs to user 0 unless the
    // walk followed "sub/link" or "moved".
    EXPECT_EQ(st.st_uid, 0u) << "a link's target is not handed over";
  }
  EXPECT_EQ(testing::StateOf(outside / "target"), target);
}

TEST(FileIo, MakeUniqueFolderGivesANewPrivateFolder) {
  testing::TempDir dir;
  auto a = MakeUniqueFolder(dir.path());
  auto b = MakeUniqueFolder(dir.path());
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), dir.path());
  const std::string name = a->filename().string();
  EXPECT_EQ(name.size(), kUniqueFolderNameLength);
  // The unsigned type matters: isalnum is undefined for negative values other than EOF, which a
  // plain char could give.
  for (unsigned char c : name) EXPECT_TRUE(std::isalnum(c)) << name;
  EXPECT_EQ(ModeOf(*a), 0700u);

  auto missing = MakeUniqueFolder(dir.path() / "missing");
  ASSERT_FALSE(missing);
  const std::string& message = missing.error().message();
  // The rest of the path comes from the name template, so only the fixed start and end of the
  // message are compared.
  EXPECT_TRUE(message.starts_with("mkdtemp " + (dir.path() / "missing").string() + "/")) << message;
  EXPECT_TRUE(message.ends_with(": no such file or directory")) << message;
}

// Opening must keep the earlier run's text, and a line printed after CloseFile must not reach the
// file. Checking the start and the end avoids depending on the time stamp before "one".
TEST(LogFile, LinesAreAppendedUntilTheFileIsClosed) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "agent.log";
  WriteText(file, "earlier\n");
  ASSERT_TRUE(OpenLogFile(file));
  log::Print("one");
  log::CloseFile();
  log::Print("two");
  const std::string text = ReadText(file);
  EXPECT_TRUE(text.starts_with("earlier\n")) << text;
  EXPECT_TRUE(text.ends_with(" one\n")) << text;
  EXPECT_EQ(text.find("two"), std::string::npos) << text;

  auto failed = OpenLogFile(dir.path() / "missing" / "agent.log");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "open " + (dir.path() / "missing" / "agent.log").string() +
                                          ": no such file or directory");
}

// A listening socket made in a folder: listed under its path, with the mode
// asked for; a name taken, or a path that does not end in the name, makes
// none.
TEST(FileIo, FolderListensOnASocketOfItsOwn) {
  testing::TempDir dir;
  auto folder = Folder::Open(dir.path());
  ASSERT_TRUE(folder) << folder.error().message();
  const std::string path = (dir.path() / "php.sock").string();
  auto listener = folder->ListenSocket("php.sock", 4096, 0660, path);
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_TRUE(UnixSocketListening(path));
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Exactly 0660 even under a umask that would cut it, because the mode is set with chmod after
  // bind.
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  struct Case {
    const char* name;
    std::string entry;
    std::string shown;
    std::string error;
  };
  // "taken" passes the path check and fails at bind, since the first socket's entry exists.
  // "elsewhere" is refused before a socket is made, because the path ends in "php.sock" and not in
  // "other.sock".
  const Case cases[] = {
      {"taken", "php.sock", path, "listen " + path + ": address already in use"},
      {"elsewhere", "other.sock", path, "listen " + path + ": not a socket path for other.sock"},
  };
  for (const auto& c : cases) {
    auto again = folder->ListenSocket(c.entry, 16, 0660, c.shown);
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error().message(), c.error) << c.name;
  }
  EXPECT_TRUE(UnixSocketListening(path)) << "the first one stays";
  // Closing the descriptor ends the listening but leaves the entry in the folder, so the check
  // below asks for a listener and not for a file.
  listener->reset();
  EXPECT_FALSE(UnixSocketListening(path));
}

// The message parts of the lines of `files`, oldest file first.
std::vector<std::string> Messages(const std::vector<fs::path>& files) {
  std::vector<std::string> out;
  for (const auto& file : files) {
    std::string text = ReadText(file);
    // Each round handles one line ended by a newline; text after the last newline is ignored.
    for (std::size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos;
         pos = end + 1) {
      out.push_back(text.substr(pos + 20, end - pos - 20));  // after "YYYY/MM/DD HH:MM:SS "
    }
  }
  return out;
}

// Both ends are included, and `from` above `to` gives an empty list. Two digits keep the lines
// equally long up to 99, which the byte counts in the rotation tests rely on.
std::vector<std::string> Numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(fmt::format("line {:02}", i));
  return out;
}

// Lines of 28 bytes ("2026/12/16 23:59:59 line 07\n") into files of at most
// 100: three lines a file, the two newest old files kept, nothing lost
// between them.
TEST(LogFile, RotatesAtItsSizeKeepingTheNewestOldFiles) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "agent.log";
  WriteText(file, std::string(50, '-') + "\n");  // an earlier run's 51 bytes: one line more fits
  ASSERT_TRUE(OpenLogFile(file, {.max_bytes = 100, .keep = 2}));
  for (const auto& line : Numbered(1, 10)) log::Print(line);
  log::CloseFile();
  // The earlier run's text and line 01 went with the oldest file.
  EXPECT_EQ(Messages({file.string() + ".2", file.string() + ".1", file}), Numbered(2, 10));
  // With `keep` at 2 there are at most the current file and two old ones, so the fourth file's
  // worth of text has been dropped.
  EXPECT_FALSE(fs::exists(file.string() + ".3"));
}

// A rotation that cannot rename the file (a folder where the old file
// goes) leaves the lines where they were going and says so; once the way
// is free, the next rotation goes through.
TEST(LogFile, ARotationThatFailsKeepsEveryLine) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "agent.log";
  // A file cannot be renamed onto a folder, which is the "is a directory" error expected in the
  // note.
  fs::create_directories(file.string() + ".1/in-the-way");
  ASSERT_TRUE(OpenLogFile(file, {.max_bytes = 100, .keep = 1}));
  for (const auto& line : Numbered(1, 4)) log::Print(line);
  const std::string note =
      "warn: could not rotate the agent log: rename " + file.string() + ": is a directory";
  std::vector<std::string> expected = Numbered(1, 3);
  expected.push_back(note);
  expected.push_back("line 04");
  EXPECT_EQ(Messages({file}), expected);

  // Clears the way while the log stays open, so the later rotation has to come from the running
  // log and not from a reopened one.
  fs::remove_all(file.string() + ".1");
  for (const auto& line : Numbered(5, 9)) log::Print(line);
  log::CloseFile();
  // Retried once another 100 bytes were written: after line 07.
  expected.push_back("line 05");
  expected.push_back("line 06");
  expected.push_back("line 07");
  EXPECT_EQ(Messages({file.string() + ".1"}), expected);
  EXPECT_EQ(Messages({file}), Numbered(8, 9));
}

}  // namespace
}  // namespace zentrova::platform
