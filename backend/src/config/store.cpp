#include "config/store.h"

#include <memory>
#include <utility>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "config/app_root.h"
#include "config/config_file.h"
#include "config/document_check.h"
#include "config/instance_lists.h"
#include "config/yaml_read.h"
#include "config/yaml_write.h"
#include "platform/files.h"

namespace zentrova::config {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRelockMessage =
    "config: the configuration lock was taken again by the thread that holds it "
    "(the lock is not reentrant: a change function passed to Mutate must not call "
    "Mutate or Load)";

Result<fs::path> Normalized(Result<fs::path> dir) {
  if (!dir) return dir;
  fs::path p = dir->lexically_normal();
  // "/a/b/" has an empty file name, and its parent would be "/a/b" itself.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// Decodes the file's text into an empty document and checks it
// (config/document_check.h).
Result<Config> DecodeAndCheck(const std::string& text) {
  Config doc;
  if (auto st = DecodeYaml(text, doc); !st) return Fail(std::move(st.error()));
  if (auto st = CheckDocument(text, doc); !st) return Fail(std::move(st.error()));
  return doc;
}

// How a refused file's error begins: a decoding error keeps its old words.
std::string RefusedPrefix(const fs::path& path, const Error& error) {
  if (error.kind() == ErrorKind::kBadInput) return "config: " + path.string() + " is refused";
  return "config: bad YAML in " + path.string();
}

// Versions of the published daemon sections, unique among all stores.
std::uint64_t NextDaemonVersion() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

Store::Store(Result<fs::path> executable_dir)
    : exe_dir_(Normalized(std::move(executable_dir))),
      mu_(kRelockMessage),
      published_(std::make_shared<const Config>()),
      daemon_(std::make_shared<const DaemonConfig>()),
      daemon_version_(NextDaemonVersion()) {}

Result<fs::path> Store::ResolveConfigPath() const {
  if (fs::path p = Path(); !p.empty()) return p;
  if (!exe_dir_) return Fail(exe_dir_.error().Wrap("cannot get executable path"));
  if (auto found = FindConfigNear(*exe_dir_)) return *found;
  return *exe_dir_ / kConfigFileName;
}

Result<fs::path> Store::DetectAppRoot(const fs::path& config_path) const {
  return config::DetectAppRoot(config_path, exe_dir_);
}

Status Store::Load() {
  MutexLock lock(mu_);
  auto resolved = ResolveConfigPath();
  if (!resolved)
    return Fail(std::move(resolved.error()).Wrap("config: could not resolve config path"));
  const fs::path path = *resolved;
  {
    MutexLock paths(paths_mu_);
    path_ = path;
  }

  auto text = ReadConfigText(path);
  if (!text && text.error().kind() == ErrorKind::kNotFound && first_run_) {
    // Only a file that is not there at all: an empty or shortened one is a
    // damaged configuration, refused below, never replaced by defaults.
    log::Printf("config: {} not found; creating defaults...", path.string());
    if (auto st = first_run_(path); !st) {
      return Fail(std::move(st.error()).Wrap("config: failed to create default config"));
    }
    text = ReadConfigText(path);
    if (!text)
      return Fail(std::move(text.error()).Wrap("config: still cannot read " + path.string()));
  } else if (!text && text.error().kind() == ErrorKind::kBadInput) {
    return Fail(std::move(text.error()).Wrap("config"));  // too large; the message names it
  } else if (!text) {
    return Fail(std::move(text.error()).Wrap("config: couldn't read " + path.string()));
  }

  // The file alone must be a document the agent can run on; memory is not
  // asked to make up for what it lacks.
  if (auto st = DecodeAndCheck(*text); !st) {
    return Fail(std::move(st.error()).Wrap(RefusedPrefix(path, st.error())));
  }
  // Decoded over a copy, so a bad file leaves memory as it was.
  Config doc = doc_;
  if (auto st = DecodeYaml(*text, doc); !st) {
    return Fail(std::move(st.error()).Wrap("config: bad YAML in " + path.string()));
  }

  // The file may have been moved with its folder: where it is now wins over
  // what it says.
  if (auto root = DetectAppRoot(path)) {
    doc.preferences.approot = root->string();
  } else {
    log::Printf("config: could not refresh AppRoot: {}", root.error().message());
  }
  if (TrimSpace(doc.preferences.approot).empty()) {
    doc.preferences.approot = path.parent_path().string();
  }
  doc_ = std::move(doc);
  file_text_.clear();  // memory now holds more than the file (the root folder)
  {
    MutexLock paths(paths_mu_);
    app_root_ = doc_.preferences.approot;
  }
  PublishLocked();

  if (seeder_ && seeder_(doc_.preferences.preferred_apps)) {
    SaveLocked();
    PublishLocked();
  }
  return {};
}

Status Store::CheckFile() const {
  const fs::path path = Path();
  auto text = ReadConfigText(path);
  if (!text && text.error().kind() == ErrorKind::kBadInput) {
    return Fail(std::move(text.error()).Wrap("config"));
  } else if (!text) {
    return Fail(std::move(text.error()).Wrap("config: couldn't read " + path.string()));
  }
  if (auto st = DecodeAndCheck(*text); !st) {
    return Fail(std::move(st.error()).Wrap(RefusedPrefix(path, st.error())));
  }
  return {};
}

void Store::SaveLocked() {
  fs::path path = Path();
  if (auto st = WriteConfigFile(path, doc_); !st) {
    log::Printf("warn: write config {}: {}", path.string(), st.error().message());
  }
}

void Store::PublishLocked() {
  published_.store(std::make_shared<const Config>(doc_), std::memory_order_release);
  if (*daemon_.load(std::memory_order_relaxed) == doc_.daemon) return;
  daemon_.store(std::make_shared<const DaemonConfig>(doc_.daemon), std::memory_order_release);
  daemon_version_.store(NextDaemonVersion(), std::memory_order_release);
}

Config Store::Snapshot() const { return *Published(); }

std::shared_ptr<const Config> Store::Published() const {
  return published_.load(std::memory_order_acquire);
}

std::shared_ptr<const DaemonConfig> Store::Daemon() const {
  return daemon_.load(std::memory_order_acquire);
}

const DaemonConfig& Store::DaemonOnThisThread() const {
  struct Copy {
    std::uint64_t version = 0;  // no store's
    std::shared_ptr<const DaemonConfig> daemon;
  };
  thread_local Copy copy;
  // The version first: the section loaded after it is the one it stands
  // for or a newer one, which the next call takes again.
  std::uint64_t version = daemon_version_.load(std::memory_order_acquire);
  if (copy.version != version) {
    copy.daemon = Daemon();
    copy.version = version;
  }
  return *copy.daemon;
}

Status Store::Mutate(const ChangeFunction& change) {
  if (auto committed = Commit(change); !committed) return Fail(std::move(committed.error()));
  return {};
}

Result<std::shared_ptr<const Config>> Store::Commit(const ChangeFunction& change) {
  MutexLock lock(mu_);
  fs::path path = Path();
  auto text = ReadConfigText(path);
  if (!text) return Fail(std::move(text.error()));
  // The file is read at every change, so an edit by hand is never lost; it
  // is decoded only when it is not the text this store last wrote or decoded
  // (decoding is most of a change's time under the lock, and grows with the
  // number of sites). A file the agent could not start on is refused as
  // Load refuses it: no change is written on top of it, and it stays as it
  // is.
  Config fresh;
  if (!file_text_.empty() && *text == file_text_) {
    fresh = doc_;
  } else if (auto checked = DecodeAndCheck(*text); !checked) {
    // A decoding error is returned as it is, as it always was.
    if (checked.error().kind() != ErrorKind::kBadInput) return Fail(std::move(checked.error()));
    return Fail(std::move(checked.error())
                    .Wrap("config: " + path.string() + " is refused (nothing was changed)"));
  } else {
    fresh = std::move(*checked);
  }
  const Config read = fresh;
  if (auto st = change(fresh); !st) return Fail(std::move(st.error()));
  // A change that changed nothing (a state recorded as it already stood)
  // costs no write.
  if (fresh != read) {
    std::string written = EncodeYaml(fresh);
    if (auto st = WriteConfigFile(path, fresh, written); !st) return Fail(std::move(st.error()));
    file_text_ = std::move(written);
  } else {
    file_text_ = std::move(*text);
  }
  doc_ = std::move(fresh);
  PublishLocked();
  return published_.load(std::memory_order_relaxed);
}

std::optional<PortConflict> Store::ZentrovaPortConflict(int64_t port,
                                                        std::string_view skip_id) const {
  auto found = AssignedPort(*Published(), port, skip_id);
  if (!found) return std::nullopt;
  return PortConflict{std::string(found->list->word), found->instance.id,
                      std::string(TrimSpace(found->instance.name))};
}

fs::path Store::Path() const {
  MutexLock lock(paths_mu_);
  return path_;
}

fs::path Store::AppRoot() const {
  MutexLock lock(paths_mu_);
  return app_root_;
}

void Store::SetPreferredAppsSeeder(PreferredAppsSeeder seeder) {
  MutexLock lock(mu_);
  seeder_ = std::move(seeder);
}

void Store::SetFirstRunWriter(FirstRunWriter writer) {
  MutexLock lock(mu_);
  first_run_ = std::move(writer);
}

}  // namespace zentrova::config
