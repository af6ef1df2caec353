#pragma once

// The file operations of a runtime installation that work on the downloaded
// archive: its SHA-256 check and its extraction into the target folder.
// Both read the archive as a stream; neither holds it in memory.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zentrova::runtimes {

// The SHA-256 digest of the whole file as 64 lower-case hexadecimal digits.
// An unreadable file fails with the read error ("open <file>: ...").
Result<std::string> Sha256File(const std::filesystem::path& file);

// Compares the file's SHA-256 digest with `expected`, trimmed of surrounding
// white space and without regard to case. A mismatch fails with
// "checksum mismatch: expected <expected as given>, got <computed digits>".
Status VerifyFileChecksum(const std::filesystem::path& file, std::string_view expected);

// What one extraction may write. Runtimes hold a few thousand files and at
// most a few gigabytes; anything far beyond is a broken or hostile archive.
inline constexpr uint64_t kMaxUnpackedBytes = uint64_t{8} << 30;
inline constexpr uint64_t kMaxArchiveEntries = 50'000;

struct UnzipLimits {
  uint64_t max_bytes = kMaxUnpackedBytes;  // file content, all entries together
  uint64_t max_entries = kMaxArchiveEntries;
};

// Extracts every entry of the ZIP archive into `dest` (created with its
// parents when missing), in the archive's order. Folders are created 0755;
// files get the permission bits stored in the entry (Unix mode bits 0777
// only, never setuid/setgid/sticky; 0644 for an entry without Unix
// attributes, 0444 for a DOS read-only one), subject to the umask. A file
// that already exists under an entry's name is replaced, not written into.
//
// Refused before anything is written (`dest` is not even created for the
// first two):
//  - more entries than `limits.max_entries`:
//    "archive has <n> entries, more than the <max> allowed";
//  - sizes declared by the entries that add up to more than
//    `limits.max_bytes`: "archive unpacks to <n> bytes, more than the <max>
//    bytes allowed";
//  - the same, over the space free for us on the file system of `dest`:
//    "archive unpacks to <n> bytes, more than the <free> bytes free in <dest>".
//
// Refused, with the extraction stopped there:
//  - a name that is empty, absolute ("/x", "\x", "C:x"), holds a ".." step
//    ("\" counts as a separator) or a control character, or names `dest`
//    itself: "illegal file path in archive: <dest joined with the name>";
//  - a symbolic-link entry: "link entry in archive not allowed: <path>";
//  - any other entry that is neither a file nor a folder (device, FIFO,
//    socket): "special file entry in archive not allowed: <path>";
//  - a path whose folders pass through a symbolic link or a non-folder that
//    already exists inside `dest`: nothing is ever written outside `dest`;
//  - a name that an earlier entry already had, once both are cleaned of "."
//    steps, repeated and trailing separators ("a/./b" is "a/b"):
//    "duplicate file path in archive: <path>";
//  - content that, counted as it is written, would take the total past
//    either bound above, whatever the entries declare: "archive unpacks to
//    more than the <max> bytes allowed" (or "... bytes free in <dest>");
//    nothing past the bound reaches the disk;
//  - an entry that decompresses to more bytes than it declares, or whose
//    CRC does not match its content.
// Any failure is returned; files already written stay (the caller cleans up).
Status Unzip(const std::filesystem::path& archive, const std::filesystem::path& dest,
             const UnzipLimits& limits = {});

}  // namespace zentrova::runtimes
