#pragma once

// The version pattern shared by runtime detection and the php.ini settings.

#include <string>
#include <string_view>

namespace zentrova::runtimes {

// The leftmost run of digits, a dot and digits, with an optional third dot
// and digits (`\d+\.\d+(\.\d+)?`): "8.2.27" of "php-8.2.27-Win32-vs16-x64",
// "10.11" of "MariaDB 10.11". "" when the text holds none.
std::string FirstVersionMatch(std::string_view text);

}  // namespace zentrova::runtimes
