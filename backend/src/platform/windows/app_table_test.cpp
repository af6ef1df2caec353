/*
 * Pins the Windows table of editors and terminals to its exact contents, then checks the rules
 * that hold it together. The WindowsTableTest cases compare ids, orders, defaults and some single
 * rows with literal values, so an intended change of the table has to be repeated here. TablesTest
 * applies the same cross-checks to the Windows table and to the host's own, and compares the
 * display names of ids the two have in common.
 */
#include "platform/windows/app_table.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"

namespace zentrova::platform::windows {
namespace {

// Keeps the order of the rows, so comparing the result checks positions as well as contents.
std::vector<std::string> Ids(const std::vector<AppEntry>& rows) {
  std::vector<std::string> out;
  for (const AppEntry& row : rows) out.push_back(row.id);
  return out;
}

// The pointer leads into `rows` and is valid only as long as that vector; the tables passed here
// are returned by reference and outlive the test. An unknown id gives null, which callers must
// check before using the row.
const AppEntry* Row(const std::vector<AppEntry>& rows, std::string_view id) {
  for (const AppEntry& row : rows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

TEST(WindowsTableTest, TerminalsInOrder) {
  const AppTable& t = EditorsAndTerminals();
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
  const AppTable& t = EditorsAndTerminals();
  EXPECT_EQ(Ids(t.code_editors),
            (std::vector<std::string>{"vscode", "vscodeInsiders", "cursor", "phpstorm", "webstorm",
                                      "zed", "sublime", "gvim", "nvimqt", "notepadpp"}));
  EXPECT_EQ(Ids(t.logs_editors), (std::vector<std::string>{"notepadpp", "notepad"}));
  const AppEntry* notepadpp = Row(t.code_editors, "notepadpp");
  ASSERT_NE(notepadpp, nullptr);
  EXPECT_EQ(notepadpp->name, "Notepad++");
  EXPECT_EQ(notepadpp->candidates.size(), 3u);
  // The same Notepad++ row stands in both editor lists, so its three locations must show up here
  // too.
  EXPECT_EQ(t.logs_editors[0].candidates.size(), 3u);
  EXPECT_EQ(t.logs_editors[1].programs, (std::vector<std::string>{"notepad.exe"}));
  EXPECT_TRUE(t.logs_editors[1].candidates.empty());
}

TEST(WindowsTableTest, OrdersAndDefaults) {
  const AppTable& t = EditorsAndTerminals();
  // Compared as a vector, which catches a repeated or moved id; the set comparison in TablesTest
  // would miss both.
  EXPECT_EQ(t.terminal_order,
            (std::vector<std::string>{"windowsTerminal", "pwsh", "wezterm", "alacritty",
                                      "powershell", "gitbash", "conemu", "cmder", "cmd"}));
  EXPECT_EQ(t.logs_editor_defaults, (std::vector<std::string>{"notepadpp", "notepad"}));
  EXPECT_EQ(t.code_editor_defaults, (std::vector<std::string>{"vscode"}));
}

TEST(WindowsTableTest, KnownExeNames) {
  const AppTable& t = EditorsAndTerminals();
  // The count catches an entry added or lost among those the eight cases below do not name.
  EXPECT_EQ(t.known_exe_names.size(), 27u);
  struct Case {
    const char* file;
    KnownApp want;
  };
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
    // Ends the test at a missing file name, because the next line would otherwise read through the
    // end iterator.
    ASSERT_NE(it, t.known_exe_names.end()) << c.file;
    EXPECT_EQ(it->second, c.want) << c.file;
  }
}

// Every id a table lists, orders or recognizes names a row, and every key of
// the known names is lower-case; an id shared between the tables names the
// same program and carries the same display name (HostAppTable: this
// system's, the POSIX one).
TEST(TablesTest, Consistent) {
  for (const AppTable* t : {&EditorsAndTerminals(), &HostAppTable()}) {
    std::map<std::string, std::string> names;
    std::set<std::string> terminals;
    for (const auto* rows : {&t->terminals, &t->code_editors, &t->logs_editors}) {
      // Started anew for each list: an id may not repeat within one list but may stand in two, as
      // "notepadpp" does.
      std::set<std::string> ids;
      for (const AppEntry& row : *rows) {
        EXPECT_TRUE(ids.insert(row.id).second) << "duplicate id " << row.id;
        // emplace leaves an id that is already present alone, so `it` shows the name seen first
        // and the next line compares this row's name with it.
        auto [it, fresh] = names.emplace(row.id, row.name);
        EXPECT_EQ(it->second, row.name) << row.id;
      }
    }
    for (const AppEntry& row : t->terminals) terminals.insert(row.id);
    // Fails for an id missing on either side, so a terminal cannot be added without a place in the
    // order.
    EXPECT_EQ(std::set<std::string>(t->terminal_order.begin(), t->terminal_order.end()), terminals);
    for (const auto* ids : {&t->logs_editor_defaults, &t->code_editor_defaults}) {
      for (const std::string& id : *ids) EXPECT_TRUE(names.contains(id)) << id;
    }
    for (const auto& [file, app] : t->known_exe_names) {
      EXPECT_EQ(file, ToLower(file));
      // Must come before names[app.id], which would quietly insert an empty name for an unknown
      // id.
      ASSERT_TRUE(names.contains(app.id)) << file;
      EXPECT_EQ(names[app.id], app.name) << file;
    }
  }
  // Only ids found in both tables are compared; a terminal the Windows table lacks gives null and
  // is skipped.
  for (const AppEntry& row : HostAppTable().terminals) {
    if (const AppEntry* win = Row(EditorsAndTerminals().terminals, row.id)) {
      EXPECT_EQ(win->name, row.name);
    }
  }
  for (const AppEntry& row : HostAppTable().code_editors) {
    if (const AppEntry* win = Row(EditorsAndTerminals().code_editors, row.id)) {
      EXPECT_EQ(win->name, row.name);
    }
  }
}

}  // namespace
}  // namespace zentrova::platform::windows
