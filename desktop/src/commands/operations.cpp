#include "commands/operations.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QWebEngineView>
#include <QWindow>
#include <algorithm>
#include <memory>
#include <optional>

#include "commands/grants.h"
#include "commands/installer.h"
#include "main/agent_link.h"
#include "main/autostart.h"
#include "main/launch.h"
#include "main/ui_log.h"
#include "main/window_rules.h"

namespace zentrova::desktop {
namespace {

const QString kNull = QStringLiteral("null");

Reply Reject(const QString& text) { return Fail(text.toStdString()); }

Reply FromStatus(const Status& status) {
  if (!status) return Fail(status.error());
  return kNull;
}

Reply Bool(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

QString JsonValueText(const QJsonValue& v) {
  QByteArray t = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
  return QString::fromUtf8(t.mid(1, t.size() - 2));
}

// A command's text argument: required, and a text.
std::optional<QString> TextArg(const Call& call, const char* key) {
  const QJsonValue v = call.args.value(key);
  if (!v.isString()) return std::nullopt;
  return v.toString();
}

Reply MissingText(const Call& call, const char* key) {
  return Reject(QStringLiteral("invalid args `%1` for command `%2`: missing or not a text")
                    .arg(key, call.name));
}

Reply InvalidArgs(const Call& call) {
  return Reject(QStringLiteral("invalid args for command %1").arg(call.name));
}

// The icon the desktop shows for a file, as a PNG data address; null when
// there is none.
QString ExeIconJson(const QString& path) {
  QFileInfo info(path);
  if (path.isEmpty() || !info.exists()) return kNull;
  const QIcon icon = QFileIconProvider().icon(info);
  const QPixmap pixmap = icon.pixmap(32, 32);
  if (pixmap.isNull()) return kNull;
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!pixmap.toImage().convertToFormat(QImage::Format_RGBA8888).save(&buffer, "PNG")) {
    return kNull;
  }
  return JsonText("data:image/png;base64," + QString::fromLatin1(png.toBase64()));
}

// ---- the desktop commands

void AppClose(const Call& call) {
  LogLine("app_close invoked - exiting cleanly");
  call.host.Quit();
  call.answer(kNull);
}

void HideWindow(const Call& call) {
  // Hidden without a tray, the window could only come back through a
  // second start: it minimises there instead.
  if (auto* main = call.host.Window(kMainWindow)) {
    if (call.host.HasTray()) {
      main->hide();
    } else {
      main->showMinimized();
      LogLine("hide_window without a tray -> minimized");
    }
  }
  call.answer(kNull);
}

void OpenMainWindow(const Call& call) {
  call.host.ShowMainWindow();
  call.answer(kNull);
}

void AgentStatusCommand(const Call& call) {
  // The probe waits on the agent (at most about 0.8 s) with an event loop
  // of its own: not on the GUI thread.
  call.answer.FromThread([]() -> Reply { return QString::fromStdString(ProbeAgent().ToJson()); });
}

void GetExeIcon(const Call& call) {
  auto path = TextArg(call, "path");
  if (!path) return call.answer(MissingText(call, "path"));
  call.answer(ExeIconJson(*path));
}

void RunInstallerCommand(const Call& call) {
  auto installer = TextArg(call, "installerPath");
  if (!installer) return call.answer(MissingText(call, "installerPath"));
  auto dir = TextArg(call, "installDir");
  if (!dir) return call.answer(MissingText(call, "installDir"));
  // The agent's update check may take seconds: not on the GUI thread.
  call.answer.FromThread([installer = installer->toStdString(), dir = dir->toStdString()] {
    return FromStatus(RunInstaller(installer, dir));
  });
}

void AgentTest(const Call& call) { call.answer(JsonText(kAgentTestGreeting)); }

template <Status (*Step)()>
void AgentStep(const Call& call) {
  call.answer.FromThread([] { return FromStatus(Step()); });
}

// The one file or folder picker open: a second request while it is up
// brings it forward and is answered null.
QPointer<QFileDialog>& OpenPicker() {
  static QPointer<QFileDialog> picker;
  return picker;
}

template <bool kExecutable>
void PickPath(const Call& call) {
  if (QFileDialog* open = OpenPicker()) {
    open->raise();
    open->activateWindow();
    call.answer(kNull);
    return;
  }
  // Over the main window, modal to it, with the keyboard's focus.
  QWidget* parent = call.host.Window(kMainWindow);
  auto* dialog = new QFileDialog(parent);
  OpenPicker() = dialog;
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  if (kExecutable) {
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilter("Executable (*)");
    dialog->setFilter(QDir::AllDirs | QDir::Files | QDir::Executable | QDir::NoDotAndDotDot);
  } else {
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
  }
  // Where the choice most likely is: the folder the page names (the site's,
  // or the one chosen last), the nearest folder of it that exists; else the
  // user's home, never the program's own folder.
  QString start = call.args.value("startFolder").toString();
  while (!start.isEmpty() && !QFileInfo(start).isDir()) {
    const QString up = QFileInfo(start).path();
    start = up == start ? QString() : up;
  }
  dialog->setDirectory(start.isEmpty() || !QDir::isAbsolutePath(start) ? QDir::homePath() : start);
  QObject::connect(dialog, &QFileDialog::finished, dialog,
                   [dialog, answer = call.answer](int result) {
                     const QStringList chosen = dialog->selectedFiles();
                     if (result == QDialog::Accepted && !chosen.isEmpty()) {
                       answer(JsonText(chosen.first()));
                     } else {
                       answer(kNull);
                     }
                   });
  dialog->open();
  dialog->raise();
  dialog->activateWindow();
}

// ---- the application, autostart and the opener

void AppName(const Call& call) { call.answer(JsonText(kProductName)); }

void AppVersion(const Call& call) { call.answer(JsonText(QCoreApplication::applicationVersion())); }

void AutostartEnable(const Call& call) {
  call.answer(FromStatus(EnableAutostart(call.host.ProgramPath())));
}

void AutostartDisable(const Call& call) { call.answer(FromStatus(DisableAutostart())); }

void AutostartIsEnabled(const Call& call) { call.answer(Bool(IsAutostartEnabled())); }

void OpenUrl(const Call& call) {
  const QString url = call.args.value("url").toString();
  if (url.isEmpty()) return call.answer(InvalidArgs(call));
  if (!IsOpenableUrl(url.toStdString())) {
    return call.answer(Reject(QStringLiteral("%1 is not allowed by the opener's scope").arg(url)));
  }
  OpenWithDesktop(url, [answer = call.answer](const Status& s) { answer(FromStatus(s)); });
}

// Opens a path, or for reveal-item the folder that holds it, with the
// desktop's opener. A path that does not exist fails before anything runs.
template <bool kReveal>
void OpenPath(const Call& call) {
  const QString target = call.args.value("path").toString();
  if (target.isEmpty()) return call.answer(InvalidArgs(call));
  const QString path = kReveal ? QFileInfo(target).absolutePath() : target;
  if (!QFileInfo::exists(path))
    return call.answer(Reject("cannot open " + path + ": no such file or folder"));
  OpenWithDesktop(path, [answer = call.answer](const Status& s) { answer(FromStatus(s)); });
}

// ---- the calling window and its web view

using WindowHandler = Reply (*)(QWebEngineView& window, const Call& call);

// Runs a window operation on the calling window.
template <WindowHandler Run>
void OnWindow(const Call& call) {
  QWebEngineView* window = call.host.Window(call.label.toStdString());
  if (!window) return call.answer(Reject(QStringLiteral("window %1 not found").arg(call.label)));
  call.answer(Run(*window, call));
}

Reply IsMaximized(QWebEngineView& w, const Call&) { return Bool(w.isMaximized()); }
Reply IsMinimized(QWebEngineView& w, const Call&) { return Bool(w.isMinimized()); }
Reply IsVisible(QWebEngineView& w, const Call&) { return Bool(w.isVisible()); }
Reply ScaleFactor(QWebEngineView& w, const Call&) { return JsonValueText(w.devicePixelRatioF()); }

Reply InnerSize(QWebEngineView& w, const Call&) {
  const double scale = w.devicePixelRatioF();
  const QJsonObject size{{"width", qRound(w.width() * scale)},
                         {"height", qRound(w.height() * scale)}};
  return QString::fromUtf8(QJsonDocument(size).toJson(QJsonDocument::Compact));
}

template <void (QWidget::*Change)()>
Reply Apply(QWebEngineView& w, const Call&) {
  (w.*Change)();
  return kNull;
}

Reply ToggleMaximize(QWebEngineView& w, const Call&) {
  w.isMaximized() ? w.showNormal() : w.showMaximized();
  return kNull;
}

Reply Close(QWebEngineView& w, const Call&) {
  w.close();
  return kNull;
}

Reply SetSize(QWebEngineView& w, const Call& call) {
  const double width = call.args.value("width").toDouble(-1);
  const double height = call.args.value("height").toDouble(-1);
  if (width <= 0 || height <= 0 || width > 10000 || height > 10000) return InvalidArgs(call);
  if (w.minimumWidth() == w.maximumWidth()) {  // a fixed-size window
    w.setFixedSize(qRound(width), qRound(height));
  } else {
    w.resize(qRound(width), qRound(height));
  }
  return kNull;
}

Reply SetMinSize(QWebEngineView& w, const Call& call) {
  const double width = call.args.value("width").toDouble(-1);
  const double height = call.args.value("height").toDouble(-1);
  if (width < 0 || height < 0 || width > 10000 || height > 10000) return InvalidArgs(call);
  w.setMinimumSize(qRound(width), qRound(height));
  return kNull;
}

// A frameless window moves and resizes through the window manager, which
// takes over the pointer from the press the page saw; true when it did.
Reply StartDrag(QWebEngineView& w, const Call&) {
  QWindow* handle = w.windowHandle();
  return Bool(handle && handle->startSystemMove());
}

Reply StartResize(QWebEngineView& w, const Call& call) {
  static const std::pair<const char*, Qt::Edges> kEdges[] = {
      {"top", Qt::TopEdge},
      {"bottom", Qt::BottomEdge},
      {"left", Qt::LeftEdge},
      {"right", Qt::RightEdge},
      {"top-left", Qt::TopEdge | Qt::LeftEdge},
      {"top-right", Qt::TopEdge | Qt::RightEdge},
      {"bottom-left", Qt::BottomEdge | Qt::LeftEdge},
      {"bottom-right", Qt::BottomEdge | Qt::RightEdge},
  };
  const QString edge = call.args.value("edge").toString();
  for (const auto& [text, edges] : kEdges) {
    if (edge == QLatin1String(text)) {
      QWindow* handle = w.windowHandle();
      return Bool(handle && handle->startSystemResize(edges));
    }
  }
  return InvalidArgs(call);
}

Reply SetZoom(QWebEngineView& w, const Call& call) {
  const double factor = call.args.value("value").toDouble(0);
  if (factor < 0.25 || factor > 5) return InvalidArgs(call);
  w.setZoomFactor(factor);
  return kNull;
}

constexpr unsigned kBoth = kGrantMain | kGrantPopup;

// The main window may invoke every operation but hiding itself through the
// window operation (hide_window is its command for that). The tray popup:
// the four commands its page uses (starting the agent it finds down among
// them), opening addresses and paths, reading its scale factor, setting its
// size, hiding itself.
constexpr Operation kOperations[] = {
    // the desktop commands
    {"app_close", kBoth, AppClose},
    {"hide_window", kGrantMain, HideWindow},
    {"open_main_window", kBoth, OpenMainWindow},
    {"agent_status", kGrantMain, AgentStatusCommand},
    {"get_exe_icon", kGrantMain, GetExeIcon},
    {"run_installer", kGrantMain, RunInstallerCommand},
    {"agent_test", kGrantMain, AgentTest},
    {"start_agent", kBoth, AgentStep<StartAgent>},
    {"stop_agent", kBoth, AgentStep<StopAgent>},
    {"restart_agent", kGrantMain, AgentStep<RestartAgent>},
    {"pick_exe_file", kGrantMain, PickPath<true>},
    {"pick_site_root_folder", kGrantMain, PickPath<false>},
    // read-only queries of the calling window and the application
    {"app:name", kGrantMain, AppName},
    {"app:version", kGrantMain, AppVersion},
    {"window:is-maximized", kGrantMain, OnWindow<IsMaximized>},
    {"window:is-minimized", kGrantMain, OnWindow<IsMinimized>},
    {"window:is-visible", kGrantMain, OnWindow<IsVisible>},
    {"window:scale-factor", kBoth, OnWindow<ScaleFactor>},
    {"window:inner-size", kGrantMain, OnWindow<InnerSize>},
    // changes of the calling window and its web view
    {"window:minimize", kGrantMain, OnWindow<Apply<&QWidget::showMinimized>>},
    {"window:maximize", kGrantMain, OnWindow<Apply<&QWidget::showMaximized>>},
    {"window:unmaximize", kGrantMain, OnWindow<Apply<&QWidget::showNormal>>},
    {"window:toggle-maximize", kGrantMain, OnWindow<ToggleMaximize>},
    {"window:close", kGrantMain, OnWindow<Close>},
    {"window:set-size", kBoth, OnWindow<SetSize>},
    {"window:set-min-size", kGrantMain, OnWindow<SetMinSize>},
    {"window:start-drag", kGrantMain, OnWindow<StartDrag>},
    {"window:start-resize", kGrantMain, OnWindow<StartResize>},
    {"window:hide", kGrantPopup, OnWindow<Apply<&QWidget::hide>>},
    {"webview:set-zoom", kGrantMain, OnWindow<SetZoom>},
    // autostart and opener
    {"autostart:enable", kGrantMain, AutostartEnable},
    {"autostart:disable", kGrantMain, AutostartDisable},
    {"autostart:is-enabled", kGrantMain, AutostartIsEnabled},
    {"opener:open-url", kBoth, OpenUrl},
    {"opener:open-path", kBoth, OpenPath<false>},
    {"opener:reveal-item", kGrantMain, OpenPath<true>},
};

}  // namespace

std::span<const Operation> Operations() { return kOperations; }

const Operation* FindOperation(std::string_view name) {
  auto it = std::find_if(std::begin(kOperations), std::end(kOperations),
                         [&](const Operation& op) { return op.name == name; });
  return it == std::end(kOperations) ? nullptr : it;
}

}  // namespace zentrova::desktop
