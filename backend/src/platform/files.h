#pragma once

// File helpers that keep state files whole.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace zentrova::platform {

// Root never follows a symbolic link inside a folder another account can
// write: that account could point it at any file. So the writers here, and
// ReadFile with Links::kNoForeign, walk a path one step at a time below open
// folder handles, and follow a link on the way (the last step's included)
// only when no account but root or this process's could have put it there:
// the link and the folder holding it are owned by root or by this process's
// account, and the folder has no group or other write bits (whether sticky or
// not). Any other link fails the call with ErrorKind::kDenied "<what>: <path
// to the link> is a symbolic link in a folder another account can write";
// nothing is written, and the link and what it names are left as they are.
// (Refusing loses nothing: replacing the link by a file would drop the link
// and leave the file it names stale.) A thread acting as the session account
// (ActAsAccount) counts that account as its own: the kernel checks each step
// with the account's rights, so the user's own links are followed as the
// user would follow them, and a replaced file keeps only what the account
// may give it (its group when allowed).

// Which links ReadFile follows.
enum class Links {
  kFollow,     // every one, as the system does
  kNoForeign,  // only those the rule above trusts (for files in folders that
               // a server's account writes)
};

// Reads a whole file. A missing file is ErrorKind::kNotFound ("open <path>:
// no such file or directory").
Result<std::string> ReadFile(const std::filesystem::path& path, Links links = Links::kFollow);

// Which owner and permission bits a rewritten file ends up with.
enum class FileAccess {
  // An existing file keeps its owner and permission bits (a user's chmod or
  // chown survives the rewrite); a new file gets the requested mode.
  kKeepOld,
  // As kKeepOld, with the group and other bits removed from either: files
  // that hold a secret.
  kKeepOldPrivate,
  // Always the requested mode, owned by this process: files whose trust rests
  // on their owner and mode (task definitions, trust anchors).
  kAsRequested,
};

// Replaces the file's content atomically: writes a new temporary file (a
// random name, never through a link) in the same folder, gives it its owner
// and permission bits as `access` says, flushes it to disk and renames it over
// `path`. Links on the way and at `path` are followed as the rule above says
// (a trusted link at `path` is written through: the file it names is
// replaced and keeps its owner and mode); the folder is held open from the
// walk to the rename, and the old file's owner and mode are read from the old
// file itself and given to the temporary file through its descriptor, so
// nothing is reached twice by path. The owner is taken over when this process
// is root; otherwise only the group is tried (one of ours; a refusal is no
// error) and the file becomes ours. On failure the old file is left as it was
// and the temporary file is removed. Errors read "write <path>: <reason>".
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                       unsigned mode = 0644, FileAccess access = FileAccess::kKeepOld);

// Rewrites an existing regular file in place (emptied, then written), for a
// file whose folder takes no new file from this process. Links on the way as
// the rule above says; the file is opened without waiting on a FIFO and
// written only when it is a regular file ("<path> is not a regular file").
// Not atomic: a reader may see half the text. Errors read "write <path>:
// <reason>"; a missing file is kNotFound, nothing is created.
Status RewriteFileInPlace(const std::filesystem::path& path, std::string_view data);

// Serialises the writers of one file inside this process: read-modify-write
// edits of files that several parts of the agent change (a server's main
// configuration file, its vhost file, a php.ini) hold this lock from the read
// to the write (`MutexLock lock(platform::FileMutex(path))`). Paths are
// compared in their absolute, normalised form; the mutex lives as long as
// the process.
Mutex& FileMutex(const std::filesystem::path& path);

// What EditFile does when the file does not exist.
enum class MissingFile {
  kFail,       // returns ReadFile's error (kNotFound); `edit` is not called
  kLeave,      // does nothing and succeeds; `edit` is not called
  kEditEmpty,  // calls `edit` with an empty text; what it returns creates the file
};

// A change of a file's text: the new text, nullopt to leave the file as it
// is, or an error.
using TextEdit = std::function<Result<std::optional<std::string>>(std::string_view old)>;

// The locked read-edit-write of a text file: holds FileMutex(path) from the
// read to the write, reads the whole file, lets `edit` make the new text and
// writes it as WriteFileAtomic does (an existing file keeps its owner and
// mode, a new one gets `new_mode`), into the folder the read found: links as
// the rule above says, for the read too. A returned text is written even when it equals
// the old one; nullopt writes nothing. `edit` runs under the file's lock and
// must not edit the same file. A read error other than a missing file (see
// `missing`), the edit's error and the write error are returned as they are.
Status EditFile(const std::filesystem::path& path, MissingFile missing, const TextEdit& edit,
                unsigned new_mode = 0644);

// Whether this process may create entries in the folder (with its
// effective rights); false when the folder does not exist.
bool MayCreateIn(const std::filesystem::path& dir);

// The bytes an account without root's reserve may still write on the file
// system that holds `path` (or, when it does not exist, its nearest existing
// parent). Errors read "free space of <path>: <reason>".
Result<std::uint64_t> FreeSpace(const std::filesystem::path& path);

// Creates the folder and its parents with mode 0755 (less the umask), each
// below the handle of the one before; links as the rule above says. Errors
// read "mkdir <dir>: <reason>".
Status MakeDirs(const std::filesystem::path& dir);

// Removes the temporary files that atomic writes of the file `name` in
// `folder` (WriteFileAtomic, Folder::WriteFileAtomic) left behind when their
// process ended between creating one and renaming it: regular files named
// exactly as those writers name them, ".<name>.tmp-" and their random suffix
// (twelve lower-case hexadecimal digits, or six lower-case letters and
// digits); nothing else. Entries are looked at without following a link and
// removed through the folder's handle, so a link named like one, and what it
// names, stay as they are. Only while no writer of `name` runs (a live
// writer's temporary file would go too). Returns the names removed; errors:
// the folder cannot be opened or listed, or a file cannot be removed (the
// first such failure; nothing more is removed).
Result<std::vector<std::string>> RemoveAtomicWriteLeftovers(const std::filesystem::path& folder,
                                                            const std::string& name);

// The same removal for every file name at once, in `folder` and each folder
// below it: regular files named ".<name>.tmp-" and a random suffix as above,
// for any non-empty <name>. Folders are entered through the handle of the
// one above and never through a link; the folders named in `skip` (names
// directly in `folder`) are left out, and so is what lies deeper than
// `max_depth` steps. Only while no atomic writer works below `folder`.
// Returns the paths removed; errors: the first folder that cannot be opened
// or listed, or a file that cannot be removed (nothing more is removed).
Result<std::vector<std::filesystem::path>> RemoveAtomicWriteLeftoversBelow(
    const std::filesystem::path& folder, const std::vector<std::string>& skip, int max_depth);

}  // namespace zentrova::platform
