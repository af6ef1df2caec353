/*
 * Turns the end of a process into text, in two stages. When an end is recorded,
 * Monitor::RecordExit uses LastLines to cut the collected standard error and WaitErrorText to word
 * the wait error. Later CrashDuringStartupError reads that state and builds the report around
 * DescribeExit. The functions here keep no state of their own.
 */
#include <fmt/format.h>

#include <array>

#include "base/strings.h"
#include "platform/signals.h"
#include "procwatch/procwatch.h"

namespace zentrova::procwatch {
namespace {

// Status codes a Windows process ends with when its image cannot be loaded.
struct DllFailure {
  uint32_t code;
  std::string_view text;
};
constexpr std::array<DllFailure, 4> kDllFailures{{
    {0xC0000135, "DLL not found"},
    {0xC0000142, "DLL initialization failed"},
    {0xC0000139, "entry point not found"},
    {0xC0000138, "procedure/ordinal not found"},
}};

// Signal texts as Go's syscall.Signal.String gives them on Linux, which the
// wait error carries ("signal: killed").
constexpr std::array<std::string_view, 32> kSignalTexts{
    "",
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

}  // namespace

// A non-zero signal takes precedence and the code is then ignored.
std::string DescribeExit(int64_t code, int signal) {
  if (signal != 0) {
    std::string name = platform::SignalName(signal);
    if (name.empty()) return fmt::format("killed by signal {}", signal);
    return fmt::format("killed by signal {} ({})", signal, name);
  }
  for (const DllFailure& failure : kDllFailures) {
    // Only the low 32 bits are compared, so a sign-extended code matches too: -1073741515 becomes
    // 0xC0000135. The message still prints the code as it was passed in.
    if (static_cast<uint32_t>(code) == failure.code) {
      return fmt::format(
          "exit code {} ({}) - this usually means a required system library is missing, most "
          "commonly the Microsoft Visual C++ Redistributable",
          code, failure.text);
    }
  }
  return fmt::format("exit code {}", code);
}

std::string WaitErrorText(uint32_t code, int signal, bool core_dumped) {
  std::string text;
  if (signal != 0) {
    // The sign is tested before the cast, and the size before the table is indexed. Signal 40 lies
    // past the 32 entries and gives "signal: signal 40".
    bool known = signal > 0 && static_cast<size_t>(signal) < kSignalTexts.size();
    text = "signal: " + (known ? std::string(kSignalTexts[static_cast<size_t>(signal)])
                               : fmt::format("signal {}", signal));
  } else if (code < (1u << 16)) {
    text = fmt::format("exit status {}", code);
  } else {
    text = fmt::format("exit status {:#x}", code);
  }
  if (core_dumped) text += " (core dumped)";
  return text;
}

std::optional<Error> CrashDuringStartupError(std::string_view name, int pid,
                                             const std::shared_ptr<Monitor>& monitor) {
  if (!monitor) return std::nullopt;
  // Works on a copied state, so the monitor's lock is not held while the text is built.
  return CrashDuringStartupError(name, pid, monitor->Snapshot());
}

std::optional<Error> CrashDuringStartupError(std::string_view name, int pid,
                                             const MonitorState& state) {
  if (!state.exited) return std::nullopt;
  std::string message = fmt::format("{} (pid={}) exited during startup: {}", name, pid,
                                    DescribeExit(state.exit_code, state.signal));
  // Standard error replaces the wait error rather than joining it. With neither, as after a silent
  // zero exit, the report ends with the exit description.
  if (!state.stderr_lines.empty()) {
    message += fmt::format("\n--- {} stderr ---\n{}", name, state.stderr_lines);
  } else if (state.wait_error) {
    message += fmt::format(" ({})", state.wait_error->message());
  }
  return Error(ErrorKind::kInternal, std::move(message));
}

std::string LastLines(std::string_view text, int count) {
  // Trimming comes first so that a final line feed does not count as an empty last line.
  text = TrimSpace(text);
  if (text.empty() || count <= 0) return "";
  // Walk back over `count` line feeds: the lines after the last of them.
  size_t start = text.size();
  for (int lines = 0; lines < count; ++lines) {
    // Searching from start - 1 skips the line feed found before; at 0 the subtraction would wrap
    // and search the whole text again. For "a\nb\nc" and a count of 2, start goes 5, 3, 1 and the
    // result is "b\nc".
    size_t nl = start == 0 ? std::string_view::npos : text.rfind('\n', start - 1);
    if (nl == std::string_view::npos) return std::string(text);
    start = nl;
  }
  return std::string(text.substr(start + 1));
}

}  // namespace zentrova::procwatch
