#pragma once

// phpMyAdmin's routes under /v1/databases/.

#include "config/store.h"
#include "httpx/frame.h"
#include "phpmyadmin/service.h"

namespace zentrova::phpmyadmin {

// POST /v1/databases/phpmyadmin-open, GET /v1/databases/phpmyadmin-status,
// POST /v1/databases/phpmyadmin-stop, POST /v1/databases/phpmyadmin-restart,
// over `service`; an opening looks its database up in a copy of `config`
// and answers `url`, phpMyAdmin's address for that database with a one-time
// key (IssuePhpMyAdminOpenKey), which is not logged.
// Both must outlive the mux.
void Register(httpx::Mux& mux, config::Store& config, Service& service);

}  // namespace zentrova::phpmyadmin
