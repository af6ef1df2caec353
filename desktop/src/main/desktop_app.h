#pragma once

// The running desktop program: the two windows ("main" and "tray-popup"),
// the tray icon, the answer to a second start and the agent check at
// start-up. Lives on the GUI thread.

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

 private:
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
