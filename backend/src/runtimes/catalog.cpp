/*
 * Loads lists of downloadable runtimes from an official address and a custom source, and merges
 * them with the installed records into one list. Fetched and stored catalogue text alike goes
 * through ParseCatalog and DecodeCatalog, so both sources accept the same entry shape. The custom
 * source is a configured address or a local file, depending on the saved settings; the official
 * one falls back to a cached copy on disk. MergeLocalAndRemote works on catalogues its caller has
 * already loaded, while BackfillLegacyBinaryFlags loads them itself and may rewrite the stored
 * registry. What lasts between calls lives in files under the root directory.
 */
#include "runtimes/catalog.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <boost/json.hpp>
#include <map>
#include <set>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "fetch/fetch.h"
#include "platform/files.h"
#include "runtimes/registry.h"

namespace zentrova::runtimes {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kCatalogFetchBound = 15s;

// The three numeric kinds share one name, so error texts do not depend on how the parser stored a
// number.
std::string_view JsonType(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return "number";
    case bj::kind::string:
      return "string";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
  }
  return "value";
}

Error FieldTypeError(const bj::value& v, std::string_view key, std::string_view type) {
  return Error(
      ErrorKind::kBadInput,
      fmt::format("json: cannot unmarshal {} into Go struct field RemoteBinary.{} of type {}",
                  JsonType(v), key, type));
}

// A missing key and an explicit null both succeed and leave out untouched, so the field keeps its
// default. Only a present value of another type is an error.
Status TextField(const bj::object& o, std::string_view key, std::string& out) {
  const bj::value* v = json::Find(o, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail(FieldTypeError(*v, key, "string"));
  out = std::string(v->get_string());
  return {};
}

// Decoding is all or nothing: the first entry with a wrong type fails the whole catalogue. A
// top-level null counts as an empty catalogue.
Result<Catalog> DecodeCatalog(const bj::value& doc) {
  Catalog out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) {
    return Fail(ErrorKind::kBadInput, fmt::format("json: cannot unmarshal {} into Go value of type "
                                                  "[]runtimes.RemoteBinary",
                                                  JsonType(doc)));
  }
  for (const auto& item : doc.get_array()) {
    RemoteBinary e;
    // A null element still yields an entry, with its fields at their defaults, so the result has
    // as many entries as the array.
    if (item.is_null()) {
      out.push_back(e);
      continue;
    }
    if (!item.is_object()) {
      return Fail(
          ErrorKind::kBadInput,
          fmt::format("json: cannot unmarshal {} into Go value of type runtimes.RemoteBinary",
                      JsonType(item)));
    }
    const bj::object& o = item.get_object();
    for (auto [key, field] : {std::pair{"id", &e.id},
                              {"kind", &e.kind},
                              {"engine", &e.engine},
                              {"version", &e.version},
                              {"sourceUrl", &e.source_url},
                              {"checksum", &e.checksum}}) {
      if (auto s = TextField(o, key, *field); !s) return Fail(s.error());
    }
    // Only whole numbers that fit int64 pass. The parser stores 1.5 and 1e3 as doubles, so both
    // are refused, as is anything above INT64_MAX.
    if (const bj::value* v = json::Find(o, "sizeBytes"); v != nullptr && !v->is_null()) {
      if (v->is_int64()) {
        e.size_bytes = v->get_int64();
      } else if (v->is_uint64() && v->get_uint64() <= INT64_MAX) {
        e.size_bytes = static_cast<int64_t>(v->get_uint64());
      } else {
        return Fail(FieldTypeError(*v, "sizeBytes", "int64"));
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Keeps the address as given and writes the setting file's exact form.
std::string EncodeCatalogConfig(std::string_view url, bool enabled) {
  // Encoding the address as a JSON string supplies its quotes and escapes, which is why the
  // template below has none around the first placeholder. A trailing newline is dropped because it
  // would otherwise land before the comma.
  std::string encoded = *json::Encode(bj::value(bj::string(url)));
  if (!encoded.empty() && encoded.back() == '\n') encoded.pop_back();
  return fmt::format("{{\n  \"url\": {},\n  \"enabled\": {}\n}}", encoded, enabled);
}

// Both ends are inclusive: 200 and 299 pass, while 304 counts as a failure.
bool IsSuccess(int status) { return status >= 200 && status <= 299; }

// A catalogue fetch: the whole exchange bounded, cancelled with the caller.
Result<fetch::FetchResult> GetCatalog(std::string_view url, std::stop_token stop,
                                      const fetch::OwnApiPort* own_api) {
  fetch::FetchOptions options;
  options.timeout = kCatalogFetchBound;
  options.stop = std::move(stop);
  options.own_api = own_api;
  return fetch::Get(url, options);
}

}  // namespace

bj::object ToJson(const RemoteBinary& e) {
  bj::object o;
  o["id"] = e.id;
  o["kind"] = e.kind;
  o["engine"] = e.engine;
  o["version"] = e.version;
  o["sourceUrl"] = e.source_url;
  if (!e.checksum.empty()) o["checksum"] = e.checksum;
  if (e.size_bytes != 0) o["sizeBytes"] = e.size_bytes;
  return o;
}

// The two forms differ in what may follow the value. For the text "[] x", kWhole fails on the
// extra characters, while kFirstValue returns an empty catalogue.
Result<Catalog> ParseCatalog(std::string_view text, CatalogText form) {
  boost::system::error_code ec;
  bj::value doc;
  if (form == CatalogText::kWhole) {
    doc = bj::parse(text, ec);
  } else {
    bj::stream_parser p;
    // write_some stops at the end of the first complete value instead of rejecting what follows.
    // If the value is still open when the text runs out, finish either completes it or reports the
    // truncation through ec, and release must not run before that check.
    p.write_some(text.data(), text.size(), ec);
    if (!ec && !p.done()) p.finish(ec);
    if (!ec) doc = p.release();
  }
  if (ec) return Fail(ErrorKind::kBadInput, "invalid JSON: " + ec.message());
  return DecodeCatalog(doc);
}

fs::path CatalogConfigPath(const fs::path& root) { return root / "catalog-binaries.json"; }
fs::path CustomCatalogPath(const fs::path& root) { return root / "custom-binaries.json"; }
fs::path RemoteCachePath(const fs::path& root) { return root / "binaries-remote.json"; }

std::string OfficialCatalogURL() {
  std::string site = buildinfo::ProductSiteURL();
  return site.empty() ? "" : site + "/binaries-remote.json";
}

// A missing file means default settings, not an error. Keys that are absent or null also keep
// their defaults, but a wrong type or unreadable file fails the load, so callers can tell "not
// configured" from "broken".
Result<CatalogConfig> LoadCatalogConfig(const fs::path& root) {
  auto text = platform::ReadFile(CatalogConfigPath(root));
  if (!text) {
    if (text.error().kind() == ErrorKind::kNotFound) return CatalogConfig{};
    return Fail(text.error());
  }
  auto obj = json::ParseObject(*text);
  if (!obj) return Fail(obj.error());
  CatalogConfig cfg;
  if (const bj::value* v = json::Find(*obj, "url"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return Fail(ErrorKind::kBadInput, "json: url is not a string");
    cfg.url = std::string(TrimSpace(v->get_string()));
  }
  if (const bj::value* v = json::Find(*obj, "enabled"); v != nullptr && !v->is_null()) {
    if (!v->is_bool()) return Fail(ErrorKind::kBadInput, "json: enabled is not a boolean");
    cfg.enabled = v->get_bool();
  }
  return cfg;
}

// The directory is created first because the root may not exist yet. The address is trimmed here
// and again on load, so a hand-edited file gets the same treatment.
Status SaveCatalogConfig(const fs::path& root, std::string_view url, bool enabled) {
  if (auto s = platform::MakeDirs(root); !s) return s;
  return platform::WriteFileAtomic(CatalogConfigPath(root),
                                   EncodeCatalogConfig(TrimSpace(url), enabled), 0644);
}

Result<Catalog> FetchCatalogCatalog(std::string_view url, std::stop_token stop,
                                    const fetch::OwnApiPort* own_api) {
  auto res = GetCatalog(url, std::move(stop), own_api);
  if (!res) {
    // Bad input from the fetch is reported as a fault in the address itself; every other failure
    // is reported as the address being unreachable.
    if (res.error().kind() == ErrorKind::kBadInput) {
      return Fail(res.error().Wrap("invalid catalog URL"));
    }
    return Fail(res.error().Wrap("could not reach catalog URL"));
  }
  if (!IsSuccess(res->status)) {
    return Fail(ErrorKind::kUnavailable, "catalog URL returned " + res->status_text);
  }
  auto catalog = ParseCatalog(res->body, CatalogText::kFirstValue);
  if (!catalog) {
    return Fail(catalog.error().Wrap("catalog URL did not return valid binary catalog JSON"));
  }
  return catalog;
}

Result<Catalog> ReadLocalCustomCatalogFile(const fs::path& root) {
  auto text = platform::ReadFile(CustomCatalogPath(root));
  if (!text) {
    if (text.error().kind() == ErrorKind::kNotFound) return Catalog{};
    return Fail(text.error());
  }
  return ParseCatalog(*text, CatalogText::kWhole);
}

// Failures are returned inside the result rather than as a Result, so a caller can still show the
// installed and official runtimes beside the error. The stop token matters only when a fetch is
// made.
CustomCatalog LoadCustomCatalog(const fs::path& root, std::stop_token stop,
                                const fetch::OwnApiPort* own_api) {
  CustomCatalog out;
  auto cfg = LoadCatalogConfig(root);
  if (!cfg) {
    out.error = cfg.error();
    return out;
  }
  Result<Catalog> entries;
  // An address that is saved but disabled, or enabled but empty, selects the local file. The
  // source is set before loading, so it is known even when loading fails.
  if (cfg->enabled && !cfg->url.empty()) {
    out.source = cfg->url;
    entries = FetchCatalogCatalog(cfg->url, std::move(stop), own_api);
  } else {
    out.source = std::string(kLocalSource);
    entries = ReadLocalCustomCatalogFile(root);
  }
  if (entries) {
    out.entries = std::move(*entries);
  } else {
    out.error = entries.error();
  }
  return out;
}

Result<Catalog> FetchRemoteCatalog(const fs::path& root, std::string_view url, std::stop_token stop,
                                   const fetch::OwnApiPort* own_api) {
  auto res = GetCatalog(url, std::move(stop), own_api);
  if (!res) return Fail(res.error());
  if (!IsSuccess(res->status)) {
    return Fail(ErrorKind::kUnavailable, "unexpected status: " + res->status_text);
  }
  auto catalog = ParseCatalog(res->body, CatalogText::kWhole);
  // The body must parse before it is cached; otherwise a bad reply would replace the last good
  // copy that LoadRemoteCatalog falls back on.
  if (!catalog) return catalog;
  // The fetched catalogue is the answer; the cache only stays older.
  if (auto s = platform::WriteFileAtomic(RemoteCachePath(root), res->body, 0644); !s) {
    log::Printf("warn: cache remote catalog: {}", s.error().message());
  }
  return catalog;
}

// Tries the network first and then the cache. A failed fetch is not reported, and having no cache
// either gives an empty catalogue, so success does not prove that the official address was
// reached.
Result<Catalog> LoadRemoteCatalog(const fs::path& root, std::stop_token stop,
                                  const fetch::OwnApiPort* own_api) {
  if (std::string url = OfficialCatalogURL(); !url.empty()) {
    if (auto fetched = FetchRemoteCatalog(root, url, std::move(stop), own_api)) return fetched;
  }
  auto cached = platform::ReadFile(RemoteCachePath(root));
  if (!cached) {
    if (cached.error().kind() == ErrorKind::kNotFound) return Catalog{};
    return Fail(cached.error());
  }
  return ParseCatalog(*cached, CatalogText::kWhole);
}

// Emits official entries, then custom entries, then installed records that neither matched. With
// no kind filter, official A and B, custom B and C, and unrelated installed records A and D give
// A, B, C, D: A carries its installed data, B and C are not installed, and B is added to skipped.
Binaries MergeLocalAndRemote(const Binaries& installed, const Catalog& official,
                             const Catalog& custom, std::string_view custom_source,
                             std::string_view kind, std::vector<std::string>* skipped) {
  // Installed records by id (the ones not emitted yet), and all of them by
  // the catalogue entry they came from.
  std::vector<Binary> records = installed;
  // The flags are corrected on the copy, so the caller's list is unchanged. This must come before
  // the official pass, which tests is_custom.
  for (auto& b : records) {
    if (IsOfficialFolderBinary(b)) b.managed_by_zentrova = true;
    if (IsCustomFolderBinary(b)) b.is_custom = true;
  }
  std::map<std::string, size_t> by_id;
  std::map<std::pair<std::string, std::string>, size_t> by_external;
  for (size_t i = 0; i < records.size(); ++i) {
    by_id[records[i].id] = i;
    if (!records[i].external_id.empty()) {
      by_external[{records[i].external_id, records[i].catalog_source}] = i;
    }
  }
  std::set<size_t> emitted_indexes;
  // A record is still waiting to be emitted only while by_id points at its own index; take removes
  // that link.
  auto in_index = [&](size_t i) {
    return by_id.contains(records[i].id) && by_id[records[i].id] == i;
  };
  auto take = [&](size_t i) {
    by_id.erase(records[i].id);
    emitted_indexes.insert(i);
  };
  // Takes the record by value, so the stored one is not altered. The installed version and paths
  // stay, and only the download fields come from the catalogue.
  auto with_entry = [](Binary b, const RemoteBinary& e) {
    b.source_url = e.source_url;
    b.checksum = e.checksum;
    b.size_bytes = e.size_bytes;
    return b;
  };
  auto not_installed = [](const RemoteBinary& e) {
    Binary b;
    b.id = e.id;
    b.kind = e.kind;
    b.engine = e.engine;
    b.version = e.version;
    b.source_url = e.source_url;
    b.checksum = e.checksum;
    b.size_bytes = e.size_bytes;
    return b;
  };

  Binaries out;
  std::set<std::string> official_ids;
  for (const auto& e : official) {
    // Collected before the kind filter, so a custom entry still clashes with an official id of
    // another kind.
    official_ids.insert(e.id);
    if (!kind.empty() && e.kind != kind) continue;
    auto it = by_id.find(e.id);
    if (it != by_id.end()) {
      size_t i = it->second;
      // A custom record that shares an official id hides the official entry. It stays in by_id, so
      // the custom pass or the final loop can still emit it.
      if (records[i].is_custom) continue;
      Binary b = with_entry(records[i], e);
      b.managed_by_zentrova = true;
      take(i);
      out.push_back(std::move(b));
      continue;
    }
    Binary b = not_installed(e);
    b.managed_by_zentrova = true;
    out.push_back(std::move(b));
  }

  for (const auto& e : custom) {
    if (!kind.empty() && e.kind != kind) continue;
    std::optional<size_t> match;
    // The pair of entry id and source is the exact match, so equal ids from two sources stay
    // apart. Matching on the plain id is allowed only for the local source, and only for records
    // that name no external entry.
    if (auto it = by_external.find({e.id, std::string(custom_source)}); it != by_external.end()) {
      match = it->second;
    } else if (custom_source == kLocalSource) {
      if (auto id_it = by_id.find(e.id);
          id_it != by_id.end() && records[id_it->second].external_id.empty()) {
        match = id_it->second;
      }
    }
    // take does not clear by_external, so a repeated custom entry finds the same record again; the
    // index check keeps it from being listed twice.
    if (match) {
      if (!in_index(*match)) continue;  // already emitted
      Binary b = with_entry(records[*match], e);
      b.is_custom = true;
      if (b.catalog_source.empty()) b.catalog_source = std::string(custom_source);
      take(*match);
      out.push_back(std::move(b));
      continue;
    }
    // Reached only when no installed record matched, so a clash with an official id never hides
    // something the user has installed. The caller may pass null if it does not need the skipped
    // ids.
    if (official_ids.contains(e.id)) {
      if (skipped != nullptr) skipped->push_back(e.id);
      continue;
    }
    Binary b = not_installed(e);
    b.is_custom = true;
    b.catalog_source = std::string(custom_source);
    out.push_back(std::move(b));
  }

  // What remains matched no emitted entry, for instance a runtime dropped from its catalogue. It
  // is listed all the same, subject to the kind filter.
  for (size_t i = 0; i < records.size(); ++i) {
    if (!in_index(i)) continue;
    if (!kind.empty() && records[i].kind != kind) continue;
    out.push_back(records[i]);
  }
  return out;
}

// Only the ending is removed: "php-8.3-official" gives "php-8.3", while "php-8.3-0aff03-custom"
// gives "php-8.3-0aff03".
std::string CustomBinaryBaseName(std::string_view id) {
  std::string_view base = id;
  if (base.ends_with("-official")) base.remove_suffix(std::string_view("-official").size());
  if (base.ends_with("-custom")) base.remove_suffix(std::string_view("-custom").size());
  return std::string(base);
}

// Three random bytes become six hex digits, with leading zeros kept: for "php-8.3-official", the
// bytes 0a, ff and 03 give "php-8.3-0aff03-custom".
std::string RandomCustomBinaryID(std::string_view id) {
  unsigned char bytes[3] = {};
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The system's random source failing is not something to go on from.
    std::abort();
  }
  return fmt::format("{}-{:02x}{:02x}{:02x}-custom", CustomBinaryBaseName(id), bytes[0], bytes[1],
                     bytes[2]);
}

// Fills in flags and source on stored records that lack them. It only adds values and saves only
// if something changed, so a second run over the same data writes nothing.
Status BackfillLegacyBinaryFlags(const fs::path& root, std::stop_token stop) {
  auto list = LoadBinariesFile(root);
  if (!list) {
    if (list.error().kind() == ErrorKind::kNotFound) return {};
    return Fail(list.error().Wrap("read binaries.yaml"));
  }
  if (list->empty()) return {};
  std::set<std::string> local_ids;
  std::set<std::string> official_ids;
  // A catalogue that fails to load leaves its id set empty, so the pass goes on with the folder
  // checks alone. Loading the official one may wait on the network and refresh its cache.
  if (auto local = ReadLocalCustomCatalogFile(root)) {
    for (const auto& e : *local) local_ids.insert(e.id);
  }
  if (auto official = LoadRemoteCatalog(root, std::move(stop))) {
    for (const auto& e : *official) official_ids.insert(e.id);
  }
  bool changed = false;
  for (auto& b : *list) {
    bool custom = IsCustomFolderBinary(b);
    bool official = IsOfficialFolderBinary(b);
    // Recording both the source and the external id lets MergeLocalAndRemote find the record by
    // that pair later. A record that already names a source is not touched here.
    if (b.catalog_source.empty() && local_ids.contains(b.id)) {
      b.is_custom = true;
      b.catalog_source = std::string(kLocalSource);
      b.external_id = b.id;
      changed = true;
    }
    if (!b.is_custom && custom) {
      b.is_custom = true;
      changed = true;
    }
    // Must follow the two steps above, since they may just have set is_custom. An official folder
    // is enough by itself, but a matching official id counts only for records that are not custom.
    if (!b.managed_by_zentrova && (official || (official_ids.contains(b.id) && !b.is_custom))) {
      b.managed_by_zentrova = true;
      changed = true;
    }
  }
  if (!changed) return {};
  if (auto s = SaveBinariesFile(BinariesPath(root), EnsureUniqueBinaryIDs(*list)); !s) {
    return Fail(s.error().Wrap("write binaries.yaml"));
  }
  return {};
}

}  // namespace zentrova::runtimes
