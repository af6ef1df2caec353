#pragma once

// The windows and the pure rules behind them and the second start: their
// labels, pages and sizes, where the tray popup goes, and whether a second
// start came from the logon entry.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentrova::desktop {

// The product's name: the main window's title, the tray icon's tool tip,
// what app:name answers.
inline constexpr char kProductName[] = "Zentrova";

// The two windows by label (what their bridges carry and the grants name)
// and the page each shows from zentrova://app/.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kTrayPopup = "tray-popup";
inline constexpr char kMainPage[] = "index.html";
inline constexpr char kTrayPage[] = "tray.html";

struct WindowSize {
  int width = 0, height = 0;
};

// The main window's first and smallest size (its page may set a larger
// minimum), and the tray popup's fixed size, in logical units.
inline constexpr WindowSize kMainWindowSize{1130, 650};
inline constexpr WindowSize kMainWindowMinSize{900, 500};
inline constexpr WindowSize kPopupSize{217, 292};

inline constexpr double kPopupGap = 4;
inline constexpr double kPopupFallbackWidth = kPopupSize.width;
inline constexpr double kPopupFallbackHeight = kPopupSize.height;

struct PhysicalSize {
  double width = 0, height = 0;
};

struct LogicalPoint {
  double left = 0, top = 0;
};

// The popup's top-left corner in logical units for a click at (x, y) in
// physical pixels: its bottom-right corner at the click point, 4 px above
// it, clamped at 0. Without a scale factor 1 is used; without an outer size
// the logical fallback 217 x 292.
LogicalPoint PopupPosition(double x, double y, std::optional<double> scale,
                           std::optional<PhysicalSize> outer_size);

// The two arguments the logon entry starts the program with.
inline constexpr char kStartupArg[] = "--zentrova-startup";
inline constexpr char kMinimizedArg[] = "--minimized";

// Whether some argument is exactly "--zentrova-startup".
bool IsStartupLaunch(const std::vector<std::string>& arguments);

// The second start's log line.
std::string SecondInstanceLogLine(bool startup);

}  // namespace zentrova::desktop
