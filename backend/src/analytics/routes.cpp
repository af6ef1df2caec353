/*
 * Connects three HTTP paths to the analytics state file and to the snapshot builder. A handler
 * loads or mutates the state under the config's root folder, answers 500 with the failing step
 * named when that does not work, and otherwise replies 200 with JSON. No settings are kept in
 * memory here, so the file is the only link to the sender, whose next attempt reads whatever a
 * POST has saved. Even a GET can write, because Load creates the file when there is none.
 */
#include "analytics/routes.h"

#include <optional>
#include <tuple>

#include "analytics/payload.h"
#include "analytics/sender.h"
#include "analytics/state.h"
#include "base/json.h"
#include "base/strings.h"
#include "httpx/reply.h"

namespace zentrova::analytics {
namespace bj = boost::json;

namespace {

// The daily seed and the install id are left out, so a client learns the choices but not the
// identifiers.
bj::object SettingsJson(const State& s) {
  bj::object o;
  o["enabled"] = s.enabled;
  o["longTermEnabled"] = s.long_term_enabled;
  o["noticePending"] = s.notice_pending;
  return o;
}

// The body: one JSON object; each flag a boolean, null or absent (unset).
struct SettingsChange {
  // No value means "leave the stored flag alone", which a plain bool could not tell apart from
  // false.
  std::optional<bool> enabled;
  std::optional<bool> long_term_enabled;

  static constexpr auto Members() {
    return std::tuple{json::Member{"enabled", &SettingsChange::enabled},
                      json::Member{"longTermEnabled", &SettingsChange::long_term_enabled}};
  }
};

// The decoding failure in this route's own words.
Result<SettingsChange> DecodeChange(std::string_view body) {
  // Blank bodies are caught before the decoder, so "" and a lone line feed both give "EOF".
  if (TrimSpace(body).empty()) return Fail(ErrorKind::kBadInput, "EOF");
  auto change = json::DecodeBody<SettingsChange>(body);
  if (change) return std::move(*change);
  switch (change.error().reason) {
    case json::BodyError::Reason::kNotObject:
      return Fail(ErrorKind::kBadInput, "the body is not a JSON object");
    case json::BodyError::Reason::kMismatch:
      return Fail(ErrorKind::kBadInput, change.error().key + " is not a boolean");
    // Syntax errors leave the switch and get the decoder's own message below.
    case json::BodyError::Reason::kSyntax:
      break;
  }
  return Fail(ErrorKind::kBadInput, change.error().message);
}

void GetSettings(const config::Store& config, httpx::Response& w) {
  auto state = Load(config.AppRoot());
  if (!state) {
    httpx::Error(w, 500, "failed to read analytics settings: " + state.error().message());
    return;
  }
  httpx::Json(w, 200, SettingsJson(*state));
}

void PostSettings(const config::Store& config, const httpx::Request& r, httpx::Response& w) {
  auto change = DecodeChange(r.body);
  if (!change) {
    httpx::Error(w, 400, "invalid JSON body: " + change.error().message());
    return;
  }
  // The lambda runs between the load and the save under one lock, so two POSTs at the same time
  // cannot undo each other's changes.
  auto state = Mutate(config.AppRoot(), [&](State& s) -> Status {
    if (change->enabled) s.enabled = *change->enabled;
    if (change->long_term_enabled) {
      s.long_term_enabled = *change->long_term_enabled;
      // The id follows the flag: off clears it, while a repeated on finds an id and keeps it.
      if (!s.long_term_enabled) {
        s.install_id.clear();
      } else if (s.install_id.empty()) {
        auto id = NewInstallID();
        // Failing here skips the save, so the old flag and id stay on disk together.
        if (!id) return Fail(id.error());
        s.install_id = *id;
      }
    }
    return {};
  });
  // A failed load inside Mutate also ends up here and is reported as a failed write.
  if (!state) {
    httpx::Error(w, 500, "failed to write analytics settings: " + state.error().message());
    return;
  }
  httpx::Json(w, 200, SettingsJson(*state));
}

}  // namespace

void Register(httpx::Mux& mux, const config::Store& config, const serverctl::Registry& engines) {
  using httpx::Method;
  using httpx::WrongMethod;
  mux.Handle({"/v1/analytics/settings", Method::kAny},
             [&config](const httpx::Request& r, httpx::Response& w) {
               if (r.method == "GET") {
                 GetSettings(config, w);
               } else if (r.method == "POST") {
                 PostSettings(config, r, w);
               } else {
                 httpx::Error(w, 405, "method not allowed");
               }
             });
  mux.Handle({"/v1/analytics/preview", Method::kGet, WrongMethod::kNotAllowed},
             [&config, &engines](const httpx::Request&, httpx::Response& w) {
               auto state = Load(config.AppRoot());
               if (!state) {
                 httpx::Error(w, 500,
                              "failed to read analytics settings: " + state.error().message());
                 return;
               }
               bj::object reply;
               reply["enabled"] = state->enabled;
               reply["endpoint"] = SnapshotEndpoint();
               // Unlike a send attempt, this checks neither the enabled flag nor the pending
               // notice.
               reply["payload"] = BuildCurrentPayload(config, engines, *state, Clock::now());
               httpx::Json(w, 200, reply);
             });
  mux.Handle({"/v1/analytics/notice-seen", Method::kPost, WrongMethod::kUsePost},
             [&config](const httpx::Request&, httpx::Response& w) {
               auto state = Mutate(config.AppRoot(), [](State& s) -> Status {
                 // This opens the sender's gate: with sending enabled, its next attempt may go
                 // out.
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
