#include "analytics/routes.h"

#include <boost/json/parse.hpp>

#include "analytics/payload.h"
#include "analytics/sender.h"
#include "analytics/state.h"
#include "base/json.h"
#include "base/strings.h"
#include "httpx/reply.h"

namespace zentrova::analytics {
namespace bj = boost::json;

namespace {

bj::object SettingsJson(const State& s) {
  bj::object o;
  o["enabled"] = s.enabled;
  o["longTermEnabled"] = s.long_term_enabled;
  o["noticePending"] = s.notice_pending;
  return o;
}

struct SettingsChange {
  std::optional<bool> enabled;
  std::optional<bool> long_term_enabled;
};

// The body: one JSON object; each flag a boolean, null or absent.
Result<SettingsChange> DecodeChange(std::string_view body) {
  if (TrimSpace(body).empty()) return Fail(ErrorKind::kBadInput, "EOF");
  boost::system::error_code ec;
  bj::value v = bj::parse(body, ec);
  if (ec) return Fail(ErrorKind::kBadInput, ec.message());
  if (!v.is_object()) return Fail(ErrorKind::kBadInput, "the body is not a JSON object");
  SettingsChange change;
  auto flag = [&](std::string_view key, std::optional<bool>& out) -> Status {
    const bj::value* f = json::Find(v.as_object(), key);
    if (f == nullptr || f->is_null()) return {};
    if (!f->is_bool()) return Fail(ErrorKind::kBadInput, std::string(key) + " is not a boolean");
    out = f->as_bool();
    return {};
  };
  if (auto s = flag("enabled", change.enabled); !s) return Fail(s.error());
  if (auto s = flag("longTermEnabled", change.long_term_enabled); !s) return Fail(s.error());
  return change;
}

void GetSettings(httpx::Response& w) {
  auto state = Load();
  if (!state) {
    httpx::Error(w, 500, "failed to read analytics settings: " + state.error().message());
    return;
  }
  httpx::Json(w, 200, SettingsJson(*state));
}

void PostSettings(const httpx::Request& r, httpx::Response& w) {
  auto change = DecodeChange(r.body);
  if (!change) {
    httpx::Error(w, 400, "invalid JSON body: " + change.error().message());
    return;
  }
  auto state = Mutate([&](State& s) -> Status {
    if (change->enabled) s.enabled = *change->enabled;
    if (change->long_term_enabled) {
      s.long_term_enabled = *change->long_term_enabled;
      if (!s.long_term_enabled) {
        s.install_id.clear();
      } else if (s.install_id.empty()) {
        auto id = NewInstallID();
        if (!id) return Fail(id.error());
        s.install_id = *id;
      }
    }
    return {};
  });
  if (!state) {
    httpx::Error(w, 500, "failed to write analytics settings: " + state.error().message());
    return;
  }
  httpx::Json(w, 200, SettingsJson(*state));
}

}  // namespace

void Register(httpx::Mux& mux) {
  using httpx::Method;
  using httpx::WrongMethod;
  mux.Handle({"/v1/analytics/settings", Method::kAny},
             [](const httpx::Request& r, httpx::Response& w) {
               if (r.method == "GET") {
                 GetSettings(w);
               } else if (r.method == "POST") {
                 PostSettings(r, w);
               } else {
                 httpx::Error(w, 405, "method not allowed");
               }
             });
  mux.Handle({"/v1/analytics/preview", Method::kGet, WrongMethod::kNotAllowed},
             [](const httpx::Request&, httpx::Response& w) {
               auto state = Load();
               if (!state) {
                 httpx::Error(w, 500,
                              "failed to read analytics settings: " + state.error().message());
                 return;
               }
               bj::object reply;
               reply["enabled"] = state->enabled;
               reply["endpoint"] = SnapshotEndpoint();
               reply["payload"] = BuildCurrentPayload(*state, Clock::now());
               httpx::Json(w, 200, reply);
             });
  mux.Handle({"/v1/analytics/notice-seen", Method::kPost, WrongMethod::kUsePost},
             [](const httpx::Request&, httpx::Response& w) {
               auto state = Mutate([](State& s) -> Status {
                 s.notice_pending = false;
                 return {};
               });
               if (!state) {
                 httpx::Error(w, 500,
                              "failed to write analytics settings: " + state.error().message());
                 return;
               }
               httpx::Json(w, 200, SettingsJson(*state));
             });
}

}  // namespace zentrova::analytics
