#pragma once

// The rule for folder paths written into server configuration files
// (httpd.conf, nginx.conf, vhosts.conf, php.conf, php.ini), where they stand
// between double quotes: such a path must not be able to end its quotes or
// its line, or be expanded by the server. Used where the paths enter: the
// first-run setup (its root folder), the sites (site and custom-localhost
// folders) and the instance files (root, instance and PHP folders).

#include <string_view>

#include "base/error.h"

namespace zentrova::config {

// Whether ";" counts as unsafe too: the instance files refuse it, as a
// reader that does not honour the quotes would end a directive or a php.ini
// value there; site folders keep it (their files always quote it).
enum class Semicolon { kAllow, kRefuse };

// A path holding a double quote, "$" or a control character (line breaks
// included), or ";" when refused, is refused with kBadInput: "path <path as
// %q> cannot be used: it holds a double quote, \"$\" or a control character"
// (with ";" refused: "... a double quote, \"$\", \";\" or a control
// character").
Status CheckServerPath(std::string_view path, Semicolon semicolon = Semicolon::kAllow);

}  // namespace zentrova::config
