#pragma once

// Which of the processes that share a listening socket owns it.

#include <span>

#include "platform/process_table.h"

namespace zentrova::ports {

// Of the `holders` of one listening socket, the one the others inherited it
// from: a holder none of whose ancestors in `table` is a holder (nginx's
// master, not its workers; Apache's parent, not its prefork children). When
// several qualify (siblings whose parent let go of the socket, unrelated
// processes sharing the port), the one that started first, then the lowest
// pid. Holders missing from `table` have ended and are passed over; when none
// is in it, the lowest pid. 0 when there are no holders.
int ChooseOwner(std::span<const int> holders, std::span<const platform::ProcessInfo> table);

}  // namespace zentrova::ports
