// The table HostAppTable answers with on Windows.

#include "platform/app_table.h"
#include "platform/windows/app_table.h"

namespace zentrova::platform {

const AppTable& HostAppTable() { return windows::EditorsAndTerminals(); }

}  // namespace zentrova::platform
