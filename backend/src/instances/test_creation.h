/*
 * Gives the instances tests short forms of the creation calls, with the engine registry filled in
 * from the store. Creating an instance goes through one registry per store, and the database form
 * then reads the new record back from that same store. The identifier helpers skip the registry:
 * they work on a config document, the caller's reservations and a base name.
 */
#pragma once

// The creations the instances tests name, over the agent's engine registry
// (engines::All) of the store they are given: a test creates an instance
// as the routes do, through the engines' entries.

#include <expected>
#include <map>
#include <memory>
#include <string>

#include "cacheengine/creation.h"
#include "config/by_id.h"
#include "config/store.h"
#include "dbengine/creation.h"
#include "engines/engines.h"
#include "instances/create.h"
#include "mailengine/creation.h"
#include "serverctl/creation.h"
#include "webengine/creation.h"

namespace zentrova::instances::test {

// The registry over `store`, made on first use and kept for the process.
inline const serverctl::Registry& EnginesFor(config::Store& store) {
  // Keyed by the store's address, so two stores get separate registries. Each registry sits behind
  // a unique_ptr, so references handed out earlier stay valid as the map grows.
  static std::map<const config::Store*, std::unique_ptr<serverctl::Registry>> made;
  auto& entry = made[&store];
  // A first lookup leaves a null entry, filled here. If building the registry throws, the entry
  // stays null and the next call tries again.
  if (!entry) entry = std::make_unique<serverctl::Registry>(engines::All(store, nullptr));
  return *entry;
}

inline std::expected<std::string, CreationError> CreateInstance(config::Store& store,
                                                                CreationReservations& reserved,
                                                                const AddNewInstanceInput& in,
                                                                const Recorded& recorded = {}) {
  // The qualified name reaches the function of the enclosing namespace, which also takes the
  // registry.
  return instances::CreateInstance(store, EnginesFor(store), reserved, in, recorded);
}

// A database's creation, its record returned.
inline std::expected<config::DatabaseInstance, CreationError> CreateDatabaseInstance(
    config::Store& store, CreationReservations& reserved, AddNewInstanceInput in) {
  // Overrides whatever kind the caller set; `in` is a by-value copy, so the caller's input is
  // unchanged.
  in.kind = "database";
  auto made = CreateInstance(store, reserved, in);
  if (!made) return std::unexpected(made.error());
  // Creation yields only the identifier, so the record returned is the one found in the store
  // under it.
  auto record = config::FindById<config::DatabaseInstance>(store, *made);
  // A failed lookup is wrapped so that both steps report the same error type.
  if (!record) return std::unexpected(CreationError(std::move(record.error())));
  return *record;
}

// The numbered identifiers of each list, the web server's own.
inline std::string GenerateUniqueDatabaseInstanceId(const config::Config& doc,
                                                    const CreationReservations& reserved,
                                                    std::string_view base) {
  return serverctl::NumberedId(config::ListOf("db"), doc, reserved, base);
}
inline std::string GenerateUniqueMailServerInstanceId(const config::Config& doc,
                                                      const CreationReservations& reserved,
                                                      std::string_view base) {
  return serverctl::NumberedId(config::ListOf("mail"), doc, reserved, base);
}
inline std::string GenerateUniqueCacheServerInstanceId(const config::Config& doc,
                                                       const CreationReservations& reserved,
                                                       std::string_view base) {
  return serverctl::NumberedId(config::ListOf("cache"), doc, reserved, base);
}
using cacheengine::ChooseCacheServerInstance;
using mailengine::ChooseMailServerInstance;
using serverctl::FindNextFreePort;
using serverctl::SanitizeVersionForId;
using webengine::ChooseWebServerInstance;
using webengine::WebServerRecord;
inline std::string GenerateUniqueWebServerInstanceId(const config::Config& doc,
                                                     const CreationReservations& reserved,
                                                     std::string_view base) {
  // Unlike the three lists above, web server identifiers come from the web engine's own function,
  // not from a NumberedId call here.
  return webengine::UniqueWebServerId(doc, reserved, base);
}

}  // namespace zentrova::instances::test
