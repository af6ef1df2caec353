#pragma once

// The agent's log: one line per message, "2009/01/23 01:23:23 message", local
// time, written to standard error and, once a file writer is set
// (platform::OpenLogFile), appended to the log file as well. Safe to call from
// any thread.

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace zentrova::log {

void Print(std::string_view message);

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// Logs the message and ends the process at once with exit code 1, without
// any clean-up.
[[noreturn]] void Fatal(std::string_view message);

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// Where lines go after standard error (the log file, which
// platform::OpenLogFile opens). Called with each whole line, under the log's
// lock, so lines never interleave; it must not log.
using FileWriter = std::function<void(std::string_view line)>;

// Later lines go to standard error and then to `writer`, which replaces an
// earlier one.
void SetFileWriter(FileWriter writer);

// Stops writing to the file and lets its writer go (tests; the agent keeps it
// open until it ends).
void CloseFile();

// "YYYY/MM/DD HH:MM:SS " for the given instant in local time.
std::string LinePrefix(std::chrono::system_clock::time_point when);

}  // namespace zentrova::log
