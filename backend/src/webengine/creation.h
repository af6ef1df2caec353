#pragma once

// The web server's part of the instance API (serverctl/creation.h): its
// record chosen from a web server runtime and a PHP runtime, its folders
// and main file and the PHP runtime's php.ini made before its first start,
// its removal leaving the sites that used it without one.
//
// Thread safety: every function may be called from any thread, never from
// inside a Mutate (EngineInstances' own functions say where they run).

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "config/records.h"
#include "config/store.h"
#include "runtimes/binary.h"
#include "serverctl/creation.h"

namespace zentrova::webengine {

// The base when no web server has it and no creation reserved it, else
// base-1, base-2, ... the first free.
std::string UniqueWebServerId(const config::Config& doc,
                              const serverctl::CreationReservations& reserved,
                              std::string_view base);

// The web server record built from both runtimes (engine "apache" or
// "nginx", any case; else "unsupported web server engine <engine as %q>"),
// not added to the document: port from 8080, id web-<engine>-<version>.
Result<config::WebServerInstance> WebServerRecord(const config::Config& doc,
                                                  const serverctl::CreationReservations& reserved,
                                                  const std::filesystem::path& root,
                                                  std::string_view name, std::string_view color,
                                                  const runtimes::Binary& web,
                                                  const runtimes::Binary& php);

// The reservation's choice on `doc`, both runtimes looked up in the root's
// binaries.yaml ("selectedWebServer is required for kind=webServer", "web
// server binary <id as %q> not found", "binary <id> is kind <kind>, not
// webServer", ... the same for selectedBackendLanguage and php).
Result<config::WebServerInstance> ChooseWebServerInstance(
    const config::Config& doc, const serverctl::CreationReservations& reserved,
    const std::filesystem::path& root, const serverctl::CreationInput& in);

// The registry entry's instance steps (kind "webServer", folder "web"). The
// preparation: PrepareWebServerInstanceFilesystem (its error unchanged),
// then the PHP runtime's php.ini ("ensure php.ini: ...").
serverctl::EngineInstances Instances();

}  // namespace zentrova::webengine
