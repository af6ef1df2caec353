/*
 * Builds the two web views and the tray icon and routes tray clicks, second starts and agent
 * status to them. Start sets the icon, creates the windows, then the tray, and last launches a
 * worker thread that probes the agent and, if needed, starts it. The worker touches no widget: it
 * queues each status to the GUI thread, which emits it through both bridges. Windows are hidden or
 * minimised on close rather than destroyed, so the same two views serve until the destructor
 * deletes them.
 */
#include "main/desktop_app.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWebEngineProfile>
#include <QWindow>
#include <thread>

#include "commands/grants.h"
#include "main/agent_link.h"
#include "main/ui_log.h"
#include "main/view_setup.h"
#include "main/web_security.h"
#include "main/window_rules.h"

namespace zentrova::desktop {
namespace {

// A window of ours: a web view as a frameless top-level window. The main
// window closes to the tray (or minimises, when no tray holds the icon);
// the popup hides when it loses the focus.
class AppWindow : public QWebEngineView {
 public:
  AppWindow(QString label, DesktopApp* app) : label_(std::move(label)), app_(app) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (label_ != QLatin1String(kMainWindow)) {
      event->ignore();
      hide();
      return;
    }
    // Ignoring the event keeps the view and its loaded page alive. The tray is asked about at each
    // close, so the outcome follows a tray that comes or goes while the program runs.
    event->ignore();
    if (app_->HasTray()) {
      hide();
      LogLine("main window close requested -> hidden to tray");
    } else {
      showMinimized();
      LogLine("main window close requested -> minimized (no tray)");
    }
  }

  bool event(QEvent* e) override {
    // The base class still gets the event after the hide, so its own handling of deactivation is
    // kept.
    if (label_ == QLatin1String(kTrayPopup) && e->type() == QEvent::WindowDeactivate) hide();
    return QWebEngineView::event(e);
  }

 private:
  QString label_;
  DesktopApp* app_;
};

}  // namespace

QIcon ProductIcon(std::span<const EmbeddedAsset> assets) {
  // A missing entry and bytes that do not decode as PNG both fall through to the drawn icon.
  if (auto png = LookupAsset(assets, "/zentrova-icon.png")) {
    QPixmap pixmap;
    if (pixmap.loadFromData(QByteArray::fromStdString(png->bytes), "PNG")) return QIcon(pixmap);
  }
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(0x25, 0x63, 0xeb));
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(QRectF(1, 1, 30, 30), 6, 6);
  painter.setPen(Qt::white);
  QFont font = painter.font();
  font.setBold(true);
  font.setPixelSize(20);
  painter.setFont(font);
  painter.drawText(QRectF(0, 0, 32, 32), Qt::AlignCenter, QStringLiteral("Z"));
  return QIcon(pixmap);
}

DesktopApp::DesktopApp(std::span<const EmbeddedAsset> assets, QObject* parent)
    : QObject(parent), assets_(assets) {}

DesktopApp::~DesktopApp() {
  // The views are created without a parent, so nothing else deletes them. They go here, before
  // QObject's destructor deletes this object's children; a web engine page must not outlive its
  // profile.
  delete main_;
  delete popup_;
}

void DesktopApp::Start() {
  // Must come before CreateTrayIcon, which takes its picture from the application's window icon.
  QApplication::setWindowIcon(ProductIcon(assets_));
  CreateWindows();
  CreateTrayIcon();
  CheckAgentAtStartup();
}

void DesktopApp::CreateWindows() {
  profile_ = CreateAppProfile(assets_, this);

  auto make = [&](std::string_view label_text, const char* page_path,
                  QPointer<DesktopBridge>& bridge) {
    // The size is passed along because a string_view need not end in a null byte.
    const QString label = QString::fromUtf8(label_text.data(), label_text.size());
    auto* view = new AppWindow(label, this);
    auto* page = new GuardedPage(profile_, SystemBrowserOpener(), view);
    // Fills the caller's QPointer, main_bridge_ or popup_bridge_, through which agent status later
    // reaches this page.
    bridge = new DesktopBridge(label, this, view);
    InstallBridge(page, bridge);
    view->setPage(page);
    view->setContextMenuPolicy(Qt::NoContextMenu);
    KeepZoomWithThePage(view);
    // Loading comes last, so the page starts with its bridge installed and its zoom handling set.
    view->setUrl(QUrl(QStringLiteral("%1://%2/%3").arg(kScheme, kAppHost, page_path)));
    return view;
  };

  main_ = make(kMainWindow, kMainPage, main_bridge_);
  SetStartupBackground(main_, StartupBackground());
  main_->setWindowTitle(QString::fromLatin1(kProductName));
  main_->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  main_->setMinimumSize(kMainWindowMinSize.width, kMainWindowMinSize.height);
  main_->resize(kMainWindowSize.width, kMainWindowSize.height);

  popup_ = make(kTrayPopup, kTrayPage, popup_bridge_);
  popup_->setWindowTitle(QString());
  popup_->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  popup_->setAttribute(Qt::WA_TranslucentBackground);
  // The page paints its own background, so the widget attribute alone would not let the desktop
  // show through.
  popup_->page()->setBackgroundColor(Qt::transparent);
  popup_->setFixedSize(kPopupSize.width, kPopupSize.height);

  // Only the main window is shown here; the popup stays hidden until ToggleTrayPopup.
  main_->show();
  main_->activateWindow();
}

void DesktopApp::CreateTrayIcon() {
  tray_ = new QSystemTrayIcon(QApplication::windowIcon(), this);
  tray_->setToolTip(QString::fromLatin1(kProductName));
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger) {
      ShowMainWindow();
      LogLine("main window shown");
    } else if (r == QSystemTrayIcon::Context) {
      TogglePopupAtCursor();
    }
  });
  // The icon reports a second right click soon after the first as a double
  // click, which it drops: the user who opened the popup and closes it again
  // at once gets that click here.
  qApp->installEventFilter(this);
  tray_->show();
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    LogLine("tray icon created");
  } else {
    // Many desktops (and every bare X server) have no tray: go on without;
    // the main window then minimises instead of hiding.
    LogLine("tray icon created; no system tray available (closing the main window minimizes it)");
  }
}

void DesktopApp::TogglePopupAtCursor() {
  const QPoint at = QCursor::pos();
  // QCursor gives logical pixels while ToggleTrayPopup takes physical ones: x = 800 at a ratio of
  // 1.25 is passed as 1000.
  const double scale =
      QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->devicePixelRatio() : 1.0;
  ToggleTrayPopup(at.x() * scale, at.y() * scale);
}

bool DesktopApp::eventFilter(QObject* watched, QEvent* event) {
  // Installed on the application, this sees the events of all its GUI objects, so it narrows by
  // type, button and icon area before acting. Returning true consumes the click.
  if (event->type() == QEvent::MouseButtonDblClick && tray_ && tray_->isVisible()) {
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::RightButton &&
        tray_->geometry().contains(mouse->globalPosition().toPoint())) {
      TogglePopupAtCursor();
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

bool DesktopApp::HasTray() const {
  return tray_ && tray_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

QWebEngineView* DesktopApp::Window(std::string_view label) {
  if (label == kMainWindow) return main_;
  if (label == kTrayPopup) return popup_;
  return nullptr;
}

void DesktopApp::ShowMainWindow() {
  if (!main_) return;
  main_->show();
  // show() alone leaves a minimised window minimised.
  if (main_->isMinimized()) main_->showNormal();
  main_->raise();
  main_->activateWindow();
}

// exit() ends the event loop directly. In Qt 6 quit() first asks the windows to close, and
// AppWindow ignores close events, which would cancel it.
void DesktopApp::Quit() { QCoreApplication::exit(0); }

QString DesktopApp::ProgramPath() { return QCoreApplication::applicationFilePath(); }

void DesktopApp::OnSecondInstance(const QStringList& arguments, const QString&) {
  std::vector<std::string> args;
  for (const auto& a : arguments) args.push_back(a.toStdString());
  const bool startup = IsStartupLaunch(args);
  LogLine(SecondInstanceLogLine(startup));
  // A start at logon leaves the running program's window as it is; any other second start brings
  // it to the front.
  if (!startup) ShowMainWindow();
}

void DesktopApp::ToggleTrayPopup(double x, double y) {
  if (!popup_) return;
  if (popup_->isVisible()) {
    popup_->hide();
    return;
  }
  const double scale = popup_->devicePixelRatioF() > 0 ? popup_->devicePixelRatioF() : 1.0;
  // The frame is measured in logical pixels and scaled to match the click point: 300 wide at scale
  // 1.5 becomes 450. The position comes back logical, as move() needs.
  const PhysicalSize outer{popup_->frameGeometry().width() * scale,
                           popup_->frameGeometry().height() * scale};
  const LogicalPoint at = PopupPosition(x, y, scale, outer);
  popup_->move(qRound(at.left), qRound(at.top));
  popup_->show();
  popup_->raise();
  popup_->activateWindow();
}

void DesktopApp::CheckAgentAtStartup() {
  // The worker may outlast this object, so it carries a guarded pointer that is tested and
  // followed only in the queued call on the GUI thread.
  QPointer<DesktopApp> self(this);
  auto emit_status = [self](const AgentStatus& s) {
    const QString payload = QString::fromStdString(s.ToJson());
    QMetaObject::invokeMethod(
        qApp,
        [self, payload] {
          if (!self) return;
          for (auto* bridge : {self->main_bridge_.data(), self->popup_bridge_.data()}) {
            if (bridge) bridge->Emit(QStringLiteral("agent:status"), payload);
          }
        },
        Qt::QueuedConnection);
  };
  // Probing and waiting block, hence a thread of their own. A running agent gives one status
  // event; otherwise a second follows after the wait, even when the start failed, so the pages
  // learn the final state.
  std::thread([emit_status] {
    AgentStatus s = ProbeAgent();
    emit_status(s);
    if (s.running) return;
    if (auto started = EnsureAgentRunning(); !started) {
      LogLine("agent start failed: " + started.error());
    }
    emit_status(WaitForAgent(std::chrono::milliseconds(3000)));
  }).detach();
}

}  // namespace zentrova::desktop
