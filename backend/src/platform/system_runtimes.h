#pragma once

// The runtimes this system's packages provide, as the installation lays
// them out in runtime folders: for each, the program that tells its version
// and the files a runtime folder takes from the system. On Linux these are
// Debian's installed packages; the folder holds links to their programs and
// module folders and copies of their small data files, never a link to a
// configuration file under /etc, so a server started from the folder reads
// only the folder's and the instance's configuration.

#include <filesystem>
#include <string>
#include <vector>

namespace zentrova::platform {

enum class RuntimeEngine { kApache, kNginx, kPhp, kMariaDb, kRedis, kMemcached };

// How a file of the system enters a runtime folder.
enum class Placement {
  kLink,  // a symbolic link to the system's file or folder
  kCopy,  // a copy, made when missing (data a server reads at start)
};

struct RuntimeFile {
  std::string path;              // relative to the runtime folder
  std::filesystem::path source;  // the system's file or folder
  Placement placement = Placement::kLink;
};

struct SystemRuntime {
  RuntimeEngine engine;
  // The start of the folder name; the version follows ("apache-2.4.62").
  std::string folder_prefix;
  // A program and arguments whose output names the version (run by the
  // system's path, so no version-like text of a folder name precedes it).
  std::filesystem::path version_program;
  std::vector<std::string> version_args;
  std::vector<RuntimeFile> files;
};

// Every runtime the installation lays out, in a fixed order: Apache, nginx,
// PHP, MariaDB, Redis, Memcached.
std::vector<SystemRuntime> SystemRuntimes();

// The one of that engine.
SystemRuntime SystemRuntimeOf(RuntimeEngine engine);

// The system's files that SystemRuntimes names and that are missing, as
// paths; with the packages installed, none.
std::vector<std::filesystem::path> MissingSystemRuntimeFiles();

// What installs the packages, for messages naming what is missing.
std::string SystemRuntimePackagesHint();

}  // namespace zentrova::platform
