#pragma once

// The instances API: creating, renaming and recolouring, and removing server
// instances of every engine's kind, switching a web server to another PHP runtime
// and binding a web server to a mail server. Each change is one Mutate of
// the configuration store; what must happen outside the configuration lock (the trial
// start of a new cache server, an Apache instance's PHP files, a web server
// restart, an instance folder's removal) follows once the change is saved.
//
// A removed instance's folder is deleted only at its canonical path
// <root>/instances/<folder>/<id> (the engine's folder), only when the record
// names exactly that folder (lexically normalised), never through a link,
// and only after the configuration without the instance has been written.
// The first run's two instances of earlier installations keep the folders
// it wrote then (web-default's files in <root>/instances/web/web-default/
// apache, db-default's in <root>/databases/db-default): those exact folders
// are accepted for those two ids, under the same rules. A folder that does
// not exist counts as removed, so a database that never had one goes as a
// record.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/records.h"
#include "config/store.h"
#include "httpx/frame.h"
#include "instances/create.h"
#include "phpmyadmin/service.h"
#include "serverctl/registry.h"

namespace zentrova::instances {

// The steps around a change that belong to other parts; tests put fakes in
// their place.
struct InstanceSteps {
  // Restarts a web server (default: the registry's web engine's restart, in
  // process).
  std::function<Status(const std::string& web_id)> restart;
  // After a database's name was changed and saved (default: its phpMyAdmin
  // server entry follows). A failure is logged and otherwise ignored.
  std::function<Status(const std::string& db_id, const std::string& name)> on_database_renamed;
  // While a database's removal is being applied, inside its Mutate (so it
  // must not call the store's Snapshot or Mutate): a failure keeps the
  // record and answers 500 "failed to remove phpMyAdmin server config: ..."
  // (default: its phpMyAdmin server entries go).
  std::function<Status(const config::DatabaseInstance& db)> on_database_removed;
};

// Adds, in this order, POST /v1/instances/edit-metadata, /add-new and
// /remove-webserver (another method: 405 "method not allowed"), then
// /v1/instances/php/switch and /v1/instances/mail/assign (another method:
// 405 "use POST"), then GET /v1/instances/database-account (the product's
// database account: {"password", "user"}; another method: 405 "method not
// allowed"). Once a PHP switch or mail assignment is saved, a failed file
// update or restart keeps its status (500, 502) and its reply begins "change
// saved but ". The first mail server created is assigned to every web
// server, with the assignment's steps after the save (a failure answers
// "mail server created and assigned to <web id> but ..."); a web server
// created while there is a mail server is assigned the first one, with the
// same steps ("web server created and given mail server <mail id> but
// ..."). Removing a web
// server that sites used answers {"detachedSites": [their names], "ok":
// true}: they are left without one. The kinds a request may name, and each
// kind's creation, renaming, removal and texts, are the entries of
// `engines` (their EngineInstances); the phpMyAdmin follow-ups are a
// database's, the first mail server's assignment a mail server's. The
// routes read and change `config`. Empty members of `steps` get their
// defaults, the database follow-ups over `phpmyadmin`'s server list, the
// web server restarts through `engines`; the creations share `reserved`.
// `engines`, `phpmyadmin` and `reserved` must outlive the mux.
void Register(httpx::Mux& mux, config::Store& config, const serverctl::Registry& engines,
              phpmyadmin::Service& phpmyadmin, CreationReservations& reserved,
              InstanceSteps steps = {});

}  // namespace zentrova::instances
