#pragma once

// The update feed of the product web site: /latest.json (the latest release
// and its installers) and /changelog.json (the release notes of every
// version), each cached under <root>/cache/updates, which also stands in
// when the site cannot be reached.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fetch/fetch.h"

namespace zentrova::updates {

struct InstallerInfo {
  std::string url;
  std::string sha256;  // hexadecimal SHA-256 digest of the installer
  std::string sig_url;
  int64_t size_bytes = 0;
  std::string mime;
};

struct LatestRelease {
  std::string version;
  int64_t build = 0;
  std::string release_date;
  std::string summary;
  std::vector<std::string> highlights;
  InstallerInfo installer;  // the Windows installer, passed on to the pages
  // This system's installer, the feed's member named by
  // platform::UpdateInstallerFeedKey() (the same as `installer` where that
  // key is "installer").
  std::optional<InstallerInfo> platform_installer;
  std::string notes_url;
};

struct LatestDoc {
  std::string product;
  std::string channel;
  std::string generated_at;
  std::string minimum_supported;
  LatestRelease latest;
};

struct ChangelogSection {
  std::string name;
  std::vector<std::string> bullets;
};

struct ChangelogEntry {
  std::string version;
  std::string title, subtitle, image, date, link;
  std::vector<ChangelogSection> sections;
};

// Decoding: keys matched without regard to case, unknown keys dropped, a
// missing or null key empty; a key of the wrong type fails ("latest.json:
// latest.version: not a text"). A LatestDoc whose latest version, trimmed, is
// not empty and not a plain version (IsPlainVersion) is invalid: the version
// names files in the downloads folder.
Result<LatestDoc> DecodeLatest(const boost::json::value& value);
Result<std::vector<ChangelogEntry>> DecodeChangelog(const boost::json::value& value);

// The JSON forms of the replies: keys in record order, optional ones left
// out when empty.
boost::json::object ToJson(const LatestDoc& doc);
boost::json::object ToJson(const ChangelogEntry& entry);

// The feed's addresses on the product web site (buildinfo::ProductSiteURL).
std::string LatestURL();
std::string ChangelogURL();
// The release notes page shown to the user.
std::string ChangelogPageURL();

// The feed client: which document, where it is cached, how long a cached
// copy is fresh and how long one request may take. Read-only once made, so
// one value serves any number of threads (the cache files are written
// atomically).
struct Client {
  std::string url;
  std::filesystem::path cache_dir;
  std::chrono::milliseconds cache_ttl{1000};
  std::chrono::milliseconds timeout{12000};  // the whole request, body included
  // The agent's own API, which the request never reaches; none when null.
  const fetch::OwnApiPort* own_api = nullptr;
};

// <root>/cache/updates of the root folder `root`.
std::filesystem::path CacheDir(const std::filesystem::path& root);
// The clients of the two documents at the current site address, cached
// under `root`, never reaching `own_api`.
Client LatestClient(const std::filesystem::path& root, const fetch::OwnApiPort* own_api = nullptr);
Client ChangelogClient(const std::filesystem::path& root,
                       const fetch::OwnApiPort* own_api = nullptr);

template <class T>
struct FromFeed {
  T doc;
  bool from_cache = false;
};

// A fresh cache file (modified no more than cache_ttl ago) that decodes is
// returned without a request. Otherwise GET; a request that fails or a
// status outside 2xx falls back on the cache file of any age, else fails
// ("updates: non-2xx from latest.json: 503 Service Unavailable", or the
// fetch's error). A body whose first JSON value does not parse or decode
// fails without a fall-back. The value's bytes are written to the cache
// (failures ignored).
Result<FromFeed<LatestDoc>> ReadLatest(const Client& client, std::stop_token stop = {});
Result<FromFeed<std::vector<ChangelogEntry>>> ReadChangelog(const Client& client,
                                                            std::stop_token stop = {});

// The release notes after `current` up to and including `latest`, in the
// changelog's order; at most kMaxRange, `truncated` when more matched.
inline constexpr size_t kMaxRange = 5;
struct ChangelogRange {
  std::vector<ChangelogEntry> entries;
  bool truncated = false;
};
ChangelogRange SelectRange(const std::vector<ChangelogEntry>& changelog, std::string_view current,
                           std::string_view latest);
Result<ChangelogRange> ReadChangelogRange(const Client& client, std::string_view current,
                                          std::string_view latest, std::stop_token stop = {});

}  // namespace zentrova::updates
