#pragma once

// The desktop bridge: the one object each window's page reaches over
// QWebChannel. A page calls
//   window.__ZENTROVA_DESKTOP__.invoke(operation, args) -> Promise
// for a desktop command ("agent_status", ...) or a window operation
// ("window:minimize", ...), and listen(event, callback) for events such as
// "agent:status". Each window gets its own bridge, labelled with the
// window's label; every call is checked against that label's grants
// (grants.h) here, before anything runs.
//
// Calls arrive on the GUI thread. Commands that block (agent start, stop,
// restart, the installer) run on a thread of their own and answer when they
// end; the rest answer at once. Each call is answered exactly once through
// the `settled` signal.

#include <QObject>
#include <QString>
#include <optional>
#include <string>
#include <string_view>

class QWebEnginePage;
class QWebEngineView;
class QJsonObject;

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
  struct Outcome {
    bool ok;
    QString json;
  };
  static Outcome Resolve(QString json) { return {true, std::move(json)}; }
  static Outcome Reject(const QString& text);
  static Outcome FromError(const std::optional<std::string>& error);

  // Runs `work` on a thread of its own and answers with its outcome.
  template <typename Work>
  void RunAsTask(int call_id, Work work);

  std::optional<Outcome> RunCommand(int call_id, const QString& name, const QJsonObject& args);
  Outcome RunWindowOperation(const QString& name, const QJsonObject& args);

  QString label_;
  DesktopHost* host_;
};

// The fixed greeting of agent_test (15 characters).
inline constexpr char kAgentTestGreeting[] = "Hello, Zentrova";

// Puts `bridge` on `page`'s web channel and injects the page-side script
// (Qt's qwebchannel.js and the bridge front) before the page's own scripts.
void InstallBridge(QWebEnginePage* page, DesktopBridge* bridge);

// The page-side script; empty when Qt's qwebchannel.js cannot be read.
QString BridgeScript();

}  // namespace zentrova::desktop
