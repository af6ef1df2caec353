/*
 * Fetches the two feed documents, the latest release and the changelog, and converts them between
 * JSON and structs. ReadLatest and ReadChangelog both go through ReadDocument, which tries a fresh
 * cache file, then the network, then a cache file of any age if the request fails. A document is
 * written to the cache after it has decoded, as the bytes that were received. Decoding goes
 * through Reader, whose errors carry the path of the offending member. SelectRange then picks the
 * changelog entries between two versions.
 */
#include "updates/feed.h"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>
#include <cctype>
#include <system_error>

#include "base/json.h"
#include "base/strings.h"
#include "base/text.h"
#include "buildinfo/buildinfo.h"
#include "fetch/fetch.h"
#include "platform/files.h"
#include "platform/update_installer.h"
#include "updates/semver.h"

namespace zentrova::updates {
namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// Reads members by name as the feed's documents are decoded: case-insensitive
// keys, absent or null as empty, any other type a failure naming the member.
class Reader {
 public:
  // Holds a reference to the object, which must outlive the Reader. `where` is the prefix for
  // error texts: "latest.json: latest" with the key "build" gives "latest.json: latest.build: not
  // a 64-bit integer".
  Reader(const bj::object& object, std::string where) : object_(object), where_(std::move(where)) {}

  // Leaves `out` as it was when the member is absent or null, so the struct's default stands. The
  // other readers that fill an `out` do the same.
  Status Text(std::string_view key, std::string& out) const {
    const bj::value* v = json::Find(object_, key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) return Wrong(key, "not a text");
    out = std::string(v->as_string());
    return {};
  }
  Status Integer(std::string_view key, int64_t& out) const {
    const bj::value* v = json::Find(object_, key);
    if (v == nullptr || v->is_null()) return {};
    if (v->is_int64()) {
      out = v->as_int64();
    } else if (v->is_uint64() && v->as_uint64() <= INT64_MAX) {
      // An unsigned value is taken if it fits into int64_t. Numbers parsed as doubles, such as 5.0
      // or 1e3, are refused even though they are whole.
      out = static_cast<int64_t>(v->as_uint64());
    } else {
      return Wrong(key, "not a 64-bit integer");
    }
    return {};
  }
  Status Texts(std::string_view key, std::vector<std::string>& out) const {
    const bj::value* v = json::Find(object_, key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_array()) return Wrong(key, "not a list");
    for (const auto& item : v->as_array()) {
      if (!item.is_string()) return Wrong(key, "not a list of texts");
      // Items before a bad one have been added already by the time the error is returned; the
      // decoders then give up the whole document.
      out.emplace_back(item.as_string());
    }
    return {};
  }
  // The member as an object; nullptr when absent or null.
  Result<const bj::object*> Object(std::string_view key) const {
    // Three results for the caller to tell apart: an error for a wrong type, nullptr for absent or
    // null, and otherwise a pointer into the parsed value, valid as long as that value lives.
    const bj::value* v = json::Find(object_, key);
    if (v == nullptr || v->is_null()) return nullptr;
    if (!v->is_object()) return Fail(WrongError(key, "not an object"));
    return &v->as_object();
  }
  Result<const bj::array*> Array(std::string_view key) const {
    const bj::value* v = json::Find(object_, key);
    if (v == nullptr || v->is_null()) return nullptr;
    if (!v->is_array()) return Fail(WrongError(key, "not a list"));
    return &v->as_array();
  }
  std::string Where(std::string_view key) const { return where_ + "." + std::string(key); }

 private:
  Error WrongError(std::string_view key, std::string_view what) const {
    return Error(ErrorKind::kUnprocessable, fmt::format("{}: {}", Where(key), what));
  }
  std::unexpected<Error> Wrong(std::string_view key, std::string_view what) const {
    return Fail(WrongError(key, what));
  }

  const bj::object& object_;
  std::string where_;
};

// Evaluates the expression once and leaves the calling function on an error. The do/while makes it
// a single statement, so it can stand under an if without braces, as it does in DecodeRelease and
// DecodeLatest.
#define RETURN_IF_ERROR(expr)                           \
  do {                                                  \
    if (auto s_ = (expr); !s_) return Fail(s_.error()); \
  } while (0)

Status DecodeInstaller(const bj::object& o, const std::string& where, InstallerInfo& out) {
  Reader r(o, where);
  RETURN_IF_ERROR(r.Text("url", out.url));
  RETURN_IF_ERROR(r.Text("sha256", out.sha256));
  RETURN_IF_ERROR(r.Text("sigUrl", out.sig_url));
  RETURN_IF_ERROR(r.Integer("sizeBytes", out.size_bytes));
  RETURN_IF_ERROR(r.Text("mime", out.mime));
  return {};
}

// Fills `out` as it goes, so after an error it may be half filled; DecodeLatest drops the document
// in that case.
Status DecodeRelease(const bj::object& o, LatestRelease& out) {
  Reader r(o, "latest.json: latest");
  RETURN_IF_ERROR(r.Text("version", out.version));
  RETURN_IF_ERROR(r.Integer("build", out.build));
  RETURN_IF_ERROR(r.Text("releaseDate", out.release_date));
  RETURN_IF_ERROR(r.Text("summary", out.summary));
  RETURN_IF_ERROR(r.Texts("highlights", out.highlights));
  auto installer = r.Object("installer");
  if (!installer) return Fail(installer.error());
  if (*installer)
    RETURN_IF_ERROR(DecodeInstaller(**installer, r.Where("installer"), out.installer));
  const std::string_view key = platform::UpdateInstallerFeedKey();
  // On a platform whose key is "installer" the general entry is also the platform's own. Elsewhere
  // the entry under the platform's key is decoded, and without one platform_installer stays empty:
  // the general installer does not stand in for it.
  if (key == "installer") {
    if (*installer) out.platform_installer = out.installer;
  } else {
    auto own = r.Object(key);
    if (!own) return Fail(own.error());
    if (*own) {
      out.platform_installer.emplace();
      RETURN_IF_ERROR(DecodeInstaller(**own, r.Where(key), *out.platform_installer));
    }
  }
  RETURN_IF_ERROR(r.Text("notesUrl", out.notes_url));
  return {};
}

// An empty text is left out, which Reader::Text reads back as empty.
void PutText(bj::object& o, std::string_view key, const std::string& value) {
  if (!value.empty()) o[key] = value;
}

bj::object InstallerJson(const InstallerInfo& i) {
  bj::object o;
  // Written even when empty, unlike the members below.
  o["url"] = i.url;
  PutText(o, "sha256", i.sha256);
  PutText(o, "sigUrl", i.sig_url);
  if (i.size_bytes != 0) o["sizeBytes"] = i.size_bytes;
  PutText(o, "mime", i.mime);
  return o;
}

bj::array TextsJson(const std::vector<std::string>& list) {
  bj::array a;
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

// The first JSON value of `body` and its bytes (without the white space
// around it).
struct FirstValue {
  bj::value value;
  std::string bytes;
};

// Decodes the first value and ignores what follows it, so {"a":1} with more text behind it is
// accepted. The bytes are kept beside the value so that the cache holds the received text, not a
// re-serialized form.
Result<FirstValue> ParseFirstValue(std::string_view body) {
  size_t start = 0;
  while (start < body.size() && std::isspace(static_cast<unsigned char>(body[start]))) ++start;
  bj::stream_parser parser;
  boost::system::error_code ec;
  // write_some stops after one complete value and returns how much it consumed, where write would
  // refuse extra text.
  size_t used = parser.write_some(body.data() + start, body.size() - start, ec);
  // A bare number such as 12 is not complete until the input is known to end, since more digits
  // could follow. finish settles that, and reports an error for a value cut off midway.
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) {
    // Nothing but white space, or nothing at all, gets its own short text in place of the parser's
    // message.
    if (start == body.size()) return Fail(ErrorKind::kUnprocessable, "EOF");
    return Fail(ErrorKind::kUnprocessable, ec.message());
  }
  return FirstValue{parser.release(), std::string(body.substr(start, used))};
}

// The cached value at `file`, when it exists, is a file and parses; `max_age`
// (when given) bounds the age of its modification time.
std::optional<bj::value> ReadCache(const fs::path& file,
                                   std::optional<std::chrono::milliseconds> max_age) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(file, ec))) return std::nullopt;
  if (max_age) {
    auto modified = fs::last_write_time(file, ec);
    if (ec) return std::nullopt;
    auto age = fs::file_time_type::clock::now() - modified;
    // An age of exactly max_age still counts as fresh. Without max_age the time is not looked at,
    // which is how ReadDocument reaches an old copy when the request fails.
    if (age > *max_age) return std::nullopt;
  }
  auto text = platform::ReadFile(file);
  if (!text) return std::nullopt;
  auto parsed = ParseFirstValue(*text);
  if (!parsed) return std::nullopt;
  return std::move(parsed->value);
}

void WriteCache(const fs::path& file, const std::string& bytes) {
  if (auto s = platform::MakeDirs(file.parent_path()); !s) return;  // the cache is optional
  (void)platform::WriteFileAtomic(file, bytes,
                                  0644);  // a failed write: the next read asks the site
}

// ReadLatest and ReadChangelog: one document of the feed through its cache.
template <class Doc, class Decode>
Result<FromFeed<Doc>> ReadDocument(const Client& client, std::string_view file_name,
                                   std::string_view non2xx, const Decode& decode,
                                   std::stop_token stop) {
  const fs::path cache_file = client.cache_dir / file_name;
  // Reads and decodes the cache file with the given age bound. The result is flagged as cached
  // whether it is fresh or old, and Run shows "Using cached update info" for both.
  auto from_cache =
      [&](std::optional<std::chrono::milliseconds> max_age) -> std::optional<FromFeed<Doc>> {
    auto cached = ReadCache(cache_file, max_age);
    if (!cached) return std::nullopt;
    auto doc = decode(*cached);
    if (!doc) return std::nullopt;  // a cache that does not decode counts as absent
    return FromFeed<Doc>{std::move(*doc), true};
  };
  // A fresh copy ends the call here, without a request.
  if (auto fresh = from_cache(client.cache_ttl)) return std::move(*fresh);

  fetch::FetchOptions options;
  options.timeout = client.timeout;
  options.stop = std::move(stop);
  // 8 << 20 is 8388608 bytes, the bound for the document's body.
  options.max_body = 8 << 20;
  options.own_api = client.own_api;
  auto res = fetch::Get(client.url, options);
  if (!res) {
    // No connection, a timeout or a stop: an old copy is preferred to an error, and the fetch
    // error is returned if there is none that decodes.
    if (auto any = from_cache(std::nullopt)) return std::move(*any);
    return Fail(res.error());
  }
  if (res->status < 200 || res->status > 299) {
    if (auto any = from_cache(std::nullopt)) return std::move(*any);
    return Fail(ErrorKind::kUnavailable, std::string(non2xx) + res->status_text);
  }
  auto value = ParseFirstValue(res->body);
  // From here on a bad document is an error with no return to the cache: the site did answer, and
  // its answer is what failed.
  if (!value) return Fail(value.error());
  auto doc = decode(value->value);
  if (!doc) return Fail(doc.error());
  // Written after decoding, so a body that does not decode never replaces a usable cache file. A
  // failed write does not change the result.
  WriteCache(cache_file, value->bytes);
  return FromFeed<Doc>{std::move(*doc), false};
}

}  // namespace

Result<LatestDoc> DecodeLatest(const bj::value& value) {
  if (!value.is_object()) return Fail(ErrorKind::kUnprocessable, "latest.json: not an object");
  LatestDoc doc;
  Reader r(value.as_object(), "latest.json");
  RETURN_IF_ERROR(r.Text("product", doc.product));
  RETURN_IF_ERROR(r.Text("channel", doc.channel));
  RETURN_IF_ERROR(r.Text("generatedAt", doc.generated_at));
  RETURN_IF_ERROR(r.Text("minimumSupported", doc.minimum_supported));
  auto latest = r.Object("latest");
  if (!latest) return Fail(latest.error());
  // A document without "latest" decodes to an empty release. It passes here, and InstallerOf
  // refuses it later for the missing version and address.
  if (*latest) RETURN_IF_ERROR(DecodeRelease(**latest, doc.latest));
  const std::string_view version = TrimSpace(doc.latest.version);
  // An empty version is let through. Any other must be plain, because it later becomes part of the
  // installer's file name. The check uses the trimmed text, while the document keeps the version
  // as it was received.
  if (!version.empty() && !IsPlainVersion(version)) {
    return Fail(ErrorKind::kUnprocessable,
                fmt::format("latest.json: latest.version {} is not a plain version (letters, "
                            "digits, \".\", \"+\" and \"-\")",
                            text::Quote(version)));
  }
  return doc;
}

// Any wrong type fails the whole list, and the error names the place by index, for example
// "changelog.json[2].sections[0].name: not a text".
Result<std::vector<ChangelogEntry>> DecodeChangelog(const bj::value& value) {
  if (!value.is_array()) return Fail(ErrorKind::kUnprocessable, "changelog.json: not a list");
  std::vector<ChangelogEntry> list;
  size_t index = 0;
  for (const auto& item : value.as_array()) {
    const std::string where = fmt::format("changelog.json[{}]", index++);
    if (item.is_null()) {
      // A null entry becomes an empty one instead of being dropped; a null section below is
      // handled the same way.
      list.emplace_back();
      continue;
    }
    if (!item.is_object()) return Fail(ErrorKind::kUnprocessable, where + ": not an object");
    Reader r(item.as_object(), where);
    ChangelogEntry e;
    RETURN_IF_ERROR(r.Text("version", e.version));
    RETURN_IF_ERROR(r.Text("title", e.title));
    RETURN_IF_ERROR(r.Text("subtitle", e.subtitle));
    RETURN_IF_ERROR(r.Text("image", e.image));
    RETURN_IF_ERROR(r.Text("date", e.date));
    RETURN_IF_ERROR(r.Text("link", e.link));
    auto sections = r.Array("sections");
    if (!sections) return Fail(sections.error());
    if (*sections) {
      size_t s_index = 0;
      for (const auto& s : **sections) {
        const std::string s_where = fmt::format("{}.sections[{}]", where, s_index++);
        ChangelogSection section;
        if (!s.is_null()) {
          if (!s.is_object()) return Fail(ErrorKind::kUnprocessable, s_where + ": not an object");
          Reader sr(s.as_object(), s_where);
          RETURN_IF_ERROR(sr.Text("name", section.name));
          RETURN_IF_ERROR(sr.Texts("bullets", section.bullets));
        }
        e.sections.push_back(std::move(section));
      }
    }
    list.push_back(std::move(e));
  }
  return list;
}

// The counterpart of DecodeLatest, with the same member names. Product, channel, version and
// installer are written even when empty; the other members are left out when empty or zero.
bj::object ToJson(const LatestDoc& doc) {
  bj::object o;
  o["product"] = doc.product;
  o["channel"] = doc.channel;
  PutText(o, "generatedAt", doc.generated_at);
  PutText(o, "minimumSupported", doc.minimum_supported);
  const LatestRelease& l = doc.latest;
  bj::object latest;
  latest["version"] = l.version;
  if (l.build != 0) latest["build"] = l.build;
  PutText(latest, "releaseDate", l.release_date);
  PutText(latest, "summary", l.summary);
  if (!l.highlights.empty()) latest["highlights"] = TextsJson(l.highlights);
  latest["installer"] = InstallerJson(l.installer);
  const std::string_view key = platform::UpdateInstallerFeedKey();
  // When the key is "installer", the member written above already holds the platform's entry, so a
  // second write is not needed.
  if (key != "installer" && l.platform_installer) {
    latest[key] = InstallerJson(*l.platform_installer);
  }
  PutText(latest, "notesUrl", l.notes_url);
  o["latest"] = std::move(latest);
  return o;
}

bj::object ToJson(const ChangelogEntry& e) {
  bj::object o;
  o["version"] = e.version;
  PutText(o, "title", e.title);
  PutText(o, "subtitle", e.subtitle);
  PutText(o, "image", e.image);
  PutText(o, "date", e.date);
  PutText(o, "link", e.link);
  if (!e.sections.empty()) {
    bj::array sections;
    for (const auto& s : e.sections) {
      bj::object so;
      so["name"] = s.name;
      so["bullets"] = TextsJson(s.bullets);
      sections.emplace_back(std::move(so));
    }
    o["sections"] = std::move(sections);
  }
  return o;
}

std::string LatestURL() { return buildinfo::ProductSiteURL() + "/latest.json"; }
std::string ChangelogURL() { return buildinfo::ProductSiteURL() + "/changelog.json"; }
std::string ChangelogPageURL() { return buildinfo::ProductSiteURL() + "/docs/other/changelog"; }

// Shared by both documents, which are kept apart by their file names, latest.json and
// changelog.json.
fs::path CacheDir(const fs::path& root) { return root / "cache" / "updates"; }

Client LatestClient(const fs::path& root, const fetch::OwnApiPort* own_api) {
  // Members not named here, such as the timeout and the cache's lifetime, keep the defaults of
  // Client.
  return Client{.url = LatestURL(), .cache_dir = CacheDir(root), .own_api = own_api};
}
Client ChangelogClient(const fs::path& root, const fetch::OwnApiPort* own_api) {
  return Client{.url = ChangelogURL(), .cache_dir = CacheDir(root), .own_api = own_api};
}

Result<FromFeed<LatestDoc>> ReadLatest(const Client& client, std::stop_token stop) {
  return ReadDocument<LatestDoc>(
      client, "latest.json", "updates: non-2xx from latest.json: ", DecodeLatest, std::move(stop));
}

Result<FromFeed<std::vector<ChangelogEntry>>> ReadChangelog(const Client& client,
                                                            std::stop_token stop) {
  return ReadDocument<std::vector<ChangelogEntry>>(
      client, "changelog.json", "updates: non-2xx fetching changelog.json: ", DecodeChangelog,
      std::move(stop));
}

// Takes the versions above `current` up to and including `latest`, in the changelog's order. With
// current 1.2.0 and latest 1.4.0, the entries 1.5.0, 1.4.0, 1.3.0 and 1.2.0 give 1.4.0 and 1.3.0.
ChangelogRange SelectRange(const std::vector<ChangelogEntry>& changelog, std::string_view current,
                           std::string_view latest) {
  ChangelogRange range;
  for (const auto& e : changelog) {
    // An entry whose version does not parse is skipped, so it neither reaches the comparison nor
    // counts toward the limit.
    if (!ParseSemver(e.version)) continue;
    if (CompareSemver(current, e.version) < 0 && CompareSemver(e.version, latest) <= 0) {
      // Checked when a further matching entry turns up, so exactly kMaxRange matches are not
      // marked as truncated. The entries kept are those that come first in the document.
      if (range.entries.size() == kMaxRange) {
        range.truncated = true;
        break;
      }
      range.entries.push_back(e);
    }
  }
  return range;
}

Result<ChangelogRange> ReadChangelogRange(const Client& client, std::string_view current,
                                          std::string_view latest, std::stop_token stop) {
  auto changelog = ReadChangelog(client, std::move(stop));
  if (!changelog) return Fail(changelog.error());
  return SelectRange(changelog->doc, current, latest);
}

}  // namespace zentrova::updates
