// Windows: programs found on PATH (with PATHEXT) or in their usual install
// folders under %LOCALAPPDATA%, %ProgramFiles% and %ProgramFiles(x86)%. No
// registry key is read.

#include "platform/windows/app_table.h"

namespace zentrova::platform::windows {
namespace {

// Names of environment variables, not folders. A candidate stores the name beside its path parts,
// so building the table reads no environment and works on any system.
constexpr const char* kLocal = "LOCALAPPDATA";
constexpr const char* kProgramFiles = "ProgramFiles";
constexpr const char* kProgramFilesX86 = "ProgramFiles(x86)";

// Each row gives an id, a display name, the program names for PATH, the candidate locations and,
// where it is not the default, whether the program is probed. The ids tie the lists together:
// whoever renames one must change it in the orders, the defaults and the known file names too.
AppTable BuildWindowsTable() {
  AppTable t;
  // The position of a row here is not its place in `terminal_order`: "cmd" is fifth here and last
  // there. Git Bash has no program name for PATH and gives full paths, each as a single part;
  // Cmder has neither names nor locations and is marked as not probed.
  t.terminals = {
      {"windowsTerminal",
       "Windows Terminal",
       {"wt.exe"},
       {{kLocal, {"Microsoft", "WindowsApps", "wt.exe"}}}},
      {"pwsh",
       "PowerShell 7",
       {"pwsh.exe"},
       {{kProgramFiles, {"PowerShell", "7", "pwsh.exe"}},
        {kLocal, {"Microsoft", "WindowsApps", "pwsh.exe"}}}},
      {"powershell", "Windows PowerShell", {"powershell.exe"}, {}},
      {"gitbash",
       "Git Bash",
       {},
       {{"", {"C:\\Program Files\\Git\\git-bash.exe"}},
        {"", {"C:\\Program Files (x86)\\Git\\git-bash.exe"}}}},
      {"cmd", "Command Prompt", {"cmd.exe"}, {}},
      {"wezterm",
       "WezTerm",
       {"wezterm-gui.exe"},
       {{kProgramFiles, {"WezTerm", "wezterm-gui.exe"}},
        {kLocal, {"Programs", "WezTerm", "wezterm-gui.exe"}}}},
      {"alacritty",
       "Alacritty",
       {"alacritty.exe"},
       {{kProgramFiles, {"Alacritty", "alacritty.exe"}}}},
      {"conemu",
       "ConEmu",
       {"ConEmu64.exe"},
       {{kProgramFiles, {"ConEmu", "ConEmu64.exe"}}, {kProgramFilesX86, {"ConEmu", "ConEmu.exe"}}}},
      {"cmder", "Cmder", {}, {}, /*probed=*/false},
  };

  // Kept in one variable because both editor lists take a copy of it, so id, name and locations
  // cannot differ between them.
  const AppEntry notepadpp{"notepadpp",
                           "Notepad++",
                           {"notepad++.exe"},
                           {{kProgramFiles, {"Notepad++", "notepad++.exe"}},
                            {kProgramFilesX86, {"Notepad++", "notepad++.exe"}},
                            {kLocal, {"Programs", "Notepad++", "notepad++.exe"}}}};
  // The file in a candidate may differ from the one sought on PATH: Sublime Text is "subl.exe" on
  // PATH but "sublime_text.exe" in its folder, and PhpStorm's candidate is a Toolbox script.
  // GVim's folders carry the version, so another Vim release needs a candidate of its own.
  t.code_editors = {
      {"vscode",
       "VS Code",
       {"code.exe"},
       {{kLocal, {"Programs", "Microsoft VS Code", "Code.exe"}},
        {kProgramFiles, {"Microsoft VS Code", "Code.exe"}}}},
      {"vscodeInsiders",
       "VS Code Insiders",
       {"code-insiders.exe"},
       {{kLocal, {"Programs", "Microsoft VS Code Insiders", "Code - Insiders.exe"}}}},
      {"cursor", "Cursor", {"cursor.exe"}, {{kLocal, {"Programs", "cursor", "Cursor.exe"}}}},
      {"phpstorm",
       "PhpStorm",
       {"phpstorm64.exe"},
       {{kLocal, {"JetBrains", "Toolbox", "scripts", "phpstorm.cmd"}}}},
      {"webstorm",
       "WebStorm",
       {"webstorm64.exe"},
       {{kLocal, {"JetBrains", "Toolbox", "scripts", "webstorm.cmd"}}}},
      {"zed", "Zed", {"zed.exe"}, {{kLocal, {"Programs", "Zed", "Zed.exe"}}}},
      {"sublime",
       "Sublime Text",
       {"subl.exe"},
       {{kProgramFiles, {"Sublime Text", "sublime_text.exe"}}}},
      {"gvim",
       "GVim",
       {"gvim.exe"},
       {{kProgramFiles, {"Vim", "vim91", "gvim.exe"}},
        {kProgramFiles, {"Vim", "vim90", "gvim.exe"}}}},
      {"nvimqt", "Neovim Qt", {"nvim-qt.exe"}, {{kProgramFiles, {"Neovim", "bin", "nvim-qt.exe"}}}},
      notepadpp,
  };
  t.logs_editors = {
      notepadpp,
      {"notepad", "Notepad", {"notepad.exe"}, {}},
  };

  // Holds each id of `terminals` exactly once; a new terminal row needs an entry here as well.
  t.terminal_order = {"windowsTerminal", "pwsh",   "wezterm", "alacritty", "powershell",
                      "gitbash",         "conemu", "cmder",   "cmd"};
  // Every id in the two default lists must be the id of an editor row.
  t.logs_editor_defaults = {"notepadpp", "notepad"};
  t.code_editor_defaults = {"vscode"};

  // Keys are written in lower case, so a file name has to be lowered before it is looked up.
  // Several files may lead to one id, as "conemu64.exe" and "conemu.exe" do, and some, such as
  // "wtd.exe", appear in no row. The display name is repeated here and must equal the row's.
  t.known_exe_names = {
      {"wt.exe", {"windowsTerminal", "Windows Terminal"}},
      {"wtd.exe", {"windowsTerminal", "Windows Terminal"}},
      {"powershell.exe", {"powershell", "Windows PowerShell"}},
      {"pwsh.exe", {"pwsh", "PowerShell 7"}},
      {"cmd.exe", {"cmd", "Command Prompt"}},
      {"git-bash.exe", {"gitbash", "Git Bash"}},
      {"wezterm-gui.exe", {"wezterm", "WezTerm"}},
      {"wezterm.exe", {"wezterm", "WezTerm"}},
      {"alacritty.exe", {"alacritty", "Alacritty"}},
      {"conemu64.exe", {"conemu", "ConEmu"}},
      {"conemu.exe", {"conemu", "ConEmu"}},
      {"cmder.exe", {"cmder", "Cmder"}},
      {"code.exe", {"vscode", "VS Code"}},
      {"code - insiders.exe", {"vscodeInsiders", "VS Code Insiders"}},
      {"cursor.exe", {"cursor", "Cursor"}},
      {"sublime_text.exe", {"sublime", "Sublime Text"}},
      {"notepad++.exe", {"notepadpp", "Notepad++"}},
      {"notepad.exe", {"notepad", "Notepad"}},
      {"phpstorm64.exe", {"phpstorm", "PhpStorm"}},
      {"phpstorm.exe", {"phpstorm", "PhpStorm"}},
      {"phpstorm.cmd", {"phpstorm", "PhpStorm"}},
      {"webstorm64.exe", {"webstorm", "WebStorm"}},
      {"webstorm.exe", {"webstorm", "WebStorm"}},
      {"webstorm.cmd", {"webstorm", "WebStorm"}},
      {"zed.exe", {"zed", "Zed"}},
      {"gvim.exe", {"gvim", "GVim"}},
      {"nvim-qt.exe", {"nvimqt", "Neovim Qt"}},
  };
  return t;
}

}  // namespace

const AppTable& EditorsAndTerminals() {
  // Built at the first call, which the language makes safe for threads calling at once; the
  // reference stays valid until the program's static objects are destroyed.
  static const AppTable table = BuildWindowsTable();
  return table;
}

}  // namespace zentrova::platform::windows
