#pragma once

// The mail server's part of the instance API (serverctl/creation.h): its
// record chosen from a mail server runtime (SMTP port from 1025, HTTP port
// from 8025), its logs folder made before its first start, its removal
// clearing the web servers' assignments of it.
//
// Thread safety: every function may be called from any thread, never from
// inside a Mutate.

#include <filesystem>

#include "base/error.h"
#include "config/records.h"
#include "serverctl/creation.h"

namespace zentrova::mailengine {

// The reservation's choice on `doc`, the runtime looked up in the root's
// binaries.yaml ("selectedMailServer is required for kind=mailServer",
// "mail server binary <id as %q> not found", "selected binary <id as %q> is
// not a mail server runtime"); id mail-<engine>-<version>-i<n>.
Result<config::MailServerInstance> ChooseMailServerInstance(
    const config::Config& doc, const serverctl::CreationReservations& reserved,
    const std::filesystem::path& root, const serverctl::CreationInput& in);

// The registry entry's instance steps (kind "mailServer", folder "mail").
serverctl::EngineInstances Instances();

}  // namespace zentrova::mailengine
