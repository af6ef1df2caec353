#include "sites/routes.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <boost/json/object.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/domain.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/text.h"
#include "config/server_path.h"
#include "config/store.h"
#include "httpx/reply.h"
#include "platform/elevation.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/server_traits.h"
#include "platform/session.h"
#include "runtimes/registry.h"
#include "sites/hosts_trigger.h"
#include "sites/site_folder.h"
#include "webengine/webengine.h"
#include "webfiles/site_rules.h"
#include "webfiles/vhosts.h"

namespace zentrova::sites {
namespace {
namespace fs = std::filesystem;

constexpr char kSiteNotFound[] = "site not found";
constexpr char kDomainTaken[] = "domain already exists in Zentrova.yaml";
// The start of a failed step's reply once the change is saved.
const std::string kCreatedBut = "site created but ";
const std::string kUpdatedBut = "site updated but ";

// A failed hosts step: the refresh stays owed (RefreshHostsOwing) and is
// made up for by the next change's or the agent's next start.
std::string HostsFailure(const Error& error) {
  return "failed to update local system settings (retried at the next site change or agent "
         "start): " +
         error.message();
}

// What a failed change was, for its answer.
enum class Refusal { kNone, kSiteNotFound, kDomainTaken, kNodeNotFound };

struct SslReq {
  bool enabled = false;
  bool force_https = false;

  static constexpr auto Members() {
    return std::tuple{json::Member{"enabled", &SslReq::enabled},
                      json::Member{"forceHttps", &SslReq::force_https}};
  }
};

// The body of add-new and edit (edit also carries siteId).
struct SiteReq {
  std::string site_id;
  std::string domain;
  std::string site_root;
  std::string web_server_id;
  SslReq ssl;
  bool allow_directory_listing = false;

  static constexpr auto Members() {
    return std::tuple{json::Member{"siteId", &SiteReq::site_id},
                      json::Member{"domain", &SiteReq::domain},
                      json::Member{"siteRoot", &SiteReq::site_root},
                      json::Member{"webServerID", &SiteReq::web_server_id},
                      json::Member{"allowDirectoryListing", &SiteReq::allow_directory_listing},
                      json::Member{"ssl", &SiteReq::ssl}};
  }
};

struct RemoveReq {
  std::string site_id;
  std::string domain;

  static constexpr auto Members() {
    return std::tuple{json::Member{"siteId", &RemoveReq::site_id},
                      json::Member{"domain", &RemoveReq::domain}};
  }
};

struct SwitchNodeReq {
  std::string site_id;
  std::string node_binary_id;

  static constexpr auto Members() {
    return std::tuple{json::Member{"siteId", &SwitchNodeReq::site_id},
                      json::Member{"nodeBinaryId", &SwitchNodeReq::node_binary_id}};
  }
};

void Normalize(SiteReq& req) {
  req.domain = std::string(TrimSpace(ToLower(req.domain)));
  req.site_root = std::string(TrimSpace(req.site_root));
  req.web_server_id = std::string(TrimSpace(req.web_server_id));
  req.site_id = std::string(TrimSpace(req.site_id));
  if (!req.ssl.enabled) req.ssl.force_https = false;
}

// Two or more dot-separated labels of lower-case letters, digits and "-".
const RE2& DomainPattern() {
  static const RE2 re(R"(^[a-z0-9-]+(\.[a-z0-9-]+)+$)");
  return re;
}

// The message to answer 400 with, or nothing. Beyond the form, a domain must
// be a name the hosts file can map (DNS's limits, no IP address, no label
// that begins or ends with "-"): the hosts helper writes it there. The folder
// must be one server files can quote, and the folder made on disk must be
// the one the vhost names: a backslash is part of a file name here, but the
// vhost file writes it as "/" (so "/srv/site\" would be made as a folder
// named "site\" and served as "/srv/site/").
std::optional<std::string> ValidateInputs(const SiteReq& req) {
  if (req.domain.empty() || req.site_root.empty()) return "domain and siteRoot are required";
  if (!RE2::FullMatch(req.domain, DomainPattern()) || !domain::CheckHostsName(req.domain)) {
    return "invalid domain format";
  }
  if (!platform::IsFullAbsolutePath(req.site_root)) return "siteRoot must be a full absolute path";
  if (req.site_root.find('\\') != std::string::npos) {
    return R"(siteRoot must not hold a backslash: folders are separated by "/")";
  }
  if (auto s = config::CheckServerPath(req.site_root); !s) return s.error().message();
  return std::nullopt;
}

// The folder as stored: clean, without a trailing separator, in the
// platform's own form.
std::string ResolveSitePath(std::string_view site_root) {
  std::string clean = fs::path(std::string(TrimSpace(site_root))).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return platform::NativePath(clean);
}

bool DomainTaken(const config::Config& doc, std::string_view domain) {
  for (const auto& site : doc.sites) {
    for (const auto& d : site.domains) {
      if (EqualFold(d, domain)) return true;
    }
  }
  return false;
}

// The folder prepared for the site (made, with its welcome page when empty)
// and what that made, for TakeBack.
struct PreparedFolder {
  std::string path;
  MadeSiteFolder made;
  platform::SessionAccount account;
};

Result<PreparedFolder> PrepareFolder(const std::filesystem::path& app_root, const SiteReq& req) {
  std::string path = ResolveSitePath(req.site_root);
  auto account = platform::SessionAccountFor(app_root);
  if (!account) return Fail(std::move(account.error()).Wrap("failed to prepare site folder"));
  auto made = EnsureSiteFolderWithIndex(path, *account);
  if (!made) return Fail(std::move(made.error()).Wrap("failed to prepare site folder"));
  return PreparedFolder{std::move(path), std::move(*made), std::move(*account)};
}

// A change that did not save leaves no folder or welcome page it made
// behind; what existed before stays as it was.
void TakeBack(const std::optional<PreparedFolder>& prepared) {
  if (!prepared) return;
  if (auto s = UndoSiteFolder(prepared->made, prepared->account); !s) {
    log::Printf("warn: sites: taking back {} after a failed change: {}", prepared->path,
                s.error().message());
  }
}

void Apply(config::Site& site, const SiteReq& req, std::string path) {
  site.name = req.domain;
  site.domains = {req.domain};
  site.path = std::move(path);
  site.web_server_id = req.web_server_id;
  site.ssl = {req.ssl.enabled, req.ssl.force_https};
  site.allow_directory_listing = req.allow_directory_listing;
}

// A site's Node setting for a Node runtime record.
config::NodeConfig NodeOf(const runtimes::Binary& node) {
  return {.enabled = true,
          .bin_path = std::string(TrimSpace(node.executable)),
          .root_dir = std::string(TrimSpace(node.root_dir)),
          .version = std::string(TrimSpace(node.version)),
          .binary_id = std::string(TrimSpace(node.id))};
}

// Answers a failed Mutate as every route does.
void ReplyChangeFailure(httpx::Response& w, Refusal refusal, const Error& error) {
  switch (refusal) {
    case Refusal::kSiteNotFound:
      httpx::Error(w, 404, kSiteNotFound);
      return;
    case Refusal::kDomainTaken:
      httpx::Error(w, 409, kDomainTaken);
      return;
    case Refusal::kNodeNotFound:
      httpx::Error(w, 404, error.message());
      return;
    case Refusal::kNone:
      break;
  }
  httpx::Error(w, 500, "failed to save site: " + error.message());
}

// These replies carry no Content-Type of their own: the server labels them.
void WriteJson(httpx::Response& w, const boost::json::object& reply) {
  auto encoded = json::Encode(json::Sorted(reply));
  if (!encoded) {
    httpx::Error(w, 500, "failed to encode JSON");
    return;
  }
  w.status = 200;
  w.body = std::move(*encoded);
}

boost::json::object SslJson(const SslReq& ssl) {
  return {{"enabled", ssl.enabled}, {"forceHttps", ssl.force_https}};
}

const config::WebServerInstance* FindWeb(const config::Config& doc, const std::string& id) {
  for (const auto& web : doc.web_servers) {
    if (web.id == id) return &web;
  }
  return nullptr;
}

const config::Site* FindSite(const config::Config& doc, const std::string& id) {
  for (const auto& site : doc.sites) {
    if (site.id == id) return &site;
  }
  return nullptr;
}
config::Site* FindSite(config::Config& doc, const std::string& id) {
  for (auto& site : doc.sites) {
    if (site.id == id) return &site;
  }
  return nullptr;
}

// A step after a saved change that failed: the reply's status and text.
struct StepFailure {
  int status;
  std::string message;
};

// The router as a change's server steps see it. A reload they ask for (a
// start that records the port a server's files name) is left to the
// change's own, made once after them from the newest document; the rest
// reaches the router at once.
class ReloadAfterSteps final : public proxyctl::ProxyControl {
 public:
  explicit ReloadAfterSteps(std::shared_ptr<proxyctl::ProxyControl> router)
      : router_(std::move(router)) {}
  void Reload(const config::Config&) override {}
  proxyctl::ProxyHealth Health() const override { return router_->Health(); }
  void ForgetIdleConnections() override { router_->ForgetIdleConnections(); }

 private:
  const std::shared_ptr<proxyctl::ProxyControl> router_;
};

class SiteRoutes {
 public:
  SiteRoutes(config::Store& config, webengine::State& web,
             std::shared_ptr<proxyctl::ProxyControl> proxy, SiteSteps steps)
      : config_(config), proxy_(std::move(proxy)), steps_(std::move(steps)) {
    if (!steps_.restart) {
      std::shared_ptr<proxyctl::ProxyControl> router;
      if (proxy_) router = std::make_shared<ReloadAfterSteps>(proxy_);
      steps_.restart = [&config, &web, router = std::move(router)](const std::string& id) {
        return webengine::Restart(config, web, id, router.get());
      };
    }
    // The helper reads the configuration file itself: only its path is passed.
    if (!steps_.refresh_hosts) {
      steps_.refresh_hosts = [&config](const config::Config&) {
        return RefreshHostsOwing(config.Path());
      };
    }
  }

  void AddNew(const httpx::Request& r, httpx::Response& w) {
    auto req = json::DecodeBody<SiteReq>(r.body);
    if (!req) return httpx::Error(w, 400, "invalid json body");
    Normalize(*req);
    if (auto bad = ValidateInputs(*req)) return httpx::Error(w, 400, *bad);

    // The new site runs `zova npm` and the like at once: it gets the only or
    // newest installed Node (none when the registry cannot be read, as when
    // nothing is installed yet).
    std::optional<runtimes::Binary> node;
    if (auto list = runtimes::LoadBinariesFile(config_.AppRoot())) {
      node = runtimes::DefaultNodeRuntime(*list);
    }

    Refusal refusal = Refusal::kNone;
    std::string site_id;
    std::string path;
    auto saved = SaveWithFolder(
        *req,
        [&](const config::Config& doc) {
          return DomainTaken(doc, req->domain) ? Refusal::kDomainTaken : Refusal::kNone;
        },
        [&](config::Config& doc, const std::string& folder) -> Status {
          auto hex = platform::RandomHex(16);
          if (!hex) return Fail(std::move(hex.error()).Wrap("site id"));
          config::Site site;
          site.id = "site-" + *hex;
          Apply(site, *req, folder);
          if (node) site.node = NodeOf(*node);
          site_id = site.id;
          path = site.path;
          doc.sites.push_back(std::move(site));
          return {};
        },
        refusal);
    if (!saved) return ReplyChangeFailure(w, refusal, saved.error());
    const config::Config& doc = **saved;

    // From here on the site is saved: a failed step is answered with the
    // step's status and says so.
    std::optional<StepFailure> failed;
    if (!req->web_server_id.empty()) failed = ServeAddedSite(doc, req->web_server_id);
    ReloadRouter();
    if (failed) return httpx::Error(w, failed->status, failed->message);
    if (auto s = steps_.refresh_hosts(doc); !s) {
      if (platform::IsDeclinedElevation(s.error())) {
        return httpx::Error(w, 405,
                            "Site created successfully but you declined Zentrova permission to "
                            "update your local system settings. The site was saved, but local "
                            "domain/HTTPS setup may be incomplete.");
      }
      return httpx::Error(w, 500, kCreatedBut + HostsFailure(s.error()));
    }
    boost::json::object reply{{"allowDirectoryListing", req->allow_directory_listing},
                              {"ok", true},
                              {"path", path},
                              {"siteId", site_id},
                              {"ssl", SslJson(req->ssl)}};
    AddRulesLeftOut(reply, doc, req->web_server_id, site_id);
    WriteJson(w, reply);
  }

  void Edit(const httpx::Request& r, httpx::Response& w) {
    auto req = json::DecodeBody<SiteReq>(r.body);
    if (!req) return httpx::Error(w, 400, "invalid json body");
    Normalize(*req);
    if (auto bad = ValidateInputs(*req)) return httpx::Error(w, 400, *bad);
    if (req->site_id.empty()) return httpx::Error(w, 400, "siteId is required");

    Refusal refusal = Refusal::kNone;
    std::string old_web;
    std::string path;
    auto saved = SaveWithFolder(
        *req,
        [&](const config::Config& doc) {
          const config::Site* site = FindSite(doc, req->site_id);
          if (!site) return Refusal::kSiteNotFound;
          const std::string first = site->domains.empty() ? "" : site->domains.front();
          if (!EqualFold(req->domain, first) && DomainTaken(doc, req->domain)) {
            return Refusal::kDomainTaken;
          }
          return Refusal::kNone;
        },
        [&](config::Config& doc, const std::string& folder) -> Status {
          config::Site& site = *FindSite(doc, req->site_id);
          old_web = site.web_server_id;
          Apply(site, *req, folder);
          path = site.path;
          return {};
        },
        refusal);
    if (!saved) return ReplyChangeFailure(w, refusal, saved.error());
    const config::Config& doc = **saved;

    std::vector<std::string> failures;
    BringInLine(doc, req->web_server_id, "new ",
                "web environment not found for new webServerID: ", failures);
    if (!old_web.empty() && old_web != req->web_server_id) {
      BringInLine(doc, old_web, "old ",
                  "web environment not found for old webServerID: ", failures);
    }
    ReloadRouter();
    if (!failures.empty()) {
      return TextReply(w, "site updated but some vhosts updates failed: " + Join(failures, "; "));
    }
    if (auto s = steps_.refresh_hosts(doc); !s) {
      if (platform::IsDeclinedElevation(s.error())) {
        return httpx::Error(w, 405,
                            "Site updated successfully but you declined Zentrova permission to "
                            "update your local system settings. Domain/HTTPS setup may be "
                            "incomplete.");
      }
      return httpx::Error(w, 500, kUpdatedBut + HostsFailure(s.error()));
    }
    boost::json::object reply{{"allowDirectoryListing", req->allow_directory_listing},
                              {"ok", true},
                              {"path", path},
                              {"siteId", req->site_id},
                              {"ssl", SslJson(req->ssl)}};
    AddRulesLeftOut(reply, doc, req->web_server_id, req->site_id);
    WriteJson(w, reply);
  }

  void Remove(const httpx::Request& r, httpx::Response& w) {
    auto req = json::DecodeBody<RemoveReq>(r.body);
    if (!req) return httpx::Error(w, 400, "invalid json body");
    const std::string site_id(TrimSpace(req->site_id));
    const std::string domain(TrimSpace(ToLower(req->domain)));
    if (site_id.empty() && domain.empty()) return httpx::Error(w, 400, "provide siteId or domain");

    Refusal refusal = Refusal::kNone;
    config::Site removed;
    auto saved = config_.Commit([&](config::Config& doc) -> Status {
      auto it = doc.sites.end();
      for (auto s = doc.sites.begin(); s != doc.sites.end() && it == doc.sites.end(); ++s) {
        if (!site_id.empty()) {
          if (s->id == site_id) it = s;
          continue;
        }
        for (const auto& d : s->domains) {
          if (EqualFold(d, domain)) it = s;
        }
      }
      if (it == doc.sites.end()) {
        refusal = Refusal::kSiteNotFound;
        return Fail(ErrorKind::kNotFound, kSiteNotFound);
      }
      removed = *it;
      doc.sites.erase(it);
      return {};
    });
    if (!saved) return ReplyChangeFailure(w, refusal, saved.error());
    const config::Config& doc = **saved;

    std::vector<std::string> failures;
    BringInLine(doc, removed.web_server_id, "",
                "web environment not found for webServerID: ", failures);
    ReloadRouter();
    if (!failures.empty()) {
      return TextReply(w, "site removed but some cleanups failed: " + Join(failures, "; "));
    }
    // The removal stands whatever the helper says; a failure is only logged.
    if (auto s = steps_.refresh_hosts(doc); !s) {
      log::Printf("warn: sites: hosts update after removing {}: {}", removed.id,
                  s.error().message());
    }
    boost::json::array domains;
    for (const auto& d : removed.domains) domains.emplace_back(d);
    WriteJson(w, {{"domains", std::move(domains)}, {"ok", true}, {"removed", removed.id}});
  }

  void SwitchNode(const httpx::Request& r, httpx::Response& w) {
    auto req = json::DecodeBody<SwitchNodeReq>(r.body);
    if (!req) return httpx::Error(w, 400, "invalid json body");
    const std::string site_id(TrimSpace(req->site_id));
    const std::string binary_id(TrimSpace(req->node_binary_id));
    if (site_id.empty()) return httpx::Error(w, 400, "siteId is required");

    Refusal refusal = Refusal::kNone;
    std::string version;
    auto saved = config_.Mutate([&](config::Config& doc) -> Status {
      config::Site* site = nullptr;
      for (auto& s : doc.sites) {
        if (s.id == site_id) {
          site = &s;
          break;
        }
      }
      if (!site) {
        refusal = Refusal::kSiteNotFound;
        return Fail(ErrorKind::kNotFound, kSiteNotFound);
      }
      if (binary_id.empty()) {
        site->node = {};
        version.clear();
        return {};
      }
      auto node = FindNodeBinary(binary_id);
      if (!node) {
        refusal = Refusal::kNodeNotFound;
        return Fail(std::move(node.error()));
      }
      site->node = NodeOf(*node);
      version = site->node.version;
      return {};
    });
    if (!saved) return ReplyChangeFailure(w, refusal, saved.error());
    WriteJson(
        w,
        {{"nodeBinaryId", binary_id}, {"nodeVersion", version}, {"ok", true}, {"siteId", site_id}});
  }

 private:
  // A change's one router reload, after its server steps: from the newest
  // document, which holds what they recorded too (a corrected port) and
  // every change saved meanwhile.
  void ReloadRouter() {
    if (proxy_) proxy_->Reload(*config_.Published());
  }

  // Saves a change that needs the site's folder. The folder is made before
  // the configuration lock is taken, never under it, and taken back when the
  // change is not saved. `check` runs on the document read under the lock
  // (a refusal fails the change and is put in `refusal`); a first look at
  // the published document spares making a folder for a change it refuses.
  // When the file allows what memory refused (an edit by hand not loaded
  // yet), the folder is made then and the change made again. `apply` makes
  // the change with the folder as stored.
  Result<std::shared_ptr<const config::Config>> SaveWithFolder(
      const SiteReq& req, const std::function<Refusal(const config::Config&)>& check,
      const std::function<Status(config::Config&, const std::string& folder)>& apply,
      Refusal& refusal) {
    std::optional<PreparedFolder> prepared;
    bool refused_before = check(*config_.Published()) != Refusal::kNone;
    while (true) {
      if (!refused_before) {
        auto folder = PrepareFolder(config_.AppRoot(), req);
        if (!folder) return Fail(std::move(folder.error()));
        prepared = std::move(*folder);
      }
      bool unprepared = false;
      auto saved = config_.Commit([&](config::Config& doc) -> Status {
        refusal = check(doc);
        if (refusal == Refusal::kSiteNotFound) return Fail(ErrorKind::kNotFound, kSiteNotFound);
        if (refusal == Refusal::kDomainTaken) return Fail(ErrorKind::kConflict, kDomainTaken);
        if (!prepared) {
          unprepared = true;
          return Fail(ErrorKind::kInternal, "the site folder is not made yet");
        }
        return apply(doc, prepared->path);
      });
      if (!saved && unprepared) {
        refused_before = false;
        continue;
      }
      if (!saved) TakeBack(prepared);
      return saved;
    }
  }

  // The added site's web server brought in line with `doc`: its vhosts file
  // regenerated and the server restarted. The reply of a failed step.
  std::optional<StepFailure> ServeAddedSite(const config::Config& doc, const std::string& id) {
    const auto* web = FindWeb(doc, id);
    if (!web) return StepFailure{422, kCreatedBut + "web environment not found in Zentrova.yaml"};
    if (auto s = RefreshVHosts(web->id); !s) {
      return StepFailure{500, kCreatedBut + "failed to update vhosts: " + s.error().message()};
    }
    if (auto s = steps_.restart(web->id); !s) {
      return StepFailure{500, kCreatedBut + "failed to restart web server: " + s.error().message()};
    }
    return std::nullopt;
  }

  // When the site's nginx rules file is left out of its server block (nginx
  // refused it), the reply's "siteRulesError" names the file and nginx's
  // message; the site itself is served without them.
  static void AddRulesLeftOut(boost::json::object& reply, const config::Config& doc,
                              const std::string& web_id, const std::string& site_id) {
    const auto* web = FindWeb(doc, web_id);
    if (!web || web->vhosts_path.empty()) return;
    auto text = platform::ReadFile(web->vhosts_path);
    if (!text) return;
    for (const auto& left : webfiles::LeftOutRulesOf(*text)) {
      if (left.site_id != site_id) continue;
      reply["siteRulesError"] = fmt::format(
          "the site's nginx rules file {} is left out of its server block, nginx "
          "refused it: {}",
          left.file, left.message);
    }
  }

  // Regenerates and restarts one affected web server; failures are recorded
  // in `failures` ("vhosts(<tag><id>): ...", "restart (<tag><id>): ...").
  void BringInLine(const config::Config& doc, const std::string& id, std::string_view tag,
                   std::string_view missing, std::vector<std::string>& failures) {
    if (id.empty()) return;
    const auto* web = FindWeb(doc, id);
    if (!web) {
      failures.push_back(std::string(missing) + id);
      return;
    }
    if (auto s = RefreshVHosts(web->id); !s) {
      failures.push_back(fmt::format("vhosts({}{}): {}", tag, id, s.error().message()));
    }
    if (auto s = steps_.restart(id); !s) {
      failures.push_back(fmt::format("restart ({}{}): {}", tag, id, s.error().message()));
    }
  }

  // Writes the vhosts file of web server `web_id` from the newest saved
  // document. Changes run at once each save and then write: one at a time,
  // and from the newest document, the file that stays names every saved
  // site (written from each change's own document, an older one could be
  // written last and leave the newer site out). A server the newest
  // document no longer has gets no file.
  Status RefreshVHosts(const std::string& web_id) {
    MutexLock lock(vhosts_mu_);
    const std::shared_ptr<const config::Config> newest = config_.Published();
    const auto* web = FindWeb(*newest, web_id);
    if (!web) return {};
    return webfiles::RefreshWebServerVHosts(config_.AppRoot(), *newest, *web);
  }

  static void TextReply(httpx::Response& w, const std::string& text) {
    w.status = 200;
    w.body = text + "\n";
  }

  // The runtime of kind node with exactly this id in binaries.yaml.
  Result<runtimes::Binary> FindNodeBinary(const std::string& id) const {
    auto list = runtimes::LoadBinariesFile(config_.AppRoot());
    if (!list) return Fail(ErrorKind::kNotFound, "load binaries: " + list.error().message());
    for (const auto& b : *list) {
      if (b.id != id) continue;
      if (!EqualFold(b.kind, "node")) {
        return Fail(ErrorKind::kNotFound,
                    "binary " + text::Quote(id) + " is kind " + text::Quote(b.kind) + ", not node");
      }
      return b;
    }
    return Fail(ErrorKind::kNotFound, "node binary not found: " + id);
  }

  config::Store& config_;
  std::shared_ptr<proxyctl::ProxyControl> proxy_;
  SiteSteps steps_;
  Mutex vhosts_mu_;  // one vhosts write at a time (RefreshVHosts)
};

}  // namespace

void Register(httpx::Mux& mux, config::Store& config, webengine::State& web,
              std::shared_ptr<proxyctl::ProxyControl> proxy, SiteSteps steps) {
  auto routes = std::make_shared<SiteRoutes>(config, web, std::move(proxy), std::move(steps));
  using httpx::Method;
  using httpx::WrongMethod;
  auto bind = [routes](void (SiteRoutes::*handler)(const httpx::Request&, httpx::Response&)) {
    return [routes, handler](const httpx::Request& r, httpx::Response& w) {
      ((*routes).*handler)(r, w);
    };
  };
  mux.Handle({"/v1/sites/add-new", Method::kPost, WrongMethod::kNotAllowed},
             bind(&SiteRoutes::AddNew));
  mux.Handle({"/v1/sites/edit", Method::kPost, WrongMethod::kNotAllowed}, bind(&SiteRoutes::Edit));
  mux.Handle({"/v1/sites/remove", Method::kPost, WrongMethod::kNotAllowed},
             bind(&SiteRoutes::Remove));
  mux.Handle({"/v1/sites/node/switch", Method::kPost, WrongMethod::kNotAllowed},
             bind(&SiteRoutes::SwitchNode));
}

}  // namespace zentrova::sites
