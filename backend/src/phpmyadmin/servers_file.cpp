// The servers file phpmyadmin-servers.json: its form, its reads and its
// locked read-change-writes.

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <charconv>
#include <optional>
#include <system_error>
#include <utility>

#include "base/gcc12_string_copies.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "dbengine/db_secret.h"
#include "phpmyadmin/files.h"
#include "phpmyadmin/state_folder.h"
#include "platform/files.h"

namespace zentrova::phpmyadmin {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace internal;

ZENTROVA_GCC12_STRING_COPIES_BEGIN
void ApplyDefaults(PhpMyAdminRuntimeState& runtime) {
  // Runs on every decode and on every encode, so a missing, zero or negative port never stays in
  // the state, and a version of only spaces counts as missing.
  if (runtime.port <= 0) runtime.port = kPhpMyAdminDefaultPort;
  if (TrimSpace(runtime.version).empty()) runtime.version = "5";
}
ZENTROVA_GCC12_STRING_COPIES_END

Error Invalid(std::string_view why) {
  return Error(ErrorKind::kInternal, fmt::format("invalid phpmyadmin-servers.json: {}", why));
}

// An absent or null member reads as 0, which lets older or partial files load. Anything else must
// be a JSON integer that fits int64_t: the text "8080" and the double 8080.0 are both errors here,
// unlike in ParseAnyPort.
Result<int64_t> IntegerMember(const bj::object& o, std::string_view key) {
  const bj::value* v = json::Find(o, key);
  if (v == nullptr || v->is_null()) return int64_t{0};
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v->as_uint64());
  }
  return Fail(Invalid(fmt::format("{} is not an integer", key)));
}

// Every read-change-write of a servers file of this process holds the file's
// own lock (platform::FileMutex), as the edits of php.ini and config.inc.php
// do.
Mutex& ServersFileMutex(const PhpMyAdminPaths& paths) {
  return platform::FileMutex(paths.servers_file);
}

// The caller holds ServersFileMutex(paths).
Status WriteLocked(const PhpMyAdminPaths& paths, PhpMyAdminServersFile file) {
  ApplyDefaults(file.runtime);
  // Opening the folder and encoding the text both come before the write, so a failure in either
  // returns with the servers file not yet written.
  auto state = OpenStateDir(paths);
  if (!state) return Fail(std::move(state.error()));
  auto text = EncodePhpMyAdminServersFile(file);
  if (!text) return Fail(std::move(text.error()));
  // The entries carry the database password in plain text, hence the owner-only mode 0600.
  return WriteStateFile(*state, kServersFileName, *text, 0600,
                        platform::FileAccess::kKeepOldPrivate);
}

// Every entry gets the same account and password; only port, label and id differ by database.
// zentrovaDbId is the key by which the later port, label and removal edits find the entry again.
bj::object ServerEntry(const config::DatabaseInstance& db, const std::string& password) {
  return bj::object{{"auth_type", "config"}, {"host", "127.0.0.1"}, {"password", password},
                    {"port", db.port},       {"user", "zentrova"},  {"verbose", db.name},
                    {"zentrovaDbId", db.id}};
}

// The entry's text value of `key`, or nullopt.
std::optional<std::string_view> TextMember(const bj::value& entry, std::string_view key) {
  // A non-object entry, a missing key and a non-text value all give nullopt, which compares
  // unequal to any text. Callers can thus compare directly, and a match proves that the entry is
  // an object. The returned view points into the entry and lasts only as long as that text is
  // unchanged.
  if (!entry.is_object()) return std::nullopt;
  const auto it = entry.as_object().find(key);
  if (it == entry.as_object().end() || !it->value().is_string()) return std::nullopt;
  return std::string_view(it->value().as_string());
}

}  // namespace

Result<std::string> EncodePhpMyAdminServersFile(const PhpMyAdminServersFile& file) {
  // Defaults are applied to a copy, as the caller's state is const here.
  PhpMyAdminRuntimeState runtime = file.runtime;
  ApplyDefaults(runtime);
  bj::object rt;
  rt["initialized"] = runtime.initialized;
  rt["port"] = runtime.port;
  rt["version"] = runtime.version;
  // A schema version of 0 is left out of the file, and IntegerMember reads the absence back as 0,
  // so the value survives a round trip.
  if (runtime.php_ini_schema_version != 0) {
    rt["phpIniSchemaVersion"] = runtime.php_ini_schema_version;
  }
  if (runtime.config_schema_version != 0) {
    rt["configSchemaVersion"] = runtime.config_schema_version;
  }
  bj::array servers;
  for (const auto& entry : file.servers) {
    servers.push_back(entry.is_object() ? bj::value(json::Sorted(entry.as_object())) : entry);
  }
  bj::object out;
  out["runtime"] = std::move(rt);
  out["servers"] = std::move(servers);
  auto text = json::EncodeIndented(out);
  if (!text) return text;
  return *text + "\n";
}

Result<PhpMyAdminServersFile> DecodePhpMyAdminServersFile(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec) return Fail(Invalid(ec.message()));
  if (!v.is_object()) return Fail(Invalid("not a JSON object"));
  PhpMyAdminServersFile file;
  // Port and version are blanked first, so that a file without a runtime object, or without these
  // members, ends with the values of ApplyDefaults below and not with the struct's own initial
  // ones.
  file.runtime.port = 0;
  file.runtime.version.clear();
  const bj::object& o = v.as_object();
  if (const bj::value* rt = json::Find(o, "runtime"); rt != nullptr && !rt->is_null()) {
    if (!rt->is_object()) return Fail(Invalid("runtime is not an object"));
    const bj::object& r = rt->as_object();
    if (const bj::value* b = json::Find(r, "initialized"); b != nullptr && !b->is_null()) {
      if (!b->is_bool()) return Fail(Invalid("initialized is not a boolean"));
      file.runtime.initialized = b->as_bool();
    }
    auto port = IntegerMember(r, "port");
    if (!port) return Fail(std::move(port.error()));
    file.runtime.port = *port;
    if (const bj::value* s = json::Find(r, "version"); s != nullptr && !s->is_null()) {
      if (!s->is_string()) return Fail(Invalid("version is not a text"));
      file.runtime.version = std::string(s->as_string());
    }
    auto php_ini = IntegerMember(r, "phpIniSchemaVersion");
    if (!php_ini) return Fail(std::move(php_ini.error()));
    file.runtime.php_ini_schema_version = *php_ini;
    auto cfg = IntegerMember(r, "configSchemaVersion");
    if (!cfg) return Fail(std::move(cfg.error()));
    file.runtime.config_schema_version = *cfg;
  }
  if (const bj::value* s = json::Find(o, "servers"); s != nullptr && !s->is_null()) {
    if (!s->is_array()) return Fail(Invalid("servers is not a list"));
    for (const auto& entry : s->as_array()) {
      if (!entry.is_object() && !entry.is_null()) {
        return Fail(Invalid("a server entry is not an object"));
      }
      // A null entry becomes an empty object instead of being dropped, so the entries after it
      // keep their positions in the list.
      file.servers.push_back(entry.is_null() ? bj::value(bj::object{}) : entry);
    }
  }
  ApplyDefaults(file.runtime);
  return file;
}

Result<PhpMyAdminServersFile> ReadPhpMyAdminServersFile(const fs::path& root) {
  auto text = ReadStateFile(PhpMyAdminPaths(root), kServersFileName);
  if (!text) {
    // A file that doesn't exist yet is a fresh state, not an error, which lets the first edit
    // create it. Other read failures are passed on, so an edit never replaces a file it could not
    // read.
    if (text.error().kind() == ErrorKind::kNotFound) return PhpMyAdminServersFile{};
    return Fail(std::move(text.error()));
  }
  return DecodePhpMyAdminServersFile(*text);
}

// Replaces the whole file without reading it. A change that depends on the current contents
// belongs in EditPhpMyAdminServersFile, else an edit made between the caller's read and this write
// is lost.
Status WritePhpMyAdminServersFile(const fs::path& root, const PhpMyAdminServersFile& file) {
  const PhpMyAdminPaths paths(root);
  MutexLock lock(ServersFileMutex(paths));
  return WriteLocked(paths, file);
}

// The lock is held from the read to the write, so two edits in this process can't overwrite each
// other's change. `change` returns true to save, false to leave the file as it is, or an error,
// which also skips the write. It runs under the lock, so it must not call this function or
// WritePhpMyAdminServersFile for the same root.
Status EditPhpMyAdminServersFile(
    const fs::path& root, const std::function<Result<bool>(PhpMyAdminServersFile&)>& change) {
  const PhpMyAdminPaths paths(root);
  MutexLock lock(ServersFileMutex(paths));
  auto file = ReadPhpMyAdminServersFile(root);
  if (!file) return Fail(std::move(file.error()));
  auto changed = change(*file);
  if (!changed) return Fail(std::move(changed.error()));
  if (!*changed) return {};
  return WriteLocked(paths, *file);
}

// Lenient reading of a port: the number 3306, the double 3306.0 and the text " +3306 " all give
// 3306. Unusable text and other types give 0.
int64_t ParseAnyPort(const bj::value& value) {
  if (value.is_int64()) return value.as_int64();
  if (value.is_uint64()) return static_cast<int64_t>(value.as_uint64());
  if (value.is_double()) return static_cast<int64_t>(value.as_double());
  if (value.is_string()) {
    std::string_view text = TrimSpace(std::string_view(value.as_string()));
    // std::from_chars accepts a minus sign but no plus sign, so a leading plus is cut off first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int64_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The whole text must be consumed: "3306x" stops at the x and gives 0, not 3306.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
    return port;
  }
  return 0;
}

// Rebuilds the server list from `doc` and returns the chosen database's place in it, counted from
// 1 as phpMyAdmin numbers its servers: the third database gives 3.
Result<int64_t> WritePhpMyAdminServerConfig(const fs::path& root, const config::Config& doc,
                                            std::string_view db_id_in) {
  const std::string_view db_id = TrimSpace(db_id_in);
  if (db_id.empty()) return Fail(ErrorKind::kBadInput, "selected database id is required");
  auto password = dbengine::DatabaseAccountPasswordAt(root / dbengine::kDatabasePasswordFile);
  if (!password) return Fail(std::move(password.error()));
  int64_t position = 0;
  Status s = EditPhpMyAdminServersFile(root, [&](PhpMyAdminServersFile& file) -> Result<bool> {
    bj::array servers;
    for (size_t i = 0; i < doc.databases.size(); ++i) {
      servers.push_back(ServerEntry(doc.databases[i], *password));
      // 0 means "not found yet", so the first of several equal ids wins.
      if (position == 0 && doc.databases[i].id == db_id) position = static_cast<int64_t>(i) + 1;
    }
    // Failing here, before `file` is changed, keeps the stored list as it was.
    if (position == 0) {
      return Fail(ErrorKind::kNotFound, "selected database instance not found");
    }
    // Service::AutoStartIfInitialized starts the server only when this flag is set, so the first
    // successful call here turns automatic starting on.
    file.runtime.initialized = true;
    // The old list is replaced, not merged: entries of databases no longer in `doc` disappear, and
    // so do earlier edits to single entries.
    file.servers = std::move(servers);
    return true;
  });
  if (!s) return Fail(std::move(s.error()));
  return position;
}

Status UpdatePhpMyAdminServerPort(const fs::path& root, std::string_view db_id_in, int64_t port,
                                  std::string_view name) {
  const std::string_view db_id = TrimSpace(db_id_in);
  if (db_id.empty() || port <= 0) {
    return Fail(ErrorKind::kBadInput, "dbID and positive newPort required");
  }
  return EditPhpMyAdminServersFile(root, [&](PhpMyAdminServersFile& file) -> Result<bool> {
    for (auto& entry : file.servers) {
      if (TextMember(entry, "zentrovaDbId") != db_id) continue;
      entry.as_object()["port"] = port;
      if (!TrimSpace(name).empty()) entry.as_object()["verbose"] = std::string(name);
      return true;
    }
    // No entry for this id is a success without a write; WritePhpMyAdminServerConfig takes port
    // and name from the configuration when it next builds the list.
    return false;
  });
}

Status UpdatePhpMyAdminServerVerbose(const fs::path& root, std::string_view db_id_in,
                                     std::string_view name_in) {
  const std::string_view db_id = TrimSpace(db_id_in);
  const std::string_view name = TrimSpace(name_in);
  if (db_id.empty() || name.empty()) {
    return Fail(ErrorKind::kBadInput, "dbID and non-empty newName required");
  }
  return EditPhpMyAdminServersFile(root, [&](PhpMyAdminServersFile& file) -> Result<bool> {
    for (auto& entry : file.servers) {
      if (TextMember(entry, "zentrovaDbId") != db_id) continue;
      entry.as_object()["verbose"] = std::string(name);
      return true;
    }
    return false;
  });
}

Status RemovePhpMyAdminServerConfig(const fs::path& root, const config::DatabaseInstance& db) {
  return EditPhpMyAdminServersFile(root, [&](PhpMyAdminServersFile& file) -> Result<bool> {
    // Returning false also avoids creating a servers file merely to remove something from it.
    if (file.servers.empty()) return false;
    bj::array kept;
    for (auto& entry : file.servers) {
      const auto id = TextMember(entry, "zentrovaDbId");
      // The check for an empty id keeps a `db` without an id from matching entries whose id is
      // empty too.
      if (id && !id->empty() && *id == db.id) continue;
      if (entry.is_object() && TextMember(entry, "host") == "127.0.0.1") {
        const bj::value* port = entry.as_object().if_contains("port");
        if (port != nullptr && ParseAnyPort(*port) == db.port) continue;
      }
      // Moving out of the old list is fine because it is replaced as a whole after the loop; `id`
      // views the entry's text and must not be used past this point.
      kept.push_back(std::move(entry));
    }
    file.servers = std::move(kept);
    return true;
  });
}

}  // namespace zentrova::phpmyadmin
