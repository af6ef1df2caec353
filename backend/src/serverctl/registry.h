#pragma once

// The engine registry: one entry per engine, built once by the agent's entry
// (engines::All) and handed to the packages that go over every engine (the
// restore, the restarts a change asks for, the instance API, the agent's
// route registration). An entry is an engine's description as data: its
// kind, its list in the configuration (config::InstanceList, which holds
// how its records are read alike), and the steps the packages above the
// engines call. The list's order is the restore's order.
//
// Thread safety: a registry is not changed after it is built; its functions
// may be called from any thread.

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/instance_lists.h"
#include "httpx/frame.h"
#include "serverctl/creation.h"
#include "serverctl/serverctl.h"

namespace zentrova::serverctl {

// What the agent hands every engine's routes.
struct RouteHooks {
  // Called once an instance's new port is recorded, with its id, the port
  // and its name (phpMyAdmin's server entry follows a database); none:
  // nothing is called. An engine whose routes move no instance that others
  // follow never calls it.
  std::function<void(const std::string& id, int64_t port, const std::string& name)> port_moved;
};

struct EngineEntry {
  Kind kind = Kind::kWeb;
  // The engine's list in the configuration document (never null).
  const config::InstanceList* records = nullptr;
  // The restore's start of one instance (engine.h's StartForRestore).
  std::function<Status(const std::string& id)> start_for_restore;
  // Stops and starts the instance in process; none for an engine whose
  // callers never ask for one.
  std::function<Status(const std::string& id)> restart;

  // ---- The instance API and the engine's routes.
  // The kind's words, its creation and its removal (serverctl/creation.h).
  EngineInstances instances;
  // Adds the engine's own routes to the agent's mux.
  std::function<void(httpx::Mux& mux, const RouteHooks& hooks)> register_routes;
};

class Registry {
 public:
  explicit Registry(std::vector<EngineEntry> entries) : entries_(std::move(entries)) {}

  // Every engine, in the restore's order.
  const std::vector<EngineEntry>& All() const { return entries_; }
  // The entry of `kind`; aborts when the registry has none (a programming
  // error: the agent's registry lists every kind).
  const EngineEntry& Of(Kind kind) const;

 private:
  std::vector<EngineEntry> entries_;
};

}  // namespace zentrova::serverctl
