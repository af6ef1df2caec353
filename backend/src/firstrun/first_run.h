#pragma once

// The first-run setup, written when the agent finds no configuration file:
// one Apache instance "web-default" with its folders, httpd.conf and
// vhosts.conf (webfiles' renderers: the main-file template, and the vhosts
// file the agent writes for the document, site logs under <root>/logs/sites),
// one database instance "db-default" (recorded: its folder is
// made by the installation, dbengine::PrepareFirstRunDatabase), a default
// site with a PHP information page, and the configuration file itself.
// Everything lies under the folder of the configuration path, which thereby
// becomes the root folder; the instances' folders are the canonical ones of
// their kinds, <root>/instances/web/web-default and
// <root>/instances/databases/db-default. The configuration store runs it
// through the writer the agent's entry gives it (config::Store::SetFirstRunWriter).

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/records.h"
#include "platform/server_traits.h"

namespace zentrova::firstrun {

inline constexpr int64_t kWebPortCandidates[] = {8080, 8081, 8090, 8093, 8888};
inline constexpr int64_t kDatabasePortCandidates[] = {3306, 3307, 3310, 3314};
inline constexpr char kDefaultDomain[] = "zentrova.test";
inline constexpr char kDefaultWebServerId[] = "web-default";
inline constexpr const char* kDefaultDatabaseId = config::kDefaultDatabaseId;
// Where earlier first runs put the two instances' folders, relative to the
// root: installations made then keep them there.
inline constexpr char kEarlierWebServerFolder[] = "instances/web/web-default/apache";
inline constexpr char kEarlierDatabaseFolder[] = "databases/db-default";

// An instance folder an earlier first run wrote, for the instance removal:
// the instance `id` of the configuration list `list` (its word, as
// config::InstanceList names it) whose record names `folder` has `removed`
// deleted with it (the folder itself, or the canonical folder that holds
// it). Relative to the root.
struct EarlierFolder {
  std::string_view list;
  std::string_view id;
  std::string_view folder;
  std::string_view removed;
};
inline constexpr EarlierFolder kEarlierFolders[] = {
    {"web", kDefaultWebServerId, kEarlierWebServerFolder, "instances/web/web-default"},
    {"db", config::kDefaultDatabaseId, kEarlierDatabaseFolder, kEarlierDatabaseFolder},
};

// Writes the first-run setup around `config_path`. On Linux the Apache, PHP
// and database runtimes found in <root>/bin (the installation's runtime
// folders) give the instance's binPath, versions, server root, php.ini and
// the database program; with a PHP folder that carries the Apache module,
// the instance also gets conf/php.conf, included by httpd.conf, so it starts
// as it is. What is not found keeps the fixed values. A root folder that server
// files cannot quote (config::CheckServerPath) is refused before anything is written:
// "root folder: path <root as %q> cannot be used: it holds a double quote,
// \"$\" or a control character". Failures to create folders or write the
// server files are logged and the configuration file is still written (as
// config::WriteConfigFile does); its errors are returned: "refresh AppRoot:
// <error>" and "write <path>: <error>". Made for config::Store::SetFirstRunWriter:
// Load calls it under the configuration lock.
Status WriteDefaultConfig(const std::filesystem::path& config_path);

// The first candidate free on 127.0.0.1; when none is, a port the system
// assigns; when even that fails, the first candidate.
int64_t PickFreePort(std::span<const int64_t> candidates);

}  // namespace zentrova::firstrun
