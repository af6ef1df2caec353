#pragma once

// The runtime registry: binaries.yaml in the root folder, the list of runtime
// binaries known to the agent. The runtimes themselves lie in folders under
// <root>/bin.
//
// File form: one key, `binaries`, a list of Binary records in the
// configuration file's YAML form (four-space indentation, keys in field
// order, an empty list as []). Reading matches keys exactly and ignores
// unknown ones; a missing or null list and an empty file read as no records.
//
// Writers of the file (the search of the bin folder, a removal, the final
// step of an installation) hold BinariesMutex() from reading the file until
// they are done; readers take no lock. No other lock is taken while it is
// held, and it is taken before the job table's lock, never after.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "runtimes/binary.h"

namespace zentrova::runtimes {

// <root>/binaries.yaml and <root>/bin of the root folder `root`.
std::filesystem::path BinariesPath(const std::filesystem::path& root);
std::filesystem::path BinDir(const std::filesystem::path& root);

// The registry lock: it guards binaries.yaml on disk, not memory, so the
// functions that rewrite the file say REQUIRES or EXCLUDES of it.
Mutex& BinariesMutex();

// Reads a registry file. A missing file is ErrorKind::kNotFound, a read or
// YAML failure its error, which names the file ("<path>: yaml: line 3:
// ..."), as does a file whose last line has no end ("<path>: cut short:
// ...": every writer ends it); never fails on an empty file.
Result<Binaries> LoadBinariesFileAt(const std::filesystem::path& path);

// What a writer that rebuilds the list from the bin folder (the search of
// the bin folder, the installer) starts from.
struct StoredBinaries {
  Binaries list;
  // Where a file that did not parse was kept; empty when it parsed.
  std::filesystem::path set_aside;
};

// The records of the registry file at `path`, none when it is missing. The
// list is derived from the runtime folders, so a file that does not parse
// (garbled, cut short: LoadBinariesFileAt's errors) is not an error here: its bytes are kept beside
// it as
// "<name>.damaged-<UTC time, 20261217T193000Z>" (a later one in the same
// second gets "-2", ...), named in `set_aside`, and it counts as no
// records, for the rebuilt list to replace. A file that parses is taken as
// it is, whatever it holds. Errors: the read's (naming the file), or the
// copy's ("keep the damaged <path>: ...").
Result<StoredBinaries> LoadBinariesForRebuild(const std::filesystem::path& path)
    REQUIRES(BinariesMutex());
// Writes the list atomically (folder made 0755; a new file 0644, a replaced
// one keeps its owner and mode).
Status SaveBinariesFile(const std::filesystem::path& path, const Binaries& list);

// The list of BinariesPath(root), for other packages. A missing file is
// kNotFound.
Result<Binaries> LoadBinariesFile(const std::filesystem::path& root);

// The first record of `list` whose id equals `id` exactly; none otherwise.
const Binary* FindBinaryById(const Binaries& list, std::string_view id);

// Trimmed, lexically cleaned ("." and ".." resolved, separators unified, no
// trailing separator) and lower-cased: the key that tells whether two records
// name one folder.
std::string NormalizePathKey(std::string_view path);

// True when `path` lies strictly inside `dir`, compared by path key.
bool PathKeyInside(std::string_view path, std::string_view dir);

// The record's folder still exists and holds its runtime's files: one of its
// programs and its required file (runtimes/rules.h); only the folder for a
// kind and engine no rule knows.
bool BinaryRootStillValid(const Binary& b);

// Folder conventions of installs: an official install's folder name ends in
// "-official" (or it is an "Apache24" folder inside one), a custom one's in
// "-custom".
bool IsOfficialFolderBinary(const Binary& b);
bool IsCustomFolderBinary(const Binary& b);

// Drops records whose folder vanished or lost its markers, and second
// records of one folder; sets ManagedByZentrova on official folders. Records
// without a folder are kept as they are.
Binaries FilterValidExistingBinaries(const Binaries& list);

// The existing list followed by the scanned records whose folder it does not
// have yet.
Binaries MergeBinariesOnRootDir(const Binaries& existing, const Binaries& scanned);

// Gives every record a normalised id, unique in the list ("php-8.3",
// "php-8.3-2", ...).
Binaries EnsureUniqueBinaryIDs(const Binaries& list);
std::string NextAvailableBinaryID(const std::string& id, const std::set<std::string>& taken);
std::string MakeFallbackBinaryID(const Binary& b);
// Lower-cased, trimmed, blanks turned into "-".
std::string MakeIDFromDirName(std::string_view name);

// The Node runtime a new site gets when its add names none: of the
// installed records of kind node (kind without regard to case, status empty
// or "installed"), the only one, else the newest by version (numbers
// compared part by part: 22.1.0 before 20.11.1), the earlier record on a
// tie; nullopt when there is none.
std::optional<Binary> DefaultNodeRuntime(const Binaries& list);

// The user's text for a Node runtime that sites still use.
std::string NodeBinaryInUseMessage(const std::vector<std::string>& site_labels);
// The user's text for any other runtime still in use.
inline constexpr std::string_view kBinaryInUseMessage =
    "This binary is currently in use. Decouple it from all instances before removing.";

// Removes a runtime of the root folder `root`: refused with kConflict (the
// message is the user's text above) while a site or instance of its
// Zentrova.yaml uses it; kNotFound
// when the registry has no record with this exact id. Deletes the record's
// folder only when it lies inside the bin folder (a missing folder is no
// failure), then writes the registry without the record. Never reports a
// removal that did not happen: a folder inside bin by its path but reached
// through a link out of it, or a record naming a folder whose name on disk
// is not valid UTF-8 (with the bytes replaced), fails with kUnprocessable
// and leaves the folder and the registry as they were.
Status RemoveBinary(const std::filesystem::path& root, std::string_view id)
    EXCLUDES(BinariesMutex());

}  // namespace zentrova::runtimes
