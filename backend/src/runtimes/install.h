#pragma once

// Installation of a catalogue entry as a background job: download the ZIP
// archive into <root>/downloads, check its SHA-256 digest against the
// catalogue, unpack it, let detection recognise the runtime and record it in
// the registry.
//
// The archive is unpacked into a staging folder (<root>/bin/.staging/...)
// and detected there; only a complete, recognised runtime is moved into
// bin/<folder>, so a failed installation never leaves old and new files
// mixed. Files of an existing folder that the archive does not hold (a
// database's data folder) are kept.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fetch/fetch.h"
#include "jobs/jobs.h"
#include "runtimes/archive.h"
#include "runtimes/binary.h"

namespace zentrova::runtimes {

using Progress = std::function<void(std::string_view message)>;

// Why an installation failed. `partial_file` is set when a partial download
// could not be removed (with `remove_error`), so the job can name it.
struct InstallFailure {
  Error error;
  std::string partial_file;
  std::string remove_error;
};

// Installs the entry with this exact id of the official catalogue, else of
// the custom one, into the root folder `root`. `stop` cancels the catalogue fetches and the
// download. The archive is unpacked within InstallUnzipLimits(its size, `caps`); an archive over
// them fails with Unzip's text after "failed to extract archive: ", leaving no staging folder and
// an existing runtime folder as it was. Not a Result (the failure carries more than an Error), so
// [[nodiscard]] by hand.
[[nodiscard]] std::expected<Binary, InstallFailure> InstallBinary(
    const std::filesystem::path& root, std::string_view entry_id, std::stop_token stop,
    const Progress& progress, const UnzipLimits& caps = {},
    const fetch::OwnApiPort* own_api = nullptr);

// An archive unpacks to at most kMaxExpansion times its own size, but
// never less than kMinUnpackBudget is allowed: runtimes compress a few times
// over, while an archive that expands a hundredfold is a zip bomb.
// (The catalogue's sizeBytes is the archive's size too, and only shown.)
inline constexpr uint64_t kMaxExpansion = 20;
inline constexpr uint64_t kMinUnpackBudget = uint64_t{64} << 20;

// `caps`, with the total size further bounded by the archive's size as
// above.
UnzipLimits InstallUnzipLimits(uint64_t archive_bytes, const UnzipLimits& caps);

// Removes what installations that never ended (the agent killed during one)
// left under the root folder: archives named as the installer names them
// (downloads/tmp-<entry id>.zip, regular files only) and its staging folders
// (bin/.staging/<6 letters or digits>, real folders only, removed with
// everything in them without following a link), then bin/.staging when it is
// empty. Anything else in those folders stays; nothing is done in a folder
// that is a link or reached through one. Runs at start-up, before any
// installation can start. Every removal is tried; the first failure is
// returned.
Status RemoveInstallLeftovers(const std::filesystem::path& root);

// Downloads the address to `dest` (created or truncated), following at most
// 10 redirects, with no time bound but `stop`. A status outside 2xx reads
// "unexpected status: 404 Not Found". A failed download removes the partial
// file; when that removal fails too, the failure names it.
[[nodiscard]] std::expected<void, InstallFailure> DownloadFile(
    std::string_view url, const std::filesystem::path& dest, std::stop_token stop,
    const std::function<void(int64_t, int64_t)>& progress,
    const fetch::OwnApiPort* own_api = nullptr);

// Starts the installation of the entry into the root folder `root` as a
// cancelable job ("install-binary") of `jobs`, running on a thread of the
// table's, and returns the job's id. Its fetches never reach `own_api`.
// kConflict while an installation of the same entry is still running (both
// would share one archive file and one folder): the entries being installed
// are a set under a lock of their own, held only to add or remove an id.
Result<std::string> StartInstallJob(jobs::Table& jobs, const std::filesystem::path& root,
                                    std::string_view entry_id,
                                    const fetch::OwnApiPort* own_api = nullptr);

}  // namespace zentrova::runtimes
