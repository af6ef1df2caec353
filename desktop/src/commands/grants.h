#pragma once

// Which window may invoke what. Every call a page makes over the desktop
// bridge names one operation: one of the twelve desktop commands
// ("agent_status", ...) or a window, web-view, autostart or opener operation
// ("window:minimize", "opener:open-url", ...). A call is run only when the
// calling window's label is granted the operation; the label comes from the
// bridge object the window's page was given, never from the page.

#include <span>
#include <string_view>

namespace zentrova::desktop {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kTrayPopup = "tray-popup";

// The twelve desktop commands, in the order of their table.
std::span<const std::string_view> CommandNames();

// Every operation the bridge knows (commands and window operations).
std::span<const std::string_view> OperationNames();

// Whether `operation` (compared exactly) is known to the bridge.
bool IsKnownOperation(std::string_view operation);

// Whether window `label` may invoke `operation`. Unknown labels and unknown
// operations are never granted.
bool IsGranted(std::string_view label, std::string_view operation);

// Whether the opener may open `url`: "mailto:", "tel:", "http://" and
// "https://" addresses only (the scheme compared without regard to case).
bool IsOpenableUrl(std::string_view url);

}  // namespace zentrova::desktop
