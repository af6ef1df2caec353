#pragma once

#include "httpx/frame.h"

namespace zentrova::runtimes {

// Adds the runtime routes to the API: the registry (search-installed,
// get-binaries-config, remove-binary), then the catalogue and installation
// routes.
void Register(httpx::Mux& mux);

}  // namespace zentrova::runtimes
