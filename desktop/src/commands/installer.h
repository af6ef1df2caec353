#pragma once

// The update installer the pages may ask to start: only the installer the
// agent has downloaded and verified. The agent's update check lists a file
// in <root>/downloads as "downloaded" only when its SHA-256 digest is the
// feed's; the desktop program starts nothing else.

#include <filesystem>
#include <string>
#include <vector>

#include "main/status.h"

namespace zentrova::desktop {

// "Zentrova-<version>-linux-x86_64.run", the agent's name for the installer.
std::string InstallerFileName(const std::string& version);

// The installer's arguments: "/UPDATE=1", "/DIR=<folder>", "/NORESTART",
// with every double quote removed from the folder.
std::vector<std::string> InstallerArguments(const std::string& install_dir);

// Whether `installer_path` may be started for `install_dir`, given the root
// folder and the body of the agent's GET /v1/updates/check: the folder is
// the root folder; the path names a regular file (not a link) directly in
// <root>/downloads under the installer's name for the verified version, and
// is the file the check reports as downloaded. An error saying which rule
// failed when not.
Status CheckInstallerRequest(const std::filesystem::path& installer_path,
                             const std::string& install_dir, const std::filesystem::path& root,
                             const std::string& check_reply);

// Asks the agent, checks, and starts the installer detached (directly when
// this process may write the root folder, else through pkexec and
// start-stop-daemon). Returns once it has started.
Status RunInstaller(const std::string& installer_path, const std::string& install_dir);

}  // namespace zentrova::desktop
