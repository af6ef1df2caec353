#include "instances/routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/text.h"
#include "config/store.h"
#include "firstrun/first_run.h"
#include "httpx/reply.h"
#include "instances/create.h"
#include "phpmyadmin/files.h"
#include "runtimes/registry.h"
#include "serverctl/registry.h"
#include "serverctl/serverctl.h"
#include "webfiles/engine.h"
#include "webfiles/php_config.h"

namespace zentrova::instances {
namespace {
namespace fs = std::filesystem;

constexpr char kOkBody[] = "{\"ok\":true}\n";
// The start of a failed step's reply once the PHP switch or mail assignment
// is saved: the change stands.
const std::string kSavedBut = "change saved but ";

// What a failed change was, for its answer (told apart by this, never by
// the error's text).
enum class Refusal { kNone, kBadInput, kNotFound, kMailNotFound, kRunning };

// The engine whose instance API kind word is `kind`; none for another word
// (or an empty one: an entry without instance steps has none).
const serverctl::EngineEntry* EngineOf(const serverctl::Registry& engines, std::string_view kind) {
  if (kind.empty()) return nullptr;
  for (const serverctl::EngineEntry& e : engines.All()) {
    if (e.instances.kind == kind) return &e;
  }
  return nullptr;
}

// The first instance of the engine's list whose id equals `id` exactly.
std::optional<config::InstanceRef> FindInstance(const serverctl::EngineEntry& engine,
                                                const config::Config& doc, std::string_view id) {
  for (config::InstanceRef& ref : engine.records->refs(doc)) {
    if (ref.id == id) return std::move(ref);
  }
  return std::nullopt;
}

// ---- Request bodies: one JSON object of texts as the pages send them; a
// member that is missing or null stays empty, one of another type fails the
// decoding ("invalid json body").

struct EditMetadataReq {
  std::string kind;
  std::string id;
  std::string name;
  std::string color;
  static constexpr auto Members() {
    return std::tuple{json::Member{"kind", &EditMetadataReq::kind},
                      json::Member{"id", &EditMetadataReq::id},
                      json::Member{"name", &EditMetadataReq::name},
                      json::Member{"color", &EditMetadataReq::color}};
  }
};

// The add-new form, under "postData": the fields every kind has here; the
// texts each engine reads of its own are added by FormTexts.
struct PostData : AddNewInstanceInput {
  static constexpr auto Members() {
    return std::tuple{json::Member{"name", &PostData::name},
                      json::Member{"color", &PostData::color},
                      json::Member{"kind", &PostData::kind}};
  }
};

struct AddNewReq {
  PostData post_data;
  static constexpr auto Members() {
    return std::tuple{json::Member{"postData", &AddNewReq::post_data}};
  }
};

struct RemoveReq {
  std::string id;
  std::string kind;
  static constexpr auto Members() {
    return std::tuple{json::Member{"id", &RemoveReq::id}, json::Member{"kind", &RemoveReq::kind}};
  }
};

struct SwitchPHPReq {
  std::string web_id;
  std::string php_binary_id;
  static constexpr auto Members() {
    return std::tuple{json::Member{"webId", &SwitchPHPReq::web_id},
                      json::Member{"phpBinaryId", &SwitchPHPReq::php_binary_id}};
  }
};

struct AssignMailReq {
  std::string web_id;
  std::string mail_server_id;
  static constexpr auto Members() {
    return std::tuple{json::Member{"webId", &AssignMailReq::web_id},
                      json::Member{"mailServerId", &AssignMailReq::mail_server_id}};
  }
};

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

bool Listening(int64_t port) { return serverctl::HolderOf(port).pid > 0; }

template <class List>
std::optional<size_t> IndexOf(const List& list, std::string_view id) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].id == id) return i;
  }
  return std::nullopt;
}

// The lexically normal form of a folder, without a trailing separator.
fs::path NormalFolder(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

// An id that names exactly one folder below its kind's folder.
bool PlainName(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// <root>/instances/<sub>/<id>, relative to the root.
fs::path CanonicalFolder(std::string_view sub, std::string_view id) {
  return NormalFolder(fs::path("instances") / sub / id);
}

// The folders the first run wrote for its two instances before they moved
// to their canonical places (firstrun::kEarlierFolders): still removed, but
// only at exactly that place. Relative to the root; none for any other
// record.
std::optional<fs::path> EarlierFirstRunFolder(const serverctl::EngineEntry& engine,
                                              std::string_view id, const fs::path& recorded,
                                              const fs::path& root) {
  for (const firstrun::EarlierFolder& earlier : firstrun::kEarlierFolders) {
    if (earlier.list == engine.records->word && id == earlier.id &&
        recorded == NormalFolder(root / earlier.folder)) {
      return NormalFolder(earlier.removed);
    }
  }
  return std::nullopt;
}

// The folder a removal deletes, relative to the root: empty when the record
// names none; the canonical folder when the record names exactly it (or the
// first run's earlier folder, above); a refusal otherwise.
Result<fs::path> FolderToRemove(const fs::path& root, const fs::path& recorded,
                                const serverctl::EngineEntry& engine, const std::string& id) {
  if (recorded.empty()) return fs::path();
  const fs::path normal = NormalFolder(recorded);
  if (PlainName(id)) {
    const fs::path canonical = CanonicalFolder(engine.instances.folder, id);
    if (normal == NormalFolder(root / canonical)) return canonical;
    if (auto earlier = EarlierFirstRunFolder(engine, id, normal, root)) return *earlier;
  }
  return Fail(ErrorKind::kInternal, "refusing to remove unexpected path: " + recorded.string());
}

// Deletes <root>/<relative> with everything in it: a missing folder counts
// as removed; a folder that is a link, or that is reached through one, is
// left alone and reported. Links inside are removed as links.
Status RemoveInstanceFolder(const fs::path& root, const fs::path& relative) {
  const fs::path dir = root / relative;
  std::error_code ec;
  const auto status = fs::symlink_status(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(ErrorKind::kInternal, fmt::format("stat {}: {}", dir.string(), ec.message()));
  }
  if (!fs::exists(status)) return {};
  if (fs::is_symlink(status)) {
    return Fail(ErrorKind::kInternal, fmt::format("{} is a link", dir.string()));
  }
  const fs::path real = fs::canonical(dir, ec);
  if (ec) return Fail(ErrorKind::kInternal, fmt::format("{}: {}", dir.string(), ec.message()));
  const fs::path real_root = fs::canonical(root, ec);
  if (ec || real != NormalFolder(real_root / relative)) {
    return Fail(ErrorKind::kInternal, fmt::format("{} is reached through a link", dir.string()));
  }
  fs::remove_all(dir, ec);
  if (ec) {
    return Fail(ErrorKind::kInternal, fmt::format("remove {}: {}", dir.string(), ec.message()));
  }
  return {};
}

Result<runtimes::Binary> FindPHPBinaryByID(const fs::path& root, std::string_view raw_id) {
  const std::string id = Trimmed(raw_id);
  if (id.empty()) return Fail(ErrorKind::kBadInput, "empty phpBinaryId");
  auto list = runtimes::LoadBinariesFile(root);
  if (!list) return Fail(std::move(list.error()).Wrap("load binaries"));
  const runtimes::Binary* b = runtimes::FindBinaryById(*list, id);
  if (b == nullptr) {
    return Fail(ErrorKind::kNotFound, fmt::format("php binary {} not found", text::Quote(id)));
  }
  if (!EqualFold(b->kind, "php")) {
    return Fail(ErrorKind::kNotFound, fmt::format("binary {} is kind {}, not php", text::Quote(id),
                                                  text::Quote(b->kind)));
  }
  return *b;
}

Status EditMetadata(config::Config& doc, const serverctl::EngineEntry& engine,
                    std::string_view raw_id, std::string_view raw_name,
                    std::string_view raw_color) {
  const std::string id = Trimmed(raw_id);
  const std::string name = Trimmed(raw_name);
  const std::string color = Trimmed(raw_color);
  if (id.empty()) return Fail(ErrorKind::kBadInput, "instance id is required");
  if (name.empty()) return Fail(ErrorKind::kBadInput, "instance name is required");
  if (!engine.instances.edit(doc, id, name, color)) {
    return Fail(ErrorKind::kNotFound, "instance not found");
  }
  return {};
}

void OkReply(httpx::Response& w) {
  w.status = 200;
  w.body = kOkBody;
}

// The lists whose instances the routes here relate: web servers (the PHP
// switch, the mail assignment), databases (phpMyAdmin's server entries
// follow them) and mail servers (the first one catches the web servers'
// mail). Their words are the configuration's (config::InstanceList).
constexpr serverctl::Kind kWebServers{"web"};
constexpr serverctl::Kind kDatabases{"db"};
constexpr serverctl::Kind kMailServers{"mail"};

// Adds to `in` the add-new form's texts every engine reads (its
// form_keys), matched as the body's other members are; false when one of
// them is sent as anything but a text (or null, which is not sent).
bool FormTexts(std::string_view body, const serverctl::Registry& engines, AddNewInstanceInput& in) {
  auto object = json::ParseObject(body);
  if (!object) return false;
  const boost::json::value* post = json::Find(*object, "postData");
  if (post == nullptr || !post->is_object()) return true;
  for (const serverctl::EngineEntry& engine : engines.All()) {
    for (std::string_view key : engine.instances.form_keys) {
      const boost::json::value* v = json::Find(post->get_object(), key);
      if (v == nullptr || v->is_null()) continue;
      if (!v->is_string()) return false;
      in.form.insert_or_assign(std::string(key), std::string(v->get_string()));
    }
  }
  return true;
}

class InstanceRoutes {
 public:
  InstanceRoutes(config::Store& config, CreationReservations& reserved,
                 const serverctl::Registry& engines, phpmyadmin::Service& phpmyadmin,
                 InstanceSteps steps)
      : config_(config), reserved_(reserved), engines_(engines), steps_(std::move(steps)) {
    if (!steps_.restart) {
      steps_.restart = engines.Of(kWebServers).restart;
    }
    if (!steps_.on_database_renamed) {
      steps_.on_database_renamed = [&phpmyadmin](const std::string& id, const std::string& name) {
        return phpmyadmin::UpdatePhpMyAdminServerVerbose(phpmyadmin.Root(), id, name);
      };
    }
    if (!steps_.on_database_removed) {
      steps_.on_database_removed = [&phpmyadmin](const config::DatabaseInstance& db) {
        return phpmyadmin::RemovePhpMyAdminServerConfig(phpmyadmin.Root(), db);
      };
    }
  }

  void EditMetadataRoute(const httpx::Request& r, httpx::Response& w) {
    auto req = json::DecodeBody<EditMetadataReq>(r.body);
    if (!req) return httpx::Error(w, 400, "invalid json body");
    const std::string& kind = req->kind;
    const std::string& id = req->id;
    const std::string& name = req->name;
    const std::string& color = req->color;
    const serverctl::EngineEntry* engine = EngineOf(engines_, kind);
    if (engine == nullptr) return httpx::Error(w, 400, "invalid instance kind");

    Refusal refusal = Refusal::kNone;
    auto saved = config_.Mutate([&](config::Config& doc) -> Status {
      auto s = EditMetadata(doc, *engine, id, name, color);
      if (!s) {
        if (s.error().kind() == ErrorKind::kNotFound) refusal = Refusal::kNotFound;
        if (s.error().kind() == ErrorKind::kBadInput) refusal = Refusal::kBadInput;
      }
      return s;
    });
    if (!saved) {
      switch (refusal) {
        case Refusal::kNotFound:
          return httpx::Error(w, 404, "instance not found");
        case Refusal::kBadInput:
          return httpx::Error(w, 400, saved.error().message());
        default:
          return httpx::Error(w, 500, "could not edit instance");
      }
    }
    if (engine->kind == kDatabases) {
      if (auto s = steps_.on_database_renamed(Trimmed(id), name); !s) {
        log::Printf("warn: phpMyAdmin server entry of {}: {}", Trimmed(id), s.error().message());
      }
    }
    OkReply(w);
  }

  void AddNew(const httpx::Request& r, httpx::Response& w) {
    auto req = json::DecodeBody<AddNewReq>(r.body);
    if (!req || !FormTexts(r.body, engines_, req->post_data)) {
      return httpx::Error(w, 400, "invalid json body");
    }
    const AddNewInstanceInput& in = req->post_data;
    const serverctl::EngineEntry* engine = EngineOf(engines_, in.kind);
    if (engine == nullptr) return httpx::Error(w, 400, "invalid instance kind");
    if (TrimSpace(in.name).empty()) return httpx::Error(w, 400, "name is required");

    std::vector<MailAssigned> assigned;
    Recorded recorded;
    if (engine->kind == kMailServers) {
      // The first mail server catches the mail of the web servers, none of
      // which has one yet: PHP's mail() works without a manual step.
      recorded = [&assigned](config::Config& doc, const std::string& id) {
        assigned.clear();
        if (doc.mail_servers.size() != 1) return;
        for (auto& web : doc.web_servers) assigned.push_back(AssignMailTo(web, id));
      };
    } else if (engine->kind == kWebServers) {
      // A web server made after a catcher gets one too, as the web servers
      // that were there when the first came: the first mail server.
      recorded = [&assigned](config::Config& doc, const std::string& id) {
        assigned.clear();
        if (doc.mail_servers.empty()) return;
        for (auto& web : doc.web_servers) {
          if (web.id == id && TrimSpace(web.mail_server_id).empty()) {
            assigned.push_back(AssignMailTo(web, doc.mail_servers.front().id));
          }
        }
      };
    }
    // Outside any Mutate: the creation tells the configuration file's
    // failures from its own.
    auto made = CreateInstance(config_, engines_, reserved_, in, recorded);
    if (!made) {
      if (made.error().source() == CreationError::Source::kConfigurationFile) {
        return httpx::Error(w, 500, "failed to write Zentrova.yaml: " + made.error().message());
      }
      return httpx::Error(w, 400, made.error().message());
    }
    for (const MailAssigned& each : assigned) {
      if (auto failed = AfterMailAssigned(each)) {
        return httpx::Error(
            w, failed->status,
            engine->kind == kMailServers
                ? "mail server created and assigned to " + each.web.id + " but " + failed->message
                : "web server created and given mail server " + each.web.mail_server_id + " but " +
                      failed->message);
      }
    }
    OkReply(w);
  }

  void Remove(const httpx::Request& r, httpx::Response& w) {
    w.headers.Set("Content-Type", "application/json");
    auto req = json::DecodeBody<RemoveReq>(r.body);
    if (!req) return httpx::Error(w, 400, "invalid json body");
    const std::string id = Trimmed(req->id);
    const std::string kind = Trimmed(req->kind);
    if (id.empty()) return httpx::Error(w, 400, "id is required");
    const serverctl::EngineEntry* engine = EngineOf(engines_, kind);
    if (engine == nullptr) return httpx::Error(w, 400, "invalid instance kind");

    Refusal refusal = Refusal::kNone;
    fs::path folder;
    std::vector<std::string> detached;
    auto saved = config_.Mutate([&](config::Config& doc) -> Status {
      detached.clear();
      auto out = TakeOut(doc, *engine, id, refusal, detached);
      if (!out) return Fail(std::move(out.error()));
      folder = std::move(*out);
      return {};
    });
    if (!saved) {
      switch (refusal) {
        case Refusal::kNotFound:
          return httpx::Error(w, 404, saved.error().message());
        case Refusal::kRunning:
          return httpx::Error(w, 409, saved.error().message());
        default:
          return httpx::Error(w, 500, saved.error().message());
      }
    }
    if (!folder.empty()) {
      if (auto s = RemoveInstanceFolder(config_.AppRoot(), folder); !s) {
        return httpx::Error(
            w, 500,
            "instance removed from the configuration, but its folder could not be removed: " +
                s.error().message());
      }
    }
    if (detached.empty()) return OkReply(w);
    boost::json::array names;
    for (const std::string& name : detached) names.emplace_back(name);
    boost::json::object reply{{"detachedSites", std::move(names)}, {"ok", true}};
    httpx::Json(w, 200, json::Sorted(std::move(reply)));
  }

  void SwitchPHP(const httpx::Request& r, httpx::Response& w) {
    auto req = json::DecodeBody<SwitchPHPReq>(r.body);
    if (!req) return httpx::Error(w, 400, "invalid json body");
    const std::string web_id = Trimmed(req->web_id);
    const std::string php_id = Trimmed(req->php_binary_id);
    if (web_id.empty() || php_id.empty()) {
      return httpx::Error(w, 400, "webId and phpBinaryId are required");
    }

    Refusal refusal = Refusal::kNone;
    bool apache = false;
    bool nginx = false;
    config::WebServerInstance changed;
    auto saved = config_.Mutate([&](config::Config& doc) -> Status {
      auto index = IndexOf(doc.web_servers, web_id);
      if (!index) {
        refusal = Refusal::kNotFound;
        return Fail(ErrorKind::kNotFound, "web server instance not found");
      }
      auto& web = doc.web_servers[*index];
      apache = webfiles::EngineOf(web) == webfiles::Engine::kApache;
      nginx = webfiles::EngineOf(web) == webfiles::Engine::kNginx;
      auto php = FindPHPBinaryByID(config_.AppRoot(), php_id);
      if (!php) {
        refusal = Refusal::kNotFound;
        return Fail(std::move(php.error()));
      }
      web.php.enabled = true;
      web.php.bin_path = Trimmed(php->executable);
      web.php.version = Trimmed(php->version);
      web.php.binary_id = Trimmed(php->id);
      web.php.ini_path.clear();
      web.php.mode = nginx && !apache ? "fastcgi" : "module";
      changed = web;
      return {};
    });
    if (!saved) {
      if (refusal == Refusal::kNotFound) return httpx::Error(w, 404, saved.error().message());
      return httpx::Error(w, 500, "failed to write Zentrova.yaml: " + saved.error().message());
    }
    if (apache || nginx) {
      if (auto s = webfiles::WriteInstancePHPConfigFromYAML(config_.Snapshot(), config_.AppRoot(),
                                                            &changed);
          !s) {
        return httpx::Error(w, 500, kSavedBut + "updating PHP config: " + s.error().message());
      }
    }
    if (auto s = steps_.restart(web_id); !s) {
      return httpx::Error(w, 502, kSavedBut + "apache restart failed: " + s.error().message());
    }
    boost::json::object reply{{"ok", true},
                              {"phpBinaryId", php_id},
                              {"phpVersion", changed.php.version},
                              {"webId", web_id}};
    httpx::Json(w, 200, json::Sorted(std::move(reply)));
  }

  void AssignMail(const httpx::Request& r, httpx::Response& w) {
    auto req = json::DecodeBody<AssignMailReq>(r.body);
    if (!req) return httpx::Error(w, 400, "invalid json body");
    const std::string web_id = Trimmed(req->web_id);
    const std::string mail_id = Trimmed(req->mail_server_id);
    if (web_id.empty()) return httpx::Error(w, 400, "webId is required");

    Refusal refusal = Refusal::kNone;
    std::optional<MailAssigned> assigned;
    auto saved = config_.Mutate([&](config::Config& doc) -> Status {
      auto index = IndexOf(doc.web_servers, web_id);
      if (!index) {
        refusal = Refusal::kNotFound;
        return Fail(ErrorKind::kNotFound, "web server instance not found");
      }
      if (!mail_id.empty() && !IndexOf(doc.mail_servers, mail_id)) {
        refusal = Refusal::kMailNotFound;
        return Fail(ErrorKind::kNotFound, "mail server instance not found");
      }
      assigned = AssignMailTo(doc.web_servers[*index], mail_id);
      return {};
    });
    if (!saved) {
      if (refusal == Refusal::kNotFound) return httpx::Error(w, 404, "web server not found");
      if (refusal == Refusal::kMailNotFound) return httpx::Error(w, 404, "mail server not found");
      return httpx::Error(w, 500, "failed to write Zentrova.yaml: " + saved.error().message());
    }
    if (auto failed = AfterMailAssigned(*assigned)) {
      return httpx::Error(w, failed->status, kSavedBut + failed->message);
    }
    boost::json::object reply{{"mailServerId", mail_id}, {"ok", true}, {"webId", web_id}};
    httpx::Json(w, 200, json::Sorted(std::move(reply)));
  }

 private:
  // A web server whose mail server was set, for the steps after the save.
  struct MailAssigned {
    config::WebServerInstance web;
    bool running = false;
  };
  struct StepFailure {
    int status;
    std::string message;
  };

  // Sets the web server's mail server (inside a Mutate).
  static MailAssigned AssignMailTo(config::WebServerInstance& web, const std::string& mail_id) {
    web.mail_server_id = mail_id;
    return {web, Listening(web.ports.http)};
  }

  // Once a mail assignment is saved: an Apache instance's PHP files name
  // the catcher, and a running web server restarts to take it. The failed
  // step's status and text; none when all went.
  std::optional<StepFailure> AfterMailAssigned(const MailAssigned& assigned) {
    const auto engine = webfiles::EngineOf(assigned.web);
    const bool apache = engine == webfiles::Engine::kApache;
    if (apache) {
      if (auto s = webfiles::WriteInstancePHPConfigFromYAML(config_.Snapshot(), config_.AppRoot(),
                                                            &assigned.web);
          !s) {
        return StepFailure{500, "updating PHP config: " + s.error().message()};
      }
    }
    if (assigned.running && (apache || engine == webfiles::Engine::kNginx)) {
      if (auto s = steps_.restart(assigned.web.id); !s) {
        return StepFailure{502, "web server restart failed: " + s.error().message()};
      }
    }
    return std::nullopt;
  }

  // The removal's change: finds the instance, refuses a running one, clears
  // the references to it (the sites of a web server are named in
  // `detached`: their name, else their first domain, else their id), takes
  // the record out and checks the folder the record names. Returns the
  // folder to delete once the change is saved, relative to the root (empty:
  // none).
  Result<fs::path> TakeOut(config::Config& doc, const serverctl::EngineEntry& engine,
                           const std::string& id, Refusal& refusal,
                           std::vector<std::string>& detached) {
    const serverctl::EngineInstances& texts = engine.instances;
    const auto found = FindInstance(engine, doc, id);
    if (!found) {
      refusal = Refusal::kNotFound;
      return Fail(ErrorKind::kNotFound, std::string(texts.not_found));
    }
    for (int64_t port : found->assigned_ports) {
      if (Listening(port)) {
        refusal = Refusal::kRunning;
        return Fail(ErrorKind::kConflict, std::string(texts.running));
      }
    }
    // A database's phpMyAdmin server entries go with it.
    std::optional<config::DatabaseInstance> db;
    if (engine.kind == kDatabases) {
      for (const config::DatabaseInstance& each : doc.databases) {
        if (each.id == id) {
          db = each;
          break;
        }
      }
    }
    const fs::path recorded = texts.take_out(doc, id, detached);
    auto folder = FolderToRemove(config_.AppRoot(), recorded, engine, id);
    if (!folder) return Fail(std::move(folder.error()).Wrap(texts.removal_failed));
    if (db) {
      if (auto s = steps_.on_database_removed(*db); !s) {
        return Fail(std::move(s.error()).Wrap("failed to remove phpMyAdmin server config"));
      }
    }
    return folder;
  }

  config::Store& config_;
  CreationReservations& reserved_;
  const serverctl::Registry& engines_;
  InstanceSteps steps_;
};

}  // namespace

void Register(httpx::Mux& mux, config::Store& config, const serverctl::Registry& engines,
              phpmyadmin::Service& phpmyadmin, CreationReservations& reserved,
              InstanceSteps steps) {
  auto routes =
      std::make_shared<InstanceRoutes>(config, reserved, engines, phpmyadmin, std::move(steps));
  using httpx::Method;
  using httpx::WrongMethod;
  auto bind = [routes](void (InstanceRoutes::*handler)(const httpx::Request&, httpx::Response&)) {
    return [routes, handler](const httpx::Request& r, httpx::Response& w) {
      ((*routes).*handler)(r, w);
    };
  };
  mux.Handle({"/v1/instances/edit-metadata", Method::kPost, WrongMethod::kNotAllowed},
             bind(&InstanceRoutes::EditMetadataRoute));
  mux.Handle({"/v1/instances/add-new", Method::kPost, WrongMethod::kNotAllowed},
             bind(&InstanceRoutes::AddNew));
  mux.Handle({"/v1/instances/remove-webserver", Method::kPost, WrongMethod::kNotAllowed},
             bind(&InstanceRoutes::Remove));
  mux.Handle({"/v1/instances/php/switch", Method::kPost, WrongMethod::kUsePost},
             bind(&InstanceRoutes::SwitchPHP));
  mux.Handle({"/v1/instances/mail/assign", Method::kPost, WrongMethod::kUsePost},
             bind(&InstanceRoutes::AssignMail));
}

}  // namespace zentrova::instances
