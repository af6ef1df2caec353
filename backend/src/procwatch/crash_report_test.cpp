/*
 * Pins the exact wording of exit reports, mostly through tables of input and expected text. The
 * text functions are tested directly, then CrashDuringStartupError with hand-built states. The
 * last two tests go through Monitor::RecordExit instead, which covers the cutting of standard
 * error and the rule that the first recorded end stays. No process is started.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "procwatch/procwatch.h"

namespace zentrova::procwatch {
namespace {

// Repeats the wording in DescribeExit, so a change there must be made here as well.
constexpr std::string_view kRedistHint =
    " - this usually means a required system library is missing, most commonly the Microsoft "
    "Visual C++ Redistributable";

TEST(DescribeExitTest, Table) {
  struct Case {
    int64_t code;
    int signal;
    std::string want;
  };
  // 3221225781 is 0xC0000135 in decimal. 0xC0000136 lies between listed codes and must get no
  // hint, and 0x1C0000135 has an extra bit above the low 32 that the match ignores. Signal 40
  // covers the form without a name.
  const Case cases[] = {
      {0, 0, "exit code 0"},
      {1, 0, "exit code 1"},
      {255, 0, "exit code 255"},
      {3221225781, 0, "exit code 3221225781 (DLL not found)" + std::string(kRedistHint)},
      {0xC0000142, 0,
       "exit code 3221225794 (DLL initialization failed)" + std::string(kRedistHint)},
      {0xC0000139, 0, "exit code 3221225785 (entry point not found)" + std::string(kRedistHint)},
      {0xC0000138, 0,
       "exit code 3221225784 (procedure/ordinal not found)" + std::string(kRedistHint)},
      {0xC0000136, 0, "exit code 3221225782"},
      // Matched on the low 32 bits, printed as received.
      {-1073741515, 0, "exit code -1073741515 (DLL not found)" + std::string(kRedistHint)},
      {0x1C0000135, 0, "exit code 7516193077 (DLL not found)" + std::string(kRedistHint)},
      {0, SIGKILL, "killed by signal 9 (SIGKILL)"},
      {0, SIGSEGV, "killed by signal 11 (SIGSEGV)"},
      {0, 40, "killed by signal 40"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DescribeExit(c.code, c.signal), c.want) << c.code << " / " << c.signal;
  }
}

TEST(WaitErrorTextTest, Table) {
  struct Case {
    uint32_t code;
    int signal;
    bool core;
    std::string want;
  };
  // 65535 and 65536 sit on either side of the change from decimal to hexadecimal. Signal 40 is
  // beyond the table of signal texts.
  const Case cases[] = {
      {1, 0, false, "exit status 1"},
      {255, 0, false, "exit status 255"},
      {65535, 0, false, "exit status 65535"},
      {65536, 0, false, "exit status 0x10000"},
      {0xC0000135, 0, false, "exit status 0xc0000135"},
      {0, SIGKILL, false, "signal: killed"},
      {0, SIGTERM, false, "signal: terminated"},
      {0, SIGSEGV, true, "signal: segmentation fault (core dumped)"},
      {0, SIGXCPU, false, "signal: CPU time limit exceeded"},
      {0, 40, false, "signal: signal 40"},
  };
  for (const Case& c : cases) EXPECT_EQ(WaitErrorText(c.code, c.signal, c.core), c.want);
}

TEST(LastLinesTest, Table) {
  struct Case {
    std::string text;
    int count;
    std::string want;
  };
  // An empty line between others counts as a line, so "a\n\nb" with a count of 2 gives "\nb".
  // White space at the ends does not count, and a carriage return survives only inside the text. A
  // count above the number of lines returns them all.
  const Case cases[] = {
      {"", 20, ""},
      {" \n\t\r\n ", 20, ""},
      {"one", 20, "one"},
      {"a\nb\nc", 2, "b\nc"},
      {"a\nb\nc", 3, "a\nb\nc"},
      {"a\nb\nc", 5, "a\nb\nc"},
      {"a\nb\nc\n\n", 1, "c"},
      {"\n  a\r\nb\r\n", 5, "a\r\nb"},
      {"a\n\nb", 2, "\nb"},
      {"a\nb", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LastLines(c.text, c.count), c.want)
        << testing::PrintToString(c.text) << " " << c.count;
  }
}

std::string Lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += (i > from ? "\n" : "") + ("line " + std::to_string(i));
  return out;
}

TEST(CrashDuringStartupErrorTest, Texts) {
  MonitorState dll;
  dll.exited = true;
  dll.exit_code = 0xC0000135;
  // Set by hand to the text WaitErrorText gives for this code, since no RecordExit fills the state
  // here.
  dll.wait_error = Error(ErrorKind::kInternal, "exit status 0xc0000135");

  // The copy keeps the wait error, so this state has both sources and shows which one is reported.
  MonitorState both = dll;
  both.stderr_lines = "cannot load";

  // Has neither standard error nor a wait error, so nothing may follow the exit code.
  MonitorState clean;
  clean.exited = true;

  MonitorState killed;
  killed.exited = true;
  killed.signal = SIGKILL;
  killed.wait_error = Error(ErrorKind::kInternal, "signal: killed");

  struct Case {
    std::string name;
    MonitorState state;
    std::string want;
  };
  const Case cases[] = {
      {"nothing on stderr: the wait error in parentheses", dll,
       "httpd (pid=4242) exited during startup: exit code 3221225781 (DLL not found)" +
           std::string(kRedistHint) + " (exit status 0xc0000135)"},
      {"stderr wins over the wait error", both,
       "httpd (pid=4242) exited during startup: exit code 3221225781 (DLL not found)" +
           std::string(kRedistHint) + "\n--- httpd stderr ---\ncannot load"},
      {"zero exit, nothing else", clean, "httpd (pid=4242) exited during startup: exit code 0"},
      {"killed", killed,
       "httpd (pid=4242) exited during startup: killed by signal 9 (SIGKILL) (signal: killed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing the state picks the overload that needs no Monitor.
    auto error = CrashDuringStartupError("httpd", 4242, c.state);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message(), c.want);
  }
}

TEST(CrashDuringStartupErrorTest, RecordedExitKeepsTheLastTwentyLines) {
  auto monitor = std::make_shared<Monitor>();
  EXPECT_FALSE(CrashDuringStartupError("nginx", 7, monitor).has_value());  // still running
  // A null monitor gives no report, just like a process that still runs.
  EXPECT_FALSE(CrashDuringStartupError("nginx", 7, std::shared_ptr<Monitor>()).has_value());

  monitor->RecordExit(platform::ExitStatus{.code = 1}, Lines(1, 30) + "\n");
  monitor->RecordExit(platform::ExitStatus{.code = 2}, "ignored");  // the first end stays

  MonitorState state = monitor->Snapshot();
  EXPECT_TRUE(state.exited);
  // Still the first code: the second call returned before changing anything, so "ignored" is not
  // in the report either.
  EXPECT_EQ(state.exit_code, 1u);
  ASSERT_TRUE(state.wait_error.has_value());
  EXPECT_EQ(state.wait_error->message(), "exit status 1");
  auto error = CrashDuringStartupError("nginx", 7, monitor);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(
      error->message(),
      "nginx (pid=7) exited during startup: exit code 1\n--- nginx stderr ---\n" + Lines(11, 30));
}

TEST(CrashDuringStartupErrorTest, ZeroExitHasNoWaitError) {
  Monitor monitor;
  // A default status stands for a normal exit with code 0, for which RecordExit marks the end but
  // sets no wait error.
  monitor.RecordExit(platform::ExitStatus{}, "");
  EXPECT_TRUE(monitor.Snapshot().exited);
  EXPECT_FALSE(monitor.Snapshot().wait_error.has_value());
}

}  // namespace
}  // namespace zentrova::procwatch
