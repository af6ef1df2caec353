/*
 * Appends stamped lines to one file descriptor and turns a crash into a last line there. InitUiLog
 * opens the descriptor and installs the handlers; LogLine builds the text with FormatLogLine and
 * writes it under g_log_mutex. OnTerminate, OnCrashSignal and Fatal all report through LogPanic,
 * which adds the uptime counted from g_start. OnTerminate and Fatal then leave through _Exit,
 * without destructors or exit handlers, while OnCrashSignal raises its signal again.
 */
#include "main/ui_log.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>

namespace zentrova::desktop {
namespace fs = std::filesystem;
namespace {

std::mutex g_log_mutex;
int g_log_fd = -1;  // set once by InitUiLog, before other threads exist
// Empty until InitUiLog runs; PanicUptime then answers "unknown".
std::optional<std::chrono::system_clock::time_point> g_start;

// write may take only part of the text, so the rest is tried again, as is a call interrupted by a
// signal. Any other error drops the remainder silently.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string PanicUptime() {
  if (!g_start) return "unknown";
  auto now = std::chrono::system_clock::now();
  // The system clock can be set back while the program runs; this avoids a negative uptime.
  if (now < *g_start) return "unknown";
  return UptimeText(std::chrono::duration_cast<std::chrono::seconds>(now - *g_start));
}

void OnTerminate() {
  std::string what = "terminate called";
  // Null when terminate was reached without an exception being handled; the default text then
  // stays.
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = std::string("uncaught exception: ") + ex.what();
    } catch (...) {
      what = "uncaught exception of unknown type";
    }
  }
  LogPanic(what);
  // _Exit rather than abort: SIGABRT would run OnCrashSignal and log the same crash twice.
  std::_Exit(101);
}

// A crash signal: best effort, since formatting is not async-signal-safe;
// the process is ending anyway. The signal is then raised again with its
// default action so the crash takes its normal course.
void OnCrashSignal(int sig) {
  LogPanic(std::string("fatal signal ") + std::to_string(sig) + " (" + strsignal(sig) + ")");
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

fs::path UiLogPath(const std::optional<fs::path>& root, const std::optional<fs::path>& exe_dir) {
  if (root) return *root / "logs" / "ui.log";
  if (exe_dir) return *exe_dir / "logs" / "ui.log";
  return fs::path("ui.log");
}

std::string OneLine(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  // "a\r\nb" becomes "a | b", so a message cannot break the rule of one line per event.
  for (char c : message) {
    if (c == '\r') continue;
    if (c == '\n') {
      out += " | ";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatLogLine(const std::tm& t, std::string_view message) {
  // Room for any int in every field (six of up to 11 characters, five
  // separators), so that nothing is cut whatever the fields hold.
  char stamp[72];
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string line(stamp);
  line += ' ';
  line += OneLine(message);
  line += '\n';
  return line;
}

std::string UptimeText(std::chrono::seconds elapsed) {
  const long long s = elapsed.count();
  // 90061 s splits into 1 day, 1 hour, 1 minute and 1 second. Units below the largest are printed
  // even when zero, so 3600 s gives "1h 0m 0s".
  const long long days = s / 86400, hours = (s % 86400) / 3600, minutes = (s % 3600) / 60,
                  seconds = s % 60;
  const auto n = [](long long v) { return std::to_string(v); };
  if (s >= 86400) return n(days) + "d " + n(hours) + "h " + n(minutes) + "m " + n(seconds) + "s";
  if (s % 86400 >= 3600) return n(hours) + "h " + n(minutes) + "m " + n(seconds) + "s";
  if (s % 3600 >= 60) return n(minutes) + "m " + n(seconds) + "s";
  return n(seconds) + "s";
}

void InitUiLog(const fs::path& path) {
  if (!g_start) g_start = std::chrono::system_clock::now();
  std::error_code ec;
  // A bare "ui.log" has no parent to create. An error in ec is ignored, since the open below then
  // fails and logging stays off.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  // O_APPEND puts each write at the file's current end, which matters because a second start logs
  // here too before it hands over.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) g_log_fd = fd;
  std::set_terminate(OnTerminate);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(sig, OnCrashSignal);
  LogLine("Zentrova UI starting");
}

void LogLine(std::string_view message) {
  if (g_log_fd < 0) return;
  std::lock_guard lock(g_log_mutex);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  WriteAll(g_log_fd, FormatLogLine(local, message));
}

void LogPanic(std::string_view what) {
  LogLine("PANIC after " + PanicUptime() + ": " + std::string(what));
}

void Fatal(std::string_view what) {
  LogPanic(what);
  // _Exit does not flush stdio buffers, so pending output would be lost without this.
  std::fflush(stdout);
  std::_Exit(101);
}

}  // namespace zentrova::desktop
