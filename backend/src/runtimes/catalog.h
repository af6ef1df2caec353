#pragma once

// Runtime catalogues: the official one published on the product web site
// (with its cached copy binaries-remote.json), and one custom catalogue, which
// is either an address kept in catalog-binaries.json or the local file
// custom-binaries.json. All files lie in the root folder.

#include <boost/json/object.hpp>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fetch/fetch.h"
#include "runtimes/binary.h"

namespace zentrova::runtimes {

// One catalogue entry.
struct RemoteBinary {
  std::string id;  // an official install lives in bin/<id>
  std::string kind;
  std::string engine;
  std::string version;
  std::string source_url;  // the ZIP archive
  std::string checksum;    // SHA-256 of the archive, 64 hexadecimal digits
  int64_t size_bytes = 0;
  bool operator==(const RemoteBinary&) const = default;
};
using Catalog = std::vector<RemoteBinary>;

boost::json::object ToJson(const RemoteBinary& entry);

// How much of a text a catalogue document is.
enum class CatalogText {
  kWhole,       // exactly one JSON value
  kFirstValue,  // the first JSON value; anything after it is ignored
};

// Decodes a catalogue document: a JSON array of entries (keys matched
// without regard to case, others ignored) or null, which is no entries.
Result<Catalog> ParseCatalog(std::string_view text, CatalogText form = CatalogText::kWhole);

// The catalogue files in the root folder `root` (every function below that
// takes a root reads or writes them there).
std::filesystem::path CatalogConfigPath(
    const std::filesystem::path& root);  // catalog-binaries.json
std::filesystem::path CustomCatalogPath(const std::filesystem::path& root);  // custom-binaries.json
std::filesystem::path RemoteCachePath(const std::filesystem::path& root);    // binaries-remote.json

// The official catalogue's address: the product web site's
// /binaries-remote.json, "" when no site is set.
std::string OfficialCatalogURL();

// The custom catalogue setting. A missing file is no address, not enabled.
struct CatalogConfig {
  std::string url;  // trimmed
  bool enabled = false;
};
Result<CatalogConfig> LoadCatalogConfig(const std::filesystem::path& root);
Status SaveCatalogConfig(const std::filesystem::path& root, std::string_view url, bool enabled);

// The source text of the local custom catalogue file.
inline constexpr std::string_view kLocalSource = "local";

// Fetches a custom catalogue address (15 s bound). Errors read "invalid
// catalog URL: ...", "could not reach catalog URL: ...", "catalog URL
// returned 404 Not Found" or "catalog URL did not return valid binary
// catalog JSON: ...".
Result<Catalog> FetchCatalogCatalog(std::string_view url, std::stop_token stop = {},
                                    const fetch::OwnApiPort* own_api = nullptr);

// custom-binaries.json; a missing file is no entries.
Result<Catalog> ReadLocalCustomCatalogFile(const std::filesystem::path& root);

// The active custom catalogue: the enabled address, else the local file.
// `source` is the address or "local" (also when loading failed), "" when
// the setting could not be read.
struct CustomCatalog {
  Catalog entries;
  std::string source;
  std::optional<Error> error;
};
CustomCatalog LoadCustomCatalog(const std::filesystem::path& root, std::stop_token stop = {},
                                const fetch::OwnApiPort* own_api = nullptr);

// Fetches the official catalogue from `url` (15 s bound); the exact body is
// kept in binaries-remote.json. A status outside 2xx reads "unexpected
// status: 404 Not Found".
Result<Catalog> FetchRemoteCatalog(const std::filesystem::path& root, std::string_view url,
                                   std::stop_token stop = {},
                                   const fetch::OwnApiPort* own_api = nullptr);

// The official catalogue: fetched, else the cached copy (a missing cache is
// no entries). The fetch's own failure is not reported.
Result<Catalog> LoadRemoteCatalog(const std::filesystem::path& root, std::stop_token stop = {},
                                  const fetch::OwnApiPort* own_api = nullptr);

// The merged runtime list of the pages: installed records first matched to
// official entries, then to custom ones, then the rest; entries not
// installed appear as records without a folder. `kind` filters entries by
// exact kind ("" = all). Custom entries whose id is an official id are
// hidden; their ids go to `skipped` when given.
Binaries MergeLocalAndRemote(const Binaries& installed, const Catalog& official,
                             const Catalog& custom, std::string_view custom_source,
                             std::string_view kind, std::vector<std::string>* skipped = nullptr);

// Folder names of custom installs: the id without one trailing "-official",
// then one trailing "-custom"; and that base with 6 random hexadecimal digits
// and "-custom" ("php-8.3-4fa90c-custom").
std::string CustomBinaryBaseName(std::string_view id);
std::string RandomCustomBinaryID(std::string_view id);

// One-time start-up step: sets the origin flags of registry records that
// predate them (custom or official by catalogue or folder). Writes the
// registry only when something changed.
Status BackfillLegacyBinaryFlags(const std::filesystem::path& root, std::stop_token stop = {});

}  // namespace zentrova::runtimes
