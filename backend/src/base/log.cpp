#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace zentrova::log {
namespace {

std::mutex g_mu;
int g_file = -1;  // guarded by g_mu

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string LinePrefix(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void Print(std::string_view message) {
  std::string line = LinePrefix(std::chrono::system_clock::now());
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(g_mu);
  WriteAll(STDERR_FILENO, line);
  if (g_file >= 0) WriteAll(g_file, line);
}

void Fatal(std::string_view message) {
  Print(message);
  std::_Exit(1);
}

Status OpenFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(ErrnoError("open " + path.string(), errno));
  std::lock_guard lock(g_mu);
  if (g_file >= 0) ::close(g_file);
  g_file = fd;
  return {};
}

void CloseFile() {
  std::lock_guard lock(g_mu);
  if (g_file >= 0) ::close(g_file);
  g_file = -1;
}

}  // namespace zentrova::log
