#pragma once

// The installer of a product update on this system: its file name in the
// downloads folder, the member of the update feed that describes it, and how
// it is started so that it outlives the agent it replaces.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zentrova::platform {

// The file the installer of `version` (already checked to be a plain
// version text) is kept under in the downloads folder:
// "Zentrova-<version>-linux-x86_64.run" here ("Zentrova-Installer-<version>.exe"
// on Windows).
std::string UpdateInstallerFileName(std::string_view version);

// The member of the feed's `latest` record that describes this system's
// installer, with the same fields as the Windows `installer` member:
// "linuxInstaller" here ("installer" on Windows).
std::string_view UpdateInstallerFeedKey();

enum class InstallerLaunch {
  kDirect,    // the agent starts it itself
  kElevated,  // through the administrative prompt (elevation.h)
};

// kDirect when this process may write `install_dir` itself (the installer
// then needs no more rights than the agent has), else kElevated.
InstallerLaunch UpdateInstallerLaunchFor(const std::filesystem::path& install_dir);

// How long an elevated start may wait, the user's answer at the prompt
// included.
inline constexpr std::chrono::minutes kElevatedInstallerBound{5};

// Starts `installer` (an absolute path) with `args`, each one argument, never
// through a shell, detached: in a session of its own, standard streams on
// /dev/null, not tied to the agent's life, so it keeps running when the
// agent exits. Returns once it has started; it is not awaited.
//  - kDirect: spawned by this process; a thread of its own reaps it.
//  - kElevated: the prompt runs start-stop-daemon, which detaches the
//    installer and returns at once. A declined prompt is kCancelled
//    "installer start declined"; an elevation that failed or a start that
//    failed is kInternal "start installer: <reason>: <output>".
Status StartUpdateInstaller(const std::filesystem::path& installer,
                            const std::vector<std::string>& args, InstallerLaunch launch);

}  // namespace zentrova::platform
