/*
 * Computes where the popup goes, whether a launch carries kStartupArg, and the log text for a
 * second launch, all without shared state.
 */
#include "main/window_rules.h"

#include <algorithm>

namespace zentrova::desktop {

LogicalPoint PopupPosition(double x, double y, std::optional<double> scale,
                           std::optional<PhysicalSize> outer_size) {
  const double s = scale.value_or(1.0);
  double w = kPopupFallbackWidth, h = kPopupFallbackHeight;
  if (outer_size) {
    w = outer_size->width / s;
    h = outer_size->height / s;
  }
  // Point (1000, 800) at scale 2 with a 600 x 400 window gives x = 500 - 300 = 200 and y = 400 -
  // 200 - kPopupGap; negative results become 0.
  return LogicalPoint{std::max(x / s - w, 0.0), std::max(y / s - h - kPopupGap, 0.0)};
}

bool IsStartupLaunch(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), kStartupArg) != arguments.end();
}

std::string SecondInstanceLogLine(bool startup) {
  return std::string("second instance launch signaled (startup=") + (startup ? "true" : "false") +
         ")";
}

}  // namespace zentrova::desktop
