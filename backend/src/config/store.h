#pragma once

// The configuration document and the only ways agent code touches it:
// Load at start-up and on reload, Snapshot to read, Mutate (or Commit) to
// change.
//
// Thread safety: every member of Store may be called from any thread. One
// configuration lock guards the document: Load holds it for the whole load
// (first-run writing included), Mutate for the whole read-modify-write.
// Snapshot, Published, ZentrovaPortConflict and Daemon take no lock: the
// document (and its daemon section) is republished, while the lock is still
// held, by every Load and Mutate that replaces it, so a reader never waits
// behind a change's file write. The lock is not reentrant: a change function passed to Mutate
// must not call Mutate or Load of the same store (debug builds abort with a
// message; release builds would hang); a Snapshot there gives the document
// as it was before the change. Path and AppRoot are set by Load and may be
// read at any time.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "config/records.h"

namespace zentrova::config {

// The instance that already uses a port.
struct PortConflict {
  std::string kind;  // "web", "db", "mail" or "cache"
  std::string id;
  std::string name;  // white space around it removed
  bool operator==(const PortConflict&) const = default;
};

// Fills in default preferred applications; true when it changed any.
using PreferredAppsSeeder = std::function<bool(PreferredApps&)>;

// Lays out a new root folder around the configuration path, the file at that
// path among it (the agent's is firstrun::WriteDefaultConfig). Its error is
// Load's, wrapped.
using FirstRunWriter = std::function<Status(const std::filesystem::path& config_path)>;

using ChangeFunction = std::function<Status(Config&)>;

class Store {
 public:
  // `executable_dir`: the folder of the agent's executable, or the error of
  // finding it (reported by Load as "cannot get executable path: ...").
  explicit Store(Result<std::filesystem::path> executable_dir);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Finds the file (on the first call), reads it and decodes it over the
  // document in memory (keys the file lacks keep their values), sets
  // `approot` in memory to the detected root folder and AppRoot to it, and
  // lets the seeder fill in preferred applications (writing the file when it
  // changed any). No file: lets the first-run writer (SetFirstRunWriter)
  // write it beside the executable and loads that; without a writer, a
  // missing file is one that cannot be read. The error is the message the
  // agent ends with:
  // "config: could not resolve config path: ...", "config: failed to create
  // default config: ...", "config: still cannot read <path>: ...",
  // "config: couldn't read <path>: ...", "config: bad YAML in <path>: ...",
  // "config: <path> is refused: line N: ..." (the file decoded alone is not
  // a document the agent runs on: config/document_check.h), "config: <path>
  // is N bytes, more than ..."; an empty or shortened file is refused, never
  // replaced by the first-run file. On error the document in memory is
  // unchanged.
  Status Load();

  // Whether the file at Path is one Load would take in (read, decoded alone
  // and checked: config/document_check.h), with Load's error when it is not.
  // Changes nothing and takes no lock: for a step that must not end this
  // agent for an agent that would refuse the file (the restart).
  Status CheckFile() const;

  // An independent copy of the document last published (the one in memory);
  // takes no lock.
  Config Snapshot() const;

  // The daemon section of the document in memory (defaults before the first
  // Load), never null. It is what the API checks every request's token
  // against, so it costs no configuration lock and no copy: a change waits
  // for neither, and it is replaced before the Load or Mutate that committed
  // the change returns.
  std::shared_ptr<const DaemonConfig> Daemon() const;

  // Daemon for a caller on many threads at once (the API's token check on
  // every request): the calling thread's own reference, taken again only
  // when a newer section was published, so that the threads share no
  // counter. Valid until this thread's next call.
  const DaemonConfig& DaemonOnThisThread() const;

  // Reads the file afresh into an empty document (decoding it only when it
  // is not the text the store last wrote or decoded), applies `change`, writes
  // the whole document and only then replaces the one in memory. A file that
  // Load would refuse is refused here ("config: <path> is refused (nothing
  // was changed): line N: ...", kBadInput) and left as it is. Any other
  // error (reading, decoding, the change function's, writing) is returned as
  // it is; nothing is written unless `change` succeeded, and memory is kept
  // unless the write succeeded. A change that leaves the document as the
  // file holds it writes nothing (the document read is still published).
  Status Mutate(const ChangeFunction& change);

  // Mutate, returning the document it published: what the file holds after
  // the change, for the steps that bring the rest in line with it (no
  // second look at the store, which a later change may have moved on).
  Result<std::shared_ptr<const Config>> Commit(const ChangeFunction& change);

  // The document last published, shared rather than copied (what Snapshot
  // copies); takes no lock.
  std::shared_ptr<const Config> Published() const;

  // The first instance, other than `skip_id`, that uses `port`: web servers
  // by their http port (not https), databases, mail servers by SMTP or HTTP
  // port, cache servers. None for a port of 0 or less.
  std::optional<PortConflict> ZentrovaPortConflict(int64_t port, std::string_view skip_id) const;

  // The configuration file's path and the root folder; empty before Load.
  std::filesystem::path Path() const;
  std::filesystem::path AppRoot() const;

  // Path when set; else the first Zentrova.yaml in the executable's folder
  // and its four nearest ancestors; else Zentrova.yaml beside the executable.
  Result<std::filesystem::path> ResolveConfigPath() const;

  // See config::DetectAppRoot (config/app_root.h), from this store's
  // executable folder.
  Result<std::filesystem::path> DetectAppRoot(const std::filesystem::path& config_path) const;

  // Called by Load, under the configuration lock, with the preferred
  // applications; set it before Load. It must not call this store.
  void SetPreferredAppsSeeder(PreferredAppsSeeder seeder);

  // Called by Load, under the configuration lock, with the path of a missing
  // configuration file; set it before Load. It must not call this store.
  void SetFirstRunWriter(FirstRunWriter writer);

 private:
  // Writes the document to Path; a failure is logged and otherwise ignored.
  void SaveLocked() REQUIRES(mu_);
  // Replaces the document Snapshot copies, and the daemon section Daemon
  // returns, with doc_'s.
  void PublishLocked() REQUIRES(mu_);

  // Constant after construction.
  const Result<std::filesystem::path> exe_dir_;

  mutable Mutex mu_;
  Config doc_ GUARDED_BY(mu_);
  // The file's text that doc_ was decoded from or written as by the last
  // change; empty when memory holds more than the file (after Load).
  std::string file_text_ GUARDED_BY(mu_);
  PreferredAppsSeeder seeder_ GUARDED_BY(mu_);
  FirstRunWriter first_run_ GUARDED_BY(mu_);
  // Written only under mu_ (PublishLocked), read without it.
  std::atomic<std::shared_ptr<const Config>> published_;
  std::atomic<std::shared_ptr<const DaemonConfig>> daemon_;
  // Raised after each publish, from one counter of all stores, so that a
  // thread's copy never passes for another store's.
  std::atomic<std::uint64_t> daemon_version_;

  mutable Mutex paths_mu_ ACQUIRED_AFTER(mu_);
  std::filesystem::path path_ GUARDED_BY(paths_mu_);
  std::filesystem::path app_root_ GUARDED_BY(paths_mu_);
};

}  // namespace zentrova::config
