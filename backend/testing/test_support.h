#pragma once

// Helpers for tests that use real sockets, files and processes.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"

namespace zentrova::testing {

// A fresh folder under /tmp (mode 0755), removed with everything in it when
// the object is destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void WriteText(const std::filesystem::path& path, const std::string& text);
std::string ReadText(const std::filesystem::path& path);

// A file's text, inode and permission bits: an edit that replaces the file
// shows as a new inode, one that writes nothing keeps all three.
struct FileState {
  std::string text;
  unsigned long inode = 0;
  unsigned mode = 0;
  bool operator==(const FileState&) const = default;
};
FileState StateOf(const std::filesystem::path& path);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A socket on 127.0.0.1 held for a test's lifetime, without SO_REUSEADDR:
// Listening() takes the port the way a foreign server does; BoundOnly()
// keeps others from binding it while a connect finds nothing there.
class LoopbackSocket {
 public:
  static LoopbackSocket Listening(int port = 0);
  static LoopbackSocket BoundOnly(int port);
  LoopbackSocket(LoopbackSocket&& other) noexcept;
  LoopbackSocket& operator=(LoopbackSocket&&) = delete;
  ~LoopbackSocket();
  int port() const { return port_; }
  // Closes it now (the port becomes free).
  void Release();

 private:
  LoopbackSocket(int port, bool listen);
  int fd_ = -1;
  int port_ = 0;
};

// Another local account (nobody) listening on 127.0.0.1:port (0: a port the
// system picks), from a child process of its own named `name` (its image name,
// when given: another account may call its program anything). Each
// connection is answered "HTTP/1.1 200 OK" with the body "squatter". The
// child is ended with the object. Needs root; port() is 0 when it could not
// listen.
class OtherAccountsListener {
 public:
  enum class Serving {
    kEachConnection,  // one answer per connection, which it then closes
    // The first connection only, every request on it (kept alive); the
    // listener is closed as soon as that connection is accepted, so that
    // nobody listens on the port any more while it is served.
    kOneConnectionThenClose,
  };
  explicit OtherAccountsListener(int port = 0, const std::string& name = "",
                                 Serving serving = Serving::kEachConnection);
  ~OtherAccountsListener();
  OtherAccountsListener(const OtherAccountsListener&) = delete;
  OtherAccountsListener& operator=(const OtherAccountsListener&) = delete;
  int port() const { return port_; }
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int port_ = 0;
};

// The test program's environment less what sudo and pkexec set
// (SUDO_UID, SUDO_USER, PKEXEC_UID): an installer run with it makes a root
// folder as root's, however the tests were started.
std::vector<std::string> EnvironmentNotInvoked();

// A TCP connection to 127.0.0.1:port (close-on-exec); an invalid descriptor
// when the connect fails.
platform::UniqueFd ConnectLoopback(int port);

// A listener on 127.0.0.1 (port chosen by the system) whose accept queue is
// held full: new connections to it time out, their handshakes dropped, while
// it still listens, as a server swamped by clients looks to a connect probe.
// Throws when the queue cannot be filled so.
struct FullQueueListener {
  platform::UniqueFd listener;
  std::vector<platform::UniqueFd> clients;  // the connections filling the queue
  int port = 0;
};
FullQueueListener ListenWithFullQueue();

// The first address the system's resolver gives for the name (through the
// hosts file, as `getent hosts` asks); "" when it gives none.
std::string ResolveHost(const std::string& name);

// Asks `done` at once and then every `interval` until it answers true or
// `bound` has passed; its last answer. It is asked once more after the
// bound, so a condition met just then counts. The one polling loop of the
// tests: a bounded wait for something that has no event to wait on.
bool WaitUntil(std::chrono::milliseconds bound, const std::function<bool()>& done,
               std::chrono::milliseconds interval = std::chrono::milliseconds(10));

// Polls every 20 ms until a TCP connect to 127.0.0.1:port succeeds.
bool WaitForPort(int port, std::chrono::milliseconds bound);
// Polls every 20 ms until a TCP connect to 127.0.0.1:port fails.
bool WaitForPortClosed(int port, std::chrono::milliseconds bound);

// Polls every 10 ms until the file holds a whole first line and returns it
// (without its line feed); "" when none was written within the bound.
std::string WaitForFirstLine(const std::filesystem::path& path, std::chrono::milliseconds bound);

// Polls every 10 ms until the process is gone (or a zombie).
bool WaitForProcessGone(int pid, std::chrono::milliseconds bound);
bool ProcessAlive(int pid);

struct HttpResponse {
  int status = 0;                              // 0 when the request failed
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string error;
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
  bool has_header(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
};

// Sets an environment variable of this process (or unsets it, for nullopt)
// for a scope and puts the old value back. Not for tests that run threads
// reading the environment meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const std::optional<std::string>& value);
  const char* name_;
  std::optional<std::string> old_;
};

// One HTTP/1.1 request on a fresh connection to 127.0.0.1:port ("Connection:
// close" is sent unless `headers` has a Connection field, which must then
// say close). `headers` are sent as given; Host defaults to
// 127.0.0.1:port unless given. The reply may take up to `wait` between
// reads (a minute: creating a database runs its installer and a temporary
// server, which on a machine busy with other tests takes well over ten
// seconds); past it, the error is "no response within <wait> s".
HttpResponse Http(int port, const std::string& method, const std::string& target,
                  const std::map<std::string, std::string>& headers = {},
                  const std::string& body = "",
                  std::chrono::seconds wait = std::chrono::seconds(60));

// A browser session of a mail catcher's inbox on 127.0.0.1:<http_port>, as
// an opening starts one: a one-time key left in its keys' folder
// `access_dir` (<instanceDir>/access) the way the agent leaves it (the
// file given to the folder's owner), then taken with a request from this
// process. The Cookie header's value ("zentrova_mail_<port>=<secret>"), or
// "" when the catcher gave no session.
std::string InboxSessionCookie(const std::filesystem::path& access_dir, int http_port);

// Runs the test `name` ("Suite.DISABLED_Case") of this test program in a
// process of its own, with `env` set and, when `uid` is given, as that
// account (with its own group, no others): for a test that does what its
// process cannot undo (a mount namespace of its own, another account). ""
// when it passed, else how the process ended.
std::string RunTestInOwnProcess(const std::string& name,
                                const std::map<std::string, std::string>& env,
                                std::optional<unsigned> uid = std::nullopt);

}  // namespace zentrova::testing
