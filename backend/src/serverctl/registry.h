#pragma once

// The engine registry: one entry per engine, built once by the agent's entry
// (engines::All) and handed to the packages that go over every engine (the
// restore, the restarts a change asks for, the status document, the usage
// snapshot, the instance API, the agent's route registration). An entry is
// an engine's description as data: its kind, its list in the configuration
// (config::InstanceList, which holds how its records are read alike), the
// steps the packages above the engines call, and its process-wide state
// (EngineState), made with the entry: what the engine keeps while the agent
// runs lives in the registry, so two registries keep theirs apart. The
// list's order is the restore's order.
//
// Thread safety: a registry is not changed after it is built; its functions
// may be called from any thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/instance_lists.h"
#include "httpx/frame.h"
#include "serverctl/creation.h"
#include "serverctl/engine_report.h"
#include "serverctl/engine_state.h"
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
  // The engine's kind; its word is its list's (`records->word`).
  Kind kind{""};
  // The engine's list in the configuration document (never null).
  const config::InstanceList* records = nullptr;
  // The restore's start of one instance (engine.h's StartForRestore).
  std::function<Status(const std::string& id)> start_for_restore;
  // Stops and starts the instance in process; none for an engine whose
  // callers never ask for one.
  std::function<Status(const std::string& id)> restart;

  // What the status document and the usage snapshot show of the engine's
  // instances (engine_report.h).
  StatusRows status;
  AnalyticsSection analytics;
  // The engine's process-wide state (its instances' locks, the record of the
  // servers started that every entry's state shares, and what else the
  // engine keeps), shared by the steps above; never null.
  std::shared_ptr<EngineState> state;
  // The text of the instance's last failed start, "" when there is none
  // (the status shows it); none for an engine that keeps no such text.
  std::function<std::string(const std::string& id)> last_start_failure;

  // ---- The instance API and the engine's routes.
  // The kind's words, its creation and its removal (serverctl/creation.h).
  EngineInstances instances;
  // Adds the engine's own routes to the agent's mux.
  std::function<void(httpx::Mux& mux, const RouteHooks& hooks)> register_routes;
};

class Registry {
 public:
  // Aborts when an entry's kind is not the word of its list, or when the
  // entries' states do not share one record of the servers started (a
  // programming error; engines::All gives every state the same).
  explicit Registry(std::vector<EngineEntry> entries);

  // Every engine, in the restore's order.
  const std::vector<EngineEntry>& All() const { return entries_; }
  // The entry of `kind`; aborts when the registry has none (a programming
  // error: the agent's registry lists every kind).
  const EngineEntry& Of(Kind kind) const;
  // The record of the servers started, shared by every entry's state (the
  // agent keeps it in its file); aborts for a registry without a state.
  StartedServers& Started() const;

 private:
  std::vector<EngineEntry> entries_;
};

}  // namespace zentrova::serverctl
