#pragma once

// An engine's part of the instance API (instances/routes.h, instances/
// create.h): its kind's words, the steps of its creation and of its
// removal, carried by its registry entry (serverctl/registry.h), so that
// the instances package goes over the registry and names no kind. The
// creation's shape (reserve and mark, prepare outside the configuration
// lock, record) is the instances package's; the engine gives the choice of
// its record and its preparation. Also the parts every engine's choice
// shares: the reservations of running creations, the port search, the
// numbered identifiers and the instance folders.
//
// Thread safety: CreationReservations is thread-safe; the functions may be
// called from any thread; an EngineInstances is not changed once built.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "config/by_id.h"
#include "config/instance_lists.h"
#include "config/records.h"
#include "config/store.h"

namespace zentrova::serverctl {

// The add-new form: the fields every kind has, and the texts each engine
// reads of its own (the runtimes it selects: "selectedDatabase", ...) by
// the keys its EngineInstances::form_keys declares.
struct CreationInput {
  std::string name;
  std::string color;
  std::string kind;
  std::map<std::string, std::string, std::less<>> form;

  // The form's text under `key`; "" when it was not sent.
  std::string Text(std::string_view key) const;
};

// Creations between their reservation and their record: their identifiers
// and ports count as taken for every other creation that is given the same
// object. Thread-safe: its lock is taken after the configuration lock,
// never before it, and held only to read or change the list.
class CreationReservations {
 public:
  bool HasId(std::string_view id) const;
  std::vector<int64_t> Ports() const;
  void Add(std::string id, std::vector<int64_t> ports);
  void Add(std::string id, int64_t port) { Add(std::move(id), std::vector<int64_t>{port}); }
  // Drops the reservation of `id`, if any.
  void Drop(std::string_view id);

 private:
  struct Reservation {
    std::string id;
    std::vector<int64_t> ports;
  };
  mutable Mutex mu_;
  std::vector<Reservation> list_ GUARDED_BY(mu_);
};

// The highest TCP port.
inline constexpr int64_t kHighestPort = 65535;

// The version as identifiers spell it: trimmed, "unknown" when empty, every
// "." replaced by "-".
std::string SanitizeVersionForId(std::string_view version);

// Whether an instance of `list` in `doc` has the id `id`.
bool HasInstance(const config::InstanceList& list, const config::Config& doc, std::string_view id);

// The trimmed base followed by "-i1", "-i2", ... the first that no instance
// of `list` has and no running creation reserved.
std::string NumberedId(const config::InstanceList& list, const config::Config& doc,
                       const CreationReservations& reserved, std::string_view base);

// The first port from `first` to `last` that is free: no instance of any
// kind is configured or reserved on it and no process listens on it;
// `extra` counts as taken too. kConflict "no free port from <first> to
// <last>" when there is none.
Result<int64_t> FindNextFreePort(const config::Config& doc, const CreationReservations& reserved,
                                 int64_t first, int64_t last = kHighestPort,
                                 std::optional<int64_t> extra = std::nullopt);

// <root>/instances/<sub>/<id>, lexically normal.
std::filesystem::path InstanceDir(const std::filesystem::path& root, std::string_view sub,
                                  std::string_view id);

// Makes `dir` and its parents; a failure reads "<step>: ...".
Status MakeFolder(const std::filesystem::path& dir, std::string_view step);

// A new instance as the reservation chose it on the fresh document.
struct ChosenInstance {
  std::string id;
  // The ports no other instance may take (as the list's assigned ports).
  std::vector<int64_t> ports;
  // Without the configuration lock: the engine's preparation (the instance
  // folder and what the server needs before its first start). What it
  // made is removed after a failure.
  std::function<Status()> prepare;
  // Appends the record to `doc` (inside the record's change).
  std::function<void(config::Config& doc)> record;
};

// Under the configuration lock, on the freshest document: the record with
// its identifier, ports and folders; nothing made.
using ChooseInstance = std::function<Result<ChosenInstance>(const config::Config& doc)>;

struct EngineInstances {
  // The instance API's kind word: "webServer", "database", ...
  std::string_view kind;
  // The add-new form's keys this kind reads (CreationInput::form): texts;
  // the routes refuse a body that sends one of them as anything else.
  std::vector<std::string_view> form_keys;
  // Its folder under <root>/instances: "web", "databases", ...
  std::string_view folder;
  // The removal's texts: no such instance, it runs, its folder refused.
  std::string_view not_found;
  std::string_view running;
  std::string_view removal_failed;
  // Before the reservation (the runtime's lookup and the checks that need
  // no document): the choice the reservation makes. `config`, `reserved`
  // and `in` outlive the creation.
  std::function<Result<ChooseInstance>(config::Store& config, const CreationReservations& reserved,
                                       const CreationInput& in)>
      create;
  // Renaming, inside a change: sets the name, and the colour when not
  // empty, of the instance `id`; false when there is none.
  std::function<bool(config::Config& doc, const std::string& id, const std::string& name,
                     const std::string& color)>
      edit;
  // Removal, inside a change, of the instance `id` (it exists and does not
  // run): takes its record out and clears the references to it (sites left
  // without one are named in `detached`); the folder its record names
  // (empty: none).
  std::function<std::filesystem::path(config::Config& doc, const std::string& id,
                                      std::vector<std::string>& detached)>
      take_out;
};

// The edit and removal of an engine whose records reference nothing:
// EngineInstances::edit, and take_out of a record with an instance_dir.
template <class Instance>
bool EditRecord(config::Config& doc, const std::string& id, const std::string& name,
                const std::string& color) {
  for (Instance& inst : config::InstancesOf<Instance>(doc)) {
    if (inst.id != id) continue;
    inst.name = name;
    if (!color.empty()) inst.color = color;
    return true;
  }
  return false;
}

// Takes the record `id` out of its list; a copy of it (none when there was
// none).
template <class Instance>
std::optional<Instance> EraseRecord(config::Config& doc, const std::string& id) {
  auto& list = config::InstancesOf<Instance>(doc);
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->id != id) continue;
    Instance taken = *it;
    list.erase(it);
    return taken;
  }
  return std::nullopt;
}

template <class Instance>
std::filesystem::path TakeOutRecord(config::Config& doc, const std::string& id,
                                    std::vector<std::string>&) {
  auto taken = EraseRecord<Instance>(doc, id);
  return taken ? std::filesystem::path(taken->instance_dir) : std::filesystem::path();
}

}  // namespace zentrova::serverctl
