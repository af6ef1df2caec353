/*
 * Compares the text built for each Windows terminal with the exact text expected, so a change in
 * order, quoting or line ends shows up as a failure. Two sites feed the tests: Plain() with
 * ordinary folders and no Node, and Tricky() with characters that batch, PowerShell or bash treat
 * specially. Each builder is first tested alone; the launcher arguments are then joined by
 * CommandLine, so those cases cover QuoteArg too. One test goes beyond text and has /bin/bash run
 * the Git Bash line, so it needs a system with that shell.
 */
#include "platform/windows/terminal_scripts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/process.h"

namespace zentrova::platform::windows {
namespace {

// Every reader meets something of its own here: & and %x% for cmd, $y for bash and PowerShell,
// single quotes for PowerShell, blanks for QuoteArg. There is no double quote, because CmdScript
// would refuse the folder.
const std::string kTricky = R"(C:\a&b %x% $y 'q')";
const std::string kTip =
    "Tip: prefix any command with 'zova' (e.g. zova npm install) to get this same site-scoped "
    "PHP/Node from any terminal window.";

TerminalSite Tricky() {
  return {kTricky,
          kTricky + R"(\php)",
          kTricky + R"(\node)",
          kTricky + R"(\cli)",
          "Zentrova | PHP 8.3.12 | Node 20.11.0",
          kTip};
}

// With node_folder empty, the expected PATH goes straight from PHP to cli, with no empty entry
// between them.
TerminalSite Plain() {
  return {R"(D:\sites\demo)", R"(D:\zv\bin\php-8.3)",  "",
          R"(D:\zv\cli)",     "Zentrova | PHP 8.3.12", kTip};
}

TEST(CmdScriptTest, Texts) {
  // cmd expands %x% even inside double quotes, so each percent sign is doubled; & stays as it is
  // because the quotes already hold it.
  const std::string s = R"(C:\a&b %%x%% $y 'q')";
  struct Case {
    std::string name;
    TerminalSite in;
    std::string want;
  };
  // The site's folders come before %PATH%, so its PHP and Node are found before other installed
  // ones. That last %PATH% keeps single percent signs because it is meant to expand. The echo
  // lines have no quotes around their text, so each | needs a caret.
  const Case cases[] = {
      {"plain", Plain(),
       "@echo off\r\n"
       "set \"PATH=D:\\zv\\bin\\php-8.3;D:\\zv\\cli;%PATH%\"\r\n"
       "cd /d \"D:\\sites\\demo\"\r\n"
       "echo Zentrova ^| PHP 8.3.12\r\n"
       "echo " +
           kTip + "\r\n"},
      {"tricky", Tricky(),
       "@echo off\r\n"
       "set \"PATH=" +
           s + "\\php;" + s + "\\node;" + s + "\\cli;%PATH%\"\r\n" + "cd /d \"" + s +
           "\"\r\n"
           "echo Zentrova ^| PHP 8.3.12 ^| Node 20.11.0\r\n"
           "echo " +
           kTip + "\r\n"},
  };
  for (const Case& c : cases) {
    auto got = CmdScript(c.in);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  TerminalSite in = Plain();
  // Outside quotes each operator gets a caret, the caret itself included, while the percent sign
  // is doubled: 8<3>&^% becomes 8^<3^>^&^^%%.
  in.title = "Zentrova | PHP 8<3>&^%";
  EXPECT_NE(CmdScript(in)->find("echo Zentrova ^| PHP 8^<3^>^&^^%%\r\n"), std::string::npos);
  in.site_folder = R"(D:\a"b)";
  EXPECT_FALSE(CmdScript(in));
}

TEST(PowerShellScriptTest, Texts) {
  const std::string s = R"('C:\a&b %x% $y ''q''')";
  // The PATH folders share one literal, so their expected form has no enclosing quotes, unlike s,
  // which stands alone after Set-Location. Inside single quotes PowerShell expands nothing, so
  // only the quotes around q are doubled.
  const std::string inner = R"(C:\a&b %x% $y ''q'')";
  struct Case {
    std::string name;
    TerminalSite in;
    std::string want;
  };
  const std::string tip =
      "'Tip: prefix any command with ''zova'' (e.g. zova npm install) to get "
      "this same site-scoped PHP/Node from any terminal window.'";
  const Case cases[] = {
      {"plain", Plain(),
       "$ErrorActionPreference = \"Stop\"\n"
       "$env:PATH = 'D:\\zv\\bin\\php-8.3;D:\\zv\\cli;' + $env:PATH\n"
       "Set-Location -LiteralPath 'D:\\sites\\demo'\n"
       "Write-Host 'Zentrova | PHP 8.3.12'\n"
       "Write-Host " +
           tip + "\n"},
      {"tricky", Tricky(),
       "$ErrorActionPreference = \"Stop\"\n"
       "$env:PATH = '" +
           inner + "\\php;" + inner + "\\node;" + inner + "\\cli;' + $env:PATH\n" +
           "Set-Location -LiteralPath " + s +
           "\n"
           "Write-Host 'Zentrova | PHP 8.3.12 | Node 20.11.0'\n"
           "Write-Host " +
           tip + "\n"},
  };
  for (const Case& c : cases) {
    auto got = PowerShellScript(c.in);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  TerminalSite in = Plain();
  // PowerShell takes U+2019 (bytes E2 80 99) for a single quote, so it must be doubled like the
  // plain one. The C++ literal is split before b because \x99b would be read as one longer hex
  // escape.
  in.site_folder =
      "D:\\a\xE2\x80\x99"
      "b";  // a typographic quote ends strings too
  EXPECT_NE(PowerShellScript(in)->find("'D:\\a\xE2\x80\x99\xE2\x80\x99"
                                       "b'"),
            std::string::npos);
}

TEST(GitBashLineTest, PlainText) {
  auto got = GitBashLine(Plain());
  ASSERT_TRUE(got);
  // hash -r makes bash forget program locations it remembered under the old PATH, and the closing
  // exec replaces the -lc shell with an interactive one.
  EXPECT_EQ(*got,
            "export PATH=\"/d/zv/bin/php-8.3:/d/zv/cli:$PATH\"; hash -r; "
            "alias php='winpty /d/zv/bin/php-8.3/php.exe'; cd \"/d/sites/demo\"; "
            "echo \"Zentrova | PHP 8.3.12\"; echo \"" +
                kTip + "\"; exec bash -i");
}

// The tricky line run by bash, with the steps that would need Windows
// replaced by functions that print what they get.
TEST(GitBashLineTest, TrickyFoldersStayLiteralInBash) {
  auto line = GitBashLine(Tricky());
  ASSERT_TRUE(line);
  // A bash started with -c expands no aliases unless expand_aliases is set, and an alias works
  // only from the line after its definition, so php and node stand on later lines. Without the
  // exec function the shell would be replaced and the lines after it would never run.
  const std::string script =
      "shopt -s expand_aliases\n"
      "cd() { printf 'cd[%s]\\n' \"$1\"; }\n"
      "exec() { printf 'exec[%s]\\n' \"$*\"; }\n"
      "winpty() { printf 'winpty[%s]\\n' \"$@\"; }\n" +
      *line + "\nprintf 'PATH[%s]\\n' \"$PATH\"\nphp\nnode\n";
  platform::SpawnOptions options;
  options.program = "/bin/bash";
  options.args = {"-c", script};
  // A fixed PATH makes the end of the printed PATH predictable.
  options.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  auto run = platform::RunCommand(options, std::chrono::seconds(10));
  ASSERT_TRUE(run) << run.error().message();
  const std::string m = "/c/a&b %x% $y 'q'";
  EXPECT_EQ(run->err, "");
  // printf repeats its format for each argument, so a path split at its blanks would give several
  // winpty[...] lines; a single line for each program shows that it arrived in one piece. The
  // empty error output rules out complaints from bash.
  EXPECT_EQ(run->out, "cd[" + m + "]\n" + "Zentrova | PHP 8.3.12 | Node 20.11.0\n" + kTip +
                          "\nexec[bash -i]\n" + "PATH[" + m + "/php:" + m + "/node:" + m +
                          "/cli:/usr/bin:/bin]\n" + "winpty[" + m + "/php/php.exe]\n" + "winpty[" +
                          m + "/node/node.exe]\n");
}

TEST(WezTermSettingTest, Texts) {
  struct Case {
    std::string name;
    TerminalSite in;
    std::string want;
  };
  TerminalSite closing = Plain();
  // This folder holds both ]] and ]=], which would close Lua long strings of level 0 and level 1,
  // so the expected text uses level 2, [==[ ... ]==]. The other cases hold neither and stay at
  // level 0.
  closing.cli_folder = R"(D:\a]]b]=]c)";
  const Case cases[] = {
      {"plain", Plain(),
       R"(set_environment_variables={PATH=[[D:\zv\bin\php-8.3;D:\zv\cli;]] .. os.getenv('PATH')})"},
      {"tricky", Tricky(),
       "set_environment_variables={PATH=[[" + kTricky + R"(\php;)" + kTricky + R"(\node;)" +
           kTricky + R"(\cli;]] .. os.getenv('PATH')})"},
      {"brackets that would close the string", closing,
       R"(set_environment_variables={PATH=[==[D:\zv\bin\php-8.3;D:\a]]b]=]c;]==] .. os.getenv('PATH')})"},
  };
  for (const Case& c : cases) {
    auto got = WezTermSetting(c.in);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(WinToMsysTest, Cases) {
  EXPECT_EQ(WinToMsys(R"(D:\sites\demo)"), "/d/sites/demo");
  EXPECT_EQ(WinToMsys(kTricky), "/c/a&b %x% $y 'q'");
  // A network path has no drive letter to turn into a folder, so only its slashes change.
  EXPECT_EQ(WinToMsys(R"(\\server\share)"), "//server/share");
  EXPECT_EQ(ShEscape(R"(a\b"c$d`e)"), R"(a\\b\"c\$d\`e)");
}

TEST(QuoteArgTest, Cases) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {R"(a\b)", R"(a\b)"},
      {kTricky, "\"" + kTricky + "\""},
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {"tab\there", "\"tab\there\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteArg(c.in), c.want) << c.in;
}

TEST(LauncherArgsTest, CommandLines) {
  const TerminalSite in = Tricky();
  const std::string ps1 = R"(C:\Users\me\AppData\Local\Temp\zentrova-shell\zv-site.ps1)";
  const std::string bat = R"(C:\Users\me\AppData\Local\Temp\zentrova-shell\zv-site.bat)";
  // Joins a program with its arguments, so that the cases compare the whole command line and not
  // the separate arguments.
  auto with = [](std::string exe, std::vector<std::string> args) {
    args.insert(args.begin(), std::move(exe));
    return CommandLine(args);
  };
  const std::string q = "\"" + kTricky + "\"";
  struct Case {
    std::string name, got, want;
  };
  auto wez = WezTermArgs(in);
  ASSERT_TRUE(wez);
  // The script paths hold no blanks and stay unquoted, while the tricky folder is quoted. The
  // WezTerm setting has no double quote of its own, so enclosing it is enough.
  const Case cases[] = {
      {"wt", with("wt.exe", WindowsTerminalArgs(in, ps1)),
       "wt.exe new-tab --startingDirectory " + q +
           " powershell.exe -NoExit -ExecutionPolicy Bypass -File " + ps1},
      {"powershell", with("pwsh.exe", PowerShellArgs(ps1)),
       "pwsh.exe -NoExit -ExecutionPolicy Bypass -File " + ps1},
      {"cmd", with("cmd.exe", CmdArgs(bat)), "cmd.exe /K " + bat},
      {"alacritty", with("alacritty.exe", AlacrittyArgs(in)),
       "alacritty.exe --working-directory " + q},
      {"conemu", with("ConEmu64.exe", ConEmuArgs(in)), "ConEmu64.exe /Dir " + q},
      {"wezterm", with("wezterm.exe", *wez),
       "wezterm.exe --config \"" + *WezTermSetting(in) + "\" start --always-new-process --cwd " +
           q},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  TerminalSite semicolon = Plain();
  // Windows Terminal splits its command line at semicolons, so one in a folder gets a backslash.
  // Index 2 is the value after new-tab and --startingDirectory.
  semicolon.site_folder = R"(D:\a;b)";
  EXPECT_EQ(WindowsTerminalArgs(semicolon, ps1)[2], R"(D:\a\;b)");

  auto bash = GitBashArgs(Plain());
  ASSERT_TRUE(bash);
  EXPECT_EQ((*bash)[0], "-lc");
  EXPECT_EQ((*bash)[1], *GitBashLine(Plain()));
}

TEST(ControlCharactersTest, EveryBuilderRefusesThem) {
  TerminalSite in = Plain();
  // In a batch script the line break would make calc a command of its own. The WezTerm setting
  // does not contain the title, yet it is refused there as well.
  in.title = "Zentrova | PHP 8.3\r\ncalc";
  EXPECT_FALSE(CmdScript(in));
  EXPECT_FALSE(PowerShellScript(in));
  EXPECT_FALSE(GitBashLine(in));
  EXPECT_FALSE(WezTermSetting(in));
  auto err = CmdScript(in);
  EXPECT_EQ(err.error().message(), "title holds a control character");
}

}  // namespace
}  // namespace zentrova::platform::windows
