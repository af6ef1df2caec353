/*
 * Compares the argument lists and variables that a site terminal is started with against literal
 * values, mostly in tables whose row name is printed when a row fails. The functions that build
 * them are called directly, with no store or route in between. The greeting command is the
 * exception: it is run by a real /bin/sh, since only a shell can show that the texts come out
 * unchanged. The last test covers the text edit that puts the cli folder into a shell profile.
 */
#include "terminal/launch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/process.h"
#include "terminal/terminal.h"

namespace zentrova::terminal {
namespace {

// Space, &, $, backquote and single quote each mean something to a shell, so a folder pasted into
// a command text would come out split or expanded. The tests expect it back byte for byte.
const std::string kSite = "/srv/a&b $x `y` 'q'";

TEST(LinuxTerminalArgsTest, EveryTerminalOfTheTable) {
  const std::string sh = "/bin/sh";
  const std::string cmd = kGreetAndShell;
  struct Case {
    std::string id;
    std::vector<std::string> want;
  };
  // The last two ids have no form in the table, so the lookup gives an empty list instead of an
  // error. For tilix the shell, -c and the command are one argument, where the other forms pass
  // three.
  const Case cases[] = {
      {"gnomeTerminal", {"--working-directory=" + kSite, "--", sh, "-c", cmd}},
      {"konsole", {"--workdir", kSite, "-e", sh, "-c", cmd}},
      {"xfce4Terminal", {"--disable-server", "--working-directory=" + kSite, "-x", sh, "-c", cmd}},
      {"wezterm", {"start", "--always-new-process", "--cwd", kSite, "--", sh, "-c", cmd}},
      {"alacritty", {"--working-directory", kSite, "-e", sh, "-c", cmd}},
      {"kitty", {"--directory", kSite, sh, "-c", cmd}},
      {"tilix", {"--working-directory=" + kSite, "-e", "/bin/sh -c '" + cmd + "'"}},
      {"xterm", {"-e", sh, "-c", cmd}},
      {"custom", {}},
      {"myterm", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(LinuxTerminalArgs(c.id, kSite), c.want) << c.id;
}

TEST(LinuxTerminalArgsTest, TheCommandFitsInsideSingleQuotes) {
  EXPECT_EQ(std::string(kGreetAndShell).find('\''), std::string::npos);
}

TEST(TerminalEnvironmentTest, PathTitleTipAndFolder) {
  // The fields are filled by position, so the order of the members in LaunchInputs matters here:
  // site folder, PHP folder and version, Node folder and version, cli folder.
  LaunchInputs in{kSite, "/opt/php-8.3", "8.3.12", "/opt/node-20", "20.11.0", "/zv/cli"};
  EXPECT_EQ(TerminalEnvironment(in, "/usr/bin:/bin"),
            (std::vector<std::string>{
                "PATH=/opt/php-8.3:/opt/node-20:/zv/cli:/usr/bin:/bin",
                "ZENTROVA_TERMINAL_TITLE=Zentrova | PHP 8.3.12 | Node 20.11.0",
                std::string("ZENTROVA_TERMINAL_TIP=") + kTipText,
                "PWD=" + kSite,
            }));
  // Folder and version are cleared together because they feed different results: the folder
  // decides the PATH entry, the version decides the title.
  in.node_folder.clear();
  in.node_version.clear();
  EXPECT_EQ(TerminalEnvironment(in, "")[0], "PATH=/opt/php-8.3:/zv/cli");
  EXPECT_EQ(TitleText(in), "Zentrova | PHP 8.3.12");
}

// An empty or relative PATH entry is looked up in the shell's folder, the
// site's: none gets in, whichever input it comes from.
TEST(TerminalEnvironmentTest, PathHasNoEmptyOrRelativeEntry) {
  struct Case {
    std::string name;
    LaunchInputs in;
    std::string inherited, want;
  };
  // In the fourth row the inherited text splits into "", /usr/bin, "", ".", bin, /bin and "", of
  // which only the two that start with a slash are kept. The last row keeps nothing and still
  // yields "PATH=", so the variable is set even when it is empty.
  const Case cases[] = {
      {"PHP program without a folder",
       {kSite, "", "8.3.12", "", "", "/zv/cli"},
       "/usr/bin:/bin",
       "PATH=/zv/cli:/usr/bin:/bin"},
      {"relative cli folder of an empty approot",
       {kSite, "/opt/php-8.3", "8.3.12", "", "", "cli"},
       "/usr/bin",
       "PATH=/opt/php-8.3:/usr/bin"},
      {"relative Node folder",
       {kSite, "/opt/php-8.3", "8.3.12", "node", "20.11.0", "/zv/cli"},
       "",
       "PATH=/opt/php-8.3:/zv/cli"},
      {"empty and relative inherited entries",
       {kSite, "/opt/php-8.3", "8.3.12", "", "", "/zv/cli"},
       ":/usr/bin::.:bin:/bin:",
       "PATH=/opt/php-8.3:/zv/cli:/usr/bin:/bin"},
      {"nothing absolute", {kSite, "", "8.3.12", "", "", ""}, "::", "PATH="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TerminalEnvironment(c.in, c.inherited)[0], c.want) << c.name;
  }
}

// The greeting prints the variables as they are, whatever they hold, and
// then starts the shell.
TEST(GreetAndShellTest, PrintsTheTextsLiterally) {
  // The text holds a command substitution, a printf directive and a backslash followed by n. They
  // survive because the shell does not expand the value of a quoted variable again, and because
  // the title is an argument of printf, not its format.
  const std::string title = "Zentrova | PHP $(id) `id` 'q' %s \\n";
  platform::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", kGreetAndShell};
  // /bin/true stands in as the user's shell: the final exec ends at once with code 0, so the
  // output is the greeting alone and the run does not wait for input.
  options.env =
      std::vector<std::string>{std::string(kTitleVariable) + "=" + title,
                               std::string(kTipVariable) + "=tip & more", "SHELL=/bin/true"};
  auto run = platform::RunCommand(options, std::chrono::seconds(10));
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->status.code, 0);
  EXPECT_EQ(run->out, title + "\ntip & more\n");
}

// The result has two layers: an error when the profile can't be edited, and otherwise an optional
// text, where nullopt means that the profile needs no change.
TEST(ProfileWithCliBlockTest, Cases) {
  const std::string block =
      "# >>> zentrova cli >>>\nexport PATH='/zv/cli':\"$PATH\"\n# <<< zentrova cli <<<\n";
  const std::string other =
      "# >>> zentrova cli >>>\nexport PATH='/old/cli':\"$PATH\"\n# <<< zentrova cli <<<\n";
  struct Case {
    std::string name, old;
    std::optional<std::string> want;
  };
  // A missing final line feed is added before the block, so "b=2" and the begin marker don't end
  // up on one line. A block for another folder is replaced where it stands, with the lines around
  // it kept.
  const Case cases[] = {
      {"empty file", "", block},
      {"lines without a final line feed", "a=1\nb=2", "a=1\nb=2\n" + block},
      {"lines", "a=1\n", "a=1\n" + block},
      {"the block already there", "a=1\n" + block + "b=2\n", std::nullopt},
      {"another folder's block", "a=1\n" + other + "b=2\n", "a=1\n" + block + "b=2\n"},
      {"another folder's block at the end without a line feed",
       "a=1\n" + other.substr(0, other.size() - 1), "a=1\n" + block},
  };
  for (const Case& c : cases) {
    auto got = ProfileWithCliBlock(c.old, "/zv/cli");
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // A begin marker without its end marker leaves no way to tell where the block stops, so the edit
  // is refused and the user's lines stay as they are.
  auto broken = ProfileWithCliBlock("# >>> zentrova cli >>>\nexport PATH=x\n", "/zv/cli");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), ".profile: the zentrova block has no end line");
}

}  // namespace
}  // namespace zentrova::terminal
