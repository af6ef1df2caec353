#pragma once

// How many files (sockets included) this process may hold open at once.
// Listeners size their connection caps from it, so that a flood of idle
// connections on one of them cannot starve the others.

#include <cstddef>

namespace zentrova::platform {

// Raises this process's own limit to the most the system allows it, and
// returns the limit then in force (unchanged when raising is refused).
// Child processes inherit the raised limit.
std::size_t RaiseOpenFileLimit();

// The limit in force now.
std::size_t OpenFileLimit();

}  // namespace zentrova::platform
