#include "instances/create.h"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "config/instance_lists.h"
#include "platform/file_io.h"
#include "platform/files.h"

namespace zentrova::instances {
namespace {

namespace fs = std::filesystem;
using serverctl::InstanceDir;
using text::Quote;

// Drops its reservation when the creation ends, whichever way.
class ReservationGuard {
 public:
  explicit ReservationGuard(CreationReservations& reservations) : reservations_(reservations) {}
  ReservationGuard(const ReservationGuard&) = delete;
  ReservationGuard& operator=(const ReservationGuard&) = delete;
  ~ReservationGuard() {
    if (held_) reservations_.Drop(id_);
  }
  void Hold(std::string id, std::vector<int64_t> ports) {
    reservations_.Add(id, std::move(ports));
    id_ = std::move(id);
    held_ = true;
  }

 private:
  CreationReservations& reservations_;
  bool held_ = false;
  std::string id_;
};

// The ports instances of the document are configured on (a web server's
// https port is not counted).
std::set<int64_t> ConfiguredPorts(const config::Config& doc) {
  std::set<int64_t> taken;
  for (const config::InstanceList& list : config::InstanceLists()) {
    for (const config::InstanceRef& inst : list.refs(doc)) {
      taken.insert(inst.assigned_ports.begin(), inst.assigned_ports.end());
    }
  }
  return taken;
}

// Removes <root>/instances/<sub>/<id> with everything in it, only when that
// path leads to the folder without a link on the way below the root; links
// inside are removed as links. Failures are logged: this is a clean-up.
void RemoveInstanceFolder(const fs::path& root, std::string_view sub, std::string_view id) {
  const fs::path dir = InstanceDir(root, sub, id);
  std::error_code ec;
  const auto status = fs::symlink_status(dir, ec);
  if (ec || !fs::exists(status)) return;
  const fs::path real = fs::canonical(dir, ec);
  const fs::path real_root = fs::canonical(root, ec);
  if (ec || fs::is_symlink(status) || real != InstanceDir(real_root, sub, id)) {
    log::Printf("warn: instance folder {} left alone: it is not the canonical folder",
                dir.string());
    return;
  }
  fs::remove_all(dir, ec);
  if (ec) log::Printf("warn: remove instance folder {}: {}", dir.string(), ec.message());
}

// A creation in progress is marked by the file <root>/instances/<sub>/
// .creating-<id>, made before the instance folder and removed once the
// creation has ended: at the next start a mark left by a killed agent names
// a folder no finished creation owns (unless its record was written).
constexpr std::string_view kCreationMarkPrefix = ".creating-";

fs::path CreationMark(const fs::path& root, std::string_view sub, std::string_view id) {
  return (root / "instances" / sub / (std::string(kCreationMarkPrefix) + std::string(id)))
      .lexically_normal();
}

Status MarkCreation(const fs::path& root, std::string_view sub, std::string_view id) {
  const fs::path mark = CreationMark(root, sub, id);
  if (auto s = platform::MakeDirs(mark.parent_path()); !s) {
    return Fail(std::move(s.error()).Wrap("mark the creation"));
  }
  if (auto s = platform::WriteFileAtomic(mark, ""); !s) {
    return Fail(std::move(s.error()).Wrap("mark the creation"));
  }
  return {};
}

// Failures are logged: a mark left behind only repeats this clean-up.
void UnmarkCreation(const fs::path& root, std::string_view sub, std::string_view id) {
  const fs::path mark = CreationMark(root, sub, id);
  std::error_code ec;
  fs::remove(mark, ec);
  if (ec) log::Printf("warn: remove creation mark {}: {}", mark.string(), ec.message());
}

// reserve (and mark) -> prepare -> record, for every engine.
std::expected<std::string, CreationError> Create(config::Store& config,
                                                 CreationReservations& reserved,
                                                 const serverctl::EngineEntry& engine,
                                                 const serverctl::ChooseInstance& choose,
                                                 const Recorded& recorded) {
  const fs::path root = config.AppRoot();
  const std::string_view sub = engine.instances.folder;
  ReservationGuard reservation(reserved);
  serverctl::ChosenInstance inst;
  // A Mutate that fails although its change did not has failed on the
  // configuration file itself (read, parse or write).
  bool change_failed = false;
  auto failure = [&](Error error) {
    return std::unexpected(
        CreationError(std::move(error), change_failed ? CreationError::Source::kCreation
                                                      : CreationError::Source::kConfigurationFile));
  };
  // Runs last on every way out, after a failure's folder removal.
  struct Unmark {
    const fs::path& root;
    std::string_view sub;
    std::optional<std::string> id;
    ~Unmark() {
      if (id) UnmarkCreation(root, sub, *id);
    }
  } unmark{root, sub, std::nullopt};

  // The reservation: a change that leaves the document as it read it, so the
  // choice is made on the freshest file under the configuration lock, where
  // every other creation chooses too.
  if (auto s = config.Mutate([&](config::Config& doc) -> Status {
        auto chosen = choose(doc);
        if (!chosen) {
          change_failed = true;
          return Fail(std::move(chosen.error()));
        }
        if (auto m = MarkCreation(root, sub, chosen->id); !m) {
          change_failed = true;
          return m;
        }
        inst = std::move(*chosen);
        unmark.id = inst.id;
        reservation.Hold(inst.id, inst.ports);
        return {};
      });
      !s) {
    return failure(std::move(s.error()));
  }

  if (auto s = inst.prepare(); !s) {
    RemoveInstanceFolder(root, sub, inst.id);
    return Fail(std::move(s.error()));
  }

  change_failed = false;
  if (auto s = config.Mutate([&](config::Config& doc) -> Status {
        change_failed = true;
        if (serverctl::HasInstance(*engine.records, doc, inst.id)) {
          return Fail(ErrorKind::kConflict, fmt::format("{} id {} was taken meanwhile",
                                                        engine.records->noun, Quote(inst.id)));
        }
        const std::set<int64_t> taken = ConfiguredPorts(doc);
        for (int64_t port : inst.ports) {
          if (taken.contains(port)) {
            return Fail(ErrorKind::kConflict,
                        fmt::format("port {} was assigned to another instance meanwhile", port));
          }
        }
        inst.record(doc);
        if (recorded) recorded(doc, inst.id);
        change_failed = false;
        return {};
      });
      !s) {
    RemoveInstanceFolder(root, sub, inst.id);
    return failure(std::move(s.error()));
  }
  return inst.id;
}

}  // namespace

CreationError::CreationError(Error error, Source source)
    : Error(std::move(error)), source_(source) {}

std::expected<std::string, CreationError> CreateInstance(config::Store& config,
                                                         const serverctl::Registry& engines,
                                                         CreationReservations& reserved,
                                                         const AddNewInstanceInput& in,
                                                         const Recorded& recorded) {
  for (const serverctl::EngineEntry& engine : engines.All()) {
    if (engine.instances.kind.empty() || engine.instances.kind != in.kind) continue;
    auto choose = engine.instances.create(config, reserved, in);
    if (!choose) return std::unexpected(CreationError(std::move(choose.error())));
    return Create(config, reserved, engine, *choose, recorded);
  }
  return std::unexpected(CreationError(Error(ErrorKind::kBadInput, "invalid instance kind")));
}

Result<std::vector<fs::path>> RemoveUnfinishedCreations(const fs::path& root,
                                                        const config::Config& doc,
                                                        const serverctl::Registry& engines) {
  std::vector<fs::path> removed;
  for (const serverctl::EngineEntry& engine : engines.All()) {
    const std::string_view sub = engine.instances.folder;
    if (sub.empty()) continue;  // an entry without instance steps
    const fs::path folder = root / "instances" / sub;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec))) continue;
    auto dir = platform::Folder::Open(folder);
    if (!dir) return Fail(std::move(dir.error()));
    auto entries = dir->List(folder);
    if (!entries) return Fail(std::move(entries.error()));
    for (const std::string& entry : *entries) {
      if (!entry.starts_with(kCreationMarkPrefix) || entry.size() == kCreationMarkPrefix.size()) {
        continue;
      }
      auto type = dir->TypeOf(entry, (folder / entry).string());
      if (!type) return Fail(std::move(type.error()));
      if (*type != platform::EntryType::kFile) continue;
      const std::string id = entry.substr(kCreationMarkPrefix.size());
      // "." and ".." would name the kind's folder or instances/ itself.
      if (id != "." && id != ".." && !serverctl::HasInstance(*engine.records, doc, id)) {
        const fs::path dir_path = InstanceDir(root, sub, id);
        if (fs::exists(fs::symlink_status(dir_path, ec))) {
          RemoveInstanceFolder(root, sub, id);
          if (!fs::exists(fs::symlink_status(dir_path, ec))) removed.push_back(dir_path);
        }
      }
      if (auto s = dir->Remove(entry, (folder / entry).string()); !s) {
        return Fail(std::move(s.error()));
      }
    }
  }
  return removed;
}

}  // namespace zentrova::instances
