#pragma once

// The database account password: one secret per installation, shared by
// every database instance's product accounts (and phpMyAdmin's server
// entries). It is stored, never logged and never put on a command line.

#include <filesystem>
#include <string>

#include "base/error.h"

namespace zentrova::dbengine {

// Where the secret lives under the root folder.
inline constexpr char kDatabasePasswordFile[] = "conf/database-password";

// The password stored in `file`. When the file does not exist it is made
// first: 32 random letters and digits, the file mode 0600, its folder made
// with mode 0700 when missing. A stored value is trimmed of white space at
// its ends; an empty or unreadable file is an error ("read database
// password: ..."). Safe from any thread (the first use is serialised).
Result<std::string> DatabaseAccountPasswordAt(const std::filesystem::path& file);

// DatabaseAccountPasswordAt(<app_root>/conf/database-password), for the
// installation whose root folder is `app_root`.
Result<std::string> DatabaseAccountPassword(const std::filesystem::path& app_root);

}  // namespace zentrova::dbengine
