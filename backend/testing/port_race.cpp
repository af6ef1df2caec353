/*
 * Stages a port conflict through two FIFOs that act as gates between a generated shell script and
 * a listener thread. The script writes its pid into the first and blocks on the second. The thread
 * reads the pid, binds the port, and only then opens the second gate, so the bind precedes the
 * exec. It then answers probes until the destructor sets the stop flag and joins it. Results cross
 * threads through atomics.
 */
#include "testing/port_race.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "platform/fd.h"
#include "platform/process_table.h"
#include "testing/test_support.h"

namespace zentrova::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Bounds each idle wait, so a stop request is noticed within about this many milliseconds.
constexpr int kPollMs = 10;

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and reopens it: a'b becomes 'a'\''b'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void MakeFifo(const fs::path& path) {
  // mkfifo fails on an existing path, so a leftover is removed first.
  fs::remove(path);
  // The chmod is separate because the umask would trim a mode given to mkfifo; 0666 lets a wrapper
  // under another account open the FIFO.
  if (::mkfifo(path.c_str(), 0600) != 0 || ::chmod(path.c_str(), 0666) != 0) {
    throw std::runtime_error("mkfifo " + path.string());
  }
}

// Returns an invalid descriptor on failure, including when the port is already in use.
platform::UniqueFd ListenOn(int port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    return platform::UniqueFd();
  }
  return fd;
}

// Answers one probe the way the server it stands in for would.
void Answer(int conn) {
  pollfd p{conn, POLLIN, 0};
  char buf[64];
  if (::poll(&p, 1, 200) != 1) return;
  const ssize_t n = ::read(conn, buf, sizeof buf);
  if (n <= 0) return;  // a bare connect
  const std::string_view reply = std::string_view(buf, static_cast<size_t>(n)).starts_with("PING")
                                     ? "+PONG\r\n"
                                     : "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  (void)!::write(conn, reply.data(), reply.size());
}

}  // namespace

PortTakenAtSpawn::PortTakenAtSpawn(const fs::path& wrapper, const fs::path& server, int port)
    : fifo_(wrapper.string() + ".go"), pid_file_(wrapper.string() + ".pid"), port_(port) {
  MakeFifo(fifo_);
  MakeFifo(pid_file_);
  WriteText(wrapper,
            "#!/bin/sh\n"
            "for a in \"$@\"; do\n"
            "  if [ \"$a\" = -t ]; then exec " +
                ShellQuote(server.string()) +
                " \"$@\"; fi\n"
                "done\n"
                "echo $$ > " +
                ShellQuote(pid_file_.string()) + "\nread go < " + ShellQuote(fifo_.string()) +
                "\nexec " + ShellQuote(server.string()) + " \"$@\"\n");
  fs::permissions(wrapper, fs::perms(0755));
  // Started last, since Run opens the FIFOs at once.
  thread_ = std::thread([this] { Run(); });
}

PortTakenAtSpawn::~PortTakenAtSpawn() {
  stop_ = true;
  thread_.join();
}

void PortTakenAtSpawn::Run() {
  // 1. The wrapper has started: it tells its pid.
  platform::UniqueFd up(::open(pid_file_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  std::string pid_text;
  // Until a writer opens the FIFO, poll just times out, which keeps stop_ checked.
  while (!stop_ && up.valid()) {
    pollfd p{up.get(), POLLIN, 0};
    if (::poll(&p, 1, kPollMs) != 1) continue;
    char buf[32];
    const ssize_t n = ::read(up.get(), buf, sizeof buf);
    if (n > 0) pid_text.append(buf, static_cast<size_t>(n));
    // A wrapper that closed its end without a whole line: nothing to wait for.
    if (pid_text.ends_with('\n') || n == 0) break;
  }
  if (stop_) return;
  int pid = 0;
  // Parsing stops at the newline, so "4321\n" gives 4321; without digits pid stays 0.
  std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  pid_ = pid;

  // 2. The port is taken before the server may bind it.
  platform::UniqueFd listener = ListenOn(port_);
  if (!listener.valid()) return;
  taken_ = true;

  // 3. The wrapper execs the server.
  platform::UniqueFd go;
  while (!stop_ && !go.valid()) {
    // A non-blocking open for writing fails while the FIFO has no reader, and the wrapper sends
    // its pid before it opens this one, hence the retries.
    go = platform::UniqueFd(::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!go.valid()) std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  if (go.valid()) (void)!::write(go.get(), "go\n", 3);
  go = platform::UniqueFd();

  // 4. Probes get the answer of the server they look for.
  while (!stop_) {
    pollfd p{listener.get(), POLLIN, 0};
    if (::poll(&p, 1, kPollMs) != 1) continue;
    platform::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.valid()) Answer(conn.get());
  }
}

bool PortTakenAtSpawn::NothingLeft() const {
  const int pid = pid_;
  // Without a pid there is nothing to check, so the answer is false.
  if (pid <= 0) return false;
  if (!WaitForProcessGone(pid, 5s)) return false;
  auto table = platform::ListProcesses();
  if (!table) return false;
  for (const platform::ProcessInfo& p : *table) {
    // Group members can outlive the leader; zombies have already exited and do not count.
    if ((p.pid == pid || p.pgid == pid) && p.state != 'Z') return false;
  }
  return true;
}

}  // namespace zentrova::testing
