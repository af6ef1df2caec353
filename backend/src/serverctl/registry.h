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
//
// What goes over every engine reads the registry or the instance lists
// (config/instance_lists.h) and names no kind: the restore (in the
// registry's order), port conflicts, the status document (its probes, and
// each engine's rows with what every row shares: running, heldBy), the usage
// snapshot (each engine's section among the shared ones), the runtimes in
// use, the restarts a change asks for, the creation's shape (instances:
// reserve and mark, the engine prepares outside the configuration lock,
// record), the instance API's kinds (creation, renaming, removal) and the
// engines' routes (RegisterAgentRoutes calls each entry's register_routes,
// in the registry's order).
//
// An engine's process-wide state is its entry's `state`, made by
// engines::All with the entry: its instances' locks and what else the
// engine keeps (webengine::State adds the command lines it launched, the
// last start failures the status reads through the entry's
// last_start_failure, and the restart runs). The entry hands it to the
// engine's routes, restore, restart and watchers. The record of the servers
// started (started.h) is one per registry: the agent's entry makes it, keeps
// it in agent/servers.json and hands it to engines::All, which gives it to
// every entry's state (EngineState::started); the steps that start a server
// or ask whose a process is (Launch, IsInstanceServer, EndPortHolder,
// StopOnPort, the status's holders through Registry::Started) are given it.
//
// Adding an engine. A fifth engine is its own package plus one entry in each
// list a layer keeps of the engines: this registry, the document's lists
// (the configuration file is one document every package reads, below the
// engines), the runtime rules (detection runs in the installer and the first
// run too, below the engines) and the UI's engine list. The four engines are
// the models; step by step:
//   1. Its package backend/src/<name>engine/, with its line in the layering
//      block of docs/architecture.md and its CMake links:
//      - its kind, kKind in its main header: the word of its list in the
//        document ("web", "db", "mail", "cache"), which the started
//        servers' file records and the registry checks against the list;
//      - its servers' start, stop and port steps as a serverctl::Engine<
//        Instance>, its routes, StartForRestore and, when a change restarts
//        it, Restart, each given its state;
//      - what /v1/status and the usage snapshot show of its instances
//        (report.h: its rows' own fields as StatusRows under its status
//        key, its AnalyticsSection);
//      - its part of the instance API (creation.h, an EngineInstances): the
//        request's kind word, the add-new form's keys it reads (form_keys,
//        the runtime it selects, read with CreationInput::Text), its folder
//        under instances/, its removal texts, the choice of its record (the
//        shared port search and numbered identifiers are in
//        serverctl/creation.h), its preparation before the first start, its
//        renaming and its removal with the references to it.
//   2. Its entry in engines::All (engines/engines.cpp): its kind and list,
//      its state, its restore start and restart, its status rows and
//      snapshot section, its `instances` and its register_routes.
//   3. Its record in the document: the type and its list in Config
//      (config/records.h) and its Schema in config/schema.h (the file's
//      form, its list's word and noun, its Ref); the instance lists and
//      InstancesOf/NounOf are derived from these.
//   4. Its runtime's row in runtimes/rules.cpp (name test, files, version
//      probe, record, recorded paths), which the runtime detection and the
//      registry's check read.
//   5. Its UI: its module in desktop/ui/src/main/engines/, listed in that
//      folder's index.js (its kind word and status key, its tab, its cards'
//      and counter's words, its start, stop and port routes, its
//      new-instance lists and removal texts, its own dialogs), which the
//      window's shared parts read instead of naming kinds; its page
//      (components/services/<Name>Page.vue, found by the file name its
//      module gives) and its dialogs (components/instances/).
// Nothing else names a kind for every engine. What relates particular
// engines stays with the relation: the instance routes' PHP switch and mail
// assignment (web and mail servers), phpMyAdmin following the databases,
// the first run's two instances.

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
