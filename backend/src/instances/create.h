#pragma once

// The creation of server instances from installed runtimes (records of
// binaries.yaml): the new record with its identifier, free ports and colour,
// the instance folder under <root>/instances/<folder>/<id> and the files the
// server needs before its first start. Each engine gives its kind's steps
// in its registry entry (serverctl/creation.h); this package names no kind.
//
// Every kind is created in one shape, outside any Mutate:
//   reserve  one Mutate looks up the runtime and chooses the record on the
//            freshest document and the reservations of the creations still
//            running (identifier, ports, folders), holds them in
//            `reserved` and marks the creation on disk; nothing is added to
//            the document;
//   prepare  without the configuration lock, the engine's own step makes
//            the instance folder and what the server needs before its first
//            start;
//   record   a second Mutate appends the record, unless its identifier or a
//            port was taken meanwhile (kConflict "<noun> id <id as %q> was
//            taken meanwhile", "port <port> was assigned to another
//            instance meanwhile"), and runs the caller's follow-up in the
//            same change.
// A failure after the reservation removes the instance folder; the mark
// and the reservation go on every way out. The slow preparations (a
// database's data folder and accounts, a cache server's trial start) thus
// never hold the configuration lock.
//
// Identifiers and ports are chosen on the document plus the reservations
// (CreationReservations: the agent's entry owns the one its instance routes
// share), so two creations never choose the same identifier or configured
// port (serverctl::FindNextFreePort, serverctl::NumberedId).
//
// Instance folders are removed only at their canonical path
// <root>/instances/<kind>/<id>: a path reached through a link is left alone
// (logged), links inside are removed as links.
//
// Thread safety: every function may be called from any thread, never from
// inside a Mutate.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/records.h"
#include "config/store.h"
#include "serverctl/creation.h"
#include "serverctl/registry.h"

namespace zentrova::instances {

// The request fields the creations read; each engine reads only its kind's.
using AddNewInstanceInput = serverctl::CreationInput;
using CreationReservations = serverctl::CreationReservations;

// A failed creation: its error, and whether it was the configuration
// file's (Zentrova.yaml could not be read, parsed or written:
// kConfigurationFile) or the creation's own (kCreation: the runtime, the
// paths, the preparation, an identifier or port taken).
class CreationError : public Error {
 public:
  enum class Source { kCreation, kConfigurationFile };
  // Implicit, so that a Fail(...) of the creation's steps becomes one.
  CreationError(Error error, Source source = Source::kCreation);
  Source source() const { return source_; }

 private:
  Source source_;
};

// Runs inside the record's Mutate, after the record was appended (it must
// not call the store): the creation's follow-up in the same change.
using Recorded = std::function<void(config::Config& doc, const std::string& id)>;

// The whole creation of an instance of `in.kind` (the kind word of an entry
// of `engines`; another: kBadInput "invalid instance kind") in the shape
// above, with the entry's steps (its EngineInstances: the engines' headers
// say what each prepares and how it fails); its identifier. Blocks for up
// to about a minute.
std::expected<std::string, CreationError> CreateInstance(config::Store& config,
                                                         const serverctl::Registry& engines,
                                                         CreationReservations& reserved,
                                                         const AddNewInstanceInput& in,
                                                         const Recorded& recorded = {});

// At start, before anything uses the instances: the marks an agent that
// ended during a creation left, in every engine's folder. A mark whose
// instance has no record in `doc` has its instance folder removed (only at
// its canonical path, as above); every mark is removed. Only while no
// creation runs. Returns the folders removed; errors: an instances folder
// that cannot be listed, or a mark that cannot be removed.
Result<std::vector<std::filesystem::path>> RemoveUnfinishedCreations(
    const std::filesystem::path& root, const config::Config& doc,
    const serverctl::Registry& engines);

}  // namespace zentrova::instances
