#include "commands/grants.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace zentrova::desktop {
namespace {

// The desktop commands first (kCommandCount of them), then the window,
// web-view, autostart and opener operations.
constexpr std::string_view kOperations[] = {
    // the desktop commands
    "app_close",
    "hide_window",
    "open_main_window",
    "agent_status",
    "get_exe_icon",
    "run_installer",
    "agent_test",
    "start_agent",
    "stop_agent",
    "restart_agent",
    "pick_exe_file",
    "pick_site_root_folder",
    // read-only queries of the calling window and the application
    "app:name",
    "app:version",
    "window:is-maximized",
    "window:is-minimized",
    "window:is-visible",
    "window:scale-factor",
    "window:inner-size",
    // changes of the calling window and its web view
    "window:minimize",
    "window:maximize",
    "window:unmaximize",
    "window:toggle-maximize",
    "window:close",
    "window:set-size",
    "window:set-min-size",
    "window:start-drag",
    "window:start-resize",
    "window:hide",
    "webview:set-zoom",
    // autostart and opener
    "autostart:enable",
    "autostart:disable",
    "autostart:is-enabled",
    "opener:open-url",
    "opener:open-path",
    "opener:reveal-item",
};

constexpr size_t kCommandCount = 12;

// The main window may invoke every operation but hiding itself through the
// window operation (hide_window is its command for that).
constexpr std::string_view kMainRefused = "window:hide";

// The tray popup: the three commands its page uses, opening addresses and
// paths, reading its scale factor, setting its size, hiding itself.
constexpr std::string_view kTrayGrants[] = {
    "open_main_window", "stop_agent",          "app_close",       "opener:open-url",
    "opener:open-path", "window:scale-factor", "window:set-size", "window:hide",
};

template <size_t N>
bool Contains(const std::string_view (&table)[N], std::string_view name) {
  return std::find(std::begin(table), std::end(table), name) != std::end(table);
}

}  // namespace

std::span<const std::string_view> CommandNames() {
  return std::span<const std::string_view>(kOperations).first(kCommandCount);
}

std::span<const std::string_view> OperationNames() { return kOperations; }

bool IsKnownOperation(std::string_view operation) { return Contains(kOperations, operation); }

bool IsGranted(std::string_view label, std::string_view operation) {
  if (!IsKnownOperation(operation)) return false;
  if (label == kMainWindow) return operation != kMainRefused;
  if (label == kTrayPopup) return Contains(kTrayGrants, operation);
  return false;
}

bool IsOpenableUrl(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  return starts("mailto:") || starts("tel:") || starts("http://") || starts("https://");
}

}  // namespace zentrova::desktop
