#pragma once

// The running desktop program: the two windows ("main" and "tray-popup"),
// the tray icon, the answer to a second start and the agent check at
// start-up. Lives on the GUI thread.
//
// The program links none of the backend's packages: it reads Zentrova.yaml's
// API port with yaml-cpp and talks to the agent over HTTP. Both web views
// load the web UI from zentrova://app/, a table of Brotli-compressed files
// compiled in from desktop/ui/dist. Each page gets
// window.__ZENTROVA_DESKTOP__ (over QWebChannel), whose invoke reaches the
// desktop commands and window operations, each checked against the calling
// window's grants (one table of name, grants and handler:
// commands/operations.h). Navigation away from zentrova://app
// opens in the system browser; subresources come only from that origin, the
// agent on 127.0.0.1, data: and blob:. One instance per user (a lock file
// and a local socket in the user's runtime folder; a second start hands over
// its arguments and exits 0). It starts the agent as the user, never
// elevated (main/agent_link.h). Every program it starts (the agent, the
// installer, the installer's elevation prompt) gets only descriptors 0-2,
// so Chromium's sockets and shared memory never outlive it. Without a system tray,
// closing or hide_window minimises the main window. The main window is
// frameless: its page moves and resizes it (window:start-drag,
// window:start-resize) and bounds it (window:set-min-size); Ctrl+wheel and
// pinches reach the page as wheel events, which zooms through
// webview:set-zoom. run_installer starts only the installer in the root's
// downloads folder that the agent's update check reports as verified.

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QWebEngineView>
#include <memory>
#include <span>

#include "commands/bridge.h"
#include "main/asset_table.h"

class QSystemTrayIcon;
class QWebEngineProfile;

namespace zentrova::desktop {

class DesktopApp : public QObject, public DesktopHost {
  Q_OBJECT

 public:
  explicit DesktopApp(std::span<const EmbeddedAsset> assets, QObject* parent = nullptr);
  ~DesktopApp() override;

  // Creates the windows, the tray icon and starts the agent check.
  void Start();

  // DesktopHost
  QWebEngineView* Window(std::string_view label) override;
  void ShowMainWindow() override;
  void Quit() override;
  QString ProgramPath() override;
  // Whether a tray holds our icon; without one, closing or hiding the main
  // window minimises it instead of hiding it.
  bool HasTray() const override;

  // A second start's arguments (program path first).
  void OnSecondInstance(const QStringList& arguments, const QString& working_dir);

  // Shows or hides the popup at a click point in physical pixels.
  void ToggleTrayPopup(double x, double y);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void TogglePopupAtCursor();
  void CreateWindows();
  void CreateTrayIcon();
  void CheckAgentAtStartup();

  std::span<const EmbeddedAsset> assets_;
  QWebEngineProfile* profile_ = nullptr;
  QPointer<QWebEngineView> main_;
  QPointer<QWebEngineView> popup_;
  QPointer<DesktopBridge> main_bridge_;
  QPointer<DesktopBridge> popup_bridge_;
  QSystemTrayIcon* tray_ = nullptr;
};

// The product icon: "/zentrova-icon.png" of the UI, else a drawn one.
QIcon ProductIcon(std::span<const EmbeddedAsset> assets);

}  // namespace zentrova::desktop
