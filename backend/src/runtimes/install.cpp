#include "runtimes/install.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/text.h"
#include "fetch/fetch.h"
#include "jobs/jobs.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "runtimes/archive.h"
#include "runtimes/catalog.h"
#include "runtimes/detect.h"
#include "runtimes/registry.h"

namespace zentrova::runtimes {
namespace {

namespace fs = std::filesystem;

constexpr char kEllipsis[] = "\u2026";

std::unexpected<InstallFailure> Failed(Error error) {
  return std::unexpected(InstallFailure{std::move(error), "", ""});
}
std::unexpected<InstallFailure> Failed(InstallFailure failure, std::string_view step) {
  failure.error = std::move(failure.error).Wrap(step);
  return std::unexpected(std::move(failure));
}

// A name that can stand as one folder (and archive file) name under bin.
bool PlainFolderName(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.front() == '.') return false;
  for (unsigned char c : id) {
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string Megabytes(int64_t bytes) { return fmt::format("{:.1f} MB", bytes / 1e6); }

// The names an installation gives its files while it runs; the clean-up at
// start-up removes these names, and only these.
constexpr std::string_view kDownloadPrefix = "tmp-";
constexpr std::string_view kDownloadSuffix = ".zip";
constexpr char kStagingFolder[] = ".staging";

std::string DownloadName(std::string_view entry_id) {
  return fmt::format("{}{}{}", kDownloadPrefix, entry_id, kDownloadSuffix);
}

bool IsDownloadName(std::string_view name) {
  if (!name.starts_with(kDownloadPrefix) || !name.ends_with(kDownloadSuffix)) return false;
  name.remove_prefix(kDownloadPrefix.size());
  name.remove_suffix(kDownloadSuffix.size());
  return PlainFolderName(name);
}

bool IsStagingName(std::string_view name) {
  return name.size() == platform::kUniqueFolderNameLength &&
         std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0 && c < 0x80; });
}

// The entries being installed right now, by catalogue id.
Mutex g_installing_mu;
std::set<std::string, std::less<>> g_installing GUARDED_BY(g_installing_mu);

// Removes a folder without following links, ignoring "not found".
void RemoveTree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A new, empty folder of its own under bin/.staging.
Result<fs::path> MakeStagingDir(const fs::path& root) {
  fs::path base = BinDir(root) / kStagingFolder;
  if (auto s = platform::MakeDirs(base); !s) return Fail(s.error());
  return platform::MakeUniqueFolder(base);
}

// Moves everything of `from` into `to`, replacing what has the same name;
// folders present on both sides are merged, so files only `to` has stay.
Status MoveInto(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    fs::path dst = to / it->path().filename();
    fs::file_status src_st = fs::symlink_status(it->path());
    fs::file_status dst_st = fs::symlink_status(dst);
    if (fs::is_directory(src_st) && fs::is_directory(dst_st)) {
      if (auto s = MoveInto(it->path(), dst); !s) return s;
      continue;
    }
    std::error_code rm_ec;
    if (fs::exists(dst_st)) fs::remove_all(dst, rm_ec);
    fs::rename(it->path(), dst, rm_ec);
    if (rm_ec) {
      return Fail(ErrnoError("move " + it->path().string() + " to " + dst.string(), rm_ec.value()));
    }
  }
  if (ec) return Fail(ErrnoError("read " + from.string(), ec.value()));
  return {};
}

// Rewrites the record's paths from the staging folder to the target.
void Rebase(std::string& path, const std::string& from, const std::string& to) {
  if (path == from) {
    path = to;
  } else if (path.starts_with(from + "/")) {
    path = to + path.substr(from.size());
  }
}

void RebaseRecord(Binary& b, const fs::path& from, const fs::path& to) {
  std::string f = from.string();
  std::string t = to.string();
  for (std::string* p : {&b.root_dir, &b.executable, &b.data_dir, &b.ini_path, &b.tmp_dir,
                         &b.logs_dir, &b.config_path, &b.extensions_dir}) {
    Rebase(*p, f, t);
  }
}

// Puts the new record into the registry: in place of records with its id or
// its folder, else at the end.
Status UpdateRegistry(const fs::path& root, const Binary& record) REQUIRES(BinariesMutex()) {
  auto stored = LoadBinariesFileAt(BinariesPath(root));
  if (!stored && stored.error().kind() != ErrorKind::kNotFound) {
    return Fail(stored.error().Wrap("failed to read binaries.yaml"));
  }
  Binaries kept = FilterValidExistingBinaries(stored.value_or(Binaries{}));
  std::string key = NormalizePathKey(record.root_dir);
  Binaries list;
  bool placed = false;
  for (auto& b : kept) {
    bool same = b.id == record.id || (!b.root_dir.empty() && NormalizePathKey(b.root_dir) == key);
    if (!same) {
      list.push_back(std::move(b));
    } else if (!placed) {
      list.push_back(record);
      placed = true;
    }
  }
  if (!placed) list.push_back(record);
  if (auto s = SaveBinariesFile(BinariesPath(root), EnsureUniqueBinaryIDs(list)); !s) {
    return Fail(s.error().Wrap("failed to save binaries.yaml"));
  }
  return {};
}

// The catalogue entry and where it came from.
struct Entry {
  RemoteBinary entry;
  bool custom = false;
  std::string source;  // custom only
};

std::expected<Entry, InstallFailure> FindEntry(const fs::path& root, std::string_view id,
                                               const std::stop_token& stop,
                                               const fetch::OwnApiPort* own_api) {
  auto official = LoadRemoteCatalog(root, stop, own_api);
  if (!official) return Failed(official.error().Wrap("failed to load remote catalog"));
  for (const auto& e : *official) {
    if (e.id == id) return Entry{e, false, ""};
  }
  CustomCatalog custom = LoadCustomCatalog(root, stop, own_api);
  if (custom.error) return Failed(custom.error->Wrap("failed to load custom catalog"));
  for (const auto& e : custom.entries) {
    if (e.id == id) return Entry{e, true, custom.source};
  }
  return Failed(
      Error(ErrorKind::kNotFound,
            fmt::format("binary {} not found in remote or custom catalog", text::Quote(id))));
}

// The folder of a custom install: the one an earlier install of the same
// entry from the same source got, else a new random one.
std::string CustomFolderName(const fs::path& root, const Entry& e) {
  if (auto list = LoadBinariesFile(root)) {
    for (const auto& b : *list) {
      if (b.external_id == e.entry.id && b.catalog_source == e.source && PlainFolderName(b.id)) {
        return b.id;
      }
    }
  }
  return RandomCustomBinaryID(e.entry.id);
}

// `root`/`rel` when it is a real folder: neither a link nor reached through
// one, so its real path is the root's real path joined with `rel`.
std::optional<fs::path> RealFolder(const fs::path& root, const fs::path& rel) {
  std::error_code ec;
  const fs::path dir = root / rel;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return std::nullopt;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path real = fs::canonical(dir, ec);
  if (ec || real != real_root / rel) return std::nullopt;
  return real;
}

// Removes the entries of `dir` that `ours` picks by name and type (as the
// entry itself is, never what a link names). Folders go with everything in
// them; a link inside is removed as a link.
void RemoveOwnEntries(const fs::path& dir,
                      const std::function<bool(std::string_view, fs::file_status)>& ours,
                      std::optional<Error>& first_error) {
  auto note = [&](Error e) {
    if (!first_error) first_error = std::move(e);
  };
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st_ec;
    const fs::file_status st = it->symlink_status(st_ec);
    if (st_ec || !ours(it->path().filename().string(), st)) continue;
    std::error_code rm_ec;
    if (fs::is_directory(st)) {
      fs::remove_all(it->path(), rm_ec);
    } else {
      fs::remove(it->path(), rm_ec);
    }
    if (rm_ec) {
      note(ErrnoError("remove " + it->path().string(), rm_ec.value()));
    } else {
      log::Printf("removed {}, left by an unfinished installation", it->path().string());
    }
  }
  if (ec) note(ErrnoError("read " + dir.string(), ec.value()));
}

}  // namespace

Status RemoveInstallLeftovers(const fs::path& root) {
  std::optional<Error> first_error;
  if (auto downloads = RealFolder(root, "downloads")) {
    RemoveOwnEntries(
        *downloads,
        [](std::string_view name, fs::file_status st) {
          return fs::is_regular_file(st) && IsDownloadName(name);
        },
        first_error);
  }
  if (auto staging = RealFolder(root, fs::path("bin") / kStagingFolder)) {
    RemoveOwnEntries(
        *staging,
        [](std::string_view name, fs::file_status st) {
          return fs::is_directory(st) && IsStagingName(name);
        },
        first_error);
    std::error_code ec;
    if (fs::is_empty(*staging, ec)) fs::remove(*staging, ec);
  }
  if (first_error) return Fail(std::move(*first_error));
  return {};
}

std::expected<void, InstallFailure> DownloadFile(
    std::string_view url, const fs::path& dest, std::stop_token stop,
    const std::function<void(int64_t, int64_t)>& progress, const fetch::OwnApiPort* own_api) {
  auto out = platform::OutputFile::CreateOrTruncate(dest, 0644);
  if (!out) return Failed(Error(ErrorKind::kInternal, out.error().message()));
  fetch::FetchOptions options;
  options.max_redirects = 10;  // and no time bound: the job's cancellation ends it
  options.stop = std::move(stop);
  options.on_progress = progress;
  options.own_api = own_api;
  options.on_body = [&out](std::string_view data) -> Status {
    if (auto s = out->Write(data); !s) return Fail(ErrorKind::kInternal, s.error().message());
    return {};
  };
  auto res = fetch::Get(url, options);
  std::optional<Error> failure;
  if (!res) {
    failure = res.error();
  } else if (res->status < 200 || res->status > 299) {
    failure = Error(ErrorKind::kUnavailable, "unexpected status: " + res->status_text);
  }
  Status closed = out->Close();
  if (failure) {
    std::error_code ec;
    if (!fs::remove(dest, ec) && ec) {
      std::string remove_error = "remove " + dest.string() + ": " + ErrnoText(ec.value());
      Error combined(failure->kind(),
                     fmt::format("{} (also failed to remove partial download {}: {})",
                                 failure->message(), dest.string(), remove_error));
      return std::unexpected(InstallFailure{std::move(combined), dest.string(), remove_error});
    }
    return Failed(std::move(*failure));
  }
  if (!closed) return Failed(Error(ErrorKind::kInternal, closed.error().message()));
  return {};
}

UnzipLimits InstallUnzipLimits(uint64_t archive_bytes, const UnzipLimits& caps) {
  const uint64_t by_size =
      archive_bytes > UINT64_MAX / kMaxExpansion ? UINT64_MAX : archive_bytes * kMaxExpansion;
  UnzipLimits limits = caps;
  limits.max_bytes = std::min(caps.max_bytes, std::max(by_size, kMinUnpackBudget));
  return limits;
}

namespace {

using Step = std::expected<void, InstallFailure>;

// The entry names an archive, the checksum to verify it by and an id that
// can stand as a folder name.
Step CheckEntry(const Entry& e) {
  const std::string quoted = text::Quote(e.entry.id);
  if (e.entry.source_url.empty()) {
    return Failed(
        Error(ErrorKind::kBadInput, fmt::format("binary {} has no sourceUrl in catalog", quoted)));
  }
  if (TrimSpace(e.entry.checksum).empty()) {
    return Failed(Error(ErrorKind::kBadInput,
                        fmt::format("binary {} has no checksum in catalog: refusing to install an "
                                    "archive that cannot be verified",
                                    quoted)));
  }
  if (!PlainFolderName(e.entry.id)) {
    return Failed(
        Error(ErrorKind::kBadInput,
              fmt::format("binary {} has an id that is not a plain folder name", quoted)));
  }
  return {};
}

// The places of one installation: bin/<folder>, where the runtime ends up,
// and bin/.staging/<unique>/<folder>, where it is unpacked and detected first
// (it keeps its folder name there, and the search of bin never looks
// inside). The staging folder and the downloaded archive go with this
// object, whatever the outcome.
struct Workspace {
  fs::path target;
  bool existed = false;  // target was a folder before this installation
  fs::path staging_parent;
  fs::path staging;
  fs::path archive;

  Workspace() = default;
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  ~Workspace() {
    if (staging_parent.empty()) return;
    RemoveTree(staging_parent);
    std::error_code ec;
    fs::remove(staging_parent.parent_path(), ec);  // bin/.staging, when empty
    if (!archive.empty()) fs::remove(archive, ec);
  }
};

// Checks the target (a folder or nothing) and makes the staging folder.
Step PrepareWorkspace(const fs::path& root, const std::string& folder, Workspace& ws) {
  ws.target = BinDir(root) / folder;
  std::error_code ec;
  fs::file_status target_st = fs::status(ws.target, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Failed(
        ErrnoError("stat " + ws.target.string(), ec.value()).Wrap("failed to stat target dir"));
  }
  ws.existed = fs::is_directory(target_st);
  if (fs::exists(target_st) && !ws.existed) {
    return Failed(Error(ErrorKind::kConflict, "failed to create target dir: " + ws.target.string() +
                                                  " exists and is not a folder"));
  }
  auto staging_parent = MakeStagingDir(root);
  if (!staging_parent) return Failed(staging_parent.error().Wrap("failed to create target dir"));
  const fs::path staging = *staging_parent / folder;
  if (auto s = platform::MakeDirs(staging); !s) {
    RemoveTree(*staging_parent);
    return Failed(s.error().Wrap("failed to create target dir"));
  }
  ws.staging_parent = *staging_parent;
  ws.staging = staging;
  return {};
}

// Downloads the entry's archive to downloads/tmp-<id>.zip (ws.archive),
// reporting each new percent, or each further MB when the size is unknown.
Step DownloadArchive(const fs::path& root, const Entry& e, std::stop_token stop,
                     const fetch::OwnApiPort* own_api, const Progress& progress, Workspace& ws) {
  const fs::path downloads = root / "downloads";
  if (auto s = platform::MakeDirs(downloads); !s) {
    return Failed(s.error().Wrap("failed to create downloads dir"));
  }
  const fs::path archive = downloads / DownloadName(e.entry.id);
  int last_percent = -1;
  int64_t last_reported = 0;
  auto on_progress = [&](int64_t received, int64_t total) {
    if (total > 0) {
      int percent = static_cast<int>(received * 100 / total);
      if (percent == last_percent) return;
      last_percent = percent;
      progress(fmt::format("Downloading zip file{} {}% ({} of {})", kEllipsis, percent,
                           Megabytes(received), Megabytes(total)));
    } else if (received - last_reported >= (1 << 20)) {
      last_reported = received;
      progress(fmt::format("Downloading zip file{} {}", kEllipsis, Megabytes(received)));
    }
  };
  ws.archive = archive;
  if (auto d = DownloadFile(e.entry.source_url, archive, std::move(stop), on_progress, own_api);
      !d) {
    return Failed(std::move(d.error()), "download failed");
  }
  return {};
}

// Unpacks the archive into the staging folder within limits that follow
// its size.
Step ExtractArchive(const Workspace& ws, const UnzipLimits& caps) {
  std::error_code ec;
  const uint64_t archive_bytes = fs::file_size(ws.archive, ec);
  if (ec) {
    return Failed(
        ErrnoError("stat " + ws.archive.string(), ec.value()).Wrap("failed to extract archive"));
  }
  if (auto s = Unzip(ws.archive, ws.staging, InstallUnzipLimits(archive_bytes, caps)); !s) {
    return Failed(s.error().Wrap("failed to extract archive"));
  }
  return {};
}

// The runtime the staging folder holds.
std::expected<Binary, InstallFailure> DetectStaged(const fs::path& root, const Entry& e,
                                                   const Workspace& ws) {
  std::optional<Binary> detected =
      DetectBinaryFromDir(e.entry.id, ws.staging, PhpIniEdit::kFallbackLog, root);
  if (!detected) {
    return Failed(Error(ErrorKind::kUnprocessable,
                        fmt::format("installed files for {} do not look like a supported runtime",
                                    text::Quote(e.entry.id))));
  }
  return std::move(*detected);
}

// Moves the runtime into place: a new folder in one rename, an existing one
// entry by entry over its old files.
Step MoveIntoPlace(const Workspace& ws) {
  if (!ws.existed) {
    std::error_code ec;
    fs::rename(ws.staging, ws.target, ec);
    if (ec) {
      return Failed(ErrnoError("rename " + ws.staging.string(), ec.value())
                        .Wrap("failed to create target dir"));
    }
  } else if (auto s = MoveInto(ws.staging, ws.target); !s) {
    return Failed(s.error().Wrap("failed to install files"));
  }
  return {};
}

// The registry record of the runtime now in place: the detected one with its
// paths in the target, the catalogue's facts and who manages it.
Binary InstalledRecord(const fs::path& root, const Entry& e, const std::string& folder,
                       const Binary& detected, const Workspace& ws) {
  Binary record = detected;
  RebaseRecord(record, ws.staging, ws.target);
  if (ws.existed) {
    // Files the old folder kept (a database's data folder) belong in the
    // record too.
    if (auto merged = DetectBinaryFromDir(e.entry.id, ws.target, PhpIniEdit::kFallbackLog, root))
      record = *merged;
  }
  record.status = "installed";
  record.source_url = e.entry.source_url;
  record.checksum = e.entry.checksum;
  record.size_bytes = e.entry.size_bytes;
  if (e.custom) {
    record.id = folder;
    record.managed_by_zentrova = false;
    record.is_custom = true;
    record.external_id = e.entry.id;
    record.catalog_source = e.source;
  } else {
    record.id = e.entry.id;
    record.managed_by_zentrova = true;
  }
  return record;
}

// Puts the record into binaries.yaml; a folder this installation made goes
// again when that fails.
Step RecordInRegistry(const fs::path& root, const Binary& record, const Workspace& ws) {
  MutexLock lock(BinariesMutex());
  if (auto s = UpdateRegistry(root, record); !s) {
    if (!ws.existed) RemoveTree(ws.target);
    return Failed(s.error());
  }
  return {};
}

}  // namespace

std::expected<Binary, InstallFailure> InstallBinary(const fs::path& root, std::string_view entry_id,
                                                    std::stop_token stop, const Progress& progress,
                                                    const UnzipLimits& caps,
                                                    const fetch::OwnApiPort* own_api) {
  progress(std::string("Loading remote catalog") + kEllipsis);
  auto found = FindEntry(root, entry_id, stop, own_api);
  if (!found) return std::unexpected(std::move(found.error()));
  const Entry& e = *found;
  if (auto s = CheckEntry(e); !s) return std::unexpected(std::move(s.error()));

  progress(std::string("Preparing directories") + kEllipsis);
  const std::string folder = e.custom ? CustomFolderName(root, e) : e.entry.id;
  Workspace ws;
  if (auto s = PrepareWorkspace(root, folder, ws); !s) return std::unexpected(std::move(s.error()));

  progress(std::string("Downloading zip file") + kEllipsis);
  if (auto s = DownloadArchive(root, e, stop, own_api, progress, ws); !s) {
    return std::unexpected(std::move(s.error()));
  }

  progress(std::string("Verifying checksum") + kEllipsis);
  if (auto s = VerifyFileChecksum(ws.archive, e.entry.checksum); !s) {
    return Failed(s.error().Wrap("checksum verification failed"));
  }

  progress(std::string("Extracting files") + kEllipsis);
  if (auto s = ExtractArchive(ws, caps); !s) return std::unexpected(std::move(s.error()));

  progress(std::string("Checking for necessary files") + kEllipsis);
  auto detected = DetectStaged(root, e, ws);
  if (!detected) return std::unexpected(std::move(detected.error()));

  if (auto s = MoveIntoPlace(ws); !s) return std::unexpected(std::move(s.error()));
  Binary record = InstalledRecord(root, e, folder, *detected, ws);
  if (auto s = RecordInRegistry(root, record, ws); !s) return std::unexpected(std::move(s.error()));
  progress("Success!");
  return record;
}

Result<std::string> StartInstallJob(jobs::Table& jobs, const fs::path& root,
                                    std::string_view entry_id, const fetch::OwnApiPort* own_api) {
  std::string id(entry_id);
  {
    MutexLock lock(g_installing_mu);
    if (!g_installing.insert(id).second) {
      return Fail(ErrorKind::kConflict,
                  fmt::format("binary {} is already being installed", text::Quote(id)));
    }
  }
  // The job runs on a thread of the job table's own.
  auto work = [id, root, &jobs, own_api](jobs::Job job) {
    const std::string job_id = job.record.id;
    const std::stop_token stop = job.stop;
    // The entry is free again before the job shows its end, so a page that
    // sees the job end may start the next installation at once.
    std::function<void()> mark;
    try {
      auto result = InstallBinary(
          root, id, stop, [&](std::string_view m) { jobs.UpdateMessage(job_id, m); }, {}, own_api);
      if (result) {
        mark = [&] {
          jobs.UpdateMessage(job_id, "Success!");
          jobs.MarkDone(job_id);
        };
      } else if (stop.stop_requested()) {
        const InstallFailure& f = result.error();
        std::string message =
            f.partial_file.empty()
                ? std::string("Cancelled - partial download removed.")
                : fmt::format("Cancelled - failed to remove partial download {}: {}",
                              f.partial_file, f.remove_error);
        mark = [&jobs, job_id, message] { jobs.MarkCancelled(job_id, message); };
      } else {
        mark = [&jobs, job_id, message = result.error().error.message()] {
          jobs.MarkError(job_id, message);
        };
      }
    } catch (const std::exception& ex) {
      mark = [&jobs, job_id, message = std::string(ex.what())] { jobs.MarkError(job_id, message); };
    }
    {
      MutexLock lock(g_installing_mu);
      g_installing.erase(id);
    }
    mark();
  };
  return jobs
      .Start("install-binary", "Installing " + id, std::string("Starting installation") + kEllipsis,
             std::move(work))
      .id;
}

}  // namespace zentrova::runtimes
