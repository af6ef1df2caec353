/*
 * Turns the release named in the feed into a checked installer file under the root folder. Start
 * hands Run to the job table; Run reads the feed, narrows it to an InstallerRef, reuses a file on
 * disk whose digest matches, and otherwise downloads to a ".part" file that takes the installer's
 * name once its digest has matched. The lookups, the digest check and the transfer are free
 * functions without state of their own. The state shared between threads is running_, guarded by
 * mu_, which Run clears before it marks the job's end in the table.
 */
#include "updates/download.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <exception>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "fetch/fetch.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/update_installer.h"
#include "runtimes/archive.h"
#include "updates/semver.h"

namespace zentrova::updates {
namespace fs = std::filesystem;

namespace {

constexpr char kEllipsis[] = "\u2026";

std::string WithEllipsis(std::string_view text) { return std::string(text) + kEllipsis; }

// Both letter cases pass; InstallerOf lower-cases the digest afterwards. The loop variable is
// unsigned because isxdigit is undefined for negative values other than EOF.
bool IsSha256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (unsigned char c : s) {
    if (!std::isxdigit(c)) return false;
  }
  return true;
}

// What the job ends with, decided before the end mark.
struct Outcome {
  // The work in Run returns one of these instead of marking the job itself, so the running id can
  // be cleared in one place before any end mark. kDone carries no text.
  enum Kind { kDone, kError, kCancelled } kind = kDone;
  std::string text;  // the error, or the cancellation's final message
};

}  // namespace

fs::path DownloadsDir(const fs::path& root) { return root / "downloads"; }

Result<InstallerRef> InstallerOf(const LatestRelease& release) {
  const std::string_view key = platform::UpdateInstallerFeedKey();
  InstallerRef ref;
  ref.version = std::string(TrimSpace(release.version));
  // A release without an entry for this platform becomes an empty InstallerInfo, so the check
  // below reports it with the same message as an entry without an address.
  const InstallerInfo info = release.platform_installer.value_or(InstallerInfo{});
  ref.url = std::string(TrimSpace(info.url));
  if (ref.version.empty() || ref.url.empty()) {
    return Fail(ErrorKind::kUnprocessable,
                fmt::format("latest.json missing latest.version or latest.{}.url", key));
  }
  if (!IsPlainVersion(ref.version)) {  // DecodeLatest refuses it already
    return Fail(ErrorKind::kUnprocessable, "latest.json: latest.version is not a plain version");
  }
  const std::string_view digest = TrimSpace(info.sha256);
  if (digest.empty()) {
    return Fail(ErrorKind::kUnprocessable,
                fmt::format("latest.json names no SHA-256 digest for the installer "
                            "(latest.{}.sha256): an installer that cannot be verified is not "
                            "downloaded or started",
                            key));
  }
  if (!IsSha256Hex(digest)) {
    return Fail(ErrorKind::kUnprocessable,
                fmt::format("latest.json: latest.{}.sha256 is not a SHA-256 digest", key));
  }
  ref.sha256 = ToLower(digest);
  // Zero when the feed gives no size. Run takes a positive value as the download's bound and falls
  // back to its own limit otherwise.
  ref.size_bytes = info.size_bytes;
  return ref;
}

std::optional<DownloadedInstaller> FindDownloadedInstaller(const fs::path& dir,
                                                           std::string_view version) {
  const std::string_view v = TrimSpace(version);
  // The version becomes part of a file name, so other text is turned away before a path is built
  // from it.
  if (!IsPlainVersion(v)) return std::nullopt;
  const fs::path path = dir / platform::UpdateInstallerFileName(v);
  std::error_code ec;
  // status follows symbolic links: a link to a file counts as found, a dangling one does not.
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return DownloadedInstaller{std::string(version), path, static_cast<int64_t>(size)};
}

Result<bool> MatchesDigest(const fs::path& file, std::string_view sha256) {
  auto digest = runtimes::Sha256File(file);
  if (!digest) return Fail(digest.error());
  return EqualFold(*digest, TrimSpace(sha256));
}

std::optional<DownloadedInstaller> FindVerifiedInstaller(const fs::path& dir,
                                                         const InstallerRef& ref) {
  auto found = FindDownloadedInstaller(dir, ref.version);
  if (!found) return std::nullopt;
  auto matches = MatchesDigest(found->path, ref.sha256);
  // An unreadable file and one with another digest both count as not found. Run calls
  // MatchesDigest itself because it must tell such a file from a missing one in order to remove
  // it.
  if (!matches || !*matches) return std::nullopt;
  return found;
}

std::string FormatBytes(int64_t bytes) {
  constexpr int64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
  if (bytes < kKB) return fmt::format("{} B", bytes);
  if (bytes < kMB) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / kKB);
  if (bytes >= kGB) return fmt::format("{:.1f} GB", static_cast<double>(bytes) / kGB);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / kMB);
}

std::expected<DownloadedFile, DownloadFailure> DownloadFileWithSha256(
    std::string_view url, const fs::path& dest, int64_t max_bytes, const DownloadLimits& limits,
    std::stop_token stop, const std::function<void(int64_t)>& progress) {
  // Every error return of this function goes through here, so that dest is removed each time. A
  // file that does not exist counts as removed. When the removal fails, the cause keeps its kind,
  // and partial_file and remove_error are filled in for Run's cancellation message.
  auto fail = [&dest](Error cause) -> std::unexpected<DownloadFailure> {
    std::error_code ec;
    if (!fs::remove(dest, ec) && ec && ec != std::errc::no_such_file_or_directory) {
      const std::string remove_error = ErrnoText(ec.value());
      Error combined(cause.kind(), fmt::format("{} (also failed to remove partial download {}: {})",
                                               cause.message(), dest.string(), remove_error));
      return std::unexpected(DownloadFailure{std::move(combined), dest.string(), remove_error});
    }
    return std::unexpected(DownloadFailure{std::move(cause), "", ""});
  };

  // Executable: the installer is started as the program it is.
  auto out = platform::OutputFile::CreateOrTruncate(dest, 0755);
  if (!out) return fail(out.error());
  fetch::FetchOptions options;
  options.stop = std::move(stop);
  options.connect_timeout = limits.connect_timeout;
  options.stall_timeout = limits.stall_timeout;
  options.max_streamed = max_bytes;
  options.user_agent = "Zentrova-Updater";
  options.own_api = limits.own_api;
  options.on_body = [&out](std::string_view data) -> Status { return out->Write(data); };
  options.on_progress = [&progress](int64_t received, int64_t) {
    // The callback may be empty, and calling an empty std::function throws.
    if (progress) progress(received);
  };
  auto res = fetch::Get(url, options);
  // Closed before any result is looked at, because fail removes the file and the digest is read
  // back from it. A close error ranks below a fetch error or a bad status, which are returned
  // first.
  Status closed = out->Close();
  if (!res) return fail(res.error());
  if (res->status < 200 || res->status > 299) {
    return fail(Error(ErrorKind::kUnavailable, "unexpected status: " + res->status_text));
  }
  if (!closed) return fail(closed.error());
  // Digest and size are taken from the finished file on disk, not from the pieces as they arrived.
  auto digest = runtimes::Sha256File(dest);
  if (!digest) return fail(digest.error());
  std::error_code ec;
  const auto size = fs::file_size(dest, ec);
  if (ec) return fail(ErrnoError("stat " + dest.string(), ec.value()));
  return DownloadedFile{static_cast<int64_t>(size), *digest};
}

std::string Downloader::Start() {
  MutexLock lock(mu_);
  if (!running_.empty()) return running_;
  // The table's thread runs the job; the job's id is known only once it
  // runs, so the job records it itself, under this same lock (held here
  // until Start returns).
  auto self = shared_from_this();
  jobs::JobStatus started =
      table_.Start("download-update", "Downloading Zentrova update", WithEllipsis("Starting"),
                   [self](jobs::Job job) { self->Run(job); });
  // Set while mu_ is still held: a job that ends at once must wait for the lock before it clears
  // running_, so its clearing cannot come before this line and leave a finished id behind.
  running_ = started.id;
  return running_;
}

void Downloader::Run(const jobs::Job& job) {
  const std::string id = job.record.id;
  const std::stop_token& stop = job.stop;
  auto message = [&](std::string_view text) { table_.UpdateMessage(id, text); };
  // A null failure means the stop came before the download began, so there is no partial file to
  // report. Otherwise partial_file tells whether the removal failed, and the final text says so.
  auto cancelled = [&](const DownloadFailure* failure) {
    if (failure && !failure->partial_file.empty()) {
      std::string text = fmt::format("Cancelled - failed to remove partial download {}: {}",
                                     failure->partial_file, failure->remove_error);
      message(text);
      return Outcome{Outcome::kCancelled, text};
    }
    message("Cancelled by user.");
    return Outcome{Outcome::kCancelled, "Cancelled - partial download removed."};
  };

  auto work = [&]() -> Outcome {
    message(WithEllipsis("Checking latest version"));
    auto feed = ReadLatest(LatestClient(root_, limits_.own_api), stop);
    if (!feed) {
      // ReadLatest answers from its cache when the request fails, so a stop reaches this branch
      // when no cached copy could be used. With a cached copy the work goes on, and the same token
      // is passed to the download.
      if (stop.stop_requested()) return cancelled(nullptr);
      return {Outcome::kError, "failed to load latest.json: " + feed.error().message()};
    }
    if (feed->from_cache) message(WithEllipsis("Using cached update info"));
    auto ref = InstallerOf(feed->doc.latest);
    if (!ref) return {Outcome::kError, ref.error().message()};

    const fs::path dir = DownloadsDir(root_);
    if (auto found = FindDownloadedInstaller(dir, ref->version)) {
      auto matches = MatchesDigest(found->path, ref->sha256);
      // A digest that could not be computed is treated like a wrong one: the file is removed and
      // downloaded again.
      if (matches && *matches) {
        message("Installer already downloaded.");
        message(found->path.string());
        return {Outcome::kDone, ""};
      }
      // Not the feed's installer (damaged, replaced, or of an earlier feed
      // with the same version): it is never reported or started; fetch the
      // right one in its place.
      message(WithEllipsis("Installer file does not match the feed's digest; downloading again"));
      std::error_code ec;
      fs::remove(found->path, ec);
      if (ec) {
        return {Outcome::kError, fmt::format("failed to remove unverified installer {}: {}",
                                             found->path.string(), ErrnoText(ec.value()))};
      }
    }

    if (auto s = platform::MakeDirs(dir); !s) {
      log::Printf("warn: updates: {}", s.error().message());  // the download names the failure
    }
    const fs::path installer = dir / platform::UpdateInstallerFileName(ref->version);
    // The partial file has a name of its own in the same folder, so FindDownloadedInstaller, which
    // looks for the exact installer name, does not pick up a half-written file.
    const fs::path partial = fs::path(installer.string() + ".part");
    std::error_code ec;
    fs::remove(partial, ec);  // left by an earlier attempt

    message(WithEllipsis("Downloading installer"));
    // The clock starts here, so the first second stays silent and messages are more than a second
    // apart. Pieces at 0.4 s, 1.1 s and 1.9 s give one message, at 1.1 s.
    auto last = std::chrono::steady_clock::now();
    auto progress = [&](int64_t received) {
      auto now = std::chrono::steady_clock::now();
      if (now - last <= std::chrono::seconds(1)) return;
      last = now;
      message("Downloaded " + FormatBytes(received) + kEllipsis);
    };
    const int64_t max_bytes = ref->size_bytes > 0 ? ref->size_bytes : limits_.max_bytes;
    auto got = DownloadFileWithSha256(ref->url, partial, max_bytes, limits_, stop, progress);
    if (!got) {
      // A stop comes back as a failed download, so the token is asked before the failure is
      // reported as an error.
      if (stop.stop_requested()) return cancelled(&got.error());
      return {Outcome::kError, "download failed: " + got.error().error.message()};
    }

    if (!EqualFold(got->sha256, ref->sha256)) {
      message("Checksum verification failed.");
      message("Expected: " + ref->sha256);
      message("Actual:   " + got->sha256);
      message(WithEllipsis("Deleting file and aborting"));
      fs::remove(partial, ec);
      return {Outcome::kError, "checksum mismatch; file deleted; please try again later"};
    }
    // The file gets its final name after the digest has matched. Both names are in one folder, so
    // this is a rename within it, not a copy.
    fs::rename(partial, installer, ec);
    if (ec) {
      std::error_code rm;
      fs::remove(partial, rm);
      return {Outcome::kError, fmt::format("download failed: rename {}: {}", partial.string(),
                                           ErrnoText(ec.value()))};
    }
    message("Downloaded: " + installer.string());
    message("Size: " + FormatBytes(got->size));
    message("Success!");
    return {Outcome::kDone, ""};
  };

  Outcome outcome;
  try {
    // An exception becomes an error outcome, so the code below still clears running_ and marks the
    // end. Without that, Start would keep returning the id of a job that is over.
    outcome = work();
  } catch (const std::exception& ex) {
    outcome = {Outcome::kError, ex.what()};
  }
  // Free for the next download before the end shows, so a page that sees the
  // end may start another at once.
  {
    MutexLock lock(mu_);
    running_.clear();
  }
  switch (outcome.kind) {
    case Outcome::kDone:
      table_.MarkDone(id);
      break;
    case Outcome::kError:
      table_.MarkError(id, outcome.text);
      break;
    case Outcome::kCancelled:
      table_.MarkCancelled(id, outcome.text);
      break;
  }
}

}  // namespace zentrova::updates
