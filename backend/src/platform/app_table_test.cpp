/*
 * Pins the host's application table: the exact ids and order of the terminal, code editor and log
 * editor lists, and the keys under which executables are recognised.
 */
#include "platform/app_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zentrova::platform {
namespace {

std::vector<std::string> Ids(const std::vector<AppEntry>& rows) {
  std::vector<std::string> out;
  for (const AppEntry& row : rows) out.push_back(row.id);
  return out;
}

TEST(AppTableTest, ListsAndNames) {
  const AppTable& t = HostAppTable();
  EXPECT_EQ(Ids(t.terminals),
            (std::vector<std::string>{"gnomeTerminal", "konsole", "xfce4Terminal", "wezterm",
                                      "alacritty", "kitty", "tilix", "xterm"}));
  EXPECT_EQ(Ids(t.code_editors),
            (std::vector<std::string>{"vscode", "vscodeInsiders", "cursor", "phpstorm", "webstorm",
                                      "zed", "sublime", "gvim", "nvimqt"}));
  EXPECT_EQ(Ids(t.logs_editors),
            (std::vector<std::string>{"gnomeTextEditor", "gedit", "kate", "mousepad"}));
  // Keys are bare names such as "code"; the failing key is printed because the loop carries on
  // past a mismatch.
  for (const auto& [file, app] : t.known_exe_names) {
    EXPECT_FALSE(file.ends_with(".exe")) << file;
  }
  // at() throws on a missing key, so a lost entry fails the test too.
  EXPECT_EQ(t.known_exe_names.at("code"), (KnownApp{"vscode", "VS Code"}));
}

}  // namespace
}  // namespace zentrova::platform
