#include "main/agent_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace zentrova::desktop {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Held from the start of an agent until it answers or the wait ends.
std::mutex g_start_mutex;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A non-blocking socket connected to 127.0.0.1:port, or -1.
int ConnectLoopback(int port, Clock::time_point deadline) {
  if (port <= 0 || port > 65535) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, MillisLeft(deadline));
  } while (n < 0 && errno == EINTR);
  int err = 0;
  socklen_t len = sizeof err;
  if (n <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WaitFor(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  int n;
  do {
    n = ::poll(&p, 1, MillisLeft(deadline));
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

std::optional<std::string> DecodeChunked(std::string_view body) {
  std::string out;
  while (true) {
    size_t eol = body.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    size_t size = 0;
    try {
      size = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
    } catch (...) {
      return std::nullopt;
    }
    body.remove_prefix(eol + 2);
    if (size == 0) return out;
    if (body.size() < size + 2) return std::nullopt;
    out.append(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
}

std::optional<HttpReply> ParseReply(const std::string& raw) {
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || !raw.starts_with("HTTP/1.")) return std::nullopt;
  HttpReply reply;
  size_t sp = raw.find(' ');
  if (sp == std::string::npos || sp + 4 > raw.size()) return std::nullopt;
  try {
    reply.status = std::stoi(raw.substr(sp + 1, 3));
  } catch (...) {
    return std::nullopt;
  }
  std::string head = raw.substr(0, head_end);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string body = raw.substr(head_end + 4);
  if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    auto decoded = DecodeChunked(body);
    if (!decoded) return std::nullopt;
    body = std::move(*decoded);
  } else if (size_t cl = head.find("\r\ncontent-length:"); cl != std::string::npos) {
    size_t value = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
    if (body.size() < value) return std::nullopt;  // cut short
    body.resize(value);
  }
  reply.body = std::move(body);
  return reply;
}

bool LooksLikeJson(const std::string& text) {
  // The details are passed on as text; only their outer form is checked.
  size_t b = text.find_first_not_of(" \t\r\n");
  size_t e = text.find_last_not_of(" \t\r\n");
  if (b == std::string::npos) return false;
  return (text[b] == '{' && text[e] == '}') || (text[b] == '[' && text[e] == ']');
}

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::optional<fs::path> ExecutableDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

std::optional<fs::path> FindRootFrom(const fs::path& exe_dir) {
  fs::path dir = exe_dir;
  for (int i = 0; i < 5; ++i) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dir / kConfigFileName, ec))) return dir;
    fs::path parent = dir.parent_path();
    if (parent == dir || parent.empty()) break;
    dir = parent;
  }
  return std::nullopt;
}

std::optional<fs::path> FindRoot() {
  if (const char* env = std::getenv("ZENTROVA_DESKTOP_ROOT"); env && *env) {
    std::error_code ec;
    if (fs::exists(fs::path(env) / kConfigFileName, ec)) return fs::path(env);
    return std::nullopt;
  }
  auto exe_dir = ExecutableDir();
  if (!exe_dir) return std::nullopt;
  return FindRootFrom(*exe_dir);
}

std::optional<int> ParseApiPort(const std::string& yaml_text) {
  try {
    auto docs = YAML::LoadAll(yaml_text);
    if (docs.size() != 1 || !docs[0].IsMap()) return std::nullopt;
    YAML::Node daemon = docs[0]["daemon"];
    if (!daemon || !daemon.IsMap()) return std::nullopt;
    YAML::Node port = daemon["apiPort"];
    if (!port || !port.IsScalar() || port.Tag() == "!") return std::nullopt;  // "!" = quoted
    const std::string& text = port.Scalar();
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    int value = std::stoi(text);
    if (value > 65535) return std::nullopt;
    return value;
  } catch (const YAML::Exception&) {
    return std::nullopt;  // bad YAML or a key given twice
  }
}

int AgentPort() {
  auto root = FindRoot();
  if (!root) return kDefaultApiPort;
  std::ifstream in(*root / kConfigFileName, std::ios::binary);
  if (!in) return kDefaultApiPort;
  std::ostringstream text;
  text << in.rdbuf();
  return ParseApiPort(text.str()).value_or(kDefaultApiPort);
}

std::string AgentAddress() { return "127.0.0.1:" + std::to_string(AgentPort()); }

std::string AgentStatus::ToJson() const {
  return std::string("{\"running\":") + (running ? "true" : "false") +
         ",\"via\":" + JsonString(via) +
         ",\"details\":" + (details_json.empty() ? "null" : details_json) + "}";
}

std::optional<HttpReply> LoopbackRequest(int port, const std::string& method,
                                         const std::string& target, const std::string& body,
                                         std::chrono::milliseconds connect_timeout,
                                         std::chrono::milliseconds total) {
  const auto start = Clock::now();
  const auto deadline = start + total;
  Fd fd(ConnectLoopback(port, std::min(deadline, start + connect_timeout)));
  if (fd.get() < 0) return std::nullopt;
  std::string request = method + " " + target +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUser-Agent: Zentrova-desktop\r\nAccept: */*\r\nConnection: close\r\n";
  if (method == "POST" || !body.empty()) {
    request +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  std::string_view pending = request;
  while (!pending.empty()) {
    if (!WaitFor(fd.get(), POLLOUT, deadline)) return std::nullopt;
    ssize_t n = ::send(fd.get(), pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return std::nullopt;
    pending.remove_prefix(static_cast<size_t>(n));
  }
  std::string raw;
  char buf[16384];
  constexpr size_t kMaxReply = 32 << 20;
  while (true) {
    if (!WaitFor(fd.get(), POLLIN, deadline)) return std::nullopt;
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    raw.append(buf, static_cast<size_t>(n));
    if (raw.size() > kMaxReply) return std::nullopt;
  }
  return ParseReply(raw);
}

bool TcpConnects(int port, std::chrono::milliseconds timeout) {
  Fd fd(ConnectLoopback(port, Clock::now() + timeout));
  return fd.get() >= 0;
}

AgentStatus ProbeAgent() {
  const int port = AgentPort();
  auto health = LoopbackRequest(port, "GET", "/v1/health", "", 200ms, 400ms);
  if (health && health->status >= 200 && health->status <= 299) {
    AgentStatus s{.running = true, .via = "http", .details_json = {}};
    auto status = LoopbackRequest(port, "GET", "/v1/status", "", 200ms, 400ms);
    if (status && status->status < 400 && LooksLikeJson(status->body)) {
      s.details_json = status->body;
      while (!s.details_json.empty() &&
             std::isspace(static_cast<unsigned char>(s.details_json.back()))) {
        s.details_json.pop_back();
      }
    }
    return s;
  }
  if (TcpConnects(AgentPort(), 150ms))
    return AgentStatus{.running = true, .via = "tcp", .details_json = {}};
  return AgentStatus{};
}

AgentStatus WaitForAgent(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  while (Clock::now() < deadline) {
    AgentStatus s = ProbeAgent();
    if (s.running) return s;
    std::this_thread::sleep_for(150ms);
  }
  return ProbeAgent();
}

int DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

void CloseOnExecFrom3(int limit) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < limit; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

std::optional<std::string> StartDetached(const fs::path& program, const fs::path& work_dir,
                                         const std::vector<std::string>& args) {
  const int fd_limit = DescriptorLimit();
  int report[2];  // the grandchild's exec error, if any; closed on exec
  if (::pipe2(report, O_CLOEXEC) != 0) return std::string(std::strerror(errno));
  const std::string prog = program.string(), dir = work_dir.string();
  std::vector<char*> argv{const_cast<char*>(prog.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::string(std::strerror(e));
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    int null_fd = ::open("/dev/null", O_RDWR);
    int err = 0;
    if (null_fd < 0 || ::chdir(dir.c_str()) != 0) {
      err = errno;
    } else {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      // The program holds descriptors the started one must not keep alive
      // (the web engine's sockets and shared memory among them): only 0-2
      // pass. Close-on-exec rather than closed, so the report pipe still
      // tells of a failed exec.
      CloseOnExecFrom3(fd_limit);
      ::execv(prog.c_str(), argv.data());
      err = errno;
    }
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == sizeof err) return std::string(std::strerror(err));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::string("fork failed");
  return std::nullopt;
}

std::optional<std::string> EnsureAgentRunning() {
  auto root = FindRoot();
  if (!root) return "Could not locate Zentrova root / agent exe";
  const fs::path exe = *root / "agent" / kAgentProgram;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(exe, ec))) return "Agent not found at " + exe.string();
  if (ProbeAgent().running) return std::nullopt;
  // Whoever holds the lock is starting the agent and waiting for it; the
  // next holder probes again and finds it up instead of starting another.
  std::lock_guard lock(g_start_mutex);
  if (ProbeAgent().running) return std::nullopt;
  if (auto err = StartDetached(exe, exe.parent_path(), {})) return "Failed to start agent: " + *err;
  (void)WaitForAgent(3000ms);  // the callers wait and report on their own
  return std::nullopt;
}

std::optional<std::string> StopAgent() {
  const int port = AgentPort();
  // The reply and any failure are ignored; the port check below decides.
  (void)LoopbackRequest(port, "POST", "/v1/agent/exit", "", 5s, 10s);
  for (int i = 0; i < 60; ++i) {
    if (!TcpConnects(port, 500ms)) return std::nullopt;
    std::this_thread::sleep_for(150ms);
  }
  return "Agent did not stop within timeout";
}

std::optional<std::string> StartAgent() {
  if (auto err = EnsureAgentRunning()) return err;
  (void)WaitForAgent(3000ms);  // not examined: the pages refresh on their own
  return std::nullopt;
}

std::optional<std::string> RestartAgent() {
  if (auto err = StopAgent()) return err;
  return StartAgent();
}

}  // namespace zentrova::desktop
