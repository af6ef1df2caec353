/*
 * Serves the preference endpoints and the lists of detected apps over HTTP. An update is decoded
 * from JSON, checked and written through the configuration store, and the reply shows what the
 * store holds afterwards, not what was sent. Localhost and LAN changes go further: once saved,
 * they rewrite web server files, reload the proxy and restart servers under one mutex, so an error
 * at that stage leaves the new preference stored. Registration shares one handler object among the
 * POST routes, whose handlers keep it alive.
 */
#include "preferences/routes.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "apps/app_info.h"
#include "apps/apps.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "config/server_path.h"
#include "config/store.h"
#include "httpx/reply.h"
#include "platform/paths.h"
#include "platform/program_file.h"
#include "platform/session.h"
#include "preferences/restore.h"
#include "webfiles/php_config.h"
#include "webfiles/vhosts.h"

namespace zentrova::preferences {
namespace {
namespace fs = std::filesystem;
using httpx::Method;
using httpx::WrongMethod;

// Used both as the error that aborts the change and as the text of the 400 reply.
constexpr char kUnknownLocalhostServer[] = "selected localhost web server does not exist";
constexpr char kBadProgram[] =
    "path must be an absolute path to an executable file that only its owner can change";

// ---- Request bodies: one JSON object (null reads as {}), keys matched
// without regard to case, other keys ignored, a missing or null key leaving
// the field's default. Texts are taken trimmed of surrounding white space.

struct ThemeReq {
  std::string theme;
  static constexpr auto Members() { return std::tuple{json::Member{"theme", &ThemeReq::theme}}; }
};

// The defaults matter: a body of {} means disabled with an empty path and server id, and it
// overwrites what was stored instead of leaving it alone.
struct LocalhostReq {
  bool enabled = false;
  std::string path;
  std::string web_server_id;
  static constexpr auto Members() {
    return std::tuple{json::Member{"enabled", &LocalhostReq::enabled},
                      json::Member{"path", &LocalhostReq::path},
                      json::Member{"webServerID", &LocalhostReq::web_server_id}};
  }
};

// A body without the key switches the restore off, because the default is false.
struct StartupReq {
  bool restore_previous_services = false;
  static constexpr auto Members() {
    return std::tuple{
        json::Member{"restorePreviousServices", &StartupReq::restore_previous_services}};
  }
};

struct CloseReq {
  std::string close_action;
  static constexpr auto Members() {
    return std::tuple{json::Member{"closeAction", &CloseReq::close_action}};
  }
};

// As the default is false, {} turns LAN access off and still runs the file updates and restarts.
struct LanReq {
  bool enabled = false;
  static constexpr auto Members() { return std::tuple{json::Member{"enabled", &LanReq::enabled}}; }
};

// An update replaces the whole choice: a name or path left out is stored empty, not kept from
// before.
struct PreferredAppReq {
  std::string category;
  std::string id;
  std::string name;
  std::string path;
  static constexpr auto Members() {
    return std::tuple{json::Member{"category", &PreferredAppReq::category},
                      json::Member{"id", &PreferredAppReq::id},
                      json::Member{"name", &PreferredAppReq::name},
                      json::Member{"path", &PreferredAppReq::path}};
  }
};

std::string Trimmed(std::string_view text) { return std::string(TrimSpace(text)); }

// The body decoded; a failure is answered 400 "invalid JSON body: <error>"
// here and nothing returned.
template <class T>
std::optional<T> Decode(const httpx::Request& r, httpx::Response& w) {
  // After a failure the reply is already written, so a handler that gets nothing back must return
  // without touching w.
  auto body = json::DecodeBody<T>(r.body, json::NullBody::kEmpty);
  if (!body) {
    httpx::Error(w, 400, "invalid JSON body: " + body.error().message);
    return std::nullopt;
  }
  return std::move(*body);
}

// Applies `change` to the preferences; a failure is answered 500 here.
bool Save(config::Store& config, httpx::Response& w,
          const std::function<void(config::Preferences&)>& change) {
  // Mutate hands over the current document, so a change to one preference keeps what other
  // requests have stored in the rest.
  auto s = config.Mutate([&](config::Config& doc) -> Status {
    change(doc.preferences);
    return {};
  });
  if (!s) {
    httpx::Error(w, 500, "failed to write Zentrova.yaml: " + s.error().message());
    return false;
  }
  return true;
}

// The stored id is trimmed for the comparison but the argument is not, so callers pass a trimmed
// id. The first match wins. The result points into doc and is valid no longer than doc is.
const config::WebServerInstance* FindWebServer(const config::Config& doc, std::string_view id) {
  for (const auto& web : doc.web_servers) {
    if (TrimSpace(web.id) == id) return &web;
  }
  return nullptr;
}

// The custom-localhost folder goes into vhost files: a non-empty one must be
// a folder path a site could have. The message to answer 400 with, or none.
std::optional<std::string> CheckLocalhostPath(const std::string& path, bool enabled) {
  // The form of the path is checked even when the feature is off, since the path is stored either
  // way; an empty path passes this part.
  if (!path.empty()) {
    if (!platform::IsFullAbsolutePath(path)) return "localhost path must be a full absolute path";
    if (auto s = config::CheckServerPath(path); !s) return s.error().message();
  }
  // A disabled setting may name a folder that does not exist, so the file system is asked only
  // when enabled.
  if (!enabled) return std::nullopt;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // Tested before ec, because a missing path can set ec as well; in the other order the reply
  // would be the general failure text.
  if (st.type() == fs::file_type::not_found) return "localhost path does not exist";
  if (ec) return "failed to check localhost path: " + ErrnoText(ec.value());
  if (st.type() != fs::file_type::directory) return "localhost path must be a folder";
  return std::nullopt;
}

// An empty list becomes null rather than []. The failed and restarted arrays of the LAN reply do
// not pass through here and stay [] when empty.
boost::json::value IdsOrNull(const std::vector<std::string>& ids) {
  if (ids.empty()) return nullptr;
  return boost::json::value_from(ids);
}

// A stored choice as the pages read it: the id always, the name and the
// path only when set.
boost::json::object ToJson(const config::AppChoice& choice) {
  boost::json::object o{{"id", choice.id}};
  if (!choice.name.empty()) o["name"] = choice.name;
  if (!choice.path.empty()) o["path"] = choice.path;
  return o;
}

boost::json::object ToJson(const config::PreferredApps& apps) {
  return {{"terminal", ToJson(apps.terminal)},
          {"logsEditor", ToJson(apps.logs_editor)},
          {"codeEditor", ToJson(apps.code_editor)}};
}

// Finds the slot for a category name, matched with regard to case, and returns a pointer into apps
// so that the caller can overwrite it; null for an unknown name.
config::AppChoice* ChoiceOf(config::PreferredApps& apps, std::string_view category) {
  if (category == "terminal") return &apps.terminal;
  if (category == "logsEditor") return &apps.logs_editor;
  if (category == "codeEditor") return &apps.code_editor;
  return nullptr;
}

// Holds what the update handlers share. The store is kept by reference and must outlive this
// object; the proxy may be null, in which case the reloads are left out.
class PreferenceRoutes {
 public:
  PreferenceRoutes(config::Store& config, std::shared_ptr<proxyctl::ProxyControl> proxy,
                   PreferenceSteps steps)
      : config_(config), proxy_(std::move(proxy)), steps_(std::move(steps)) {
    // Fills in the real file updates where the caller gave none, so tests can replace them. The
    // two restart steps get no default here and are called without a check, so they must come set.
    if (!steps_.refresh_vhosts) {
      steps_.refresh_vhosts = [&config](const config::Config& doc,
                                        const config::WebServerInstance& web) {
        return webfiles::RefreshWebServerVHosts(config.AppRoot(), doc, web);
      };
    }
    if (!steps_.apply_lan) {
      steps_.apply_lan = [&config](const config::Config& doc) {
        return webfiles::ApplyLANStateToAllWebServers(config.AppRoot(), &doc);
      };
    }
  }

  void Theme(const httpx::Request& r, httpx::Response& w) {
    auto req = Decode<ThemeReq>(r, w);
    if (!req) return;
    // Lower-cased as well as trimmed: " Dark " is accepted and stored as "dark".
    const std::string theme = ToLower(Trimmed(req->theme));
    if (theme != "light" && theme != "dark") {
      httpx::Error(w, 400, "theme must be \"light\" or \"dark\"");
      return;
    }
    if (!Save(config_, w, [&](config::Preferences& p) { p.theme = theme; })) return;
    // Read back from the store after the save, so a change by another request in between shows in
    // the reply.
    const std::string stored = config_.Snapshot().preferences.theme;
    httpx::Json(w, 200, {{"preferences", {{"theme", stored}}}});
  }

  void Localhost(const httpx::Request& r, httpx::Response& w) {
    auto body = Decode<LocalhostReq>(r, w);
    if (!body) return;
    // The trimmed values are used from here on, so a path or id of spaces counts as missing in the
    // two checks below.
    const config::LocalhostPreferences req{body->enabled, Trimmed(body->path),
                                           Trimmed(body->web_server_id)};
    if (req.enabled && req.path.empty()) {
      httpx::Error(w, 400, "localhost path is required when custom localhost is enabled");
      return;
    }
    if (req.enabled && req.web_server_id.empty()) {
      httpx::Error(w, 400, "localhost webServerID is required when custom localhost is enabled");
      return;
    }
    // Done before Mutate, so the file system is not read inside the configuration change.
    if (auto refusal = CheckLocalhostPath(req.path, req.enabled)) {
      httpx::Error(w, 400, *refusal);
      return;
    }

    // Set inside the change to tell its own refusal, answered 400, from a failed write, answered
    // 500; Mutate returns an error in both cases.
    bool unknown_server = false;
    config::LocalhostPreferences previous;
    auto saved = config_.Mutate([&](config::Config& doc) -> Status {
      auto& stored = doc.preferences.localhost;
      // Noted in the same change that overwrites it, so no other update can slip in between. The
      // path is left empty because the follow-ups need just the flag and the server id.
      previous = {stored.enabled, "", std::string(TrimSpace(stored.web_server_id))};
      // Looked up in the document being changed, so the server cannot be removed between the check
      // and the save. The error returned here leaves the stored setting as it was.
      if (req.enabled && !FindWebServer(doc, req.web_server_id)) {
        unknown_server = true;
        return Fail(ErrorKind::kBadInput, kUnknownLocalhostServer);
      }
      stored = req;
      return {};
    });
    if (!saved) {
      if (unknown_server) {
        httpx::Error(w, 400, kUnknownLocalhostServer);
      } else {
        httpx::Error(w, 500, "failed to write Zentrova.yaml: " + saved.error().message());
      }
      return;
    }

    // The server that served localhost and the one that serves it now (one
    // entry when they are the same).
    std::vector<std::string> affected;
    // Moving localhost from "a" to "b" gives {"a", "b"}, so the old server drops it before the new
    // one takes it. Changing the folder on "a" gives {"a"}, and switching off gives the old server
    // alone. If it was off and stays off, the list is empty and nothing restarts.
    if (previous.enabled && !previous.web_server_id.empty()) {
      affected.push_back(previous.web_server_id);
    }
    if (req.enabled && (affected.empty() || affected.front() != req.web_server_id)) {
      affected.push_back(req.web_server_id);
    }

    MutexLock lock(follow_ups_mu_);
    // Copied after the mutex is taken: when two updates overlap, the one that waited works from a
    // document that holds both changes and cannot write files from an older one.
    const config::Config doc = config_.Snapshot();
    if (auto s = RefreshAndRestart(doc, affected); !s) {
      httpx::Error(
          w, 500,
          "localhost settings saved but failed to refresh web server: " + s.error().message());
      return;
    }
    // Reached only when the refreshes and restarts succeeded; a failure above returns before the
    // proxy is reloaded.
    if (proxy_) proxy_->Reload(doc);
    const auto& stored = doc.preferences.localhost;
    httpx::Json(w, 200,
                {{"localhost",
                  {{"enabled", stored.enabled},
                   {"path", stored.path},
                   {"webServerID", stored.web_server_id}}}});
  }

  void Startup(const httpx::Request& r, httpx::Response& w) {
    auto req = Decode<StartupReq>(r, w);
    if (!req) return;
    const bool restore = req->restore_previous_services;
    // Stores the flag and nothing more: no server is started or stopped, as the restore looks at
    // it when the agent starts.
    if (!Save(config_, w,
              [&](config::Preferences& p) { p.startup.restore_previous_services = restore; })) {
      return;
    }
    const bool stored = config_.Snapshot().preferences.startup.restore_previous_services;
    httpx::Json(w, 200, {{"startup", {{"restorePreviousServices", stored}}}});
  }

  void Close(const httpx::Request& r, httpx::Response& w) {
    auto req = Decode<CloseReq>(r, w);
    if (!req) return;
    // Trimmed but not lower-cased, unlike the theme, so "Tray" is refused. An empty text is a
    // valid value and is what a missing key gives.
    const std::string action = Trimmed(req->close_action);
    if (action != "" && action != "tray" && action != "stop") {
      httpx::Error(w, 400, "closeAction must be \"\", \"tray\", or \"stop\"");
      return;
    }
    if (!Save(config_, w, [&](config::Preferences& p) { p.close_action = action; })) return;
    const std::string stored = config_.Snapshot().preferences.close_action;
    httpx::Json(w, 200, {{"preferences", {{"closeAction", stored}}}});
  }

  // Saves the flag, rewrites the web server files, reloads the proxy and then restarts the servers
  // marked running. The steps run even when the flag already had this value. A failed file update
  // ends in 500 before any restart, while a failed restart is listed in a 200 reply.
  void Lan(const httpx::Request& r, httpx::Response& w) {
    auto req = Decode<LanReq>(r, w);
    if (!req) return;
    const bool enabled = req->enabled;

    // The servers to restart are the ones marked running in the file the
    // change was applied to.
    std::vector<std::string> webs;
    std::vector<std::string> mails;
    auto saved = config_.Mutate([&](config::Config& doc) -> Status {
      // Cleared at the start so that the lists hold what this run of the change saw and nothing
      // from an earlier one.
      webs.clear();
      mails.clear();
      for (const auto& web : doc.web_servers) {
        if (web.last_running) webs.push_back(web.id);
      }
      for (const auto& mail : doc.mail_servers) {
        if (mail.last_running) mails.push_back(mail.id);
      }
      doc.preferences.lan.enabled = enabled;
      return {};
    });
    if (!saved) {
      httpx::Error(w, 500, "failed to write Zentrova.yaml: " + saved.error().message());
      return;
    }

    MutexLock lock(follow_ups_mu_);
    const config::Config doc = config_.Snapshot();
    // Must come before the restarts, so that the servers come up with the updated files.
    if (auto s = steps_.apply_lan(doc); !s) {
      httpx::Error(
          w, 500,
          "LAN preference saved but failed to update web server configs: " + s.error().message());
      return;
    }
    if (proxy_) proxy_->Reload(doc);
    boost::json::array restarted, failed, restarted_mail, failed_mail;
    // Web servers go first, then mail servers; a failure among the first does not keep the second
    // from being restarted.
    RestartEach(webs, steps_.restart_web, restarted, failed);
    RestartEach(mails, steps_.restart_mail, restarted_mail, failed_mail);
    // For a client, attemptedRestart is the union of restarted and failedRestart, as each id tried
    // lands in one of the two; the mail lists work the same way.
    httpx::Json(w, 200,
                {{"attemptedRestart", IdsOrNull(webs)},
                 {"attemptedRestartMail", IdsOrNull(mails)},
                 {"failedRestart", failed},
                 {"failedRestartMail", failed_mail},
                 {"lan", {{"enabled", doc.preferences.lan.enabled}}},
                 {"restarted", restarted},
                 {"restartedMail", restarted_mail}});
  }

  void PreferredApp(const httpx::Request& r, httpx::Response& w) {
    auto req = Decode<PreferredAppReq>(r, w);
    if (!req) return;
    const std::string category = Trimmed(req->category);
    config::AppChoice choice;
    choice.id = Trimmed(req->id);
    choice.name = Trimmed(req->name);
    choice.path = Trimmed(req->path);
    // For any other id the path is optional, but one that is given goes through the same program
    // check.
    if (choice.id == apps::kCustomId && choice.path.empty()) {
      httpx::Error(w, 400, "path is required for a custom app");
      return;
    }
    config::PreferredApps probe;
    // An empty throwaway object serves to test the name. The same category is looked up again in
    // the save below, where the result is dereferenced without a check, so this refusal must stay
    // ahead of it.
    if (!ChoiceOf(probe, category)) {
      httpx::Error(w, 400, "category must be \"terminal\", \"logsEditor\", or \"codeEditor\"");
      return;
    }
    // The agent starts this file later in the user's session: only a program
    // that nobody but root and the session account can replace is taken (and
    // checked again at each start).
    if (!choice.path.empty()) {
      // Checked first, since the form of the path needs no account lookup.
      if (!platform::IsFullAbsolutePath(choice.path)) {
        httpx::Error(w, 400, kBadProgram);
        return;
      }
      // The program is judged for the account of the user's session, found from the app root, and
      // without that account the choice is refused.
      auto account = platform::SessionAccountFor(config_.AppRoot());
      if (!account) {
        httpx::Error(w, 400, account.error().message());
        return;
      }
      if (auto safe = platform::CheckSessionProgram(choice.path, *account); !safe) {
        // Another account could change it: say so; else it is no program.
        httpx::Error(w, 400,
                     safe.error().kind() == ErrorKind::kDenied ? safe.error().message()
                                                               : std::string(kBadProgram));
        return;
      }
    }
    // A blank id clears the stored choice: a name or path sent with it is dropped, though the path
    // has already been checked.
    if (choice.id.empty()) choice = {};
    if (!Save(config_, w,
              [&](config::Preferences& p) { *ChoiceOf(p.preferred_apps, category) = choice; })) {
      return;
    }
    httpx::Json(w, 200, {{"preferredApps", ToJson(config_.Snapshot().preferences.preferred_apps)}});
  }

 private:
  // Stops at the first failure, so servers later in the list are neither refreshed nor restarted.
  // The caller must hold follow_ups_mu_ and pass the document copied under it.
  Status RefreshAndRestart(const config::Config& doc, const std::vector<std::string>& ids)
      REQUIRES(follow_ups_mu_) {
    for (const auto& id : ids) {
      const config::WebServerInstance* web = FindWebServer(doc, id);
      // The server that had localhost before may since have been deleted; there is then nothing to
      // refresh.
      if (!web) continue;
      // Refreshed before the restart, so that the server comes up with the new vhost files.
      if (auto s = steps_.refresh_vhosts(doc, *web); !s) {
        return Fail(std::move(s.error()).Wrap("refresh vhosts for " + web->id));
      }
      if (auto s = steps_.restart_web(web->id); !s) {
        return Fail(std::move(s.error()).Wrap("restart web server " + web->id));
      }
    }
    return {};
  }

  // Tries each id in turn and sorts it into one of the two arrays, with the error text beside a
  // failed one. Unlike RefreshAndRestart it goes on after a failure.
  static void RestartEach(const std::vector<std::string>& ids,
                          const std::function<Status(const std::string&)>& restart,
                          boost::json::array& restarted, boost::json::array& failed) {
    for (const auto& id : ids) {
      if (auto s = restart(id); !s) {
        failed.push_back(boost::json::object{{"error", s.error().message()}, {"id", id}});
      } else {
        restarted.push_back(boost::json::string(id));
      }
    }
  }

  // Constant after construction.
  config::Store& config_;
  const std::shared_ptr<proxyctl::ProxyControl> proxy_;
  PreferenceSteps steps_;

  // Held around the follow-ups of a localhost or LAN change, from taking the
  // copy of the configuration to the last restart. Taken after the change's
  // Mutate has returned, so never while the configuration lock is held; the
  // copy is taken under it.
  Mutex follow_ups_mu_;
};

void ListApps(httpx::Response& w, const std::vector<apps::AppInfo>& list) {
  httpx::Json(w, 200, {{"apps", apps::ToJson(list)}});
}

}  // namespace

// The handlers keep references to config and restore, which must therefore outlive mux. The proxy
// and the steps are moved into the shared handler object.
void Register(httpx::Mux& mux, config::Store& config, std::shared_ptr<proxyctl::ProxyControl> proxy,
              const RestoreStatus& restore, PreferenceSteps steps) {
  // Each POST handler holds a copy of this pointer, so the object lives as long as one of them
  // does, well after Register has returned.
  auto routes = std::make_shared<PreferenceRoutes>(config, std::move(proxy), std::move(steps));
  using Member = void (PreferenceRoutes::*)(const httpx::Request&, httpx::Response&);
  // Binds a method of the shared object to a path, so a new update endpoint needs a method with
  // this signature and one line below.
  auto post = [&](const char* path, Member handler) {
    mux.Handle({path, Method::kPost, WrongMethod::kUsePost},
               [routes, handler](const httpx::Request& r, httpx::Response& w) {
                 ((*routes).*handler)(r, w);
               });
  };
  auto get = [&](const char* path, httpx::Handler handler) {
    mux.Handle({path, Method::kGet, WrongMethod::kNotAllowed}, std::move(handler));
  };

  post("/v1/theme/change-theme", &PreferenceRoutes::Theme);
  post("/v1/preferences/localhost/update", &PreferenceRoutes::Localhost);
  post("/v1/preferences/startup/update", &PreferenceRoutes::Startup);
  get("/v1/preferences/startup-restore/status",
      [&restore](const httpx::Request&, httpx::Response& w) {
        // Takes a fresh copy at each request, so polling pages see the restore move from running
        // to finished.
        httpx::Json(w, 200, ToJson(restore.Get()));
      });
  post("/v1/preferences/close/update", &PreferenceRoutes::Close);
  post("/v1/preferences/lan/update", &PreferenceRoutes::Lan);
  get("/v1/apps/terminals",
      [](const httpx::Request&, httpx::Response& w) { ListApps(w, apps::DetectTerminals()); });
  get("/v1/apps/logs-editors",
      [](const httpx::Request&, httpx::Response& w) { ListApps(w, apps::DetectLogsEditors()); });
  get("/v1/apps/code-editors",
      [](const httpx::Request&, httpx::Response& w) { ListApps(w, apps::DetectCodeEditors()); });
  post("/v1/preferences/preferred-apps/update", &PreferenceRoutes::PreferredApp);
}

}  // namespace zentrova::preferences
