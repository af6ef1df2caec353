#pragma once

// The one table of what a page may invoke over the bridge: each
// operation's name, the windows granted it and the handler that runs it.
// The grants (grants.h) and the bridge (bridge.h) both read it, so an
// operation exists, is granted and runs only through its row here.

#include <span>
#include <string_view>

#include "commands/bridge.h"

namespace zentrova::desktop {

// The windows an operation is granted to, as bits.
inline constexpr unsigned kGrantMain = 1u << 0;
inline constexpr unsigned kGrantPopup = 1u << 1;

// Runs one granted call; answers it exactly once through `call.answer`.
using Handler = void (*)(const Call& call);

struct Operation {
  std::string_view name;
  unsigned granted;  // kGrantMain, kGrantPopup or both
  Handler run;
};

// Every operation: the twelve desktop commands first, then the window,
// web-view, autostart and opener operations.
std::span<const Operation> Operations();

// The row of `name` (compared exactly), or nullptr.
const Operation* FindOperation(std::string_view name);

}  // namespace zentrova::desktop
