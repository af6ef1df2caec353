/*
 * Flattens the typed server lists of a Config into one table the generic readers can walk. Lists
 * derives the table from Schema<Config>, InstanceLists keeps the single copy, and ListOf and
 * AssignedPort search it. Records are read from the document at each call, so the table itself
 * holds no configuration data.
 */
#include "config/instance_lists.h"

#include <cstdlib>
#include <optional>
#include <type_traits>

#include "config/schema.h"

namespace zentrova::config {
namespace {

// The list of `Instance` in the document, each record seen through its
// schema's Ref.
template <InstanceRecord Instance>
std::function<std::vector<InstanceRef>(const Config&)> Refs(std::vector<Instance> Config::*list) {
  // Only the member pointer is captured, so one function serves whichever document is passed
  // later.
  return [list](const Config& doc) {
    std::vector<InstanceRef> out;
    out.reserve((doc.*list).size());
    for (const Instance& inst : doc.*list) out.push_back(Schema<Instance>::Ref(inst));
    return out;
  };
}

// Every field of Config that holds instance records, in file order.
std::vector<InstanceList> Lists() {
  std::vector<InstanceList> lists;
  ForEachField<Config>([&](const auto& field) {
    using Member = typename std::remove_cvref_t<decltype(field)>::Member;
    // The vector test comes first because value_type need not exist on other members; the inner
    // test then drops sites, whose schema has no Ref.
    if constexpr (IsVector<Member>::value) {
      using Instance = typename Member::value_type;
      if constexpr (InstanceRecord<Instance>) {
        lists.push_back({.word = Schema<Instance>::kWord,
                         .noun = Schema<Instance>::kNoun,
                         .refs = Refs<Instance>(field.member)});
      }
    }
  });
  return lists;
}

}  // namespace

const std::vector<InstanceList>& InstanceLists() {
  static const std::vector<InstanceList> lists = Lists();
  return lists;
}

const InstanceList& ListOf(std::string_view word) {
  for (const InstanceList& list : InstanceLists()) {
    if (list.word == word) return list;
  }
  std::abort();  // every engine's word has a list
}

std::optional<AssignedInstance> AssignedPort(const Config& doc, int64_t port,
                                             std::string_view skip_id) {
  // An unset port is stored as 0, so looking up 0 would match unconfigured instances.
  if (port <= 0) return std::nullopt;
  for (const InstanceList& list : InstanceLists()) {
    for (InstanceRef& inst : list.refs(doc)) {
      if (inst.id == skip_id) continue;
      for (int64_t assigned : inst.assigned_ports) {
        // The list pointer stays valid because the table is static; the record can be moved out
        // because refs returned copies.
        if (assigned == port) return AssignedInstance{&list, std::move(inst)};
      }
    }
  }
  return std::nullopt;
}

}  // namespace zentrova::config
