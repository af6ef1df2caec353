// Linux: programs found on PATH or in the install folders of their usual
// packages (vendor .deb packages, snaps, per-user installers such as the
// JetBrains Toolbox). Ids are those of the Windows table where the program
// is the same.

#include "platform/app_table.h"

namespace zentrova::platform {
namespace {

// Fills one AppTable with literal rows and hands out that single copy for reading. Nothing is
// looked up on the system here: a row only says which program names and then which install paths a
// detection should try. The ids tie the parts together, since the preference lists and the
// file-name map refer to rows by id, so an id changed in one place has to change in the others.
constexpr const char* kHome = "HOME";

AppTable BuildLinuxTable() {
  AppTable t;
  // The order of names within a row matters: for wezterm, a wezterm-gui on the search path is
  // taken before wezterm. Only kitty has a fallback path; the other terminals are found by name or
  // not at all.
  t.terminals = {
      {"gnomeTerminal", "GNOME Terminal", {"gnome-terminal"}, {}},
      {"konsole", "Konsole", {"konsole"}, {}},
      {"xfce4Terminal", "Xfce Terminal", {"xfce4-terminal"}, {}},
      {"wezterm", "WezTerm", {"wezterm-gui", "wezterm"}, {}},
      {"alacritty", "Alacritty", {"alacritty"}, {}},
      {"kitty", "kitty", {"kitty"}, {{kHome, {".local", "kitty.app", "bin", "kitty"}}}},
      {"tilix", "Tilix", {"tilix"}, {}},
      {"xterm", "XTerm", {"xterm"}, {}},
  };

  // A candidate with an empty variable is a whole path in one part; one with kHome is joined at
  // each probe, so with HOME=/home/u the first zed path is /home/u/.local/bin/zed.
  t.code_editors = {
      {"vscode", "VS Code", {"code"}, {{"", {"/usr/share/code/code"}}, {"", {"/snap/bin/code"}}}},
      {"vscodeInsiders",
       "VS Code Insiders",
       {"code-insiders"},
       {{"", {"/usr/share/code-insiders/code-insiders"}}, {"", {"/snap/bin/code-insiders"}}}},
      {"cursor", "Cursor", {"cursor"}, {{"", {"/usr/share/cursor/cursor"}}}},
      {"phpstorm",
       "PhpStorm",
       {"phpstorm"},
       {{kHome, {".local", "share", "JetBrains", "Toolbox", "scripts", "phpstorm"}},
        {"", {"/snap/bin/phpstorm"}}}},
      {"webstorm",
       "WebStorm",
       {"webstorm"},
       {{kHome, {".local", "share", "JetBrains", "Toolbox", "scripts", "webstorm"}},
        {"", {"/snap/bin/webstorm"}}}},
      {"zed",
       "Zed",
       {"zed"},
       {{kHome, {".local", "bin", "zed"}}, {kHome, {".local", "zed.app", "bin", "zed"}}}},
      {"sublime", "Sublime Text", {"subl"}, {{"", {"/opt/sublime_text/sublime_text"}}}},
      {"gvim", "GVim", {"gvim"}, {}},
      {"nvimqt", "Neovim Qt", {"nvim-qt"}, {}},
  };
  // None of these ids is also a code editor's, so the logs-editor list shows these 4 rows followed
  // by all 9 code editors.
  t.logs_editors = {
      {"gnomeTextEditor", "GNOME Text Editor", {"gnome-text-editor"}, {}},
      {"gedit", "gedit", {"gedit"}, {}},
      {"kate", "Kate", {"kate"}, {}},
      {"mousepad", "Mousepad", {"mousepad"}, {}},
  };

  t.terminal_order = {"gnomeTerminal", "konsole", "xfce4Terminal", "wezterm",
                      "alacritty",     "kitty",   "tilix",         "xterm"};
  // Ids, not program names: an entry that matches no row's id could never be chosen.
  t.logs_editor_defaults = {"gnomeTextEditor", "gedit", "kate", "mousepad"};
  t.code_editor_defaults = {"vscode"};

  // Covers more names than the rows search for: zeditor and phpstorm.sh are recognised here though
  // no row looks them up, and sublime_text is the file name of that row's install path. Keys must
  // be lower-case and unique, as the map keeps just one entry per key.
  t.known_exe_names = {
      {"gnome-terminal", {"gnomeTerminal", "GNOME Terminal"}},
      {"gnome-terminal.real", {"gnomeTerminal", "GNOME Terminal"}},
      {"konsole", {"konsole", "Konsole"}},
      {"xfce4-terminal", {"xfce4Terminal", "Xfce Terminal"}},
      {"wezterm-gui", {"wezterm", "WezTerm"}},
      {"wezterm", {"wezterm", "WezTerm"}},
      {"alacritty", {"alacritty", "Alacritty"}},
      {"kitty", {"kitty", "kitty"}},
      {"tilix", {"tilix", "Tilix"}},
      {"xterm", {"xterm", "XTerm"}},
      {"code", {"vscode", "VS Code"}},
      {"code-insiders", {"vscodeInsiders", "VS Code Insiders"}},
      {"cursor", {"cursor", "Cursor"}},
      {"phpstorm", {"phpstorm", "PhpStorm"}},
      {"phpstorm.sh", {"phpstorm", "PhpStorm"}},
      {"webstorm", {"webstorm", "WebStorm"}},
      {"webstorm.sh", {"webstorm", "WebStorm"}},
      {"zed", {"zed", "Zed"}},
      {"zeditor", {"zed", "Zed"}},
      {"subl", {"sublime", "Sublime Text"}},
      {"sublime_text", {"sublime", "Sublime Text"}},
      {"gvim", {"gvim", "GVim"}},
      {"nvim-qt", {"nvimqt", "Neovim Qt"}},
      {"gnome-text-editor", {"gnomeTextEditor", "GNOME Text Editor"}},
      {"gedit", {"gedit", "gedit"}},
      {"kate", {"kate", "Kate"}},
      {"mousepad", {"mousepad", "Mousepad"}},
  };
  return t;
}

}  // namespace

const AppTable& HostAppTable() {
  // Initialisation of a local static runs once even when several threads make the first call
  // together, so readers need no lock.
  static const AppTable table = BuildLinuxTable();
  return table;
}

}  // namespace zentrova::platform
