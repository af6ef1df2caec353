#pragma once

#include "config/store.h"
#include "fetch/fetch.h"
#include "httpx/frame.h"
#include "jobs/jobs.h"

namespace zentrova::runtimes {

// Adds the runtime routes to the API: the registry (search-installed,
// get-binaries-config, remove-binary), then the catalogue and installation
// routes. remove-binary, install-binary, custom-catalog/init and
// catalog-config/set and /disable take POST only (another method: 405 "method
// not allowed"); the others take any method. Installations run as jobs of
// `jobs`. The files live in the root folder of `config`, read at each
// request. No catalogue fetch or download reaches `own_api`. All three must
// outlive the mux.
void Register(httpx::Mux& mux, config::Store& config, jobs::Table& jobs,
              const fetch::OwnApiPort& own_api);

}  // namespace zentrova::runtimes
