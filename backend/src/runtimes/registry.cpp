/*
 * Loads, cleans up, merges and saves the runtime records kept in binaries.yaml, and removes a
 * runtime along with its folder under bin. Text becomes records through the Schema tables below
 * and goes back to text the same way. The list helpers take a list by const reference and return a
 * new one, so they can be chained between a load and a save. Folders are matched by cleaned,
 * lower-cased path text, without asking the disk. RemoveBinary holds BinariesMutex from load to
 * save; the load and save functions take no lock, so other code that changes the file must hold
 * it.
 */
#include "runtimes/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <tuple>

#include "base/mutex.h"
#include "base/strings.h"
#include "base/text.h"
#include "config/instance_lists.h"
#include "config/records.h"
#include "config/yaml_codec.h"
#include "config/yaml_read.h"
#include "platform/files.h"
#include "runtimes/program_files.h"
#include "runtimes/rules.h"

namespace zentrova::runtimes {
namespace detail {
// Wraps the list so that the document has a top-level "binaries" key rather than a bare sequence.
struct BinariesFile {
  Binaries binaries;
};
}  // namespace detail
}  // namespace zentrova::runtimes

namespace zentrova::config {

// Ties each key of a record to its member. The strings are what stored files contain: a member can
// be renamed freely, but a changed string no longer matches the records already on disk.
template <>
struct Schema<runtimes::Binary> {
  using B = runtimes::Binary;
  static constexpr std::string_view kName = "runtimes.Binary";
  static constexpr auto kFields = std::tuple{
      Field{"id", &B::id, kAlways},
      Field{"kind", &B::kind, kAlways},
      Field{"engine", &B::engine, kAlways},
      Field{"version", &B::version, kAlways},
      Field{"managedByZentrova", &B::managed_by_zentrova, kOmit},
      Field{"isCustom", &B::is_custom, kOmit},
      Field{"rootDir", &B::root_dir, kOmit},
      Field{"status", &B::status, kOmit},
      Field{"externalId", &B::external_id, kOmit},
      Field{"catalogSource", &B::catalog_source, kOmit},
      Field{"platform", &B::platform, kOmit},
      Field{"executable", &B::executable, kOmit},
      Field{"dataDir", &B::data_dir, kOmit},
      Field{"iniPath", &B::ini_path, kOmit},
      Field{"tmpDir", &B::tmp_dir, kOmit},
      Field{"logsDir", &B::logs_dir, kOmit},
      Field{"configPath", &B::config_path, kOmit},
      Field{"extensionsDir", &B::extensions_dir, kOmit},
      Field{"npmVersion", &B::npm_version, kOmit},
      Field{"defaultPort", &B::default_port, kOmit},
      Field{"sourceUrl", &B::source_url, kJsonOnly},
      Field{"checksum", &B::checksum, kJsonOnly},
      Field{"sizeBytes", &B::size_bytes, kJsonOnly},
  };
};

template <>
struct Schema<runtimes::detail::BinariesFile> {
  static constexpr std::string_view kName = "runtimes.binariesFile";
  static constexpr auto kFields = std::tuple{
      Field{"binaries", &runtimes::detail::BinariesFile::binaries, kAlways},
  };
};

}  // namespace zentrova::config

namespace zentrova::runtimes {
namespace {

namespace fs = std::filesystem;

// The path cleaned of ".", ".." and a trailing separator ("." for nothing).
std::string CleanPath(std::string_view path) {
  // The cleaning is purely lexical, so links are not resolved and the path need not exist.
  // lexically_normal keeps a trailing separator ("a/b/" stays "a/b/"), which is why the loop below
  // strips it; the size test there keeps "/" whole.
  std::string s = fs::path(std::string(TrimSpace(path))).lexically_normal().generic_string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// The last element of a path, as a cleaned path names it.
std::string BaseName(std::string_view path) {
  // Cleaning comes first because filename() of a path that ends in a separator is empty.
  return fs::path(CleanPath(path)).filename().string();
}

std::string ParentName(std::string_view path) {
  return BaseName(fs::path(CleanPath(path)).parent_path().string());
}

// Tests the folder name, or the parent's name when the folder is "Apache24": with the suffix
// "-official", ".../httpd-official/Apache24" matches through its parent. Both names are
// lower-cased first, so `suffix` must be given in lower case.
bool FolderBinary(const Binary& b, std::string_view suffix) {
  std::string_view root = TrimSpace(b.root_dir);
  if (root.empty()) return false;
  std::string name = ToLower(BaseName(root));
  std::string parent = ToLower(ParentName(root));
  return name.ends_with(suffix) || (name == "apache24" && parent.ends_with(suffix));
}

bool IsNotFound(const Error& e) { return e.kind() == ErrorKind::kNotFound; }

// Everything in the configuration that may name a runtime: the runtime ids
// and the program, ini and folder paths of sites and instances.
struct References {
  std::vector<std::string> ids;
  std::vector<std::string> paths;
};

// Blank values are dropped here because CleanPath would turn a blank path into ".", which could
// then be compared as if it were a real folder.
References CollectReferences(const config::Config& cfg) {
  References r;
  auto id = [&](const std::string& v) {
    if (!TrimSpace(v).empty()) r.ids.push_back(v);
  };
  auto path = [&](const std::string& v) {
    if (!TrimSpace(v).empty()) r.paths.push_back(v);
  };
  for (const auto& s : cfg.sites) {
    id(s.node.binary_id);
    path(s.node.bin_path);
    path(s.node.root_dir);
  }
  for (const config::InstanceList& list : config::InstanceLists()) {
    for (const config::InstanceRef& inst : list.refs(cfg)) {
      for (const std::string& v : inst.binary_ids) id(v);
      for (const std::string& v : inst.paths) path(v);
    }
  }
  return r;
}

// PathKeyInside is strict and leaves out the folder itself, hence the separate equality test.
bool InsideOrAt(std::string_view path, std::string_view dir) {
  return NormalizePathKey(path) == NormalizePathKey(dir) || PathKeyInside(path, dir);
}

// One match is enough, either by id, ignoring case and the spaces around the reference, or by a
// path at or below the runtime's root. A site that names only ".../php-8.3/bin/php" therefore
// still holds the runtime rooted at ".../php-8.3".
bool Refers(const Binary& b, const std::vector<std::string>& ids,
            const std::vector<std::string>& paths) {
  for (const auto& id : ids) {
    if (!b.id.empty() && EqualFold(TrimSpace(id), b.id)) return true;
  }
  // A blank root would be cleaned to "." and compared as a folder, so such a record can be matched
  // by its id alone.
  if (TrimSpace(b.root_dir).empty()) return false;
  for (const auto& p : paths) {
    if (InsideOrAt(p, b.root_dir)) return true;
  }
  return false;
}

// The label of a site in messages: its first domain, else its name.
std::string SiteLabel(const config::Site& s) {
  if (!s.domains.empty() && !TrimSpace(s.domains.front()).empty()) return s.domains.front();
  return s.name;
}

// Why the runtime may not be removed, or nothing. A missing configuration
// file means nothing uses it.
Status CheckNotInUse(const fs::path& root, const Binary& b) {
  fs::path cfg_path = root / "Zentrova.yaml";
  auto text = platform::ReadFile(cfg_path);
  if (!text) {
    if (IsNotFound(text.error())) return {};
    // Any other read failure blocks the removal, since it cannot be known whether the runtime is
    // in use.
    return Fail(text.error());
  }
  config::Config cfg;
  if (auto s = config::DecodeYaml(*text, cfg); !s) {
    return Fail(s.error().Wrap("read " + cfg_path.string()));
  }
  References all = CollectReferences(cfg);
  if (!Refers(b, all.ids, all.paths)) return {};
  // A Node runtime gets a message that names the sites holding it. When no site matches, the
  // reference came from an instance, and the general message below is used.
  if (EqualFold(b.kind, "node")) {
    std::vector<std::string> labels;
    for (const auto& s : cfg.sites) {
      if (Refers(b, {s.node.binary_id}, {s.node.root_dir, s.node.bin_path})) {
        labels.push_back(SiteLabel(s));
      }
    }
    if (!labels.empty()) return Fail(ErrorKind::kConflict, NodeBinaryInUseMessage(labels));
  }
  return Fail(ErrorKind::kConflict, std::string(kBinaryInUseMessage));
}

// The folder on disk that `target` names with bytes replaced: records
// written before folder names that are not valid UTF-8 were skipped hold
// such names with U+FFFD in place of the bytes. Followed step by step from
// bin; nothing when `target` is not such a name.
std::optional<fs::path> FindByReplacedName(const fs::path& bin, const fs::path& target) {
  // An empty result or a leading ".." means that the target cannot be reached by going down from
  // bin.
  const fs::path rel = target.lexically_relative(bin);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  fs::path at = bin;
  bool replaced = false;
  for (const fs::path& step : rel) {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link whose target is gone still counts as
    // present.
    if (fs::exists(fs::symlink_status(at / step, ec))) {
      at /= step;
      continue;
    }
    std::optional<fs::path> match;
    for (fs::directory_iterator it(at, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const std::string shown = text::ValidUTF8(name);
      // Only names that the UTF-8 replacement changes can match. A valid name equal to `step`
      // would have been found by the check above.
      if (shown != name && shown == step.string()) {
        match = it->path();
        break;
      }
    }
    if (!match) return std::nullopt;
    at = *match;
    replaced = true;
  }
  // If each step exists as written, no name was altered and there is nothing to report.
  if (!replaced) return std::nullopt;
  return at;
}

// Deletes a runtime's folder when it lies inside the bin folder. A link is
// removed as a link; the removal of a folder never follows the links inside
// it. A folder that is still there afterwards is a failure: reached through
// a link out of bin, or named on disk with bytes the record could not hold.
Status DeleteRuntimeFolder(const fs::path& root, std::string_view root_dir) {
  fs::path bin = BinDir(root);
  // A folder outside bin is left on disk and reported as success, so RemoveBinary then drops just
  // the record. The strict comparison also keeps bin itself from being deleted when a record names
  // it as its root.
  if (!PathKeyInside(root_dir, bin.string())) return {};
  fs::path target(CleanPath(root_dir));
  std::error_code ec;
  fs::file_status st = fs::symlink_status(target, ec);
  if (ec || !fs::exists(st)) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Fail(ErrorKind::kInternal, "stat " + target.string() + ": " + ErrnoText(ec.value()));
    }
    // A missing folder normally counts as already removed, which lets a removal be repeated after
    // its save failed. The exception is a folder that exists under a name the record could not
    // hold.
    if (auto on_disk = FindByReplacedName(bin, target)) {
      return Fail(ErrorKind::kUnprocessable,
                  fmt::format("remove {}: the folder is named {} on disk, which is not valid "
                              "UTF-8; it was not removed",
                              target.string(), text::Quote(on_disk->string())));
    }
    return {};
  }
  // The parent is resolved rather than the target, so a link standing directly in bin is still
  // handled as a link. If bin/x links to /opt/x, then bin/x/php has the real parent /opt/x and is
  // refused below.
  fs::path real_parent = fs::weakly_canonical(target.parent_path(), ec);
  fs::path real_bin = fs::weakly_canonical(bin, ec);
  if (ec)
    return Fail(ErrorKind::kInternal, "resolve " + bin.string() + ": " + ErrnoText(ec.value()));
  // Comparing element by element means that "/z/bin2" is not taken to lie inside "/z/bin", as a
  // plain text prefix test would have it.
  auto [b_end, p_it] =
      std::mismatch(real_bin.begin(), real_bin.end(), real_parent.begin(), real_parent.end());
  if (b_end != real_bin.end()) {
    return Fail(ErrorKind::kUnprocessable,
                fmt::format("remove {}: it lies in a folder linked from outside {}; it was not "
                            "removed",
                            target.string(), bin.string()));
  }
  // `st` was taken without following links, so a linked runtime loses its link while the folder it
  // points to stays.
  if (fs::is_symlink(st)) {
    fs::remove(target, ec);
  } else {
    fs::remove_all(target, ec);
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(ErrorKind::kInternal, "remove " + target.string() + ": " + ErrnoText(ec.value()));
  }
  return {};
}

}  // namespace

fs::path BinariesPath(const fs::path& root) { return root / "binaries.yaml"; }
fs::path BinDir(const fs::path& root) { return root / "bin"; }

// The function-local static gives the whole process one mutex, built on first use in a thread-safe
// way.
Mutex& BinariesMutex() {
  static Mutex mu;
  return mu;
}

namespace {

Result<Binaries> DecodeBinaries(const fs::path& path, std::string_view text) {
  // Every writer ends the last line: a file that does not end it was cut
  // short, though what is left may parse (a record without its last
  // fields, or with half a path).
  if (!text.empty() && text.back() != '\n') {
    return Fail(ErrorKind::kInternal, path.string() + ": cut short: its last line has no end");
  }
  detail::BinariesFile file;
  if (auto s = config::DecodeYamlRecord(text, file); !s) {
    return Fail(std::move(s.error()).Wrap(path.string()));
  }
  return std::move(file.binaries);
}

// "<path>.damaged-20261217T193000Z", or with "-2", "-3", ... when a file
// of that name exists.
fs::path DamagedName(const fs::path& path) {
  std::string stamp = text::FormatRFC3339(std::chrono::system_clock::now());
  // Colons are not allowed in Windows file names, so the time stamp is reduced to its compact
  // form.
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  const std::string base = path.string() + ".damaged-" + stamp;
  fs::path name = base;
  for (int n = 2; n < 100; ++n) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(name, ec))) break;
    name = base + "-" + std::to_string(n);
  }
  return name;
}

}  // namespace

Result<Binaries> LoadBinariesFileAt(const fs::path& path) {
  auto text = platform::ReadFile(path);
  if (!text) return Fail(text.error());
  return DecodeBinaries(path, *text);
}

// Tells three cases apart: a missing file gives an empty list, an unreadable one is an error, and
// one that does not decode gives an empty list with `set_aside` naming a copy of its text. The
// damaged file itself stays where it is until a save replaces it.
Result<StoredBinaries> LoadBinariesForRebuild(const fs::path& path) {
  auto text = platform::ReadFile(path);
  if (!text) {
    if (text.error().kind() == ErrorKind::kNotFound) return StoredBinaries{};
    return Fail(text.error());
  }
  auto list = DecodeBinaries(path, *text);
  if (list) return StoredBinaries{.list = std::move(*list)};
  const fs::path kept = DamagedName(path);
  // Failing to keep the copy is an error, because a caller that went on to save would overwrite
  // the only text left.
  if (auto s = platform::WriteFileAtomic(kept, *text, 0644); !s) {
    return Fail(std::move(s.error()).Wrap("keep the damaged " + path.string()));
  }
  return StoredBinaries{.set_aside = kept};
}

// Creates the parent folder first. The encoded text has to end in a newline, or DecodeBinaries
// will refuse it on the next load as cut short.
Status SaveBinariesFile(const fs::path& path, const Binaries& list) {
  if (auto s = platform::MakeDirs(path.parent_path()); !s) return s;
  detail::BinariesFile file{list};
  return platform::WriteFileAtomic(path, config::EncodeYamlRecord(file), 0644);
}

Result<Binaries> LoadBinariesFile(const fs::path& root) {
  return LoadBinariesFileAt(BinariesPath(root));
}

// Serves for comparison only: lower-casing makes two spellings of a path equal, but the result may
// not open on a case-sensitive file system.
std::string NormalizePathKey(std::string_view path) { return ToLower(CleanPath(path)); }

bool PathKeyInside(std::string_view path, std::string_view dir) {
  std::string p = NormalizePathKey(path);
  std::string d = NormalizePathKey(dir);
  // The added separator stops "/z/bin2" from counting as inside "/z/bin". The root "/" already
  // ends in one.
  if (d != "/") d += '/';
  return p.size() > d.size() && p.starts_with(d);
}

bool BinaryRootStillValid(const Binary& b) {
  std::string_view trimmed = TrimSpace(b.root_dir);
  if (trimmed.empty()) return false;
  fs::path root{std::string(trimmed)};
  if (!PathExists(root)) return false;
  const RuntimeRule* rule = RuleForRecord(b.kind, b.engine);
  // Without a rule for this kind and engine there are no programs to look for, so an existing
  // folder is enough.
  if (!rule) return true;
  // One of the rule's programs is enough, but the `required` path, when set, must be there as
  // well.
  return AnyExists(root, rule->programs) &&
         (rule->required.empty() || PathExists(root / rule->required));
}

bool IsOfficialFolderBinary(const Binary& b) { return FolderBinary(b, "-official"); }
bool IsCustomFolderBinary(const Binary& b) { return FolderBinary(b, "-custom"); }

// Keeps records without a root folder unchecked, and of the others the first valid one for each
// folder. Order is preserved.
Binaries FilterValidExistingBinaries(const Binaries& list) {
  Binaries out;
  std::set<std::string> seen;
  for (Binary b : list) {
    if (b.root_dir.empty()) {
      out.push_back(std::move(b));
      continue;
    }
    std::string key = NormalizePathKey(b.root_dir);
    // A key is marked as seen only once its record has passed, so an invalid record does not shut
    // out a later valid one for the same folder.
    if (seen.contains(key) || !BinaryRootStillValid(b)) continue;
    if (IsOfficialFolderBinary(b)) b.managed_by_zentrova = true;
    seen.insert(std::move(key));
    out.push_back(std::move(b));
  }
  return out;
}

// Existing records win: a scanned one is added only when its folder is new to the list, so stored
// ids and settings survive a rescan. Scanned records without a root are dropped, having nothing to
// be matched on.
Binaries MergeBinariesOnRootDir(const Binaries& existing, const Binaries& scanned) {
  Binaries out = existing;
  std::set<std::string> seen;
  for (const auto& b : existing) {
    if (!b.root_dir.empty()) seen.insert(NormalizePathKey(b.root_dir));
  }
  for (const auto& b : scanned) {
    if (b.root_dir.empty()) continue;
    if (seen.insert(NormalizePathKey(b.root_dir)).second) out.push_back(b);
  }
  return out;
}

std::string MakeIDFromDirName(std::string_view name) {
  std::string id = ToLower(TrimSpace(name));
  for (char& c : id) {
    if (c == ' ') c = '-';
  }
  return id;
}

// Numbering starts at 2: with "php" and "php-2" taken, the result is "php-3". The caller must add
// the result to `taken` itself.
std::string NextAvailableBinaryID(const std::string& id, const std::set<std::string>& taken) {
  if (!taken.contains(id)) return id;
  for (int n = 2;; ++n) {
    std::string candidate = fmt::format("{}-{}", id, n);
    if (!taken.contains(candidate)) return candidate;
  }
}

// Prefers the engine, or failing that the kind, joined to the version: "PHP" and "8.3.1" give
// "php-8.3.1". With no usable version the folder name is used, so ".../httpd-2.4/Apache24" gives
// "httpd-2.4". That name keeps its case; EnsureUniqueBinaryIDs lower-cases it afterwards.
std::string MakeFallbackBinaryID(const Binary& b) {
  std::string name = ToLower(TrimSpace(b.engine));
  if (name.empty()) name = ToLower(TrimSpace(b.kind));
  if (name.empty()) name = "binary";
  std::string version = ToLower(TrimSpace(b.version));
  if (!version.empty() && version != "unknown") return name + "-" + version;
  if (b.root_dir.empty()) return name + "-unknown";
  std::string base = BaseName(b.root_dir);
  if (EqualFold(base, "Apache24")) {
    std::string parent = ParentName(b.root_dir);
    if (!parent.empty() && parent != "." && parent != "/") return parent;
  }
  return base;
}

// Earlier records have first claim on an id, so order matters: "Node 20" followed by "node-20"
// becomes "node-20" and "node-20-2".
Binaries EnsureUniqueBinaryIDs(const Binaries& list) {
  Binaries out;
  out.reserve(list.size());
  std::set<std::string> taken;
  for (Binary b : list) {
    std::string base(TrimSpace(b.id));
    if (base.empty()) base = MakeFallbackBinaryID(b);
    std::string id = NextAvailableBinaryID(MakeIDFromDirName(base), taken);
    taken.insert(id);
    b.id = std::move(id);
    out.push_back(std::move(b));
  }
  return out;
}

namespace {

// The numbers of a version text, part by part ("v20.11.1" gives 20, 11, 1;
// a part without digits counts as 0).
std::vector<long> VersionParts(std::string_view version) {
  std::vector<long> parts;
  for (const std::string& part : Split(TrimSpace(version), '.')) {
    long n = 0;
    bool digits = false;
    for (char c : part) {
      if (c >= '0' && c <= '9') {
        n = std::min(n * 10 + (c - '0'), 1'000'000'000L);
        digits = true;
      } else if (digits) {
        // Only the first run of digits in a part counts, so "1-rc2" gives 1.
        break;
      }
    }
    parts.push_back(n);
  }
  return parts;
}

}  // namespace

std::optional<Binary> DefaultNodeRuntime(const Binaries& list) {
  const Binary* best = nullptr;
  for (const Binary& b : list) {
    // A blank status counts as installed, so records that carry none can still be chosen.
    const std::string status = ToLower(TrimSpace(b.status));
    if (!EqualFold(TrimSpace(b.kind), "node") || !(status.empty() || status == "installed")) {
      continue;
    }
    // Parts compare as numbers from left to right, so 20.11.1 beats 20.9.0, which a text
    // comparison would get wrong. The strict "<" leaves the earlier record in place on a tie.
    if (best == nullptr || VersionParts(best->version) < VersionParts(b.version)) best = &b;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

// Expects at least one label, which CheckNotInUse makes sure of; an empty list would fall through
// to the plural text with no names in it.
std::string NodeBinaryInUseMessage(const std::vector<std::string>& site_labels) {
  if (site_labels.size() == 1) {
    return fmt::format(
        "This Node version is assigned to site {}. Unassign it from that site before removing.",
        text::Quote(site_labels.front()));
  }
  return fmt::format(
      "This Node version is assigned to these sites: {}. Unassign it from those sites before "
      "removing.",
      fmt::join(site_labels, ", "));
}

// The match is exact, including case. The pointer refers into `list` and is valid only until that
// list changes or goes away.
const Binary* FindBinaryById(const Binaries& list, std::string_view id) {
  auto it = std::ranges::find(list, id, &Binary::id);
  return it == list.end() ? nullptr : &*it;
}

// The order matters: the use check comes before anything is touched, and the folder goes before
// the record. If the deletion fails, the record stays and the removal can be tried again.
Status RemoveBinary(const fs::path& root, std::string_view id) {
  MutexLock lock(BinariesMutex());
  fs::path path = BinariesPath(root);
  auto list = LoadBinariesFileAt(path);
  if (!list) return Fail(list.error());
  const Binary* found = FindBinaryById(*list, id);
  if (found == nullptr) return Fail(ErrorKind::kNotFound, "binary not found");
  if (auto s = CheckNotInUse(root, *found); !s) return s;
  if (!found->root_dir.empty()) {
    if (auto s = DeleteRuntimeFolder(root, found->root_dir); !s) return s;
  }
  // `found` points into this list and must not be used after the erase.
  std::erase_if(*list, [&](const Binary& b) { return b.id == id; });
  return SaveBinariesFile(path, *list);
}

}  // namespace zentrova::runtimes
