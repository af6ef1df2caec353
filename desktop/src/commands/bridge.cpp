/*
 * Carries a page's calls to the operation table and the answers back. InstallBridge puts the
 * bridge object on the page's web channel and injects the page-side script; a call then reaches
 * invoke, which finds the operation, checks the window's grant, parses the arguments and hands its
 * handler an Answer. Handlers reply through that Answer at once or later, and work done on another
 * thread comes back through the GUI thread's event queue.
 */
#include "commands/bridge.h"

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <thread>

#include "commands/grants.h"
#include "commands/operations.h"

namespace zentrova::desktop {
namespace {

// Where the page-side script takes Qt's qwebchannel.js.
constexpr char kChannelMarker[] = "/* qwebchannel.js */";

QString ReadResource(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

}  // namespace

QString JsonText(const QString& text) {
  // The text is wrapped in an array because QJsonDocument takes only an array or object at its top
  // level; the brackets are then cut off. For a"b the array is ["a\"b"], 8 bytes, and mid(1, 6)
  // leaves "a\"b".
  QByteArray t = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
  return QString::fromUtf8(t.mid(1, t.size() - 2));
}

void Answer::operator()(const Reply& reply) const {
  // The QPointer turns null when the bridge is destroyed, so a reply that comes after its window
  // is dropped.
  if (!bridge_) return;
  if (reply) {
    emit bridge_->settled(call_id_, true, *reply);
  } else {
    emit bridge_->settled(call_id_, false, JsonText(QString::fromStdString(reply.error())));
  }
}

void Answer::FromThread(std::function<Reply()> work) const {
  // The thread is detached and may outlive the caller's Answer, so it holds a copy.
  std::thread([answer = *this, work = std::move(work)] {
    Reply reply = work();
    QMetaObject::invokeMethod(
        qApp, [answer, reply] { answer(reply); }, Qt::QueuedConnection);
  }).detach();
}

DesktopBridge::DesktopBridge(QString label, DesktopHost* host, QObject* parent)
    : QObject(parent), label_(std::move(label)), host_(host) {}

void DesktopBridge::Emit(const QString& name, const QString& payload_json) {
  emit event(name, payload_json);
}

void DesktopBridge::invoke(int call_id, const QString& operation, const QString& args_json) {
  const Answer answer(this, call_id);
  const std::string name = operation.toStdString();
  const Operation* op = FindOperation(name);
  if (!op) {
    return answer(Fail(QStringLiteral("command %1 not found").arg(operation).toStdString()));
  }
  // Checked after the lookup, so an unknown name is reported as not found rather than not allowed.
  if (!IsGranted(label_.toStdString(), name)) {
    return answer(Fail(
        QStringLiteral("%1 not allowed on window \"%2\"").arg(operation, label_).toStdString()));
  }
  // Empty text leaves args an empty object. A top-level array parses without error but is refused,
  // since handlers look arguments up by key.
  QJsonObject args;
  if (!args_json.isEmpty()) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(args_json.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !(doc.isObject() || doc.isNull())) {
      return answer(
          Fail(QStringLiteral("invalid args for command %1").arg(operation).toStdString()));
    }
    args = doc.object();
  }
  // The Call refers to locals of this function, so a handler that answers later must copy what it
  // needs, the Answer included, before it returns.
  op->run(Call{.name = operation, .args = args, .label = label_, .host = *host_, .answer = answer});
}

QString BridgeScript() {
  const QString channel_js = ReadResource(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString front = ReadResource(QStringLiteral(":/zentrova/bridge_front.js"));
  // Without the marker the replacement would change nothing and the script would lack the channel
  // code, so that counts as a failure too.
  if (channel_js.isEmpty() || !front.contains(QLatin1String(kChannelMarker))) return {};
  return front.replace(QLatin1String(kChannelMarker), channel_js);
}

void InstallBridge(QWebEnginePage* page, DesktopBridge* bridge) {
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("zentrovaBridge"), bridge);
  page->setWebChannel(channel);
  QWebEngineScript script;
  script.setName(QStringLiteral("zentrova-desktop-bridge"));
  script.setSourceCode(BridgeScript());
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  // The main world is the one the page's own scripts run in, so they can see what this script
  // defines.
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page->scripts().insert(script);
}

}  // namespace zentrova::desktop
