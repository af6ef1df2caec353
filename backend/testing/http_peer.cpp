/*
 * Runs a small HTTP server on the loopback address, with one thread that accepts and one thread
 * for each connection. A connection's request is read and parsed, counted and recorded under its
 * path, matched to a route and answered, and then the socket is closed. The routes, the records
 * and the set of open sockets are shared between the test's thread and the server's under one
 * mutex, and a condition variable wakes the waiting calls when a request is recorded or a
 * connection ends. Replies are sent without the mutex, so a slow or stalled one does not hold up
 * the others.
 */
#include "testing/http_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "base/strings.h"

namespace zentrova::testing {
namespace {

// Checked before each read, so a head may pass this limit by up to one read buffer before it is
// refused.
constexpr size_t kMaxHead = 64 * 1024;

constexpr std::pair<int, std::string_view> kReasons[] = {
    {200, "OK"},
    {204, "No Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {500, "Internal Server Error"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
};

std::string_view Reason(int status) {
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return reason;
  }
  // Stands in for codes outside the table: 418 is sent as "HTTP/1.1 418 Status".
  return "Status";
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed
// connection into an error return; otherwise SIGPIPE would by default end the whole test process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Head(int status, const HttpPeer::HeaderList& headers, int64_t length) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(Reason(status)) +
                     "\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  // A negative length leaves the field out, and the client then finds the end of the body by the
  // connection closing.
  if (length >= 0) head += "Content-Length: " + std::to_string(length) + "\r\n";
  return head + "\r\n";
}

// Reads up to the blank line after the header fields. Returns the request
// line, or "" when the client sent no whole head.
// The request line, the header fields and the body (as long as its
// Content-Length says; at most 16 MiB). An empty line when the request could
// not be read.
struct RawRequest {
  std::string line;
  std::map<std::string, std::string> headers;
  std::string body;
};

// Reads until the blank line, splits the head into lines, then reads on until the announced body
// length is reached. A head that is too long or cut off gives an empty request, while a body cut
// off early is kept as far as it came.
RawRequest ReadRequest(int fd) {
  std::string data;
  char buf[4096];
  while (data.find("\r\n\r\n") == std::string::npos) {
    if (data.size() > kMaxHead) return {};
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    data.append(buf, static_cast<size_t>(n));
  }
  RawRequest req;
  const size_t end = data.find("\r\n\r\n");
  std::istringstream head(data.substr(0, end));
  std::getline(head, req.line);
  if (req.line.ends_with('\r')) req.line.pop_back();
  for (std::string field; std::getline(head, field);) {
    if (field.ends_with('\r')) field.pop_back();
    const size_t colon = field.find(':');
    if (colon == std::string::npos) continue;
    std::string name = field.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A field sent twice keeps its last value.
    req.headers[name] = std::string(TrimSpace(field.substr(colon + 1)));
  }
  // The reads for the head may already have taken in part of the body; the 4 skips the "\r\n\r\n"
  // itself.
  req.body = data.substr(end + 4);
  size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    // A value that is not a number counts as 0, so no further body is read.
    length = std::min<size_t>(std::strtoull(it->second.c_str(), nullptr, 10), 16u << 20);
  }
  while (req.body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    req.body.append(buf, static_cast<size_t>(n));
  }
  return req;
}

// Waits up to `bound` for the client to go away (or the peer to shut the
// connection down). True when it has.
bool ClientGone(int fd, std::chrono::milliseconds bound) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int n = ::poll(&p, 1, static_cast<int>(bound.count()));
  if (n <= 0) return false;
  // A client that has shut down only its sending side counts as gone too.
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  char c;
  // Peeking leaves any data in the socket; a result of 0 means the stream has ended.
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace

HttpPeer::HttpPeer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, which lets the system pick a free one; getsockname then writes
  // the chosen port back into addr.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("http peer: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the listening socket and a throw above must not leave a
  // thread running.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpPeer::~HttpPeer() { Stop(); }

std::string HttpPeer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpPeer::SetRoute(const std::string& path, Route route) {
  MutexLock lock(mu_);
  // A connection copies its route when its request is recorded, so a replacement affects later
  // requests, not replies already under way.
  routes_[path] = std::move(route);
}

void HttpPeer::Serve(const std::string& path, int status, std::string body, HeaderList headers) {
  SetRoute(path, {.kind = Kind::kFixed,
                  .status = status,
                  .body = std::move(body),
                  .headers = std::move(headers)});
}

void HttpPeer::Redirect(const std::string& path, std::string location, int status) {
  SetRoute(path, {.kind = Kind::kRedirect, .status = status, .body = std::move(location)});
}

void HttpPeer::ServeFile(const std::string& path, std::filesystem::path file, HeaderList headers) {
  SetRoute(path, {.kind = Kind::kFile, .headers = std::move(headers), .file = std::move(file)});
}

void HttpPeer::ServeSlow(const std::string& path, std::string chunk,
                         std::chrono::milliseconds interval, int64_t announced_length) {
  SetRoute(path, {.kind = Kind::kSlow,
                  .body = std::move(chunk),
                  .interval = interval,
                  .announced_length = announced_length});
}

void HttpPeer::Stall(const std::string& path) { SetRoute(path, {.kind = Kind::kStall}); }

std::vector<HttpPeer::Received> HttpPeer::ReceivedFor(const std::string& path) const {
  MutexLock lock(mu_);
  auto it = received_.find(path);
  return it == received_.end() ? std::vector<Received>{} : it->second;
}

int HttpPeer::Requests(const std::string& path) const {
  MutexLock lock(mu_);
  auto it = requests_.find(path);
  return it == requests_.end() ? 0 : it->second;
}

bool HttpPeer::WaitForRequests(const std::string& path, int count,
                               std::chrono::milliseconds bound) const {
  MutexLock lock(mu_);
  // The deadline is fixed once, so wake-ups for other paths do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto it = requests_.find(path);
    if (it != requests_.end() && it->second >= count) return true;
    if (!changed_.WaitUntil(deadline)) {
      it = requests_.find(path);
      return it != requests_.end() && it->second >= count;
    }
  }
}

bool HttpPeer::WaitForIdle(std::chrono::milliseconds bound) const {
  MutexLock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Counts connections the accept loop has taken in; one still queued in the listener is not seen
  // here.
  while (!open_.empty()) {
    if (!changed_.WaitUntil(deadline)) return open_.empty();
  }
  return true;
}

// The order matters: the acceptor is joined first, so no connection can be added once the open
// ones are shut down. The listener is closed last, when no thread uses its number.
void HttpPeer::Stop() {
  {
    MutexLock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    MutexLock lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without the mutex, because each one needs it to remove
    // its socket before it ends.
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  ::close(listen_fd_);
}

void HttpPeer::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down by Stop
    }
    // The stop check and the registration share one lock, so Stop either finds this connection in
    // the set or the connection is dropped here.
    MutexLock lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_.insert(fd);
    connections_.emplace_back([this, fd] { ServeConnection(fd); });
  }
}

void HttpPeer::ServeConnection(int fd) {
  RawRequest request = ReadRequest(fd);
  const std::string& line = request.line;
  // "GET /path?query HTTP/1.1"
  auto first = line.find(' ');
  // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is "/a?x=1" and the path
  // "/a". A request that could not be read has no spaces and is closed unanswered.
  auto second = line.find(' ', first == std::string::npos ? first : first + 1);
  if (first != std::string::npos && second != std::string::npos) {
    std::string target = line.substr(first + 1, second - first - 1);
    std::string path = target.substr(0, target.find('?'));
    Route route{.status = 404, .body = "404 page not found\n"};
    {
      MutexLock lock(mu_);
      // Recorded before the reply goes out, so a test that has its answer already finds the
      // request counted.
      ++requests_[path];
      received_[path].push_back(
          {line.substr(0, first), std::move(request.headers), std::move(request.body)});
      if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
    }
    changed_.SignalAll();
    Reply(fd, route);
  }
  ::shutdown(fd, SHUT_WR);
  {
    MutexLock lock(mu_);
    // Removal and close happen under one lock. Were the socket closed first, its number could be
    // given to a new connection while still in the set.
    open_.erase(fd);
    ::close(fd);
  }
  changed_.SignalAll();
}

void HttpPeer::Reply(int fd, const Route& route) const {
  switch (route.kind) {
    case Kind::kFixed:
      SendAll(fd, Head(route.status, route.headers, static_cast<int64_t>(route.body.size())) +
                      route.body);
      return;
    case Kind::kRedirect:
      SendAll(fd, Head(route.status, {{"Location", route.body}}, 0));
      return;
    case Kind::kFile: {
      int file = ::open(route.file.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (file < 0 || ::fstat(file, &st) != 0) {
        if (file >= 0) ::close(file);
        SendAll(fd, Head(500, {}, 0));
        return;
      }
      // The length is the file's size at opening; the bytes follow in blocks of up to 64 KiB until
      // the file ends or a send fails.
      bool ok = SendAll(fd, Head(200, route.headers, st.st_size));
      char buf[64 * 1024];
      while (ok) {
        ssize_t n = ::read(file, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        ok = SendAll(fd, std::string_view(buf, static_cast<size_t>(n)));
      }
      ::close(file);
      return;
    }
    case Kind::kSlow:
      if (!SendAll(fd, Head(200, route.headers, route.announced_length))) return;
      // The wait comes before each chunk, so the first one leaves an interval after the head. The
      // announced length does not end the loop.
      while (!ClientGone(fd, route.interval) && SendAll(fd, route.body)) {
      }
      return;
    case Kind::kStall:
      // The second is only the length of one round; a client that closes, or the shutdown in Stop,
      // ends the wait at once.
      while (!ClientGone(fd, std::chrono::milliseconds(1000))) {
      }
      return;
  }
}

}  // namespace zentrova::testing
