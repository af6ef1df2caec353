#pragma once

// The state folder conf/phpmyadmin as the package's files reach it: the
// names of what it holds and the handle every read, write and edit goes
// through (see files.h for the layout and its owners). Package-internal:
// shared by the state folder itself (files.cpp), the servers file
// (servers_file.cpp), the PHP templates (php_templates.cpp) and the move
// from older layouts (state_migration.cpp).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "phpmyadmin/files.h"
#include "platform/file_io.h"
#include "platform/files.h"

namespace zentrova::phpmyadmin::internal {

// The names of the files in conf/phpmyadmin.
inline constexpr char kPhpIniName[] = "php.ini";
inline constexpr char kConfigName[] = "config.inc.php";
inline constexpr char kServersIncludeName[] = "config.servers.inc.php";
inline constexpr char kServersFileName[] = "phpmyadmin-servers.json";
inline constexpr char kAccessName[] = "access";
inline constexpr const char* kStateFolderNames[] = {"uploads", "tmp", "sessions", kAccessName};

// conf/phpmyadmin open as a handle. When the agent runs as root the folder
// belongs to phpMyAdmin's account, which may put anything in it: every file
// there is read, written and handed over through this handle, never by
// path, so no link planted there is followed.
struct StateDir {
  platform::Folder folder;
  std::filesystem::path path;
  // phpMyAdmin's account when the agent is root: the owner of what is
  // written here. Otherwise the agent's own files: no change of owner.
  std::optional<platform::FileOwner> owner;

  std::string Shown(std::string_view name) const { return (path / name).string(); }
};

// Opens conf/phpmyadmin, made when missing, and gives it and conf/ their
// owners and modes. conf/ holds the database password: as root it stays the
// agent's with phpMyAdmin's group, which may only pass through it (0710), so
// the servers' account cannot enter it; otherwise it is the agent's alone
// (0700). conf/phpmyadmin is phpMyAdmin's account's (0700).
Result<StateDir> OpenStateDir(const PhpMyAdminPaths& paths);

// Reads a file of conf/phpmyadmin without laying anything out; a missing
// folder or file is kNotFound.
Result<std::string> ReadStateFile(const PhpMyAdminPaths& paths, const std::string& name);

// A file of conf/phpmyadmin, written whole and given to phpMyAdmin's account.
Status WriteStateFile(const StateDir& state, const std::string& name, std::string_view text,
                      unsigned mode, platform::FileAccess access = platform::FileAccess::kKeepOld);

// The locked read-edit-write of a text file of conf/phpmyadmin, as
// platform::EditFile does for other files, through the folder's handle.
Status EditStateFile(const PhpMyAdminPaths& paths, const std::string& name,
                     platform::MissingFile missing, const platform::TextEdit& edit,
                     platform::FileAccess access = platform::FileAccess::kKeepOld);

// Writes `text` only when the file does not already hold it (one that
// cannot be read as a regular file is replaced).
Status WriteStateFileIfChanged(const StateDir& state, const std::string& name,
                               std::string_view text, unsigned mode);

}  // namespace zentrova::phpmyadmin::internal
