#pragma once

// The desktop log, ui.log: one line per event, "YYYY/MM/DD hh:mm:ss <message>",
// appended under one process-wide lock. Every failure of the log is silent:
// a log that could not be opened only means missing lines.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zentrova::desktop {

// Where ui.log goes: <root>/logs/ui.log when a root folder is known, else
// logs/ui.log beside the executable, else ui.log in the working folder.
std::filesystem::path UiLogPath(const std::optional<std::filesystem::path>& root,
                                const std::optional<std::filesystem::path>& exe_dir);

// The message as one line: carriage returns removed, line feeds as " | ".
std::string OneLine(std::string_view message);

// "<date> <time> <message>\n" for the given local time.
std::string FormatLogLine(const std::tm& local_time, std::string_view message);

// The uptime text of a crash line: "59s", "1m 0s", "1h 0m 0s", "1d 1h 1m 1s".
std::string UptimeText(std::chrono::seconds elapsed);

// Records the start time, opens `path` for appending (creating its folder),
// installs the crash handlers (also when the open failed) and writes
// "Zentrova UI starting". Called once, first thing; not thread-safe.
void InitUiLog(const std::filesystem::path& path);

// Appends one line; nothing when the log is off. Thread-safe.
void LogLine(std::string_view message);

// Writes "PANIC after <uptime>: <what>". Thread-safe.
void LogPanic(std::string_view what);

// Logs the crash line and ends the process with exit code 101.
[[noreturn]] void Fatal(std::string_view what);

}  // namespace zentrova::desktop
