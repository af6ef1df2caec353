#pragma once

// The pure rules behind the windows and the second start: where the tray
// popup goes, and whether a second start came from the logon entry.

#include <optional>
#include <string>
#include <vector>

namespace zentrova::desktop {

inline constexpr double kPopupGap = 4;
inline constexpr double kPopupFallbackWidth = 217;
inline constexpr double kPopupFallbackHeight = 292;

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
