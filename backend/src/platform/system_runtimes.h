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

enum class RuntimeEngine { kApache, kNginx, kPhp, kMariaDb, kRedis, kMemcached, kNode, kMail };

// How a file of the system enters a runtime folder.
enum class Placement {
  kLink,  // a symbolic link to the system's file or folder
  kCopy,  // a copy, made when missing (data a server reads at start)
};

struct RuntimeFile {
  std::string path;              // relative to the runtime folder
  std::filesystem::path source;  // the system's file or folder
  Placement placement = Placement::kLink;
  // Taken when the system has it, left out otherwise (npm beside a node
  // that came without it).
  bool optional = false;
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
// PHP, MariaDB, Redis, Memcached, Node.js (the machine's node, the first on
// PATH, with npm, npx and corepack from its folder), the mail catcher
// (maildev, which scripts/setup-deps.sh installs from npm into
// MaildevFolder(), behind its launcher "mailpit").
std::vector<SystemRuntime> SystemRuntimes();

// Where the set-up installs maildev: node_modules, the launcher "mailpit"
// that takes the mail engine's command line, and the lock file.
std::filesystem::path MaildevFolder();

// The one of that engine.
SystemRuntime SystemRuntimeOf(RuntimeEngine engine);

// phpMyAdmin as the system's package installs it: its folder of code, the
// files of that folder which must not be links (the entry scripts, which
// take their folder from their own path, and the vendor configuration,
// which names the package's own folders: those two names are given so a
// copy can name others), and the CA bundle PHP's curl and openssl use.
struct SystemPhpMyAdmin {
  std::filesystem::path folder;
  std::vector<std::string> own_files;  // relative to the folder
  std::string vendor_config;           // relative to the folder
  std::string vendor_config_file;      // the configuration file it names
  std::string vendor_temp_dir;         // the cache folder it names
  std::filesystem::path ca_bundle;
};
SystemPhpMyAdmin PhpMyAdminOfSystem();

// The system's files that SystemRuntimes and PhpMyAdminOfSystem name and
// that are missing, as paths (optional ones never); with the packages
// installed, none.
std::vector<std::filesystem::path> MissingSystemRuntimeFiles();

// What installs the packages, for messages naming what is missing.
std::string SystemRuntimePackagesHint();

}  // namespace zentrova::platform
