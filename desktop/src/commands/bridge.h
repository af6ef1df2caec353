#pragma once

// The desktop bridge: the one object each window's page reaches over
// QWebChannel. A page calls
//   window.__ZENTROVA_DESKTOP__.invoke(operation, args) -> Promise
// for a desktop command ("agent_status", ...) or a window operation
// ("window:minimize", ...), and listen(event, callback) for events such as
// "agent:status". Each window gets its own bridge, labelled with the
// window's label; every call is checked against that label's grants
// (grants.h) here, before anything runs. What an operation does is its row
// of the operation table (operations.h).
//
// Calls arrive on the GUI thread. Operations that block (the agent's
// status, start, stop and restart, the installer) run on a thread of their
// own and answer when they end; the rest answer at once. Each call is
// answered exactly once through the `settled` signal.

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <string_view>

#include "main/status.h"

class QWebEnginePage;
class QWebEngineView;

namespace zentrova::desktop {

// What the bridge needs of the running program.
class DesktopHost {
 public:
  virtual ~DesktopHost() = default;
  // The window with that label, or nullptr.
  virtual QWebEngineView* Window(std::string_view label) = 0;
  // Shows, restores and focuses the main window (no log line).
  virtual void ShowMainWindow() = 0;
  // Ends the event loop with exit code 0.
  virtual void Quit() = 0;
  // The program path the autostart entry starts.
  virtual QString ProgramPath() = 0;
  // Whether a tray shows our icon, so a hidden main window can come back.
  virtual bool HasTray() const = 0;
};

class DesktopBridge : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString label READ label CONSTANT)

 public:
  DesktopBridge(QString label, DesktopHost* host, QObject* parent = nullptr);

  QString label() const { return label_; }

  // Runs `operation` with the JSON object `args_json` for the calling page;
  // the answer comes as settled(call_id, ok, JSON result or error string).
  Q_INVOKABLE void invoke(int call_id, const QString& operation, const QString& args_json);

  // Sends an event to this window's listeners.
  void Emit(const QString& name, const QString& payload_json);

 signals:
  void settled(int call_id, bool ok, const QString& result_json);
  void event(const QString& name, const QString& payload_json);

 private:
  QString label_;
  DesktopHost* host_;
};

// What an operation answers: the JSON text of its value, or the error the
// page's promise rejects with.
using Reply = Result<QString>;

// The JSON text of a string (for a Reply).
QString JsonText(const QString& text);

// The answer to one call, given exactly once, now or later; it goes to the
// page on the GUI thread, and nowhere once the bridge is gone.
class Answer {
 public:
  Answer(DesktopBridge* bridge, int call_id) : bridge_(bridge), call_id_(call_id) {}

  // On the GUI thread.
  void operator()(const Reply& reply) const;

  // Runs `work` on a thread of its own and answers with its reply.
  void FromThread(std::function<Reply()> work) const;

 private:
  QPointer<DesktopBridge> bridge_;
  int call_id_;
};

// One granted call, as its operation's handler gets it.
struct Call {
  const QString& name;
  const QJsonObject& args;
  const QString& label;  // the calling window's
  DesktopHost& host;
  Answer answer;
};

// The fixed greeting of agent_test (15 characters).
inline constexpr char kAgentTestGreeting[] = "Hello, Zentrova";

// Puts `bridge` on `page`'s web channel and injects the page-side script
// (Qt's qwebchannel.js and the bridge front) before the page's own scripts.
void InstallBridge(QWebEnginePage* page, DesktopBridge* bridge);

// The page-side script; empty when Qt's qwebchannel.js or the bridge front
// cannot be read.
QString BridgeScript();

}  // namespace zentrova::desktop
