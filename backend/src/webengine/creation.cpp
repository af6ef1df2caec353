/*
 * Creates web server instances from the add form and takes them out again, offered as the
 * callbacks that Instances returns. Creation looks up the two runtimes, fills a record with an id
 * and port that neither the document nor a reservation uses, and hands back two later steps: one
 * prepares the files, the other adds the record to the document. Both steps share that one record,
 * so the files and the document agree on its id, port and paths. Removal frees the sites first,
 * then erases the record and names its folder.
 */
#include "webengine/creation.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/reach.h"
#include "base/strings.h"
#include "base/text.h"
#include "runtimes/php_setup.h"
#include "runtimes/selected.h"
#include "webfiles/engine.h"
#include "webfiles/instance_files.h"

namespace zentrova::webengine {
namespace {

namespace fs = std::filesystem;
using serverctl::CreationInput;
using serverctl::CreationReservations;
using text::Quote;

// The add-new form's texts a web server reads: its two runtimes.
constexpr std::string_view kWebServerKey = "selectedWebServer";
constexpr std::string_view kBackendLanguageKey = "selectedBackendLanguage";

// A mid grey that reads on the light and the dark theme alike.
constexpr char kDefaultWebColor[] = "#64748b";

bool HasWebServer(const config::Config& doc, std::string_view id) {
  for (const auto& w : doc.web_servers) {
    if (w.id == id) return true;
  }
  return false;
}

// The web server's two runtimes.
struct WebRuntimes {
  runtimes::Binary web;
  runtimes::Binary php;
};

Result<WebRuntimes> LookUpWebRuntimes(const fs::path& root, const CreationInput& in) {
  const std::string selected_web_server = in.Text(kWebServerKey);
  const std::string selected_backend_language = in.Text(kBackendLanguageKey);
  // A text of blanks counts as missing. Both fields are checked before the runtimes are loaded, so
  // an incomplete form gets its own message.
  if (TrimSpace(selected_web_server).empty()) {
    return Fail(ErrorKind::kBadInput, "selectedWebServer is required for kind=webServer");
  }
  if (TrimSpace(selected_backend_language).empty()) {
    return Fail(ErrorKind::kBadInput, "selectedBackendLanguage is required for kind=webServer");
  }
  auto list = runtimes::LoadForCreation(root);
  if (!list) return Fail(std::move(list.error()));
  const runtimes::Binary* web = runtimes::FindBinaryById(*list, selected_web_server);
  if (web == nullptr) {
    return Fail(ErrorKind::kBadInput,
                fmt::format("web server binary {} not found", Quote(selected_web_server)));
  }
  // Both ids are looked up in one list, so an id that exists may still be of the wrong kind, such
  // as a PHP runtime chosen as the web server. The kind is compared without regard to case.
  if (!EqualFold(web->kind, "webServer")) {
    return Fail(ErrorKind::kBadInput, fmt::format("binary {} is kind {}, not webServer",
                                                  Quote(web->id), Quote(web->kind)));
  }
  const runtimes::Binary* php = runtimes::FindBinaryById(*list, selected_backend_language);
  if (php == nullptr) {
    return Fail(ErrorKind::kBadInput, fmt::format("backend language binary {} not found",
                                                  Quote(selected_backend_language)));
  }
  if (!EqualFold(php->kind, "php")) {
    return Fail(ErrorKind::kBadInput,
                fmt::format("binary {} is kind {}, not php", Quote(php->id), Quote(php->kind)));
  }
  // Both are copied, so the result does not depend on the local list.
  return WebRuntimes{*web, *php};
}

// The web server's preparation: its folders and main file, then its PHP
// runtime's php.ini. The PHP files are written with the document as it
// will read once the record is added.
Status PrepareWebServer(const config::Config& doc, const fs::path& root,
                        const config::WebServerInstance& inst, const WebRuntimes& runtimes) {
  // Works on a copy, because the real document gets the record only in a later step. The pointer
  // passed below is to the copy's own last element, so what is written through it ends with the
  // copy.
  config::Config with = doc;
  with.web_servers.push_back(inst);
  if (auto s = webfiles::PrepareWebServerInstanceFilesystem(
          with, root, &with.web_servers.back(), kServerReach, runtimes.web, runtimes.php);
      !s) {
    return s;
  }
  // Without an executable there is no folder in which to look for php.ini, so the step is skipped.
  if (!TrimSpace(runtimes.php.executable).empty()) {
    if (auto ini = runtimes::EnsurePHPIniExistsUnder(
            root, fs::path(runtimes.php.executable).parent_path());
        !ini) {
      return Fail(std::move(ini.error()).Wrap("ensure php.ini"));
    }
  }
  return {};
}

// The removal: the sites that used the web server are left without one,
// named by their name, else their first domain, else their id. Its folder
// is the one above its conf folder.
fs::path TakeOut(config::Config& doc, const std::string& id, std::vector<std::string>& detached) {
  for (auto& site : doc.sites) {
    if (site.web_server_id != id) continue;
    // Cleared before the record is erased, so no site is left pointing at an id that is gone.
    site.web_server_id.clear();
    std::string label(TrimSpace(site.name));
    if (label.empty() && !site.domains.empty()) label = TrimSpace(site.domains.front());
    detached.push_back(label.empty() ? site.id : label);
  }
  // An empty path tells the caller that there is no folder to name: either no record had this id
  // or it had no config path.
  auto web = serverctl::EraseRecord<config::WebServerInstance>(doc, id);
  if (!web || web->config_path.empty()) return {};
  // Normalized first, because each step up removes one path element: from
  // "web/w1/conf/./httpd.conf" two steps would otherwise reach only "web/w1/conf", not "web/w1".
  return fs::path(web->config_path).lexically_normal().parent_path().parent_path();
}

}  // namespace

// Tries the base itself, then adds -1, -2 and so on: with "web-a" and "web-a-1" taken the answer
// is "web-a-2". Reserved ids count as taken although the document does not have them yet.
std::string UniqueWebServerId(const config::Config& doc, const CreationReservations& reserved,
                              std::string_view base) {
  auto taken = [&](std::string_view id) { return HasWebServer(doc, id) || reserved.HasId(id); };
  if (!taken(base)) return std::string(base);
  for (int n = 1;; ++n) {
    std::string id = fmt::format("{}-{}", base, n);
    if (!taken(id)) return id;
  }
}

Result<config::WebServerInstance> WebServerRecord(const config::Config& doc,
                                                  const CreationReservations& reserved,
                                                  const fs::path& root, std::string_view name,
                                                  std::string_view color,
                                                  const runtimes::Binary& web,
                                                  const runtimes::Binary& php) {
  // An unknown engine is refused before a port is searched for; the main file's name and the PHP
  // mode below both depend on the engine.
  const auto engine = webfiles::EngineOf(web.engine);
  if (!engine) {
    return Fail(ErrorKind::kBadInput,
                fmt::format("unsupported web server engine {}", Quote(web.engine)));
  }
  // The search starts at 8080 and takes the reservations into account, so a creation still under
  // way keeps its port.
  auto port = serverctl::FindNextFreePort(doc, reserved, 8080, serverctl::kHighestPort);
  if (!port) return Fail(std::move(port.error()));
  config::WebServerInstance w;
  w.id = UniqueWebServerId(
      doc, reserved,
      fmt::format("web-{}-{}", web.engine, serverctl::SanitizeVersionForId(web.version)));
  // Built from the final id, after any number was added to it, so two instances of the same
  // version get separate folders. TakeOut finds this folder by going two levels up from
  // config_path, so the main file has to stay directly inside "conf".
  const fs::path dir = serverctl::InstanceDir(root, "web", w.id);
  // Without a name the engine and version stand in, for example "apache-2.4".
  w.name = name.empty() ? fmt::format("{}-{}", web.engine, web.version) : std::string(name);
  w.type = web.engine;
  w.version = web.version;
  w.doc_root = (root / "sites").lexically_normal().string();
  w.config_path = (dir / "conf" / webfiles::MainFileName(*engine)).string();
  w.vhosts_path = (dir / "conf" / "sites-enabled" / "vhosts.conf").string();
  w.bin_path = web.executable;
  w.logs_dir = (dir / "logs").string();
  w.color = color.empty() ? kDefaultWebColor : std::string(color);
  w.ports.http = *port;
  w.php.enabled = true;
  w.php.mode = webfiles::PhpModeFor(*engine);
  w.php.bin_path = php.executable;
  w.php.ini_path = php.ini_path;
  w.php.version = php.version;
  w.php.binary_id = php.id;
  return w;
}

// Gives the filled record alone and neither prepares files nor adds it to a document; that is left
// to the caller.
Result<config::WebServerInstance> ChooseWebServerInstance(const config::Config& doc,
                                                          const CreationReservations& reserved,
                                                          const fs::path& root,
                                                          const CreationInput& in) {
  auto runtimes = LookUpWebRuntimes(root, in);
  if (!runtimes) return Fail(std::move(runtimes.error()));
  return WebServerRecord(doc, reserved, root, in.name, in.color, runtimes->web, runtimes->php);
}

serverctl::EngineInstances Instances() {
  return {.kind = "webServer",
          .form_keys = {kWebServerKey, kBackendLanguageKey},
          .folder = "web",
          .not_found = "web server instance not found",
          .running = "This web server is currently running. Stop it before removing.",
          .removal_failed = "failed to remove instance directories",
          .create = [](config::Store& config, const CreationReservations& reserved,
                       const CreationInput& in) -> Result<serverctl::ChooseInstance> {
            // The inner function holds config, reserved and in by reference, so it must run while
            // all three are still alive.
            return serverctl::ChooseInstance(
                [&config, &reserved,
                 &in](const config::Config& doc) -> Result<serverctl::ChosenInstance> {
                  const fs::path root = config.AppRoot();
                  auto found = LookUpWebRuntimes(root, in);
                  if (!found) return Fail(std::move(found.error()));
                  // Shared ownership lets the prepare step use the runtimes after this function
                  // has returned; the record below is shared for the same reason.
                  auto runtimes = std::make_shared<WebRuntimes>(std::move(*found));
                  auto w = WebServerRecord(doc, reserved, root, in.name, in.color, runtimes->web,
                                           runtimes->php);
                  if (!w) return Fail(std::move(w.error()));
                  auto inst = std::make_shared<config::WebServerInstance>(std::move(*w));
                  return serverctl::ChosenInstance{
                      .id = inst->id,
                      .ports = {inst->ports.http},
                      .prepare =
                          [&config, root, inst, runtimes] {
                            // The snapshot is taken when this step runs, not when the instance was
                            // chosen, so the files follow the document as it stands by then.
                            return PrepareWebServer(config.Snapshot(), root, *inst, *runtimes);
                          },
                      .record = [inst](config::Config& d) { d.web_servers.push_back(*inst); }};
                });
          },
          .edit = serverctl::EditRecord<config::WebServerInstance>,
          .take_out = TakeOut};
}

}  // namespace zentrova::webengine
