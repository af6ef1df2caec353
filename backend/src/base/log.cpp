#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

#include "base/thread_annotations.h"

namespace zentrova::log {
namespace {

std::mutex g_mu;
FileWriter g_file GUARDED_BY(g_mu);

// Standard error is unbuffered: each line leaves in one write.
void WriteStderr(std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); }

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
  WriteStderr(line);
  if (g_file) g_file(line);
}

void Fatal(std::string_view message) {
  Print(message);
  std::_Exit(1);
}

void SetFileWriter(FileWriter writer) {
  std::lock_guard lock(g_mu);
  std::swap(g_file, writer);  // the old one is let go after the lock
}

void CloseFile() { SetFileWriter(nullptr); }

}  // namespace zentrova::log
