#pragma once

// One running desktop program per user. The first start holds a lock file
// and listens on a local socket in the user's runtime folder
// ($XDG_RUNTIME_DIR/zentrova, else /run/user/<uid>/zentrova, else
// ~/.cache/zentrova-runtime; mode 0700 and ours, never a folder others share);
// a later start hands its arguments and working folder to it over the socket
// and ends with exit code 0.

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

#include "main/status.h"

class QLocalServer;

namespace zentrova::desktop {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  enum class Role { kPrimary, kHandedOver };

  explicit SingleInstance(QObject* parent = nullptr);
  ~SingleInstance() override;

  // Takes the lock and listens (kPrimary), or hands `arguments` and
  // `working_dir` to the running instance (kHandedOver); an error when
  // neither works.
  Result<Role> Claim(const QStringList& arguments, const QString& working_dir);

  // The folder that holds the lock and the socket.
  static QString RuntimeFolder();

 signals:
  // A later start's arguments (program path first) and working folder.
  void SecondInstance(const QStringList& arguments, const QString& working_dir);

 private:
  void OnNewConnection();

  int lock_fd_ = -1;
  QLocalServer* server_ = nullptr;
};

}  // namespace zentrova::desktop
