/*
 * Answers the runtime API requests: handlers read or change the registry and catalogue files under
 * a root folder and reply in JSON. Register binds each handler to its path and passes it the root
 * taken from the configuration at that moment, so the handlers keep no state between requests. A
 * handler works in steps, and the first one that fails writes its error reply and returns, which
 * leaves one reply per request. Installation differs in that the handler only starts a job and
 * answers with the job list.
 */
#include "runtimes/routes.h"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <filesystem>

#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "httpx/reply.h"
#include "jobs/jobs.h"
#include "platform/files.h"
#include "runtimes/catalog.h"
#include "runtimes/detect.h"
#include "runtimes/install.h"
#include "runtimes/registry.h"

namespace zentrova::runtimes {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

using Handler = void (*)(const fs::path& root, const fetch::OwnApiPort& own_api,
                         const httpx::Request&, httpx::Response&);

// Sends status 200 whatever the body says, so a body with "ok" false, as the catalogue fetch can
// give, still arrives as a 200.
void Reply(httpx::Response& w, bj::object body) {
  httpx::Json(w, 200, json::Sorted(std::move(body)));
}

// The custom catalogue setting; answers 500 itself when it cannot be read.
std::optional<CatalogConfig> ReadCatalogConfig(const fs::path& root, httpx::Response& w) {
  auto cfg = LoadCatalogConfig(root);
  if (!cfg) {
    httpx::Error(w, 500, "failed to read catalog-binaries.json: " + cfg.error().message());
    // An empty result means the reply is already written: the caller must return without touching
    // `w` again.
    return std::nullopt;
  }
  return *cfg;
}

// Scans bin (before taking the lock), then under the registry lock keeps the
// stored records that are still valid, adds the new folders and saves.
void HandleSearchInstalled(const fs::path& root, const fetch::OwnApiPort&, const httpx::Request&,
                           httpx::Response& w) {
  // Detection can run programs to ask their version, so a scan may be slow; done here, it keeps no
  // other user of the registry lock waiting.
  auto scanned = ScanBinDir(BinDir(root), PhpIniEdit::kFallbackLog, root);
  if (!scanned) {
    httpx::Error(w, 500, "failed to scan bin directory: " + scanned.error().message());
    return;
  }
  // Held until the handler returns, so that reading, merging and saving are one step. Released in
  // between, a change saved by another holder of the lock would be overwritten by this older list.
  MutexLock lock(BinariesMutex());
  auto stored = LoadBinariesForRebuild(BinariesPath(root));
  if (!stored) {
    httpx::Error(w, 500, "failed to read existing binaries.yaml: " + stored.error().message());
    return;
  }
  // Works from the inside out: stored records that no longer hold are dropped, the scanned ones
  // are merged in, and ids are made unique last, because the merge can bring together records with
  // the same id.
  Binaries list = EnsureUniqueBinaryIDs(
      MergeBinariesOnRootDir(FilterValidExistingBinaries(stored->list), *scanned));
  if (auto s = SaveBinariesFile(BinariesPath(root), list); !s) {
    httpx::Error(w, 500, "failed to write binaries.yaml: " + s.error().message());
    return;
  }
  // Reached only after the save succeeded, so the log never reports a rebuild that was not
  // written.
  if (!stored->set_aside.empty()) {
    log::Printf("warn: {} did not parse: rebuilt from {}, the damaged file kept as {}",
                BinariesPath(root).string(), BinDir(root).string(), stored->set_aside.string());
  }
  Reply(w, {{"binaries", ToJson(list)}, {"ok", true}});
}

void HandleGetBinariesConfig(const fs::path& root, const fetch::OwnApiPort&, const httpx::Request&,
                             httpx::Response& w) {
  auto list = LoadBinariesFile(root);
  // A missing file is no failure: a root without a registry answers with an empty list. Any other
  // error is a 500.
  if (!list && list.error().kind() != ErrorKind::kNotFound) {
    httpx::Error(w, 500, "failed to read binaries.yaml: " + list.error().message());
    return;
  }
  Reply(w, {{"binaries", ToJson(list.value_or(Binaries{}))}, {"ok", true}});
}

void HandleRemoveBinary(const fs::path& root, const fetch::OwnApiPort&, const httpx::Request& r,
                        httpx::Response& w) {
  auto id = httpx::RequiredBodyText(r, w, "binaryId");
  // RequiredBodyText was given `w` and has the reply in hand when it returns nothing, so nothing
  // is added here.
  if (!id) return;
  if (auto s = RemoveBinary(root, *id); !s) {
    // The error's kind picks the status. A conflict passes its own message on unchanged, a missing
    // record gets a fixed text, and the rest become a 500 with a prefix.
    switch (s.error().kind()) {
      case ErrorKind::kConflict:
        httpx::Error(w, 409, s.error().message());
        return;
      case ErrorKind::kNotFound:
        httpx::Error(w, 404, "binary not found");
        return;
      default:
        httpx::Error(w, 500, "failed to remove binary: " + s.error().message());
        return;
    }
  }
  Reply(w, {{"ok", true}});
}

// Keeps the order of the entries; an empty catalogue gives [] rather than null.
bj::array CatalogJson(const Catalog& entries) {
  bj::array a;
  for (const auto& e : entries) a.push_back(ToJson(e));
  return a;
}

// Merges the installed runtimes with the official and the custom catalogue. The first two are
// required and end the request with a 500 when unreadable, while trouble with the custom one is
// only reported beside the list.
void HandleListWithRemote(const fs::path& root, const fetch::OwnApiPort& own_api,
                          const httpx::Request& r, httpx::Response& w) {
  std::string kind(TrimSpace(r.QueryParam("kind")));
  // Only the exact value "1" skips the custom catalogue; "true" or an absent parameter does not.
  bool skip_custom = r.QueryParam("skipCustom") == "1";
  auto stored = LoadBinariesFile(root);
  if (!stored && stored.error().kind() != ErrorKind::kNotFound) {
    httpx::Error(w, 500, "failed to read binaries.yaml: " + stored.error().message());
    return;
  }
  // The same cleaning as in the search, but for this reply only: the handler does not save the
  // result.
  Binaries installed =
      EnsureUniqueBinaryIDs(FilterValidExistingBinaries(stored.value_or(Binaries{})));
  auto official = LoadRemoteCatalog(root, {}, &own_api);
  if (!official) {
    httpx::Error(w, 500, "failed to read remote catalog: " + official.error().message());
    return;
  }
  // When skipped, the default value goes into the merge, which then needs no separate path.
  CustomCatalog custom;
  if (!skip_custom) custom = LoadCustomCatalog(root, {}, &own_api);
  std::vector<std::string> skipped;
  Binaries merged =
      MergeLocalAndRemote(installed, *official, custom.entries, custom.source, kind, &skipped);
  bj::object body{{"ok", true}, {"binaries", ToJson(merged)}};
  // "ok" stays true, as the list is still usable without the custom entries.
  if (custom.error) body["customCatalogError"] = custom.error->message();
  // With the skipped ids "a" and "b" the text begins "2 catalog entries skipped" and names them as
  // "a, b".
  if (!skipped.empty()) {
    body["customCatalogWarning"] = fmt::format(
        "{} catalog entries skipped because their id already matches Zentrova's official "
        "catalog: {}. Give them unique ids to see them here.",
        skipped.size(), fmt::join(skipped, ", "));
  }
  Reply(w, std::move(body));
}

// Replies as soon as the job is started, without waiting for the installation; the client follows
// its progress through the jobs.
void HandleInstallBinary(jobs::Table& jobs, const fs::path& root, const fetch::OwnApiPort& own_api,
                         const httpx::Request& r, httpx::Response& w) {
  auto id = httpx::RequiredBodyText(r, w, "binaryId");
  if (!id) return;
  if (auto started = StartInstallJob(jobs, root, *id, &own_api); !started) {
    httpx::ReplyError(w, started.error());
    return;
  }
  // Lists what the table holds, not just the job started above.
  bj::array list;
  for (const auto& job : jobs.List()) list.push_back(jobs::ToJson(job));
  Reply(w, {{"ok", true}, {"jobs", std::move(list)}});
}

void HandleCustomCatalog(const fs::path& root, const fetch::OwnApiPort& own_api,
                         const httpx::Request&, httpx::Response& w) {
  std::error_code ec;
  // The overload with an error code does not throw: a path that cannot be examined is reported as
  // not existing.
  bool exists = fs::exists(CustomCatalogPath(root), ec);
  CustomCatalog custom = LoadCustomCatalog(root, {}, &own_api);
  // A catalogue that fails to load still gives "ok" true with its path and source, an empty entry
  // list and the reason in "error", so the client can say which file is at fault.
  bj::object body{{"ok", true},
                  {"exists", exists},
                  {"path", CustomCatalogPath(root).string()},
                  {"source", custom.source},
                  {"entries", CatalogJson(custom.error ? Catalog{} : custom.entries)}};
  if (custom.error) body["error"] = custom.error->message();
  Reply(w, std::move(body));
}

void HandleCustomCatalogInit(const fs::path& root, const fetch::OwnApiPort&, const httpx::Request&,
                             httpx::Response& w) {
  std::filesystem::path path = CustomCatalogPath(root);
  std::error_code ec;
  // symlink_status looks at the link itself, so even a link whose target is gone counts as present
  // and is not replaced. A file already there is left untouched, which makes repeated calls
  // harmless to its content.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    // The parent folder must exist before the file can be written into it.
    if (auto s = platform::MakeDirs(path.parent_path()); !s) {
      httpx::Error(w, 500, "failed to create directory: " + s.error().message());
      return;
    }
    // An empty JSON array: a catalogue that parses and has no entries.
    if (auto s = platform::WriteFileAtomic(path, "[]\n", 0644); !s) {
      httpx::Error(w, 500, "failed to create custom-binaries.json: " + s.error().message());
      return;
    }
  }
  Reply(w, {{"ok", true}, {"path", path.string()}});
}

void HandleCatalogConfig(const fs::path& root, const fetch::OwnApiPort&, const httpx::Request&,
                         httpx::Response& w) {
  auto cfg = ReadCatalogConfig(root, w);
  if (!cfg) return;
  Reply(w, {{"ok", true}, {"url", cfg->url}, {"enabled", cfg->enabled}});
}

void HandleCatalogConfigSet(const fs::path& root, const fetch::OwnApiPort& own_api,
                            const httpx::Request& r, httpx::Response& w) {
  auto url = httpx::RequiredBodyText(r, w, "url");
  if (!url) return;
  // Fetched before anything is saved, so a URL that gives no catalogue leaves the stored setting
  // as it was. The URL came from the request, hence the 400.
  auto entries = FetchCatalogCatalog(*url, {}, &own_api);
  if (!entries) {
    httpx::Error(w, 400, entries.error().message());
    return;
  }
  if (auto s = SaveCatalogConfig(root, *url, true); !s) {
    httpx::Error(w, 500, "failed to save catalog-binaries.json: " + s.error().message());
    return;
  }
  // Returns the entries fetched for the check, which spares the client a second request.
  Reply(w, {{"ok", true}, {"url", *url}, {"enabled", true}, {"binaries", CatalogJson(*entries)}});
}

void HandleCatalogConfigDisable(const fs::path& root, const fetch::OwnApiPort&,
                                const httpx::Request&, httpx::Response& w) {
  auto cfg = ReadCatalogConfig(root, w);
  if (!cfg) return;
  // The save takes both values, so the stored URL is read first and written back; only the flag
  // changes.
  if (auto s = SaveCatalogConfig(root, cfg->url, false); !s) {
    httpx::Error(w, 500, "failed to update catalog-binaries.json: " + s.error().message());
    return;
  }
  Reply(w, {{"ok", true}, {"url", cfg->url}, {"enabled", false}});
}

void HandleCatalogFetch(const fs::path& root, const fetch::OwnApiPort& own_api,
                        const httpx::Request&, httpx::Response& w) {
  auto cfg = ReadCatalogConfig(root, w);
  if (!cfg) return;
  // A disabled setting counts as not configured even though its URL is kept, so after a disable
  // this answers "configured" false without fetching.
  if (!cfg->enabled || cfg->url.empty()) {
    Reply(w, {{"ok", true}, {"configured", false}, {"binaries", bj::array()}});
    return;
  }
  auto entries = FetchCatalogCatalog(cfg->url, {}, &own_api);
  if (!entries) {
    // A failed fetch is a 200 with "ok" false, which lets the client tell an unreachable catalogue
    // from an unreadable setting, answered with a 500.
    Reply(w, {{"ok", false},
              {"configured", true},
              {"url", cfg->url},
              {"error", entries.error().message()}});
    return;
  }
  Reply(
      w,
      {{"ok", true}, {"configured", true}, {"url", cfg->url}, {"binaries", CatalogJson(*entries)}});
}

}  // namespace

void Register(httpx::Mux& mux, config::Store& config, jobs::Table& jobs,
              const fetch::OwnApiPort& own_api) {
  using httpx::Method;
  constexpr auto kNotAllowed = httpx::WrongMethod::kNotAllowed;
  // The root folder is read at each request: a reload of the configuration
  // may name another one.
  auto at_root = [&config, &own_api](Handler handler) {
    // `handler` is copied because it is a parameter of at_root and gone once that returns;
    // `config` and `own_api` are held by reference for as long as the route exists.
    return [&config, &own_api, handler](const httpx::Request& r, httpx::Response& w) {
      handler(config.AppRoot(), own_api, r, w);
    };
  };
  mux.Handle({"/v1/runtimes/search-installed", Method::kAny}, at_root(HandleSearchInstalled));
  mux.Handle({"/v1/runtimes/get-binaries-config", Method::kAny}, at_root(HandleGetBinariesConfig));
  mux.Handle({"/v1/runtimes/remove-binary", Method::kPost, kNotAllowed},
             at_root(HandleRemoveBinary));
  mux.Handle({"/v1/runtimes/list-with-remote", Method::kAny}, at_root(HandleListWithRemote));
  // This handler also needs the job table and so does not fit Handler; its lambda reads the root
  // at each request just as at_root does.
  mux.Handle({"/v1/runtimes/install-binary", Method::kPost, kNotAllowed},
             [&config, &jobs, &own_api](const httpx::Request& r, httpx::Response& w) {
               HandleInstallBinary(jobs, config.AppRoot(), own_api, r, w);
             });
  mux.Handle({"/v1/runtimes/custom-catalog", Method::kAny}, at_root(HandleCustomCatalog));
  mux.Handle({"/v1/runtimes/custom-catalog/init", Method::kPost, kNotAllowed},
             at_root(HandleCustomCatalogInit));
  mux.Handle({"/v1/runtimes/catalog-config", Method::kAny}, at_root(HandleCatalogConfig));
  mux.Handle({"/v1/runtimes/catalog-config/set", Method::kPost, kNotAllowed},
             at_root(HandleCatalogConfigSet));
  mux.Handle({"/v1/runtimes/catalog-config/disable", Method::kPost, kNotAllowed},
             at_root(HandleCatalogConfigDisable));
  mux.Handle({"/v1/runtimes/catalog-fetch", Method::kAny}, at_root(HandleCatalogFetch));
}

}  // namespace zentrova::runtimes
