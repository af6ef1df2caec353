/*
 * Pins down the Windows and Linux application tables and the detection and recognition built on
 * them. The table tests compare ids as ordered lists, so moving a row fails a test just as
 * removing one does. A separate consistency test walks both tables and checks that their lists
 * refer to one another correctly. The last two tests cover the functions that work on the host's
 * table and the JSON form of an app.
 */
#include "apps/tables.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "apps/app_info.h"
#include "apps/apps.h"
#include "base/json.h"
#include "base/strings.h"

namespace zentrova::apps {
namespace {

std::vector<std::string> Ids(const std::vector<AppEntry>& rows) {
  std::vector<std::string> out;
  for (const AppEntry& row : rows) out.push_back(row.id);
  return out;
}

std::vector<std::string> Ids(const std::vector<AppInfo>& apps) {
  std::vector<std::string> out;
  for (const AppInfo& app : apps) out.push_back(app.id);
  return out;
}

// Returns a pointer into `rows`, valid as long as that vector is unchanged, or null when no row
// has the id. Callers therefore assert on null or branch on it before reading the row.
const AppEntry* Row(const std::vector<AppEntry>& rows, std::string_view id) {
  for (const AppEntry& row : rows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

TEST(WindowsTableTest, TerminalsInOrder) {
  const AppTable& t = WindowsTable();
  EXPECT_EQ(Ids(t.terminals),
            (std::vector<std::string>{"windowsTerminal", "pwsh", "powershell", "gitbash", "cmd",
                                      "wezterm", "alacritty", "conemu", "cmder"}));
  const AppEntry* cmder = Row(t.terminals, "cmder");
  ASSERT_NE(cmder, nullptr);
  EXPECT_FALSE(cmder->probed);
  const AppEntry* gitbash = Row(t.terminals, "gitbash");
  ASSERT_NE(gitbash, nullptr);
  EXPECT_TRUE(gitbash->programs.empty());
  ASSERT_EQ(gitbash->candidates.size(), 2u);
  EXPECT_EQ(gitbash->candidates[0].env, "");
  EXPECT_EQ(gitbash->candidates[0].parts,
            (std::vector<std::string>{"C:\\Program Files\\Git\\git-bash.exe"}));
}

TEST(WindowsTableTest, EditorsInOrder) {
  const AppTable& t = WindowsTable();
  EXPECT_EQ(Ids(t.code_editors),
            (std::vector<std::string>{"vscode", "vscodeInsiders", "cursor", "phpstorm", "webstorm",
                                      "zed", "sublime", "gvim", "nvimqt", "notepadpp"}));
  EXPECT_EQ(Ids(t.logs_editors), (std::vector<std::string>{"notepadpp", "notepad"}));
  const AppEntry* notepadpp = Row(t.code_editors, "notepadpp");
  ASSERT_NE(notepadpp, nullptr);
  EXPECT_EQ(notepadpp->name, "Notepad++");
  EXPECT_EQ(notepadpp->candidates.size(), 3u);
  EXPECT_EQ(t.logs_editors[0].candidates.size(), 3u);
  EXPECT_EQ(t.logs_editors[1].programs, (std::vector<std::string>{"notepad.exe"}));
  EXPECT_TRUE(t.logs_editors[1].candidates.empty());
}

TEST(WindowsTableTest, OrdersAndDefaults) {
  const AppTable& t = WindowsTable();
  // The order of preference differs from the row order above: "cmd" is the fifth row but comes
  // last here, and "wezterm" moves up from sixth to third.
  EXPECT_EQ(t.terminal_order,
            (std::vector<std::string>{"windowsTerminal", "pwsh", "wezterm", "alacritty",
                                      "powershell", "gitbash", "conemu", "cmder", "cmd"}));
  EXPECT_EQ(t.logs_editor_defaults, (std::vector<std::string>{"notepadpp", "notepad"}));
  EXPECT_EQ(t.code_editor_defaults, (std::vector<std::string>{"vscode"}));
}

TEST(WindowsTableTest, KnownExeNames) {
  const AppTable& t = WindowsTable();
  EXPECT_EQ(t.known_exe_names.size(), 27u);
  struct Case {
    const char* file;
    KnownApp want;
  };
  // A sample of the 27 entries. Several files may lead to one app, as wt.exe and wtd.exe do, and
  // keys may hold spaces or end in .cmd.
  const Case cases[] = {
      {"wt.exe", {"windowsTerminal", "Windows Terminal"}},
      {"wtd.exe", {"windowsTerminal", "Windows Terminal"}},
      {"conemu64.exe", {"conemu", "ConEmu"}},
      {"cmder.exe", {"cmder", "Cmder"}},
      {"code - insiders.exe", {"vscodeInsiders", "VS Code Insiders"}},
      {"phpstorm.cmd", {"phpstorm", "PhpStorm"}},
      {"notepad++.exe", {"notepadpp", "Notepad++"}},
      {"nvim-qt.exe", {"nvimqt", "Neovim Qt"}},
  };
  for (const Case& c : cases) {
    auto it = t.known_exe_names.find(c.file);
    // An assertion rather than an expectation, since the next line dereferences the iterator and
    // must not run on end().
    ASSERT_NE(it, t.known_exe_names.end()) << c.file;
    EXPECT_EQ(it->second, c.want) << c.file;
  }
}

// Every id a table lists, orders or recognizes names a row, and every key of
// the known names is lower-case; an id shared between the tables names the
// same program and carries the same display name.
TEST(TablesTest, Consistent) {
  for (const AppTable* t : {&WindowsTable(), &LinuxTable()}) {
    // Collects names across all three lists of one table, while `ids` below starts empty for each
    // list. An id may thus recur in another list, as "notepadpp" does among the Windows code and
    // logs editors, but not within one.
    std::map<std::string, std::string> names;
    std::set<std::string> terminals;
    for (const auto* rows : {&t->terminals, &t->code_editors, &t->logs_editors}) {
      std::set<std::string> ids;
      for (const AppEntry& row : *rows) {
        EXPECT_TRUE(ids.insert(row.id).second) << "duplicate id " << row.id;
        // emplace keeps an entry that is already there, so `it` holds the name seen first and a
        // later row with the same id is compared against it.
        auto [it, fresh] = names.emplace(row.id, row.name);
        EXPECT_EQ(it->second, row.name) << row.id;
      }
    }
    for (const AppEntry& row : t->terminals) terminals.insert(row.id);
    // Compared as sets because the two sequences differ by design. A terminal added to the rows
    // must also be added to the order, and the reverse.
    EXPECT_EQ(std::set<std::string>(t->terminal_order.begin(), t->terminal_order.end()), terminals);
    for (const auto* ids : {&t->logs_editor_defaults, &t->code_editor_defaults}) {
      for (const std::string& id : *ids) EXPECT_TRUE(names.contains(id)) << id;
    }
    for (const auto& [file, app] : t->known_exe_names) {
      EXPECT_EQ(file, ToLower(file));
      // Must stop the test on failure: operator[] below would otherwise insert an empty name for
      // the unknown id.
      ASSERT_TRUE(names.contains(app.id)) << file;
      EXPECT_EQ(names[app.id], app.name) << file;
    }
  }
  for (const AppEntry& row : LinuxTable().terminals) {
    // Ids found in one table only, such as "konsole", are skipped; "wezterm" and "alacritty" are
    // in both and get compared.
    if (const AppEntry* win = Row(WindowsTable().terminals, row.id)) {
      EXPECT_EQ(win->name, row.name);
    }
  }
  for (const AppEntry& row : LinuxTable().code_editors) {
    if (const AppEntry* win = Row(WindowsTable().code_editors, row.id)) {
      EXPECT_EQ(win->name, row.name);
    }
  }
}

TEST(LinuxTableTest, ListsAndNames) {
  const AppTable& t = LinuxTable();
  EXPECT_EQ(Ids(t.terminals),
            (std::vector<std::string>{"gnomeTerminal", "konsole", "xfce4Terminal", "wezterm",
                                      "alacritty", "kitty", "tilix", "xterm"}));
  EXPECT_EQ(Ids(t.code_editors),
            (std::vector<std::string>{"vscode", "vscodeInsiders", "cursor", "phpstorm", "webstorm",
                                      "zed", "sublime", "gvim", "nvimqt"}));
  EXPECT_EQ(Ids(t.logs_editors),
            (std::vector<std::string>{"gnomeTextEditor", "gedit", "kate", "mousepad"}));
  for (const auto& [file, app] : t.known_exe_names) {
    EXPECT_FALSE(file.ends_with(".exe")) << file;
  }
  EXPECT_EQ(t.known_exe_names.at("code"), (KnownApp{"vscode", "VS Code"}));
}

TEST(HostTest, LinuxTableAndRules) {
  EXPECT_EQ(platform::Host(), platform::HostSystem::kLinux);
  // Compares addresses, so TableFor has to return the table object itself and not an equal copy.
  EXPECT_EQ(&TableFor(platform::Host()), &LinuxTable());
  EXPECT_EQ(&TableFor(platform::HostSystem::kWindows), &WindowsTable());
  EXPECT_EQ(PreferredTerminalOrder(), LinuxTable().terminal_order);
  // Every row is expected back, in table order, so the result does not depend on which programs
  // the test machine has installed.
  EXPECT_EQ(Ids(DetectTerminals()), Ids(LinuxTable().terminals));
  EXPECT_EQ(Ids(DetectCodeEditors()), Ids(LinuxTable().code_editors));
  // Equals the 4 logs editors plus the 9 code editors of the Linux table, which have no id in
  // common.
  EXPECT_EQ(DetectLogsEditors().size(), 13u);
  // The known key is "code": neither the directory nor the capital letter may prevent the match.
  EXPECT_EQ(RecognizeByExeName("/usr/bin/Code")->id, "vscode");
}

TEST(AppInfoTest, Json) {
  struct Case {
    AppInfo app;
    std::string want;
  };
  // The encoded text is compared whole, so member order and the final newline count too. The
  // unavailable app has no "exe" member at all.
  const Case cases[] = {
      {{"vscode", "VS Code", true, "/usr/bin/code"},
       R"({"id":"vscode","name":"VS Code","available":true,"exe":"/usr/bin/code"})"
       "\n"},
      {{"cmder", "Cmder", false, ""},
       R"({"id":"cmder","name":"Cmder","available":false})"
       "\n"},
  };
  for (const Case& c : cases) {
    auto text = json::Encode(ToJson(c.app));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.want);
  }
  auto list = json::Encode(ToJson(std::vector<AppInfo>{{"a", "A", false, ""}}));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, "[{\"id\":\"a\",\"name\":\"A\",\"available\":false}]\n");
}

}  // namespace
}  // namespace zentrova::apps
