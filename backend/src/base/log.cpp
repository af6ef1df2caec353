#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/mutex.h"
#include "base/text.h"

namespace zentrova::log {
namespace {

Mutex g_mu;
FileWriter g_file GUARDED_BY(g_mu);

// Standard error is unbuffered: each line leaves in one write.
void WriteStderr(std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); }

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
