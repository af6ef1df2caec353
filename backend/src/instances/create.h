#pragma once

// The creation of server instances from installed runtimes (records of
// binaries.yaml): the new record with its identifier, free ports and colour,
// the instance folder under <root>/instances/<web|databases|mail|cache>/<id>
// and the files the server needs before its first start.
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
// port. A port is free when no instance of any kind is configured or
// reserved on it and no process listens on it; the search is bounded by the
// highest TCP port.
//
// Instance folders are removed only at their canonical path
// <root>/instances/<kind>/<id>: a path reached through a link is left alone
// (logged), links inside are removed as links.
//
// Thread safety: every function may be called from any thread, never from
// inside a Mutate.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "config/records.h"
#include "config/store.h"
#include "runtimes/binary.h"

namespace zentrova::instances {

// The request fields the creations read; each reads only its kind's.
struct AddNewInstanceInput {
  std::string selected_web_server;
  std::string selected_backend_language;
  std::string name;
  std::string color;
  std::string kind;
  std::string selected_database;
  std::string selected_mail_server;
  std::string selected_cache_server;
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

// The version as identifiers spell it: trimmed, "unknown" when empty, every
// "." replaced by "-".
std::string SanitizeVersionForId(std::string_view version);

// Web servers: the base when no web server has it, else base-1, base-2, ...
// the first free. The other kinds: the trimmed base followed by "-i1",
// "-i2", ... the first that no instance of the kind has. An identifier a
// running creation reserved is taken too.
std::string GenerateUniqueWebServerInstanceId(const config::Config& doc,
                                              const CreationReservations& reserved,
                                              std::string_view base);
std::string GenerateUniqueDatabaseInstanceId(const config::Config& doc,
                                             const CreationReservations& reserved,
                                             std::string_view base);
std::string GenerateUniqueMailServerInstanceId(const config::Config& doc,
                                               const CreationReservations& reserved,
                                               std::string_view base);
std::string GenerateUniqueCacheServerInstanceId(const config::Config& doc,
                                                const CreationReservations& reserved,
                                                std::string_view base);

// The first port from `first` to `last` that is free (see above); `extra`
// counts as taken too. kConflict "no free port from <first> to <last>" when
// there is none.
Result<int64_t> FindNextFreePort(const config::Config& doc, const CreationReservations& reserved,
                                 int64_t first, int64_t last = 65535,
                                 std::optional<int64_t> extra = std::nullopt);

// The first record whose id equals `id` exactly; none otherwise.
const runtimes::Binary* FindBinaryById(const runtimes::Binaries& list, std::string_view id);

// The web server record built from both runtimes (engine "apache" or
// "nginx", any case; else "unsupported web server engine <engine as %q>"),
// not added to the document.
Result<config::WebServerInstance> WebServerRecord(const config::Config& doc,
                                                  const CreationReservations& reserved,
                                                  const std::filesystem::path& root,
                                                  std::string_view name, std::string_view color,
                                                  const runtimes::Binary& web,
                                                  const runtimes::Binary& php);

// The reservation's choice of a new record of each kind on `doc` (the
// runtime looked up in the root's binaries.yaml), not added to the document;
// nothing is made. The web server: port from 8080. The mail server: SMTP
// from 1025, HTTP from 8025. The cache server: port from 11211 (memcached)
// or 6379, for Redis a confPath. Lookup failures read "selectedWebServer is
// required for kind=webServer", "web server binary <id as %q> not found",
// "binary <id> is kind <kind>, not webServer", "selected binary <id as %q>
// is not a mail server runtime", ...
Result<config::WebServerInstance> ChooseWebServerInstance(const config::Config& doc,
                                                          const CreationReservations& reserved,
                                                          const std::filesystem::path& root,
                                                          const AddNewInstanceInput& in);
Result<config::MailServerInstance> ChooseMailServerInstance(const config::Config& doc,
                                                            const CreationReservations& reserved,
                                                            const std::filesystem::path& root,
                                                            const AddNewInstanceInput& in);
Result<config::CacheServerInstance> ChooseCacheServerInstance(const config::Config& doc,
                                                              const CreationReservations& reserved,
                                                              const std::filesystem::path& root,
                                                              const AddNewInstanceInput& in);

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
using DatabaseCreationError = CreationError;

// Runs inside the record's Mutate, after the record was appended (it must
// not call the store): the creation's follow-up in the same change.
using Recorded = std::function<void(config::Config& doc, const std::string& id)>;

// The whole creation of an instance of `in.kind` ("webServer", "database",
// "mailServer" or "cacheServer"; another kind is a programming error) in
// the shape above; its identifier. The engines' preparations: the web
// server's folders and main file (PrepareWebServerInstanceFilesystem, whose
// error is returned unchanged), then the PHP runtime's php.ini ("ensure
// php.ini: ..."); the mail server's logs folder; the cache server's logs
// folder, for Redis its redis.conf ("failed to write redis.conf: ..."),
// then a trial start and stop (cacheengine::VerifyAndPrepare; "cache server
// did not start: ...", a process of the instance still on its port
// ended); the database's as CreateDatabaseInstance says. Blocks for up to
// about a minute.
std::expected<std::string, CreationError> CreateInstance(config::Store& config,
                                                         CreationReservations& reserved,
                                                         const AddNewInstanceInput& in,
                                                         const Recorded& recorded = {});

// At start, before anything uses the instances: the marks an agent that
// ended during a creation left. A mark whose instance has no record in `doc`
// has its instance folder removed (only at its canonical path, as above);
// every mark is removed. Only while no creation runs. Returns the folders
// removed; errors: an instances folder that cannot be listed, or a mark that
// cannot be removed.
Result<std::vector<std::filesystem::path>> RemoveUnfinishedCreations(
    const std::filesystem::path& root, const config::Config& doc);

using DatabaseCreation = std::expected<config::DatabaseInstance, CreationError>;

// The database creation in the shape above (CreateInstance of kind
// "database"), its record returned. Before the reservation, the lookup, the
// runtime root (its rootDir, else two folders above its executable; "vendor
// root not set for binary <id as %q>") and every path my.ini will hold are
// checked, before anything is made or reserved. Its preparation: the data,
// logs, tmp and imports folders, the data folder initialised ("initialise
// data dir: ..."), my.ini ("write my.ini: ..."), the accounts made by a
// temporary server ("bootstrap users: ...").
[[nodiscard]] DatabaseCreation CreateDatabaseInstance(config::Store& config,
                                                      CreationReservations& reserved,
                                                      const AddNewInstanceInput& in);

// Makes the first-run database "db-default" of the installation at `root`
// usable, as a creation makes a database: its data, logs, tmp and imports folders,
// the data folder initialised (an initialised one is kept), my.ini, and the
// accounts, with the password of <root>/conf/database-password (made when
// missing). Reads <root>/Zentrova.yaml and never writes it; needs no loaded
// configuration store, so the installation runs it on the root it laid out.
// Nothing is done when there is no such record, when its my.ini exists (it
// was prepared before), when its program is not there (no database runtime
// was installed: it stays recorded only), or when its record names folders
// other than the first run's (the canonical <root>/instances/databases/
// db-default or the earlier <root>/databases/db-default, with data, logs,
// tmp and my.ini in it; logged). A failure is returned as the creation's
// steps word it, after my.ini, and a data folder this run initialised, were
// removed again, so that the next run starts over. The temporary server of
// the bootstrap listens on a port the system assigns, not the recorded one
// (another installation at the same time may have picked the same
// candidate). Blocks for up to about a minute; runs servers through
// serverctl (in the job when there is one).
Status PrepareFirstRunDatabase(const std::filesystem::path& root);

}  // namespace zentrova::instances
