#pragma once

// Kept out of the test's own file, as Xlib's macros (None, Status, Bool)
// would clash.

// Whether the X display named by DISPLAY has a system tray: the tray's
// selection has an owner. False when the display cannot be opened.
bool TraySelectionOwned();

// Whether a connection to the X display named by DISPLAY opens.
bool DisplayOpens();
