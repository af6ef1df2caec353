/*
 * Serves the terminal requests over HTTP: listing the host's terminals, opening one for a site,
 * and adding the cli folder to the user's PATH. Handlers check and decode the request, pass the
 * work to the terminal functions, and turn the outcome into a JSON reply or an error status. The
 * configuration store is shared by reference among the handlers that need it.
 */
#include <boost/json/object.hpp>
#include <string>
#include <tuple>

#include "base/json.h"
#include "base/strings.h"
#include "config/store.h"
#include "httpx/reply.h"
#include "terminal/terminal.h"

namespace zentrova::terminal {
namespace {
using httpx::Method;
using httpx::WrongMethod;

void ListTerminals(const httpx::Request&, httpx::Response& w) {
  httpx::Json(w, 200, boost::json::object{{"terminals", apps::ToJson(DetectTerminals())}});
}

// The open body: a body of null reads as {}, a member that is absent or null
// stays "".
struct OpenReq {
  std::string site_id;
  std::string terminal_id;
  static constexpr auto Members() {
    return std::tuple{json::Member{"siteId", &OpenReq::site_id},
                      json::Member{"terminalId", &OpenReq::terminal_id}};
  }
};

void OpenTerminal(config::Store& config, const httpx::Request& r, httpx::Response& w) {
  auto req = json::DecodeBody<OpenReq>(r.body, json::NullBody::kEmpty);
  if (!req) return httpx::Error(w, 400, "invalid json body");
  const std::string& site_id = req->site_id;
  std::string terminal_id = req->terminal_id;
  if (site_id.empty()) return httpx::Error(w, 400, "siteId is required");
  // The default is filled in here so that a missing, null or empty terminalId acts like an
  // explicit "auto".
  if (terminal_id.empty()) terminal_id = "auto";
  // Every failure of Open is answered with 400, whatever its kind; the message is what tells the
  // cases apart.
  if (auto opened = Open(config, site_id, terminal_id); !opened) {
    return httpx::Error(w, 400, opened.error().message());
  }
  httpx::Json(w, 200, boost::json::object{{"ok", true}});
}

// The approot is trimmed before the check, so one made of blanks counts as empty. Otherwise "cli"
// would be joined to blanks and written to the profile.
void InstallCliPath(config::Store& config, httpx::Response& w) {
  const std::string approot(TrimSpace(config.Snapshot().preferences.approot));
  if (approot.empty()) {
    return httpx::Error(w, 400, "preferences.approot is empty; cannot derive cli path");
  }
  const std::string folder = (std::filesystem::path(approot) / "cli").string();
  auto changed = EnsureUserPathHas(config.AppRoot(), folder);
  if (!changed) {
    // Bad input, such as a folder name with a control character, is the caller's to correct and
    // gives 400; a profile that can't be changed gives 500.
    return httpx::Error(w, changed.error().kind() == ErrorKind::kBadInput ? 400 : 500,
                        "failed to update PATH: " + changed.error().message());
  }
  // A false result is a success as well: the folder was already set up and the message says so.
  const std::string message =
      *changed ? "Added " + folder + " to your user PATH. Open a new terminal window to use zova."
               : "PATH already contains " + folder + ".";
  httpx::Json(w, 200,
              boost::json::object{
                  {"ok", true}, {"changed", *changed}, {"path", folder}, {"message", message}});
}

}  // namespace

// The handlers keep a reference to the store, so it must outlive the mux.
void Register(httpx::Mux& mux, config::Store& config) {
  mux.Handle({"/v1/terminals", Method::kGet, WrongMethod::kNotAllowed}, ListTerminals);
  mux.Handle(
      {"/v1/terminals/open", Method::kPost, WrongMethod::kUsePost},
      [&config](const httpx::Request& r, httpx::Response& w) { OpenTerminal(config, r, w); });
  mux.Handle({"/v1/terminals/cli/install-path", Method::kPost, WrongMethod::kUsePost},
             [&config](const httpx::Request&, httpx::Response& w) { InstallCliPath(config, w); });
}

}  // namespace zentrova::terminal
