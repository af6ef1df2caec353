#pragma once

// An instance of the configuration found or changed by its id, the same for
// the four kinds (web servers, databases, mail servers, cache servers).
//
// FindById reads a Snapshot (a copy; no lock). MutateById changes one record
// inside one Mutate of the store (the configuration lock held for the whole
// read-modify-write): never call it from inside another Mutate. Ids are
// compared exactly; callers trim what a request sent.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "config/records.h"
#include "config/schema.h"
#include "config/store.h"

namespace zentrova::config {

// The list of a kind in the document (its member of Config, found through
// Schema<Config>), and the noun its texts use ("web server", "database",
// "mail server", "cache server").
template <InstanceRecord Instance>
std::vector<Instance>& InstancesOf(Config& doc) {
  return doc.*kListOf<Instance>;
}
template <InstanceRecord Instance>
const std::vector<Instance>& InstancesOf(const Config& doc) {
  return doc.*kListOf<Instance>;
}

template <InstanceRecord Instance>
std::string_view NounOf() {
  return Schema<Instance>::kNoun;
}

// The first instance of the kind whose id equals `id` in `doc`; none
// otherwise.
template <class Instance>
const Instance* FindIn(const Config& doc, std::string_view id) {
  for (const Instance& inst : InstancesOf<Instance>(doc)) {
    if (inst.id == id) return &inst;
  }
  return nullptr;
}

// A copy of the first instance of the kind whose id equals `id`, from a
// Snapshot of `store`; kNotFound "<noun> \"<id>\" not found" (the id quoted
// as text::Quote does) otherwise.
template <class Instance>
Result<Instance> FindById(const Store& store, std::string_view id) {
  const Config doc = store.Snapshot();
  if (const Instance* inst = FindIn<Instance>(doc, id)) return *inst;
  return Fail(ErrorKind::kNotFound,
              std::string(NounOf<Instance>()) + " " + text::Quote(id) + " not found");
}

// Applies `change` to the first instance of the kind whose id equals `id`
// inside one Mutate of `store`. Without such an instance, or when `change`
// leaves it as it was, nothing is written. The error is Mutate's.
template <class Instance>
Status MutateById(Store& store, std::string_view id, const std::function<void(Instance&)>& change) {
  return store.Mutate([&](Config& doc) -> Status {
    for (Instance& inst : InstancesOf<Instance>(doc)) {
      if (inst.id == id) {
        change(inst);
        break;
      }
    }
    return {};
  });
}

}  // namespace zentrova::config
