/*
 * Each check opens its own X connection and closes it before returning, so callers share no state.
 */
#include "tray_selection.h"

#include <X11/Xlib.h>

bool TraySelectionOwned() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  // The suffix S0 limits the check to screen 0, even if DISPLAY names another.
  const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
  const bool owned = XGetSelectionOwner(display, selection) != None;
  XCloseDisplay(display);
  return owned;
}

bool DisplayOpens() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}
