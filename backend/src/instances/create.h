#pragma once

// The creation of server instances from installed runtimes (records of
// binaries.yaml): the new record with its identifier, free ports and colour,
// the instance folder under <root>/instances/<web|databases|mail|cache>/<id>
// and the files the server needs before its first start.
//
// Web, mail and cache creations are change functions: they run inside the
// store's Mutate on the document it read, with the root folder `root`, append the record and return
// a copy of it; a failure removes what they made (record and instance folder) and is returned, so
// Mutate writes nothing. The database creation is a whole operation of its own and must be called
// outside any Mutate: its slow work (data folder, temporary server) runs without the configuration
// lock, between a reservation and a commit (see CreateDatabaseInstance).
//
// Identifiers and ports are chosen on the document plus the reservations of
// database creations still running (CreationReservations: the agent's entry
// owns the one its instance routes share), so two creations never choose
// the same identifier or configured port. A port is free when no
// instance of any kind is configured or reserved on it and no process
// listens on it; the search is bounded by the highest TCP port.
//
// Instance folders are removed only at their canonical path
// <root>/instances/<kind>/<id>: a path reached through a link is left alone
// (logged), links inside are removed as links.
//
// Thread safety: every function may be called from any thread; the change
// functions only while their caller holds the configuration lock (inside
// Mutate), the others never then.

#include <cstdint>
#include <expected>
#include <filesystem>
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

// Database creations between their reservation and their commit: their
// identifiers and ports count as taken for every other creation that is
// given the same object. Thread-safe: its lock is taken after the
// configuration lock, never before it, and held only to read or change the
// list.
class CreationReservations {
 public:
  bool HasId(std::string_view id) const;
  std::vector<int64_t> Ports() const;
  void Add(std::string id, int64_t port);
  // Drops the reservation of `id`, if any.
  void Drop(std::string_view id);

 private:
  struct Reservation {
    std::string id;
    int64_t port = 0;
  };
  mutable Mutex mu_;
  std::vector<Reservation> list_ GUARDED_BY(mu_);
};

// The version as identifiers spell it: trimmed, "unknown" when empty, every
// "." replaced by "-".
std::string SanitizeVersionForId(std::string_view version);

// Web servers: the base when no web server has it, else base-1, base-2, ...
// the first free. The other kinds: the trimmed base followed by "-i1",
// "-i2", ... the first that no instance of the kind (nor a running database
// creation, for databases) has.
std::string GenerateUniqueWebServerInstanceId(const config::Config& doc, std::string_view base);
std::string GenerateUniqueDatabaseInstanceId(const config::Config& doc,
                                             const CreationReservations& reserved,
                                             std::string_view base);
std::string GenerateUniqueMailServerInstanceId(const config::Config& doc, std::string_view base);
std::string GenerateUniqueCacheServerInstanceId(const config::Config& doc, std::string_view base);

// The first port from `first` to `last` that is free (see above); `extra`
// counts as taken too. kConflict "no free port from <first> to <last>" when
// there is none.
Result<int64_t> FindNextFreePort(const config::Config& doc, const CreationReservations& reserved,
                                 int64_t first, int64_t last = 65535,
                                 std::optional<int64_t> extra = std::nullopt);

// The first record whose id equals `id` exactly; none otherwise.
const runtimes::Binary* FindBinaryById(const runtimes::Binaries& list, std::string_view id);

// The web server record built from both runtimes and appended to the
// document's webServers (engine "apache" or "nginx", any case; else
// "unsupported web server engine <engine as %q>"). Returns a copy.
Result<config::WebServerInstance> CreateWebServerInstanceConfig(
    config::Config& doc, const CreationReservations& reserved, const std::filesystem::path& root,
    std::string_view name, std::string_view color, const runtimes::Binary& web,
    const runtimes::Binary& php);

// Change functions (inside Mutate). The web server: the record, its folders
// and main file (PrepareWebServerInstanceFilesystem, whose error is returned
// unchanged), then the PHP runtime's php.ini ("ensure php.ini: ..."). The
// mail server: SMTP from 1025, HTTP from 8025, its logs folder. The cache
// server: port from 11211 (memcached) or 6379, its logs folder, for Redis
// its redis.conf ("failed to write redis.conf: ..."). Lookup failures read
// "selectedWebServer is required for kind=webServer", "web server binary
// <id as %q> not found", "binary <id> is kind <kind>, not webServer", ...
Result<config::WebServerInstance> CreateWebServerInstance(config::Config& doc,
                                                          const CreationReservations& reserved,
                                                          const std::filesystem::path& root,
                                                          const AddNewInstanceInput& in);
Result<config::MailServerInstance> CreateMailServerInstance(config::Config& doc,
                                                            const CreationReservations& reserved,
                                                            const std::filesystem::path& root,
                                                            const AddNewInstanceInput& in);
Result<config::CacheServerInstance> CreateCacheServerInstance(config::Config& doc,
                                                              const CreationReservations& reserved,
                                                              const std::filesystem::path& root,
                                                              const AddNewInstanceInput& in);

// A creation marks itself on disk (a file beside its instance folder, under
// <root>/instances/<kind folder>) before it makes anything. The database
// creation removes its mark on every way out; a web, mail or cache creation
// that succeeds leaves it to the caller, who must call SettleInstanceCreation
// once the creation's Mutate has ended, whatever its outcome.
enum class InstanceKind { kWebServer, kDatabase, kMailServer, kCacheServer };

// After the Mutate of a web, mail or cache creation of the instance `id`:
// when its record is not in the configuration (the file could not be
// written), its instance folder is removed as a failed creation's is; the
// mark goes either way. Outside any Mutate.
void SettleInstanceCreation(config::Store& config, InstanceKind kind, const std::string& id);

// At start, before anything uses the instances: the marks an agent that
// ended during a creation left. A mark whose instance has no record in `doc`
// has its instance folder removed (only at its canonical path, as above);
// every mark is removed. Only while no creation runs. Returns the folders
// removed; errors: an instances folder that cannot be listed, or a mark that
// cannot be removed.
Result<std::vector<std::filesystem::path>> RemoveUnfinishedCreations(
    const std::filesystem::path& root, const config::Config& doc);

// After the cache creation's Mutate has been written, outside it: starts the
// new server once and stops it again (cacheengine::VerifyAndPrepare). When
// it does not start, the record is taken out of the configuration (a second
// Mutate), a process of the instance still on its port is ended, the
// instance folder is removed, and "cache server did not start: ..." is
// returned. "cache server <id as %q> not found after creation" when the
// record is gone.
Status VerifyCacheServerInstanceOrRollback(config::Store& config, const std::string& id);

// A failed database creation: its error, and whether it was the
// configuration file's (Zentrova.yaml could not be read, parsed or written:
// kConfigurationFile) or the creation's own (kCreation: the runtime, the
// paths, the data folder, the bootstrap, an identifier or port taken).
class DatabaseCreationError : public Error {
 public:
  enum class Source { kCreation, kConfigurationFile };
  // Implicit, so that a Fail(...) of the creation's steps becomes one.
  DatabaseCreationError(Error error, Source source = Source::kCreation);
  Source source() const { return source_; }

 private:
  Source source_;
};
using DatabaseCreation = std::expected<config::DatabaseInstance, DatabaseCreationError>;

// The whole database creation, outside any Mutate:
// 1. the lookup, the runtime root (its rootDir, else two folders above its
//    executable; "vendor root not set for binary <id as %q>") and the paths
//    checked, before anything is made;
// 2. one Mutate reserves the identifier and the port in `reserved` (nothing
//    is added to the document);
// 3. without the configuration lock: the data, logs, tmp and imports folders, the
//    data folder initialised ("initialise data dir: ..."), my.ini ("write
//    my.ini: ..."), the accounts made by a temporary server ("bootstrap
//    users: ...");
// 4. a second Mutate checks that the identifier and the port are still
//    unused in the document (kConflict otherwise) and appends the record.
// Any failure after step 2 removes the instance folder; the reservation is
// dropped on every way out. Blocks for up to about a minute.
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
