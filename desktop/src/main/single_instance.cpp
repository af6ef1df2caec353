/*
 * Uses a file lock to decide whether this process becomes the running instance or hands its start
 * over to one. Claim checks the private folder, then tries the lock: the holder listens on a
 * socket in the same folder, and a process that finds the lock taken sends one line of JSON there
 * and waits for "ok". The lock alone settles who is first, so its holder may delete a leftover
 * socket file. OnNewConnection reads the line in the holder, answers it and emits SecondInstance.
 * The lock lasts as long as lock_fd_ stays open.
 */
#include "main/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

namespace zentrova::desktop {
namespace {

// Counts only the sleeps between tries: 5000 / 100 gives up to 50 tries. The socket waits inside a
// try come on top.
constexpr int kHandOverMs = 5000;

QString SocketPath() { return SingleInstance::RuntimeFolder() + "/desktop.sock"; }

// A private folder of ours: created 0700, refused when someone else owns it
// or others may write it.
Status EnsurePrivateFolder(const QString& folder) {
  const QByteArray path = QFile::encodeName(folder);
  // A folder left by an earlier run is fine here; the check below decides whether it may be used.
  if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
    return Fail(QStringLiteral("cannot create %1: %2").arg(folder, strerror(errno)).toStdString());
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in the folder's place fails S_ISDIR. Mask 022
  // is write permission for group and others: mode 0755 passes, 0775 is refused.
  if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 022) != 0) {
    return Fail(
        QStringLiteral("%1 is not a private folder of this user").arg(folder).toStdString());
  }
  return {};
}

}  // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::~SingleInstance() {
  // The server closes before the lock is released, so a successor that gets the lock does not meet
  // this one still listening.
  if (server_) server_->close();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

QString SingleInstance::RuntimeFolder() {
  // Never a shared folder such as /tmp: another account could take the name
  // first and so keep this program from starting, or receive its hand-over.
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir(QString::fromLocal8Bit(runtime)).exists()) {
    return QString::fromLocal8Bit(runtime) + "/zentrova";
  }
  const QString session_runtime = QStringLiteral("/run/user/%1").arg(::geteuid());
  struct stat st {};
  if (::stat(QFile::encodeName(session_runtime).constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == ::geteuid()) {
    return session_runtime + "/zentrova";
  }
  const QByteArray cache = qgetenv("XDG_CACHE_HOME");
  // Only an absolute XDG_CACHE_HOME counts; an empty or relative one falls back to ~/.cache.
  const QString base = !cache.isEmpty() && cache.startsWith('/') ? QString::fromLocal8Bit(cache)
                                                                 : QDir::homePath() + "/.cache";
  // EnsurePrivateFolder creates just the last path level, so the base has to exist first.
  QDir().mkpath(base);
  return base + "/zentrova-runtime";
}

Result<SingleInstance::Role> SingleInstance::Claim(const QStringList& arguments,
                                                   const QString& working_dir) {
  if (auto folder = EnsurePrivateFolder(RuntimeFolder()); !folder) return Fail(folder.error());
  const QByteArray lock_path = QFile::encodeName(RuntimeFolder() + "/desktop.lock");
  // O_CLOEXEC keeps the descriptor out of programs started from here, which could otherwise hold
  // the lock after this process ends.
  lock_fd_ = ::open(lock_path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0) {
    return Fail(std::string("cannot open the instance lock: ") + strerror(errno));
  }
  // LOCK_NB fails at once instead of waiting. The kernel drops the lock when its holder dies, so a
  // crash leaves none behind.
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(SocketPath());  // a socket file left by a crashed instance
    if (!server_->listen(SocketPath())) {
      return Fail(QStringLiteral("cannot listen on %1: %2")
                      .arg(SocketPath(), server_->errorString())
                      .toStdString());
    }
    // Connections are reported from the event loop, so the caller can still connect to
    // SecondInstance after Claim returns.
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::OnNewConnection);
    return Role::kPrimary;
  }
  ::close(lock_fd_);
  lock_fd_ = -1;

  // Another instance holds the lock; it may still be setting up its socket.
  QJsonObject message{{"arguments", QJsonArray::fromStringList(arguments)}, {"cwd", working_dir}};
  // Compact JSON holds no raw line feed, so the one added here marks the end of the message for
  // readLine.
  const QByteArray payload = QJsonDocument(message).toJson(QJsonDocument::Compact) + "\n";
  for (int waited = 0; waited < kHandOverMs; waited += 100) {
    QLocalSocket socket;
    socket.connectToServer(SocketPath());
    if (socket.waitForConnected(500)) {
      socket.write(payload);
      if (socket.waitForBytesWritten(1000) && socket.waitForReadyRead(2000) &&
          socket.readLine().trimmed() == "ok") {
        return Role::kHandedOver;
      }
    }
    QThread::msleep(100);
  }
  return Fail("another instance holds the lock but does not answer");
}

void SingleInstance::OnNewConnection() {
  // One signal can stand for several waiting connections, so the queue is emptied.
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      // An incomplete line stays buffered until more data arrives; over 1 MiB (1 << 20 bytes)
      // without a line feed ends the connection.
      if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > 1 << 20) socket->abort();
        return;
      }
      const QJsonObject message = QJsonDocument::fromJson(socket->readLine()).object();
      // Answered before the signal is emitted, so slow handlers do not use up the sender's wait.
      socket->write("ok\n");
      socket->flush();
      socket->disconnectFromServer();
      QStringList arguments;
      for (const auto& a : message.value("arguments").toArray()) arguments << a.toString();
      emit SecondInstance(arguments, message.value("cwd").toString());
    });
  }
}

}  // namespace zentrova::desktop
