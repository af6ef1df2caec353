#pragma once

// The rule for the domains of sites, shared by the agent, which writes them
// into server configuration files, and the hosts helper, which maps them in
// the hosts file: both refuse the same names for the same reasons.

#include <string_view>

#include "base/error.h"

namespace zentrova::domain {

// The lines around the product's block in the hosts file, which the helper
// writes and the agent compares with its sites.
inline constexpr std::string_view kHostsBlockStart =
    "# --- Zentrova hosts START - don't edit inside this---";
inline constexpr std::string_view kHostsBlockEnd = "# --- Zentrova hosts END ---";

// A site domain holds only letters, digits, ".", "-", "_" and "*" (nothing
// that could end a directive or a line, or start a comment), is at most 253
// characters long with no label over 63, and is not an IPv4 address in any
// of its written forms (its last label is not a number). Otherwise kBadInput
// whose message is the reason alone ("a label is longer than 63
// characters"); callers name the domain.
Status CheckSiteDomain(std::string_view name);

// A name the hosts file can map: a site domain that is also a plain host
// name, two or more labels of letters, digits and "-" (no pattern, no "_"),
// none beginning or ending with "-". Errors as CheckSiteDomain's.
Status CheckHostsName(std::string_view name);

}  // namespace zentrova::domain
