/*
 * Runs the checksum and extraction functions on real files in scratch folders and compares the
 * exact error texts and what is left on disk. Tables of cases share one loop per test. Archives
 * that the builder will not make, with a false size, a changed content byte or one name twice,
 * come from patching the bytes of a good archive with PutLE32 or Patch. Paths known only at run
 * time stand in the tables as {dest} or {zip}, which Fill replaces before the comparison.
 */
#include "runtimes/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/process.h"
#include "testing/test_support.h"
#include "testing/zip_builder.h"

namespace zentrova::runtimes {
namespace {
namespace fs = std::filesystem;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Archives are built with libzip itself (testing/zip_builder.h).
using Entry = testing::ZipEntry;
using testing::MakeZip;
constexpr auto Unix = testing::ZipUnixMode;
constexpr auto Dir = testing::ZipDir;

// Every path below `dir`, relative to it, folders ending in "/".
std::set<std::string> Tree(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = e.path().lexically_relative(dir).string();
    // is_directory follows links, so the second test is needed to list a link to a folder as a
    // plain name. The iterator does not descend into such a link either.
    out.insert(e.is_directory() && !e.is_symlink() ? rel + "/" : rel);
  }
  return out;
}

// `text` with every "{key}" replaced by `value`.
std::string Fill(std::string text, const std::string& key, const std::string& value) {
  const std::string mark = "{" + key + "}";
  // Each search starts again at the front, so `value` must not contain the mark itself or the loop
  // would not end.
  for (size_t at; (at = text.find(mark)) != std::string::npos;)
    text.replace(at, mark.size(), value);
  return text;
}

mode_t Umask() {
  // The umask can only be read by setting it, so it is 0 for a moment for the whole process, until
  // the next line puts it back.
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

mode_t ModeOf(const fs::path& file) {
  // Zeroed, so that after a failed lstat the function returns mode 0 and the caller's checks fail
  // too. lstat reports a link as a link, where stat would describe its target.
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
  return st.st_mode;
}

// ---- checksum ----

// SHA-256 of "hello\n".
constexpr char kHelloDigest[] = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

TEST(ArchiveTest, Sha256File) {
  TempDir tmp;
  WriteText(tmp.path() / "empty", "");
  WriteText(tmp.path() / "hello", "hello\n");
  EXPECT_EQ(Sha256File(tmp.path() / "empty").value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256File(tmp.path() / "hello").value(), kHelloDigest);
  // Larger than one read chunk.
  WriteText(tmp.path() / "big", std::string(3 << 20, 'z'));
  // Three MiB take at least three rounds of the 1 MiB buffer. Only the length is compared: 32
  // digest bytes give 64 digits.
  EXPECT_EQ(Sha256File(tmp.path() / "big").value().size(), 64u);
}

TEST(ArchiveTest, VerifyFileChecksum) {
  TempDir tmp;
  const fs::path file = tmp.path() / "hello";
  WriteText(file, "hello\n");
  std::string upper = kHelloDigest;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const std::string missing = (tmp.path() / "missing").string();
  // The message repeats `expected` untrimmed: " 00ff " puts two spaces after "expected" and one
  // before the comma. An empty `expected` is a mismatch like any other, not a way to skip the
  // check.
  struct Case {
    std::string file;
    std::string expected;
    std::string error;  // empty: matches
  } cases[] = {
      {file, kHelloDigest, ""},
      {file, upper, ""},
      {file, std::string(" \t") + kHelloDigest + "\r\n", ""},
      {file, " 00ff ", "checksum mismatch: expected  00ff , got " + std::string(kHelloDigest)},
      {file, "", "checksum mismatch: expected , got " + std::string(kHelloDigest)},
      {missing, kHelloDigest, "open " + missing + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Status s = VerifyFileChecksum(c.file, c.expected);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful Status.
      EXPECT_TRUE(s.has_value()) << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

// ---- extraction ----

TEST(ArchiveTest, ExtractsFoldersFilesAndModes) {
  TempDir tmp;
  const fs::path archive = tmp.path() / "runtime.zip";
  // Neither "bin" nor "php-8.2" exists yet, so the first run also has to create the parents of the
  // destination.
  const fs::path dest = tmp.path() / "bin" / "php-8.2";
  // The cases cover the branches of ClassifyEntry. 0750 has no type bits and counts as a regular
  // file. Unix attributes of 0 skip the Unix branch and end at the default 0644. For DOS, 0x21 has
  // the read-only bit 0x01 set and gives 0444, while 0x20 does not and gives 0644.
  struct ModeCase {
    std::string name;
    zip_uint8_t opsys;
    zip_uint32_t attributes;
    mode_t want;  // before the umask
  } modes[] = {
      {"app/bin/tool", ZIP_OPSYS_UNIX, Unix(S_IFREG | 0755), 0755},
      {"app/setuid", ZIP_OPSYS_UNIX, Unix(S_IFREG | S_ISUID | S_ISGID | S_ISVTX | 0755), 0755},
      {"app/private", ZIP_OPSYS_UNIX, Unix(S_IFREG | 0600), 0600},
      {"app/perm-only", ZIP_OPSYS_UNIX, Unix(0750), 0750},
      {"app/no-unix-mode", ZIP_OPSYS_UNIX, 0, 0644},
      {"app/dos.txt", ZIP_OPSYS_DOS, 0x20, 0644},
      {"app/dos-readonly.txt", ZIP_OPSYS_DOS, 0x21, 0444},
      {"app/ntfs-readonly.txt", ZIP_OPSYS_WINDOWS_NTFS, 0x01, 0444},
  };
  // "app/empty/" holds no file, so it can appear in the tree only through its own entry.
  std::vector<Entry> entries = {Dir("app/"), Dir("app/bin/"), Dir("app/empty/")};
  for (const ModeCase& m : modes) {
    // Each file holds its own name, so content written to the wrong path would show. The tool is a
    // real script because it is run at the end.
    std::string content = m.name == "app/bin/tool" ? "#!/bin/sh\necho hello from tool\n" : m.name;
    entries.push_back(
        Entry{.name = m.name, .content = content, .attributes = m.attributes, .opsys = m.opsys});
  }
  // Parents without their own entries, and Windows separators.
  entries.push_back(Entry{.name = "app/lib/deep/data.txt", .content = "data"});
  entries.push_back(Entry{.name = "win\\style\\file.txt", .content = "win"});
  entries.push_back(Entry{.name = "./dot/./file.txt", .content = "dot"});
  MakeZip(archive, entries);

  // A second run extracts over the first one's files, read-only ones included.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    // The names seen so far belong to one call of Unzip, so the second run does not count its
    // entries as duplicates.
    Status s = Unzip(archive, dest);
    ASSERT_TRUE(s.has_value()) << s.error().message();
  }
  EXPECT_EQ(Tree(dest),
            (std::set<std::string>{"app/", "app/bin/", "app/bin/tool", "app/empty/", "app/setuid",
                                   "app/private", "app/perm-only", "app/no-unix-mode",
                                   "app/dos.txt", "app/dos-readonly.txt", "app/ntfs-readonly.txt",
                                   "app/lib/", "app/lib/deep/", "app/lib/deep/data.txt", "win/",
                                   "win/style/", "win/style/file.txt", "dot/", "dot/file.txt"}));
  // Wanted modes are masked as the system masks them: under a umask of 077, 0755 becomes 0700.
  const mode_t mask = Umask();
  for (const ModeCase& m : modes) {
    SCOPED_TRACE(m.name);
    mode_t mode = ModeOf(dest / m.name);
    EXPECT_TRUE(S_ISREG(mode));
    // 07777 keeps the setuid, setgid and sticky bits in the comparison, so "app/setuid" fails here
    // if one of them gets through.
    EXPECT_EQ(mode & 07777, m.want & ~mask);
  }
  // This folder has no entry and was made on the way to data.txt. Only 0777 is compared, since a
  // new folder can inherit setgid from its parent.
  EXPECT_EQ(ModeOf(dest / "app/lib/deep") & 0777, 0755 & ~mask);
  EXPECT_EQ(ReadText(dest / "app/lib/deep/data.txt"), "data");
  EXPECT_EQ(ReadText(dest / "win/style/file.txt"), "win");
  EXPECT_EQ(ReadText(dest / "app/dos.txt"), "app/dos.txt");

  // Running the script shows that the execute bits work and that the content arrived whole.
  platform::SpawnOptions run{.program = dest / "app/bin/tool"};
  auto result = platform::RunCommand(run, std::chrono::seconds(10));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->status.code, 0);
  EXPECT_EQ(result->out, "hello from tool\n");
}

TEST(ArchiveTest, LargeEntryStreamsWhole) {
  TempDir tmp;
  std::string content;
  // Five MiB exceed the 1 MiB copy buffer, so CopyEntry has to loop. The counted lines all differ,
  // so a lost, repeated or swapped chunk changes the text, which a run of one letter could hide.
  for (int i = 0; content.size() < (5u << 20); ++i) content += std::to_string(i) + "\n";
  MakeZip(tmp.path() / "a.zip", {{.name = "big.txt", .content = content}});
  Status s = Unzip(tmp.path() / "a.zip", tmp.path() / "dest");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // Compared with == inside EXPECT_TRUE so that a failure does not print megabytes of text.
  EXPECT_TRUE(ReadText(tmp.path() / "dest/big.txt") == content);
}

TEST(ArchiveTest, RefusesNamesOutsideTheDestination) {
  // `joined` is the cleaned path that the message shows, not a place that was written to.
  // "a/../b.txt" would stay inside the destination but is refused all the same, because a ".."
  // step is enough. "./" leaves no steps at all. ".." cleans to the scratch root with a trailing
  // slash, which is also what appending an empty path yields.
  struct Case {
    std::string name;
    std::string joined;  // relative to the scratch root
  } cases[] = {
      {"../evil.txt", "evil.txt"},
      {"a/../../evil.txt", "evil.txt"},
      {"../dest-sibling/evil.txt", "dest-sibling/evil.txt"},
      {"..\\evil.txt", "evil.txt"},
      {"a\\..\\..\\evil.txt", "evil.txt"},
      {"a/../b.txt", "dest/b.txt"},
      {"/etc/evil.txt", "dest/etc/evil.txt"},
      {"\\evil.txt", "dest/evil.txt"},
      {"C:/evil.txt", "dest/C:/evil.txt"},
      {"c:evil.txt", "dest/c:evil.txt"},
      {"bad\x01name.txt", "dest/bad\x01name.txt"},
      {"line\nbreak.txt", "dest/line\nbreak.txt"},
      {"./", "dest/"},
      {"..", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case lets the tree below cover the surroundings of dest too, so a file
    // that landed beside it would be seen.
    TempDir tmp;
    const fs::path archive = tmp.path() / "a.zip";
    const fs::path dest = tmp.path() / "dest";
    MakeZip(archive, {{.name = "first.txt", .content = "1"},
                      {.name = c.name, .content = "evil"},
                      {.name = "after.txt", .content = "2"}});
    Status s = Unzip(archive, dest);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(),
              "illegal file path in archive: " + (tmp.path() / c.joined).string());
    // Stopped at the entry; what came before stays.
    EXPECT_EQ(Tree(tmp.path()), (std::set<std::string>{"a.zip", "dest/", "dest/first.txt"}));
  }
}

TEST(ArchiveTest, RefusesLinksAndSpecialEntries) {
  // All cases use the name "link", so one expected path serves them. The stored type alone
  // decides: a link is refused whether its target is absolute or relative, and a FIFO, device or
  // socket falls into the default branch of ClassifyEntry.
  struct Case {
    Entry entry;
    std::string error;  // followed by the joined path
  } cases[] = {
      {{.name = "link", .content = "/etc/passwd", .attributes = Unix(S_IFLNK | 0777)},
       "link entry in archive not allowed: "},
      {{.name = "link", .content = "../outside", .attributes = Unix(S_IFLNK | 0755)},
       "link entry in archive not allowed: "},
      {{.name = "link", .attributes = Unix(S_IFIFO | 0644)},
       "special file entry in archive not allowed: "},
      {{.name = "link", .attributes = Unix(S_IFCHR | 0644)},
       "special file entry in archive not allowed: "},
      {{.name = "link", .attributes = Unix(S_IFSOCK | 0644)},
       "special file entry in archive not allowed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.attributes);
    TempDir tmp;
    const fs::path dest = tmp.path() / "dest";
    MakeZip(tmp.path() / "a.zip", {c.entry});
    Status s = Unzip(tmp.path() / "a.zip", dest);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.error + (dest / "link").string());
    // dest itself exists, because Unzip creates it before it looks at the entries one by one.
    EXPECT_TRUE(fs::is_empty(dest));
  }
}

TEST(ArchiveTest, NeverWritesThroughLinksInTheDestination) {
  // A link is treated differently by position. As the last step of a file entry it goes to
  // ReplaceFile and is replaced. As a parent, or as any step of a folder entry, it goes through
  // OpenFolders and is refused, which is why "lib/" fails although nothing would be written below
  // it.
  struct Case {
    std::string entry;
    std::string error;  // empty: extracted
  } cases[] = {
      {"file.txt", ""},  // the link is replaced by the file
      {"lib/evil.txt", "extract {dest}/lib/evil.txt: {dest}/lib is a symbolic link"},
      {"lib/sub/", "extract {dest}/lib/sub/: {dest}/lib is a symbolic link"},
      {"lib/", "extract {dest}/lib/: {dest}/lib is a symbolic link"},
      {"dir/target.txt", ""},  // a real folder inside the destination
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    TempDir tmp;
    const fs::path outside = tmp.path() / "outside";
    const fs::path dest = tmp.path() / "dest";
    fs::create_directories(outside);
    fs::create_directories(dest / "dir");
    WriteText(outside / "target.txt", "original");
    fs::create_directory_symlink(outside, dest / "lib");
    fs::create_symlink(outside / "target.txt", dest / "file.txt");
    // A hard link inside the destination keeps its other name's content too.
    fs::create_hard_link(outside / "target.txt", dest / "dir" / "target.txt");

    // The trailing slash in the table decides whether a folder entry or a file entry is built.
    Entry entry = c.entry.back() == '/' ? Dir(c.entry) : Entry{.name = c.entry, .content = "new"};
    MakeZip(tmp.path() / "a.zip", {entry});
    Status s = Unzip(tmp.path() / "a.zip", dest);
    if (c.error.empty()) {
      ASSERT_TRUE(s.has_value()) << s.error().message();
      // Both checks are needed: ReadText would also find "new" if the content had been written
      // through a link that is still there.
      EXPECT_FALSE(fs::is_symlink(dest / c.entry));
      EXPECT_EQ(ReadText(dest / c.entry), "new");
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), Fill(c.error, "dest", dest.string()));
    }
    // Checked after successes as well. The hard link shares its content with outside/target.txt,
    // so truncating dest/dir/target.txt instead of replacing it would change "original" here.
    EXPECT_EQ(Tree(outside), (std::set<std::string>{"target.txt"}));
    EXPECT_EQ(ReadText(outside / "target.txt"), "original");
  }
}

// The offset of the first occurrence of `what` in `data`; fails the test if absent.
size_t Find(const std::string& data, const std::string& what) {
  size_t at = data.find(what);
  EXPECT_NE(at, std::string::npos) << "not in archive: " << what;
  // Returns 0 when the text is absent, so the caller's indexing stays in range while the failed
  // expectation marks the test.
  return at == std::string::npos ? 0 : at;
}

void PutLE32(std::string& data, size_t at, uint32_t value) {
  // Lowest byte first, as ZIP stores its numbers: 1000 is 0x3e8 and becomes e8 03 00 00. The four
  // bytes must already exist, since the string is not extended.
  for (int i = 0; i < 4; ++i) data[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

TEST(ArchiveTest, DamagedArchives) {
  TempDir tmp;
  const fs::path good = tmp.path() / "good.zip";
  const std::string text = "the quick brown fox jumps over the lazy dog\n";
  // a.txt is stored uncompressed so that its text can be found and changed in the raw archive
  // bytes.
  MakeZip(good, {{.name = "a.txt", .content = text, .store = true},
                 {.name = "b.txt", .content = std::string(100000, 'b')}});
  const std::string bytes = ReadText(good);

  std::string flipped = bytes;  // one content byte changed: the CRC no longer matches
  // One letter for another keeps the length, so all offsets in the archive stay right and only the
  // checksum differs.
  flipped[Find(flipped, "quick")] = 'Q';

  // A ZIP file is opened from the directory at its end, so the first half alone is not recognised
  // as an archive.
  std::string truncated = bytes.substr(0, bytes.size() / 2);

  // An entry that inflates far beyond the size it declares (a zip bomb).
  const fs::path bomb_src = tmp.path() / "bomb-src.zip";
  MakeZip(bomb_src, {{.name = "bomb.txt", .content = std::string(4 << 20, 'x')}});
  std::string bomb = ReadText(bomb_src);
  // The size is held twice, 22 bytes into the local header and 24 bytes into the central directory
  // record. Both are set to 1000, so the headers agree with each other and only the 4 MiB of
  // content contradict them.
  PutLE32(bomb, Find(bomb, "PK\x03\x04") + 22, 1000);
  PutLE32(bomb, Find(bomb, "PK\x01\x02") + 24, 1000);

  struct Case {
    std::string label;
    std::string data;  // absent file when empty
    std::string error;
  } cases[] = {
      {"not a zip", "hello, this is not an archive", "open {zip}: not a zip archive"},
      {"truncated", truncated, "open {zip}: not a zip archive"},
      {"crc", flipped, "read a.txt: CRC error"},
      {"bomb", bomb, "read bomb.txt: content larger than the declared 1000 bytes"},
      {"missing", "", "open {zip}: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path zip = tmp.path() / (c.label + ".zip");
    const fs::path dest = tmp.path() / (c.label + "-dest");
    // The "missing" case has no data, so its file is never created and the open fails.
    if (!c.data.empty()) WriteText(zip, c.data);
    Status s = Unzip(zip, dest);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), Fill(c.error, "zip", zip.string()));
    if (c.label == "bomb") {
      // CopyEntry compares the running total with the declared size before it writes, so the chunk
      // that goes beyond 1000 bytes is not written.
      EXPECT_LE(fs::file_size(dest / "bomb.txt"), 1000u);
    }
  }
}

// `data` with every occurrence of `from` replaced by `to` (of the same length).
std::string Patch(std::string data, const std::string& from, const std::string& to) {
  // Equal lengths keep the archive's offsets valid, and the name is changed in the local header
  // and the central directory alike. `to` must not contain `from`, or the loop would not end.
  for (size_t at; (at = data.find(from)) != std::string::npos;) data.replace(at, from.size(), to);
  return data;
}

TEST(ArchiveTest, RefusesArchivesBeyondItsLimits) {
  TempDir tmp;
  // Small enough to cross with a handful of entries; each case goes past one bound or repeats a
  // name.
  const UnzipLimits small{.max_bytes = 4096, .max_entries = 4};
  auto file = [](std::string name, size_t size) {
    return Entry{.name = std::move(name), .content = std::string(size, 'x'), .store = true};
  };

  // An entry that declares 10 bytes and holds 1000: the sizes declared pass,
  // the bytes written do not.
  const fs::path honest = tmp.path() / "lie-src.zip";
  // With lie.txt declared as 10 bytes the sum is 4010, which passes the limit of 4096. After
  // first.txt 96 bytes remain, and the 1000 bytes read from lie.txt exceed them. The budget is
  // checked before the entry's own size, so the message is about the archive.
  MakeZip(honest, {file("first.txt", 4000), file("lie.txt", 1000)});
  std::string lie = ReadText(honest);
  // The name follows 30 bytes of local header and 46 bytes of central directory record, so
  // subtracting these gives the start of each. The first match is the local header, the last one
  // the central directory.
  PutLE32(lie, lie.find("lie.txt") - 30 + 22, 10);   // local header
  PutLE32(lie, lie.rfind("lie.txt") - 46 + 24, 10);  // central directory

  // libzip will not add one name twice; a second name of the same length
  // becomes the first one afterwards.
  const fs::path twice_src = tmp.path() / "twice-src.zip";
  MakeZip(twice_src,
          {{.name = "bin/php", .content = "first"}, {.name = "bin/phq", .content = "second"}});

  // The tree also tells how far the extraction got. lie.txt is listed because its file is opened
  // before its content is counted. In "same folder", "bin/" and "bin//" both reduce to the single
  // step "bin".
  struct Case {
    std::string label;
    std::vector<Entry> entries;  // or `data` when empty
    std::string data;
    std::string error;
    std::set<std::string> tree;  // what stays in dest ({} when not even created)
  } cases[] = {
      {"entries",
       {file("a", 1), file("b", 1), file("c", 1), file("d", 1), file("e", 1)},
       "",
       "archive has 5 entries, more than the 4 allowed",
       {}},
      {"declared",
       {file("a", 2000), file("b", 3000)},
       "",
       "archive unpacks to 5000 bytes, more than the 4096 bytes allowed",
       {}},
      {"written",
       {},
       lie,
       "archive unpacks to more than the 4096 bytes allowed",
       {"first.txt", "lie.txt"}},
      {"same name",
       {},
       Patch(ReadText(twice_src), "bin/phq", "bin/php"),
       "duplicate file path in archive: {dest}/bin/php",
       {"bin/", "bin/php"}},
      {"same name cleaned",
       {{.name = "bin/php", .content = "first"}, {.name = "bin/./php", .content = "second"}},
       "",
       "duplicate file path in archive: {dest}/bin/php",
       {"bin/", "bin/php"}},
      {"same name windows",
       {{.name = "bin/php", .content = "first"}, {.name = "bin\\php", .content = "second"}},
       "",
       "duplicate file path in archive: {dest}/bin/php",
       {"bin/", "bin/php"}},
      {"same folder",
       {Dir("bin/"), Dir("bin//")},
       "",
       "duplicate file path in archive: {dest}/bin/",
       {"bin/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path zip = tmp.path() / (c.label + ".zip");
    const fs::path dest = tmp.path() / (c.label + "-dest");
    if (c.data.empty()) {
      MakeZip(zip, c.entries);
    } else {
      WriteText(zip, c.data);
    }
    Status s = Unzip(zip, dest, small);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), Fill(c.error, "dest", dest.string()));
    // The entry count and the declared sum are checked before dest is created. Tree would throw on
    // a missing folder, hence the continue.
    if (c.tree.empty()) {
      EXPECT_FALSE(fs::exists(dest));
      continue;
    }
    EXPECT_EQ(Tree(dest), c.tree);
    uintmax_t written = 0;
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
      if (e.is_regular_file()) written += e.file_size();
    }
    // In the "written" case this finds the 4000 bytes of first.txt, with lie.txt left empty.
    EXPECT_LE(written, small.max_bytes);
    if (c.label.starts_with("same name")) {
      // The name is checked before the second entry's file is opened, so the first content
      // survives.
      EXPECT_EQ(ReadText(dest / "bin/php"), "first");
    }
  }
}

TEST(ArchiveTest, RefusesMoreThanTheFreeSpaceBeforeWriting) {
  TempDir tmp;
  const fs::path dest = tmp.path() / "dest";
  // Entries of one byte that each declare nearly 4 GiB, enough of them to
  // exceed what the file system has free.
  constexpr uint32_t kDeclared = 0xfffffff0;
  const uintmax_t free = fs::space(tmp.path()).available;
  // The division rounds down, so one more entry takes the sum past the free space. With 10 GiB
  // free, 10737418240 / 4294967280 gives 2, and 3 entries declare 12884901840 bytes.
  const size_t count = free / kDeclared + 1;
  std::vector<Entry> entries;
  for (size_t i = 0; i < count; ++i) {
    entries.push_back({.name = "f" + std::to_string(100000 + i), .content = "x", .store = true});
  }
  MakeZip(tmp.path() / "src.zip", entries);
  std::string data = ReadText(tmp.path() / "src.zip");
  // Only the central directory is patched, since the declared sizes are read from there. The local
  // headers can keep their 1 byte because no entry is opened before the refusal.
  for (size_t at = 0; (at = data.find("PK\x01\x02", at)) != std::string::npos; at += 4) {
    PutLE32(data, at + 24, kDeclared);
  }
  WriteText(tmp.path() / "a.zip", data);

  // The largest possible max_bytes lets the first check pass, so the free space becomes the
  // smaller bound and decides.
  Status s = Unzip(tmp.path() / "a.zip", dest, {.max_bytes = UINT64_MAX});
  ASSERT_FALSE(s.has_value());
  const std::string& text = s.error().message();
  // Only the start and the end are compared: other programs may change the free space between the
  // measurement above and the one in Unzip.
  EXPECT_TRUE(text.starts_with("archive unpacks to " + std::to_string(count * kDeclared) +
                               " bytes, more than the "))
      << text;
  EXPECT_TRUE(text.ends_with(" bytes free in " + dest.string())) << text;
  // dest has to exist for its free space to be measured, so it is there but empty.
  EXPECT_TRUE(fs::is_empty(dest));
}

TEST(ArchiveTest, EmptyArchive) {
  TempDir tmp;
  // The end-of-central-directory record alone.
  WriteText(tmp.path() / "empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  // The record is 4 signature bytes and 18 zeros, so it counts no entries. The entry loop does not
  // run, yet dest is created and the call succeeds.
  Status s = Unzip(tmp.path() / "empty.zip", tmp.path() / "dest");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_TRUE(fs::is_empty(tmp.path() / "dest"));
}

}  // namespace
}  // namespace zentrova::runtimes
