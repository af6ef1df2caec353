#pragma once

// Start at logon through the freedesktop autostart folder:
// $XDG_CONFIG_HOME/autostart/zentrova.desktop (default ~/.config), which
// starts the program with "--zentrova-startup --minimized".

#include <QString>

#include "main/status.h"

namespace zentrova::desktop {

QString AutostartEntryPath();

// The entry's text for the program at `program_path`.
QString AutostartEntryText(const QString& program_path);

// Writes the entry (atomically), or removes it.
Status EnableAutostart(const QString& program_path);
Status DisableAutostart();
bool IsAutostartEnabled();

}  // namespace zentrova::desktop
