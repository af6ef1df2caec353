// The phpMyAdmin routes under /v1/databases/. Failures are answered in the
// error form with the texts the pages show.

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <string>

#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "config/store.h"
#include "httpx/reply.h"
#include "instances/phpmyadmin_files.h"
#include "instances/phpmyadmin_service.h"

namespace zentrova::instances {
namespace {

bool HasDatabase(const config::Config& doc, std::string_view id) {
  for (const auto& db : doc.databases) {
    if (db.id == id) return true;
  }
  return false;
}

// Looks the database up in a copy of the configuration and prepares
// phpMyAdmin for it; answers the failure itself and returns nothing then.
std::optional<PhpMyAdminOpening> Open(const std::string& id, httpx::Response& w) {
  if (id.empty()) {
    httpx::Error(w, 400, "dbId is required");
    return std::nullopt;
  }
  const config::Config doc = config::Snapshot();
  if (!HasDatabase(doc, id)) {
    httpx::Error(w, 404, "database server instance not found");
    return std::nullopt;
  }
  auto opening = PreparePhpMyAdmin(doc, id);
  if (!opening) {
    httpx::Error(w, 500, "cannot prepare phpMyAdmin: " + opening.error().message());
    return std::nullopt;
  }
  return *opening;
}

void OpenRoute(const httpx::Request& r, httpx::Response& w) {
  auto body = json::ParseObject(r.body);
  if (!body) return httpx::Error(w, 400, "invalid json");
  std::string id;
  if (const auto* v = json::Find(*body, "dbId"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return httpx::Error(w, 400, "invalid json");
    id = std::string(TrimSpace(std::string_view(v->as_string())));
  }
  auto opening = Open(id, w);
  if (!opening) return;
  httpx::Json(
      w, 200,
      boost::json::object{{"ok", true},
                          {"url", fmt::format("http://127.0.0.1:{}/index.php?route=/&server={}",
                                              opening->port, opening->server)}});
}

void StatusRoute(const httpx::Request& r, httpx::Response& w) {
  if (r.QueryParam("prepare") == "1") {
    if (!Open(std::string(TrimSpace(r.QueryParam("dbId"))), w)) return;
  }
  httpx::Json(w, 200, ToJson(GetPhpMyAdminStatus()));
}

void StopRoute(const httpx::Request&, httpx::Response& w) {
  if (auto s = StopPhpMyAdminService(); !s) {
    return httpx::Error(w, 500, "failed to stop phpMyAdmin runtime: " + s.error().message());
  }
  httpx::Json(w, 200, boost::json::object{{"ok", true}});
}

void RestartRoute(const httpx::Request&, httpx::Response& w) {
  MutexLock prepare(PhpMyAdminPreparationLock());
  if (auto s = EnsurePhpMyAdminFiles(config::AppRoot()); !s) {
    return httpx::Error(w, 500, s.error().message());
  }
  auto port = RestartPhpMyAdminService();
  if (!port) {
    return httpx::Error(w, 500, "failed to restart phpMyAdmin runtime: " + port.error().message());
  }
  httpx::Json(w, 200, boost::json::object{{"ok", true}, {"port", *port}});
}

}  // namespace

void RegisterPhpMyAdminRoutes(httpx::Mux& mux) {
  using httpx::Method;
  using httpx::WrongMethod;
  mux.Handle({"/v1/databases/phpmyadmin-open", Method::kPost, WrongMethod::kUsePost}, OpenRoute);
  mux.Handle({"/v1/databases/phpmyadmin-status", Method::kGet, WrongMethod::kNotAllowed},
             StatusRoute);
  mux.Handle({"/v1/databases/phpmyadmin-stop", Method::kPost, WrongMethod::kUsePost}, StopRoute);
  mux.Handle({"/v1/databases/phpmyadmin-restart", Method::kPost, WrongMethod::kUsePost},
             RestartRoute);
}

}  // namespace zentrova::instances
