#pragma once

// Which window may invoke what. Every call a page makes over the desktop
// bridge names one operation: one of the twelve desktop commands
// ("agent_status", ...) or a window, web-view, autostart or opener operation
// ("window:minimize", "opener:open-url", ...). A call is run only when the
// calling window's label is granted the operation; the label comes from the
// bridge object the window's page was given, never from the page. The
// grants are a column of the operation table (operations.h).

#include <string_view>
#include <vector>

#include "main/window_rules.h"

namespace zentrova::desktop {

// The twelve desktop commands (the operations without a ':'), in table order.
std::vector<std::string_view> CommandNames();

// Every operation the bridge knows (commands and window operations).
std::vector<std::string_view> OperationNames();

// Whether `operation` (compared exactly) is known to the bridge.
bool IsKnownOperation(std::string_view operation);

// Whether window `label` may invoke `operation`. Unknown labels and unknown
// operations are never granted.
bool IsGranted(std::string_view label, std::string_view operation);

// Whether the opener may open `url`: "mailto:", "tel:", "http://" and
// "https://" addresses only (the scheme compared without regard to case).
bool IsOpenableUrl(std::string_view url);

}  // namespace zentrova::desktop
