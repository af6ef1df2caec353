// Failures are answered in the error form with the texts the pages show.

#include "phpmyadmin/routes.h"

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <string>
#include <tuple>

#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "httpx/reply.h"
#include "phpmyadmin/files.h"

namespace zentrova::phpmyadmin {
namespace {

bool HasDatabase(const config::Config& doc, std::string_view id) {
  for (const auto& db : doc.databases) {
    if (db.id == id) return true;
  }
  return false;
}

// Looks the database up in a copy of the configuration and prepares
// phpMyAdmin for it; answers the failure itself and returns nothing then.
std::optional<PhpMyAdminOpening> Open(config::Store& config, Service& service,
                                      const std::string& id, httpx::Response& w) {
  if (id.empty()) {
    httpx::Error(w, 400, "dbId is required");
    return std::nullopt;
  }
  const config::Config doc = config.Snapshot();
  if (!HasDatabase(doc, id)) {
    httpx::Error(w, 404, "database server instance not found");
    return std::nullopt;
  }
  auto opening = service.Prepare(doc, id);
  if (!opening) {
    httpx::Error(w, 500, "cannot prepare phpMyAdmin: " + opening.error().message());
    return std::nullopt;
  }
  return *opening;
}

struct OpenReq {
  std::string db_id;
  static constexpr auto Members() { return std::tuple{json::Member{"dbId", &OpenReq::db_id}}; }
};

void OpenRoute(config::Store& config, Service& service, const httpx::Request& r,
               httpx::Response& w) {
  auto req = json::DecodeBody<OpenReq>(r.body);
  if (!req) return httpx::Error(w, 400, "invalid json");
  const std::string id(TrimSpace(req->db_id));
  auto opening = Open(config, service, id, w);
  if (!opening) return;
  // The address lets in the one browser that uses it first (files.h); the
  // key goes into the reply only, never into the log. A browser is sent
  // there through `page`, a file only the user reads that posts the key:
  // a key in an address would lie on the command lines of the programs
  // that open it, which every account may read.
  auto key = IssuePhpMyAdminOpenKey(service.Root(), std::chrono::system_clock::now());
  if (!key) {
    return httpx::Error(w, 500, "cannot prepare phpMyAdmin: " + key.error().message());
  }
  const std::string address = fmt::format("http://127.0.0.1:{}/index.php?route=/&server={}",
                                          opening->port, opening->server);
  auto page = WritePhpMyAdminOpenPage(service.Root(), *key, address);
  if (!page) {
    return httpx::Error(w, 500, "cannot prepare phpMyAdmin: " + page.error().message());
  }
  httpx::Json(
      w, 200,
      boost::json::object{{"ok", true},
                          {"url", fmt::format("{}&{}={}", address, kPhpMyAdminOpenKeyParam, *key)},
                          {"page", page->string()}});
}

void StatusRoute(config::Store& config, Service& service, const httpx::Request& r,
                 httpx::Response& w) {
  if (r.QueryParam("prepare") == "1") {
    if (!Open(config, service, std::string(TrimSpace(r.QueryParam("dbId"))), w)) return;
  }
  httpx::Json(w, 200, ToJson(service.GetStatus()));
}

void StopRoute(Service& service, httpx::Response& w) {
  if (auto s = service.Stop(); !s) {
    return httpx::Error(w, 500, "failed to stop phpMyAdmin runtime: " + s.error().message());
  }
  httpx::Json(w, 200, boost::json::object{{"ok", true}});
}

void RestartRoute(Service& service, httpx::Response& w) {
  MutexLock prepare(service.PreparationLock());
  if (auto s = EnsurePhpMyAdminFiles(service.Root()); !s) {
    return httpx::Error(w, 500, s.error().message());
  }
  auto port = service.Restart();
  if (!port) {
    return httpx::Error(w, 500, "failed to restart phpMyAdmin runtime: " + port.error().message());
  }
  httpx::Json(w, 200, boost::json::object{{"ok", true}, {"port", *port}});
}

}  // namespace

void Register(httpx::Mux& mux, config::Store& config, Service& service) {
  using httpx::Method;
  using httpx::WrongMethod;
  mux.Handle({"/v1/databases/phpmyadmin-open", Method::kPost, WrongMethod::kUsePost},
             [&config, &service](const httpx::Request& r, httpx::Response& w) {
               OpenRoute(config, service, r, w);
             });
  mux.Handle({"/v1/databases/phpmyadmin-status", Method::kGet, WrongMethod::kNotAllowed},
             [&config, &service](const httpx::Request& r, httpx::Response& w) {
               StatusRoute(config, service, r, w);
             });
  mux.Handle({"/v1/databases/phpmyadmin-stop", Method::kPost, WrongMethod::kUsePost},
             [&service](const httpx::Request&, httpx::Response& w) { StopRoute(service, w); });
  mux.Handle({"/v1/databases/phpmyadmin-restart", Method::kPost, WrongMethod::kUsePost},
             [&service](const httpx::Request&, httpx::Response& w) { RestartRoute(service, w); });
}

}  // namespace zentrova::phpmyadmin
