#include "base/log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/mutex.h"
#include "base/text.h"

namespace zentrova::log {
namespace {

Mutex g_mu;
FileWriter g_file GUARDED_BY(g_mu);
// Lines standard error did not take since the last one it did.
size_t g_dropped GUARDED_BY(g_mu) = 0;

// Standard error opened again, non-blocking and for this process alone (the
// flags of descriptor 2 itself are shared with whoever else holds it, a
// shell's terminal say): -1 when it cannot be (a socket), then writes go to
// descriptor 2 without waiting where the kind of file allows. A regular
// file never makes a write wait: descriptor 2 itself is written, at the
// offset (and with the appending) the shell's redirection gave it.
int StderrFd() {
  static const int fd = [] {
    struct stat st {};
    if (::fstat(2, &st) == 0 && S_ISREG(st.st_mode)) return 2;
    const int flags = ::fcntl(2, F_GETFL);
    const int append = flags >= 0 && (flags & O_APPEND) != 0 ? O_APPEND : 0;
    return ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | append);
  }();
  return fd;
}

// Never waits: a standard error nobody reads (a full pipe, a terminal
// stopped with Ctrl+S) loses lines, counted and told once it takes them
// again, and never holds up the threads that log (the router's among them).
bool WriteLine(std::string_view text) {
  const int fd = StderrFd();
  ssize_t n = fd >= 0 ? ::write(fd, text.data(), text.size())
                      : ::send(2, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0 && fd < 0 && errno == ENOTSOCK) n = ::write(2, text.data(), text.size());
  return n >= 0;
}

void WriteStderr(std::string_view line) REQUIRES(g_mu) {
  if (g_dropped > 0) {
    const std::string note =
        fmt::format("{}{} log lines were not written to standard error (nobody read it)\n",
                    LinePrefix(std::chrono::system_clock::now()), g_dropped);
    if (!WriteLine(note)) {
      ++g_dropped;
      return;
    }
    g_dropped = 0;
  }
  if (!WriteLine(line)) ++g_dropped;
}

}  // namespace

std::string LinePrefix(std::chrono::system_clock::time_point when) {
  text::CivilTime c = text::ToCivil(when, text::Zone::kLocal);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

void Print(std::string_view message) {
  std::string line = LinePrefix(std::chrono::system_clock::now());
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  MutexLock lock(g_mu);
  WriteStderr(line);
  if (g_file) g_file(line);
}

void Fatal(std::string_view message) {
  Print(message);
  std::_Exit(1);
}

void SetFileWriter(FileWriter writer) {
  MutexLock lock(g_mu);
  std::swap(g_file, writer);  // the old one is let go after the lock
}

void CloseFile() { SetFileWriter(nullptr); }

}  // namespace zentrova::log
