#pragma once

// The installer of the latest release in <root>/downloads: finding it,
// checking it against the feed's SHA-256 digest, and downloading it as a
// background job.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "jobs/jobs.h"
#include "updates/feed.h"

namespace zentrova::updates {

// <root>/downloads of the root folder `root`.
std::filesystem::path DownloadsDir(const std::filesystem::path& root);

// What the agent takes from the feed to fetch and check this system's
// installer.
struct InstallerRef {
  std::string version;  // trimmed, a plain version (semver.h)
  std::string url;      // trimmed
  std::string sha256;   // 64 lower-case hexadecimal digits
  int64_t size_bytes = 0;
};

// The latest release's installer for this system, checked: a version and an
// address ("latest.json missing latest.version or latest.<key>.url", with
// the platform's feed key), and a SHA-256 digest (64 hexadecimal digits),
// without which an installer could not be verified and is refused. Errors
// are kUnprocessable.
Result<InstallerRef> InstallerOf(const LatestRelease& release);

// A file in the downloads folder under the installer's name for `version`
// (trimmed; not a folder). The digest is not checked here.
struct DownloadedInstaller {
  std::string version;
  std::filesystem::path path;
  int64_t size = 0;
};
std::optional<DownloadedInstaller> FindDownloadedInstaller(const std::filesystem::path& dir,
                                                           std::string_view version);

// Whether the file's SHA-256 digest is `sha256` (compared without regard to
// case). An unreadable file is an error.
Result<bool> MatchesDigest(const std::filesystem::path& file, std::string_view sha256);

// FindDownloadedInstaller, counting only a file whose digest is the
// feed's.
std::optional<DownloadedInstaller> FindVerifiedInstaller(const std::filesystem::path& dir,
                                                         const InstallerRef& ref);

// "512 B", "1.5 KB", "5.0 MB", "1.2 GB".
std::string FormatBytes(int64_t bytes);

// The bounds of one download.
struct DownloadLimits {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds stall_timeout{60000};
  // Without the feed's sizeBytes; with it, that size is the bound.
  int64_t max_bytes = int64_t{512} << 20;
  // The agent's own API, which neither the feed's request nor the download
  // reaches; none when null.
  const fetch::OwnApiPort* own_api = nullptr;
};

// A failed download; `partial_file` is set when the partial file could not
// be removed (`remove_error` then says why), and the error's text then ends
// with "(also failed to remove partial download <file>: <error>)".
struct DownloadFailure {
  Error error;
  std::string partial_file;
  std::string remove_error;
};

struct DownloadedFile {
  int64_t size = 0;
  std::string sha256;
};

// Downloads `url` to `dest` (created or emptied, mode 0755 less the umask:
// an installer is a program; a link there is refused)
// with the header User-Agent "Zentrova-Updater", bounded by `limits` and
// `max_bytes`, cancelled through `stop`. A status outside 2xx fails with
// "unexpected status: 404 Not Found". `progress` gets the bytes so far after
// each piece. Any failure removes `dest`.
[[nodiscard]] std::expected<DownloadedFile, DownloadFailure> DownloadFileWithSha256(
    std::string_view url, const std::filesystem::path& dest, int64_t max_bytes,
    const DownloadLimits& limits, std::stop_token stop,
    const std::function<void(int64_t received)>& progress);

// Starts the download job "download-update" on `table`, at most one at a
// time: while one runs, a second call starts nothing. Thread-safe. Made as a
// shared_ptr: a running job keeps its Downloader alive.
class Downloader : public std::enable_shared_from_this<Downloader> {
 public:
  // `root`: the root folder (its feed cache and downloads folder).
  Downloader(jobs::Table& table, std::filesystem::path root, DownloadLimits limits = {})
      : table_(table), root_(std::move(root)), limits_(limits) {}
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // The running job's id, or the id of the job started now.
  std::string Start();

 private:
  void Run(const jobs::Job& job);

  jobs::Table& table_;
  const std::filesystem::path root_;
  const DownloadLimits limits_;
  // Held while a job is started (the job table's lock is taken inside it)
  // and when the job clears its id.
  Mutex mu_;
  std::string running_ GUARDED_BY(mu_);  // the running job's id, "" when none
};

}  // namespace zentrova::updates
