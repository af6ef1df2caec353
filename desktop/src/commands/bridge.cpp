#include "commands/bridge.h"

#include <QApplication>
#include <QBuffer>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <QWindow>
#include <thread>

#include "commands/grants.h"
#include "commands/installer.h"
#include "main/agent_link.h"
#include "main/autostart.h"
#include "main/ui_log.h"

namespace zentrova::desktop {
namespace {

QString JsonText(const QString& s) {
  QJsonArray a{s};
  QByteArray t = QJsonDocument(a).toJson(QJsonDocument::Compact);
  return QString::fromUtf8(t.mid(1, t.size() - 2));
}

QString JsonValueText(const QJsonValue& v) {
  QJsonArray a{v};
  QByteArray t = QJsonDocument(a).toJson(QJsonDocument::Compact);
  return QString::fromUtf8(t.mid(1, t.size() - 2));
}

// The icon the desktop shows for a file, as a PNG data address; null when
// there is none.
QString ExeIconJson(const QString& path) {
  QFileInfo info(path);
  if (path.isEmpty() || !info.exists()) return "null";
  const QIcon icon = QFileIconProvider().icon(info);
  const QPixmap pixmap = icon.pixmap(32, 32);
  if (pixmap.isNull()) return "null";
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!pixmap.toImage().convertToFormat(QImage::Format_RGBA8888).save(&buffer, "PNG")) {
    return "null";
  }
  return JsonText("data:image/png;base64," + QString::fromLatin1(png.toBase64()));
}

}  // namespace

DesktopBridge::DesktopBridge(QString label, DesktopHost* host, QObject* parent)
    : QObject(parent), label_(std::move(label)), host_(host) {}

DesktopBridge::Outcome DesktopBridge::Reject(const QString& text) {
  return {false, JsonText(text)};
}

DesktopBridge::Outcome DesktopBridge::FromError(const std::optional<std::string>& error) {
  if (error) return Reject(QString::fromStdString(*error));
  return Resolve("null");
}

void DesktopBridge::Emit(const QString& name, const QString& payload_json) {
  emit event(name, payload_json);
}

template <typename Work>
void DesktopBridge::RunAsTask(int call_id, Work work) {
  QPointer<DesktopBridge> self(this);
  std::thread([self, call_id, work = std::move(work)]() mutable {
    Outcome outcome = work();
    QMetaObject::invokeMethod(
        qApp,
        [self, call_id, outcome] {
          if (self) emit self->settled(call_id, outcome.ok, outcome.json);
        },
        Qt::QueuedConnection);
  }).detach();
}

void DesktopBridge::invoke(int call_id, const QString& operation, const QString& args_json) {
  const std::string op = operation.toStdString();
  if (!IsKnownOperation(op)) {
    emit settled(call_id, false, JsonText(QStringLiteral("command %1 not found").arg(operation)));
    return;
  }
  if (!IsGranted(label_.toStdString(), op)) {
    emit settled(
        call_id, false,
        JsonText(QStringLiteral("%1 not allowed on window \"%2\"").arg(operation, label_)));
    return;
  }
  QJsonObject args;
  if (!args_json.isEmpty()) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(args_json.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !(doc.isObject() || doc.isNull())) {
      emit settled(call_id, false,
                   JsonText(QStringLiteral("invalid args for command %1").arg(operation)));
      return;
    }
    args = doc.object();
  }
  if (operation.contains(':')) {
    Outcome outcome = RunWindowOperation(operation, args);
    emit settled(call_id, outcome.ok, outcome.json);
    return;
  }
  if (auto outcome = RunCommand(call_id, operation, args)) {
    emit settled(call_id, outcome->ok, outcome->json);
  }
}

std::optional<DesktopBridge::Outcome> DesktopBridge::RunCommand(int call_id, const QString& name,
                                                                const QJsonObject& args) {
  // Text arguments are required and must be texts.
  auto text_arg = [&](const char* key) -> std::optional<QString> {
    const QJsonValue v = args.value(key);
    if (!v.isString()) return std::nullopt;
    return v.toString();
  };
  auto missing = [&](const char* key) {
    return Reject(
        QStringLiteral("invalid args `%1` for command `%2`: missing or not a text").arg(key, name));
  };

  if (name == "app_close") {
    LogLine("app_close invoked - exiting cleanly");
    host_->Quit();
    return Resolve("null");
  }
  if (name == "hide_window") {
    // Hidden without a tray, the window could only come back through a
    // second start: it minimises there instead.
    if (auto* main = host_->Window(kMainWindow)) {
      if (host_->HasTray()) {
        main->hide();
      } else {
        main->showMinimized();
        LogLine("hide_window without a tray -> minimized");
      }
    }
    return Resolve("null");
  }
  if (name == "open_main_window") {
    host_->ShowMainWindow();
    return Resolve("null");
  }
  if (name == "agent_status") {
    // Bounded by the probe's time-outs (at most about 0.8 s).
    return Resolve(QString::fromStdString(ProbeAgent().ToJson()));
  }
  if (name == "get_exe_icon") {
    auto path = text_arg("path");
    if (!path) return missing("path");
    return Resolve(ExeIconJson(*path));
  }
  if (name == "run_installer") {
    auto installer = text_arg("installerPath");
    if (!installer) return missing("installerPath");
    auto dir = text_arg("installDir");
    if (!dir) return missing("installDir");
    // The agent's update check may take seconds: not on the GUI thread.
    RunAsTask(call_id, [installer = installer->toStdString(), dir = dir->toStdString()] {
      return FromError(RunInstaller(installer, dir));
    });
    return std::nullopt;
  }
  if (name == "agent_test") return Resolve(JsonText(kAgentTestGreeting));
  if (name == "start_agent") {
    RunAsTask(call_id, [] { return FromError(StartAgent()); });
    return std::nullopt;
  }
  if (name == "stop_agent") {
    RunAsTask(call_id, [] { return FromError(StopAgent()); });
    return std::nullopt;
  }
  if (name == "restart_agent") {
    RunAsTask(call_id, [] { return FromError(RestartAgent()); });
    return std::nullopt;
  }
  if (name == "pick_exe_file" || name == "pick_site_root_folder") {
    QWidget* parent = name == "pick_exe_file" ? host_->Window(kMainWindow) : nullptr;
    auto* dialog = new QFileDialog(parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    if (name == "pick_exe_file") {
      dialog->setFileMode(QFileDialog::ExistingFile);
      dialog->setNameFilter("Executable (*)");
      dialog->setFilter(QDir::AllDirs | QDir::Files | QDir::Executable | QDir::NoDotAndDotDot);
      dialog->setWindowModality(parent ? Qt::WindowModal : Qt::NonModal);
    } else {
      dialog->setFileMode(QFileDialog::Directory);
      dialog->setOption(QFileDialog::ShowDirsOnly);
    }
    QPointer<DesktopBridge> self(this);
    connect(dialog, &QFileDialog::finished, this, [self, dialog, call_id](int result) {
      if (!self) return;
      const QStringList chosen = dialog->selectedFiles();
      if (result == QDialog::Accepted && !chosen.isEmpty()) {
        emit self->settled(call_id, true, JsonText(chosen.first()));
      } else {
        emit self->settled(call_id, true, "null");
      }
    });
    dialog->open();
    return std::nullopt;
  }
  return Reject(QStringLiteral("command %1 not found").arg(name));
}

DesktopBridge::Outcome DesktopBridge::RunWindowOperation(const QString& name,
                                                         const QJsonObject& args) {
  if (name == "app:name") return Resolve(JsonText("Zentrova"));
  if (name == "app:version") return Resolve(JsonText(QCoreApplication::applicationVersion()));
  if (name == "autostart:enable") {
    const QString error = EnableAutostart(host_->ProgramPath());
    return error.isEmpty() ? Resolve("null") : Reject(error);
  }
  if (name == "autostart:disable") {
    const QString error = DisableAutostart();
    return error.isEmpty() ? Resolve("null") : Reject(error);
  }
  if (name == "autostart:is-enabled") return Resolve(IsAutostartEnabled() ? "true" : "false");
  if (name.startsWith("opener:")) {
    const QString target = args.value(name == "opener:open-url" ? "url" : "path").toString();
    if (target.isEmpty()) return Reject(QStringLiteral("invalid args for command %1").arg(name));
    if (name == "opener:open-url") {
      if (!IsOpenableUrl(target.toStdString())) {
        return Reject(QStringLiteral("%1 is not allowed by the opener's scope").arg(target));
      }
      return QDesktopServices::openUrl(QUrl(target)) ? Resolve("null")
                                                     : Reject("cannot open " + target);
    }
    QString path = target;
    if (name == "opener:reveal-item") path = QFileInfo(target).absolutePath();
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path)) ? Resolve("null")
                                                                : Reject("cannot open " + path);
  }

  QWebEngineView* window = host_->Window(label_.toStdString());
  if (!window) return Reject(QStringLiteral("window %1 not found").arg(label_));
  const double scale = window->devicePixelRatioF();
  if (name == "window:is-maximized") return Resolve(window->isMaximized() ? "true" : "false");
  if (name == "window:is-minimized") return Resolve(window->isMinimized() ? "true" : "false");
  if (name == "window:is-visible") return Resolve(window->isVisible() ? "true" : "false");
  if (name == "window:scale-factor") return Resolve(JsonValueText(scale));
  if (name == "window:inner-size") {
    QJsonObject size{{"width", qRound(window->width() * scale)},
                     {"height", qRound(window->height() * scale)}};
    return Resolve(QString::fromUtf8(QJsonDocument(size).toJson(QJsonDocument::Compact)));
  }
  if (name == "window:minimize") window->showMinimized();
  if (name == "window:maximize") window->showMaximized();
  if (name == "window:unmaximize") window->showNormal();
  if (name == "window:toggle-maximize") {
    window->isMaximized() ? window->showNormal() : window->showMaximized();
  }
  if (name == "window:close") window->close();
  if (name == "window:hide") window->hide();
  if (name == "window:set-size") {
    const double w = args.value("width").toDouble(-1), h = args.value("height").toDouble(-1);
    if (w <= 0 || h <= 0 || w > 10000 || h > 10000) {
      return Reject("invalid args for command window:set-size");
    }
    if (window->minimumWidth() == window->maximumWidth()) {  // a fixed-size window
      window->setFixedSize(qRound(w), qRound(h));
    } else {
      window->resize(qRound(w), qRound(h));
    }
  }
  if (name == "window:set-min-size") {
    const double w = args.value("width").toDouble(-1), h = args.value("height").toDouble(-1);
    if (w < 0 || h < 0 || w > 10000 || h > 10000) {
      return Reject("invalid args for command window:set-min-size");
    }
    window->setMinimumSize(qRound(w), qRound(h));
  }
  // A frameless window moves and resizes through the window manager, which
  // takes over the pointer from the press the page saw; true when it did.
  if (name == "window:start-drag") {
    QWindow* handle = window->windowHandle();
    return Resolve(handle && handle->startSystemMove() ? "true" : "false");
  }
  if (name == "window:start-resize") {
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
    const QString edge = args.value("edge").toString();
    for (const auto& [text, edges] : kEdges) {
      if (edge == QLatin1String(text)) {
        QWindow* handle = window->windowHandle();
        return Resolve(handle && handle->startSystemResize(edges) ? "true" : "false");
      }
    }
    return Reject("invalid args for command window:start-resize");
  }
  if (name == "webview:set-zoom") {
    const double factor = args.value("value").toDouble(0);
    if (factor < 0.25 || factor > 5) return Reject("invalid args for command webview:set-zoom");
    window->setZoomFactor(factor);
  }
  return Resolve("null");
}

QString BridgeScript() {
  QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QString channel_js = QString::fromUtf8(file.readAll());
  return QStringLiteral(R"JS((function () {
  'use strict';
  if (window.__ZENTROVA_DESKTOP__ || typeof qt === 'undefined' || !qt.webChannelTransport) return;
%1
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  const bridge = new Promise(function (resolve) {
    new QWebChannel(qt.webChannelTransport, function (channel) {
      const b = channel.objects.zentrovaBridge;
      b.settled.connect(function (id, ok, json) {
        const p = pending.get(id);
        if (!p) return;
        pending.delete(id);
        let value = null;
        try { value = JSON.parse(json); } catch (e) { value = json; }
        ok ? p.resolve(value) : p.reject(value);
      });
      b.event.connect(function (name, json) {
        let payload = null;
        try { payload = JSON.parse(json); } catch (e) { payload = json; }
        (listeners.get(name) || []).slice().forEach(function (cb) {
          try { cb({ event: name, payload: payload }); } catch (e) { console.error(e); }
        });
      });
      resolve(b);
    });
  });
  Object.defineProperty(window, '__ZENTROVA_DESKTOP__', {
    value: Object.freeze({
      invoke: function (operation, args) {
        return bridge.then(function (b) {
          return new Promise(function (resolve, reject) {
            const id = nextId++;
            pending.set(id, { resolve: resolve, reject: reject });
            b.invoke(id, String(operation), JSON.stringify(args || {}));
          });
        });
      },
      listen: function (name, callback) {
        const list = listeners.get(name) || [];
        list.push(callback);
        listeners.set(name, list);
        return Promise.resolve(function () {
          const l = listeners.get(name) || [];
          const i = l.indexOf(callback);
          if (i >= 0) l.splice(i, 1);
        });
      },
      label: function () { return bridge.then(function (b) { return b.label; }); }
    }),
    writable: false,
    configurable: false
  });
})();
)JS")
      .arg(channel_js);
}

void InstallBridge(QWebEnginePage* page, DesktopBridge* bridge) {
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("zentrovaBridge"), bridge);
  page->setWebChannel(channel);
  QWebEngineScript script;
  script.setName(QStringLiteral("zentrova-desktop-bridge"));
  script.setSourceCode(BridgeScript());
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page->scripts().insert(script);
}

}  // namespace zentrova::desktop
