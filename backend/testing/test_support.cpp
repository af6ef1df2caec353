/*
 * Gives tests temporary folders, loopback sockets, bounded waits, a small HTTP client, scoped
 * environment variables and child processes. The waits share one polling loop, WaitUntil; those
 * for ports probe with ConnectLoopback, which also opens the HTTP client's connection. Objects
 * that hold a folder, a socket, a forked listener or a variable's old value give it back in their
 * destructors, so a test that returns early still cleans up. Where the port is left to the kernel,
 * the code binds port 0 and reads the number back with getsockname.
 */
#include "testing/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/process.h"
#include "platform/random.h"
#include "platform/system.h"

namespace zentrova::testing {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TempDir::TempDir() {
  // mkdtemp replaces the six X in place, so it needs a writable string of our own. It makes the
  // folder with mode 0700; the chmod then lets programs of other accounts reach the files in it.
  std::string tmpl = "/tmp/zentrova-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  ::chmod(tmpl.c_str(), 0755);
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The overload with an error code does not throw on a failed removal, as a destructor must not.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Makes missing parent folders and replaces old contents. The stream closes on return, so a reader
// that comes next finds the whole text.
void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that is missing or unreadable gives "", the same as an empty one; callers that must tell
// them apart check for existence themselves.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The inode tells a file replaced by a rename from one rewritten in place, even when the text is
// equal. stat follows links, so the state is that of the target.
FileState StateOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw std::runtime_error("stat " + path.string() + ": " + std::strerror(errno));
  }
  return {ReadText(path), static_cast<unsigned long>(st.st_ino),
          static_cast<unsigned>(st.st_mode & 07777)};
}

// The port is free at the moment it is read, but nothing reserves it after the close, so callers
// should bind it soon.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Asks the system's own name lookup, so /etc/hosts counts too. An unknown name, a failed start and
// a timeout all give "".
std::string ResolveHost(const std::string& name) {
  platform::SpawnOptions getent;
  getent.program = "/usr/bin/getent";
  getent.args = {"hosts", name};
  auto run = platform::RunCommand(getent, std::chrono::seconds(10));
  if (!run || run->status.code != 0) return "";
  std::istringstream fields(run->out);
  std::string address;
  fields >> address;
  return address;
}

// The caller owns the connection. Any failure gives an invalid descriptor, not an exception, which
// lets the port waits use it as a probe.
platform::UniqueFd ConnectLoopback(int port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return platform::UniqueFd(-1);
  }
  return fd;
}

FullQueueListener ListenWithFullQueue() {
  FullQueueListener full;
  full.listener = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // A backlog of 0 still lets Linux queue a connection, which is why the queue is filled below and
  // not taken as full. getsockname runs last and puts the chosen port into addr, which the clients
  // then connect to.
  if (!full.listener.valid() ||
      ::bind(full.listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(full.listener.get(), 0) != 0 ||
      ::getsockname(full.listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  full.port = ntohs(addr.sin_port);
  // Nobody accepts: each connection that completes stays in the queue, until
  // one no longer completes.
  for (int i = 0; i < 16; ++i) {
    // Non-blocking, because a connect to a full queue would otherwise hang here while the kernel
    // retries.
    platform::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    int rc = ::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    pollfd p{client.get(), POLLOUT, 0};
    // errno is read only when connect failed. A connection still pending after 200 ms is the sign
    // that the queue is full.
    const bool connected = rc == 0 || (errno == EINPROGRESS && ::poll(&p, 1, 200) == 1);
    // Stored before the check, so the result also owns the last, unfinished connection.
    full.clients.push_back(std::move(client));
    if (!connected) return full;
  }
  throw std::runtime_error("the accept queue of 127.0.0.1:" + std::to_string(full.port) +
                           " did not fill");
}

LoopbackSocket::LoopbackSocket(int port, bool listen)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (listen && ::listen(fd_, 16) != 0)) {
    throw std::runtime_error("cannot hold 127.0.0.1:" + std::to_string(port));
  }
  // Reads the real port back, which differs from the argument when that was 0.
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

// Clients can connect although nobody accepts: the kernel completes connections into the queue.
LoopbackSocket LoopbackSocket::Listening(int port) { return LoopbackSocket(port, true); }
// The port is taken, so nobody else can bind it, yet connections to it are refused.
LoopbackSocket LoopbackSocket::BoundOnly(int port) { return LoopbackSocket(port, false); }

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
LoopbackSocket::LoopbackSocket(LoopbackSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

LoopbackSocket::~LoopbackSocket() { Release(); }

std::vector<std::string> EnvironmentNotInvoked() {
  std::vector<std::string> env = platform::EnvironmentEntries();
  // Drops the variables by which sudo and pkexec name the account that called them. The "=" in
  // each prefix keeps longer names that merely begin alike.
  std::erase_if(env, [](const std::string& entry) {
    return entry.starts_with("SUDO_UID=") || entry.starts_with("SUDO_USER=") ||
           entry.starts_with("PKEXEC_UID=");
  });
  return env;
}

// Forks a child that becomes nobody, listens on the port and answers with a fixed reply. The
// parent returns once the child has reported its port through the pipe or has failed.
OtherAccountsListener::OtherAccountsListener(int port, const std::string& name, Serving serving) {
  const passwd* nobody = ::getpwnam("nobody");
  int ready[2];
  if (nobody == nullptr || ::pipe2(ready, O_CLOEXEC) != 0) return;
  // Copied before the fork: getpwnam is not async-signal-safe, so the child cannot look the
  // account up itself.
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here: the test program has threads.
    ::close(ready[0]);
    // The group goes first, since a process that has given up root's uid may no longer change its
    // gid.
    if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
    if (!name.empty()) ::prctl(PR_SET_NAME, name.c_str());
    socklen_t len = sizeof at;
    const int l = ::socket(AF_INET, SOCK_STREAM, 0);
    if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(l, 16) != 0 || ::getsockname(l, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
      ::_exit(3);
    }
    const int bound = ntohs(at.sin_port);
    (void)!::write(ready[1], &bound, sizeof bound);
    ::close(ready[1]);
    // "squatter" has 8 letters, matching Content-Length. The writes send sizeof reply - 1 bytes to
    // leave out the closing null.
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nsquatter";
    // Here the listener closes after the first accept, so new connections are refused while the
    // open one gets a reply for each read until the client closes it.
    if (serving == Serving::kOneConnectionThenClose) {
      int c = -1;
      while ((c = ::accept(l, nullptr, nullptr)) < 0) {
      }
      ::close(l);
      char buffer[4096];
      while (::read(c, buffer, sizeof buffer) > 0) (void)!::write(c, reply, sizeof reply - 1);
      ::_exit(0);
    }
    for (;;) {
      const int c = ::accept(l, nullptr, nullptr);
      if (c < 0) continue;
      char buffer[4096];
      (void)!::read(c, buffer, sizeof buffer);
      (void)!::write(c, reply, sizeof reply - 1);
      ::close(c);
    }
  }
  ::close(ready[1]);
  // A child that fails exits without writing, and the read then returns 0 and the port becomes 0.
  // This needs the parent's write end closed first; otherwise the read would wait forever.
  if (pid_ > 0 && ::read(ready[0], &port_, sizeof port_) != static_cast<ssize_t>(sizeof port_)) {
    port_ = 0;
  }
  ::close(ready[0]);
}

OtherAccountsListener::~OtherAccountsListener() {
  // Guards the kill: pid 0 would signal this process's own group, and -1 every process it may
  // signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// May be called repeatedly; the destructor calls it again after an early release.
void LoopbackSocket::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Tests the condition before the deadline, so a bound of 0 still checks once. It can overrun the
// bound by one interval plus the time the condition itself takes.
bool WaitUntil(std::chrono::milliseconds bound, const std::function<bool()>& done,
               std::chrono::milliseconds interval) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

// Each probe is a real connection that the server accepts and sees closed without a request.
bool WaitForPort(int port, std::chrono::milliseconds bound) {
  return WaitUntil(
      bound, [port] { return ConnectLoopback(port).valid(); }, std::chrono::milliseconds(20));
}

bool WaitForPortClosed(int port, std::chrono::milliseconds bound) {
  return WaitUntil(
      bound, [port] { return !ConnectLoopback(port).valid(); }, std::chrono::milliseconds(20));
}

// Only a line ended by a newline counts, so a line still being written is not returned cut short.
// Gives "" when the time runs out.
std::string WaitForFirstLine(const fs::path& path, std::chrono::milliseconds bound) {
  std::string line;
  (void)WaitUntil(bound, [&] {
    std::string content = fs::exists(path) ? ReadText(path) : "";
    auto nl = content.find('\n');
    if (nl == std::string::npos) return false;
    line = content.substr(0, nl);
    return true;
  });
  return line;
}

bool ProcessAlive(int pid) {
  // Signal 0 is not delivered, it only checks that the process can be signalled. A zombie passes,
  // hence the look at its state below.
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  std::getline(stat, content);
  // The name in parentheses may itself hold ")", so the last one counts. In "42 (my) x) Z 1" the
  // state Z stands two characters after it.
  auto close = content.rfind(')');
  if (close == std::string::npos || close + 2 >= content.size()) return false;
  return content[close + 2] != 'Z';
}

bool WaitForProcessGone(int pid, std::chrono::milliseconds bound) {
  return WaitUntil(bound, [pid] { return !ProcessAlive(pid); });
}

// Sends one request and reads until the server closes or the wait runs out. Failures to connect,
// send or get a full header are told in error, not thrown.
HttpResponse Http(int port, const std::string& method, const std::string& target,
                  const std::map<std::string, std::string>& headers, const std::string& body,
                  std::chrono::seconds wait) {
  HttpResponse res;
  int fd = ConnectLoopback(port).release();
  if (fd < 0) {
    res.error = "connect failed";
    return res;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  bool has_connection = false;
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), "host") == 0) has_host = true;
    if (strcasecmp(k.c_str(), "connection") == 0) has_connection = true;
    req += k + ": " + v + "\r\n";
  }
  if (!has_host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // The reading loop ends when the server closes, so a kept-alive connection would cost the whole
  // wait.
  if (!has_connection) req += "Connection: close\r\n";
  // An empty POST still states a length of 0, so the server does not wait for a body.
  if (!body.empty() || method == "POST")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  // send may take only part of the request. MSG_NOSIGNAL turns a closed peer into an error where
  // SIGPIPE would end the test program.
  for (size_t off = 0; off < req.size();) {
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      res.error = "send failed";
      return res;
    }
    off += static_cast<size_t>(n);
  }
  // The limit holds for each recv, not for the whole response: a server that keeps sending can
  // take longer.
  timeval tv{static_cast<time_t>(wait.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string raw;
  char buf[8192];
  bool waited_out = false;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;  // a child of the test ended
    waited_out = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    res.error =
        waited_out ? "no response within " + std::to_string(wait.count()) + " s" : "no response";
    return res;
  }
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and is 3 digits long, so 12 characters are
  // the least needed.
  if (line.size() >= 12) res.status = std::atoi(line.substr(9, 3).c_str());
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Names are stored in lower case, which lookups such as "transfer-encoding" below rely on.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // A repeated header replaces the earlier one, so only the last value is kept.
    res.headers[name] = value;
  }
  res.body = raw.substr(head_end + 4);
  if (res.header("transfer-encoding") == "chunked") {
    std::string decoded;
    size_t pos = 0;
    while (pos < res.body.size()) {
      size_t eol = res.body.find("\r\n", pos);
      if (eol == std::string::npos) break;
      // Sizes are hexadecimal. For "5\r\nhello\r\n0\r\n\r\n" eol is 1, the data starts at 3, and
      // pos becomes 1 + 2 + 5 + 2 = 10, where the size 0 ends the loop.
      size_t len = std::stoul(res.body.substr(pos, eol - pos), nullptr, 16);
      if (len == 0) break;
      decoded += res.body.substr(eol + 2, len);
      pos = eol + 2 + len + 2;
    }
    res.body = decoded;
  }
  return res;
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // Copied before Set, since setenv may invalidate what getenv returned. A variable that was not
  // set leaves old_ empty, and the destructor then unsets it again.
  if (const char* old = std::getenv(name)) old_ = old;
  Set(value);
}

ScopedEnv::~ScopedEnv() { Set(old_); }

// No value removes the variable; an empty string keeps it set, but empty.
void ScopedEnv::Set(const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name_, value->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

// Registers a fresh key in access_dir, opens the page with it and returns the session cookie. The
// folder gets only the key's SHA-256, as the file name, while the key travels in the request. Any
// failed step, or a status other than 303, gives "".
std::string InboxSessionCookie(const std::filesystem::path& access_dir, int http_port) {
  auto key = platform::RandomHex(32);
  if (!key) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(key->data(), key->size(), digest, &size, EVP_sha256(), nullptr);
  std::string hash;
  for (unsigned int i = 0; i < size; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hash += two;
  }
  const std::filesystem::path file = access_dir / ("open-" + hash);
  // The file holds a time 120 s ahead, in seconds since the epoch.
  WriteText(file, std::to_string(::time(nullptr) + 120) + "\n");
  struct stat dir {};
  // The file gets the folder's owner, so it looks the same whichever account runs the test.
  if (::stat(access_dir.c_str(), &dir) != 0 || ::chown(file.c_str(), dir.st_uid, dir.st_gid) != 0) {
    return "";
  }
  const HttpResponse r = Http(http_port, "GET", "/?zentrova_open=" + *key);
  const std::string set = r.header("set-cookie");
  // Keeps the pair before the first ";": "a=b; Path=/" becomes "a=b", the form a Cookie header
  // takes.
  return r.status == 303 ? set.substr(0, set.find(';')) : "";
}

// Runs one test by starting this same program again, so changes to environment and account stay
// out of the calling process. Returns "" when it passed, else the reason.
std::string RunTestInOwnProcess(const std::string& name,
                                const std::map<std::string, std::string>& env,
                                std::optional<unsigned> uid) {
  // Read before the fork: another account may not follow the link.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=" + name;
  gid_t gid = 0;
  if (uid) {
    const passwd* pw = ::getpwuid(*uid);
    if (pw == nullptr) return "no account " + std::to_string(*uid);
    gid = pw->pw_gid;
  }
  // The run's report says how many tests ran: a filter that matches none
  // passes too.
  TempDir dir;
  const std::filesystem::path report = dir.path() / "report.json";
  // Created ahead and then given to the other account, which may write this file but cannot create
  // one in the folder: mode 0711 only lets it pass through.
  WriteText(report, "");
  if (uid) {
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all |
                                                 std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_exec);
    if (::chown(report.c_str(), *uid, gid) != 0) {
      return "chown " + report.string() + ": " + std::strerror(errno);
    }
  }
  const std::string output = "--gtest_output=json:" + report.string();
  const pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
    // The uid goes last, because the first two calls need the rights that it gives up.
    if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(*uid) != 0)) {
      std::_Exit(126);
    }
    const char* args[] = {self.c_str(), filter.c_str(), output.c_str(),
                          "--gtest_also_run_disabled_tests", nullptr};
    ::execv(self.c_str(), const_cast<char* const*>(args));
    // Reached only when execv failed. _Exit skips the exit handlers and static destructors copied
    // from the parent.
    std::_Exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return std::string("waitpid: ") + std::strerror(errno);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    // The comma belongs to the match: "tests": 10, does not pass for 1, and a filter that matches
    // nothing reports 0.
    if (ReadText(report).find("\"tests\": 1,") == std::string::npos) return name + " did not run";
    return "";
  }
  if (WIFEXITED(status)) return name + " exited with status " + std::to_string(WEXITSTATUS(status));
  return name + " ended by signal " + std::to_string(WTERMSIG(status));
}

}  // namespace zentrova::testing
