#pragma once

// The agent's log: one line per message, "2009/01/23 01:23:23 message", local
// time, written to standard error and, once OpenFile succeeded, appended to the
// log file as well. Safe to call from any thread.

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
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

// Opens (creating with mode 0644) the file for appending; later lines go to
// standard error and then to it. Failure leaves logging on standard error.
Status OpenFile(const std::filesystem::path& path);

// Stops writing to the file (tests; the agent keeps it open until it ends).
void CloseFile();

// "YYYY/MM/DD HH:MM:SS " for the given instant in local time.
std::string LinePrefix(std::chrono::system_clock::time_point when);

}  // namespace zentrova::log
