#pragma once

// What each of our web views gets besides its page: the colour it shows
// before the page first paints, and the page's hold on its own zoom.

#include <QColor>

class QWebEngineView;

namespace zentrova::desktop {

// The web UI's background in its dark theme (its default) and its light one.
inline constexpr QRgb kDarkBackground = 0xff16181d;
inline constexpr QRgb kLightBackground = 0xfff7f8fa;

// The background the windows start with: the light one where the system
// says it prefers light colours, else the dark one. The theme the user chose
// in the UI lives in the page, so it is not known before the page runs.
QColor StartupBackground();

// Fills `view` (its window, the page and the surface the page draws on) with
// `background`, so no white shows before the page's first frame.
void SetStartupBackground(QWebEngineView* view, const QColor& background);

// Keeps Chromium's own zoom off `view`: a Ctrl+wheel or a touchpad pinch
// never reaches the engine; the page gets it as a DOM "wheel" event (ctrlKey
// set, deltaY as the engine would give it) and sets the zoom through the
// bridge, to a step of its own zoom table.
void KeepZoomWithThePage(QWebEngineView* view);

}  // namespace zentrova::desktop
