#pragma once

// The editors and terminals table of Windows (see app_table.h): programs
// looked up on PATH with PATHEXT, then in their usual install folders under
// %LOCALAPPDATA%, %ProgramFiles% and %ProgramFiles(x86)%. Built on every
// system (zentrova::platform_windows), so the detector's cases run over it
// here with SearchPathRulesOf(HostSystem::kWindows).

#include "platform/app_table.h"

namespace zentrova::platform::windows {

const AppTable& EditorsAndTerminals();

}  // namespace zentrova::platform::windows
