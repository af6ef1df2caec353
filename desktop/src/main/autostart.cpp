/*
 * Turns start at logon on and off through one desktop entry whose presence is the whole state.
 * Enabling replaces the file, disabling deletes it, and the query only tests for it; each derives
 * the path afresh from the environment.
 */
#include "main/autostart.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include "main/window_rules.h"

namespace zentrova::desktop {
namespace {

// The quoting an Exec= line of a freedesktop .desktop file takes: the path in double
// quotes with ", `, $ and \ escaped.
QString QuoteExecArg(const QString& arg) {
  QString out = "\"";
  for (QChar c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  // Exec= reads % as the start of a field code, so /opt/50%/app is written as /opt/50%%/app.
  out.replace("%", "%%");
  return out;
}

}  // namespace

QString AutostartEntryPath() {
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME counts as unset, as the XDG base directory specification asks.
  if (config.isEmpty() || !QDir::isAbsolutePath(config)) config = QDir::homePath() + "/.config";
  return config + "/autostart/zentrova.desktop";
}

QString AutostartEntryText(const QString& program_path) {
  return QStringLiteral(
             "[Desktop Entry]\nType=Application\nName=Zentrova\n"
             "Comment=Zentrova local web development environment\nExec=%1 %2 %3\n"
             "Terminal=false\nX-GNOME-Autostart-enabled=true\n")
      .arg(QuoteExecArg(program_path), kStartupArg, kMinimizedArg);
}

Status EnableAutostart(const QString& program_path) {
  const QString path = AutostartEntryPath();
  if (!QDir().mkpath(QFileInfo(path).path())) {
    return Fail("cannot create " + QFileInfo(path).path().toStdString());
  }
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return Fail(file.errorString().toStdString());
  // QSaveFile remembers a failed write: commit() then returns false and the old entry stays.
  file.write(AutostartEntryText(program_path).toUtf8());
  if (!file.commit()) return Fail(file.errorString().toStdString());
  return {};
}

Status DisableAutostart() {
  QFile file(AutostartEntryPath());
  // An entry that is already gone counts as success.
  if (file.exists() && !file.remove()) return Fail(file.errorString().toStdString());
  return {};
}

bool IsAutostartEnabled() { return QFile::exists(AutostartEntryPath()); }

}  // namespace zentrova::desktop
