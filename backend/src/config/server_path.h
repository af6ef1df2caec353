#pragma once

// The rule for folder paths written into server configuration files
// (httpd.conf, nginx.conf, vhosts.conf), where they stand between double
// quotes: such a path must not be able to end its quotes or its line, or be
// expanded by the server. Used where the paths enter: the first-run setup
// (its root folder) and the sites (site and custom-localhost folders).

#include <string_view>

#include "base/error.h"

namespace zentrova::config {

// A path holding a double quote, "$" or a control character (line breaks
// included) is refused with kBadInput: "path <path as %q> cannot be used: it
// holds a double quote, \"$\" or a control character".
Status CheckServerPath(std::string_view path);

}  // namespace zentrova::config
