#pragma once

// The Include line of a file the instance's httpd.conf must load (its vhosts
// file, its php.conf), shared by the two edits that keep one.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zentrova::webfiles {

// Makes httpd.conf at `config_path` include `own_path` once: an Include (or
// IncludeOptional) line naming another file called `file_name` (any case) is
// commented out with "# " in front; when the own line `Include "<own_path>"`
// is missing, an empty line, `comment` and the own line are appended. The
// file is written only when it changes; a missing file is an error.
Status EnsureOwnInclude(const std::filesystem::path& config_path, const std::string& own_path,
                        std::string_view file_name, std::string_view comment);

}  // namespace zentrova::webfiles
