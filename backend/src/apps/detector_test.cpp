/*
 * Runs Detector on a fake machine: files under a temporary root, and a map in place of the process
 * environment, so results do not depend on what is installed. A test adds files, sets variables,
 * asks On for a detector with Windows or Linux rules, and compares its answers with paths expanded
 * from "{root}". On copies the variables, so they must be set before it is called; the files are
 * read at each probe and may be added later. The Windows table and rules run over the host's own
 * file system here.
 */
#include "apps/detector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/app_table.h"
#include "platform/windows/app_table.h"
#include "testing/test_support.h"

namespace zentrova::apps {
namespace {

namespace fs = std::filesystem;
using platform::HostSystem;

// Lets a table of cases hold the list to detect as plain data; Detect turns it into the matching
// method call.
enum class List { kTerminals, kCodeEditors, kLogsEditors };

// A fake machine: files under a temporary root and an environment of its own.
// Texts may hold "{root}", which stands for the root folder.
class FakeMachine {
 public:
  // PATHEXT is left unset, so Windows lookups use the default extensions unless a case sets its
  // own. A single folder in PATH needs no separator and so suits both systems.
  FakeMachine() {
    Set("PATH", "{root}/bin");
    Set("LOCALAPPDATA", "{root}/local");
    Set("ProgramFiles", "{root}/pf");
    Set("ProgramFiles(x86)", "{root}/pf86");
    Set("HOME", "{root}/home");
  }

  std::string Expand(std::string text) const {
    const std::string root = dir_.path().string();
    // Replaces each "{root}" in turn, so a search path such as "{root}/a;{root}/bin" gets both of
    // its folders expanded.
    for (size_t at = text.find("{root}"); at != std::string::npos; at = text.find("{root}", at)) {
      text.replace(at, 6, root);
      // Going on behind the inserted text keeps the loop from expanding its own output, which
      // would never end if the root's path held the marker itself.
      at += root.size();
    }
    return text;
  }

  // Values are expanded when stored, so a detector sees real absolute folders, as it would in a
  // process environment.
  void Set(const std::string& name, const std::string& value) { env_[name] = Expand(value); }
  void Unset(const std::string& name) { env_.erase(name); }

  // A path ending in "/" makes a folder; "*" at the end of a file's path makes
  // it executable (the star is not part of the name).
  void Add(std::string rel) {
    fs::path path = dir_.path() / rel;
    if (rel.ends_with('/')) {
      fs::create_directories(path);
      return;
    }
    bool exec = rel.ends_with('*');
    // The star is cut off before the file is made: "bin/code*" creates bin/code with mode 0755,
    // "bin/code" the same file with 0644.
    if (exec) path = dir_.path() / rel.substr(0, rel.size() - 1);
    fs::create_directories(path.parent_path());
    testing::WriteText(path, "stub\n");
    // The mode is set explicitly, so the umask of the test process has no say in whether a file is
    // executable.
    fs::permissions(path, exec ? fs::perms(0755) : fs::perms(0644));
  }
  void AddAll(const std::vector<std::string>& rels) {
    for (const std::string& rel : rels) Add(rel);
  }

  // The detector of `system`: its table and its search path rules.
  Detector On(HostSystem system) const {
    // The Windows table is named directly, while the other branch takes the host's table, so the
    // Linux cases rely on the tests running on Linux.
    const platform::AppTable& table = system == HostSystem::kWindows
                                          ? platform::windows::EditorsAndTerminals()
                                          : platform::HostAppTable();
    // The lambda owns a copy of the variables: a later Set or Unset does not reach a detector
    // already made, and a test that changes PATH has to call On again.
    return Detector(table, platform::SearchPathRulesOf(system),
                    [env = env_](std::string_view name) {
                      auto it = env.find(std::string(name));
                      // An unset variable reads as "", which is what EnvironmentLookup promises to
                      // the detector.
                      return it == env.end() ? std::string() : it->second;
                    });
  }

  const fs::path& root() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
  std::map<std::string, std::string> env_;
};

// Runs the test body in another working folder.
class ScopedWorkingDir {
 public:
  // The old folder is saved in the initializer list, which runs before the body changes the
  // working folder.
  explicit ScopedWorkingDir(const fs::path& dir) : old_(fs::current_path()) {
    fs::current_path(dir);
  }
  // Restoring in the destructor also covers a test that leaves early, so later tests start in the
  // usual folder.
  ~ScopedWorkingDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

std::vector<AppInfo> Detect(const Detector& d, List list) {
  // Without a default label a compiler can warn when a new List value is not handled; the return
  // below serves only values outside the enumeration.
  switch (list) {
    case List::kTerminals:
      return d.DetectTerminals();
    case List::kCodeEditors:
      return d.DetectCodeEditors();
    case List::kLogsEditors:
      return d.DetectLogsEditors();
  }
  return {};
}

AppInfo Find(const std::vector<AppInfo>& apps, std::string_view id) {
  for (const AppInfo& app : apps) {
    if (app.id == id) return app;
  }
  // A missing row fails the test instead of passing as "not available", so a misspelled id in a
  // case that expects nothing cannot go unnoticed. The empty record lets the test run on.
  ADD_FAILURE() << "no entry " << id;
  return {};
}

TEST(DetectorTest, Detection) {
  struct Case {
    const char* name;
    HostSystem system;
    std::vector<std::string> files;
    std::vector<std::pair<std::string, std::string>> env;  // "" value: unset
    List list;
    const char* id;
    const char* want_exe;  // "" when not available
  };
  const auto kWin = HostSystem::kWindows;
  const auto kLinux = HostSystem::kLinux;
  // Two Linux rows show the difference between the lookups: bin/code without the star is refused
  // on the search path, while the phpstorm script under HOME, also without it, is accepted because
  // it is a fixed candidate. The cmder row has its file in a search path folder and still expects
  // nothing, since that table row is never probed.
  const Case cases[] = {
      {"candidate when not on the search path",
       kWin,
       {"local/Microsoft/WindowsApps/wt.exe"},
       {},
       List::kTerminals,
       "windowsTerminal",
       "{root}/local/Microsoft/WindowsApps/wt.exe"},
      {"search path wins over a candidate",
       kWin,
       {"bin/wt.exe", "local/Microsoft/WindowsApps/wt.exe"},
       {},
       List::kTerminals,
       "windowsTerminal",
       "{root}/bin/wt.exe"},
      {"first search path entry wins",
       kWin,
       {"a/pwsh.exe", "bin/pwsh.exe"},
       {{"PATH", "{root}/a;{root}/bin"}},
       List::kTerminals,
       "pwsh",
       "{root}/a/pwsh.exe"},
      {"later search path entry",
       kWin,
       {"bin/pwsh.exe"},
       {{"PATH", "{root}/a;{root}/bin"}},
       List::kTerminals,
       "pwsh",
       "{root}/bin/pwsh.exe"},
      {"entry with a trailing slash",
       kWin,
       {"bin/pwsh.exe"},
       {{"PATH", "{root}/bin/;"}},
       List::kTerminals,
       "pwsh",
       "{root}/bin/pwsh.exe"},
      {"candidates in order",
       kWin,
       {"pf/PowerShell/7/pwsh.exe", "local/Microsoft/WindowsApps/pwsh.exe"},
       {},
       List::kTerminals,
       "pwsh",
       "{root}/pf/PowerShell/7/pwsh.exe"},
      {"second candidate",
       kWin,
       {"local/Microsoft/WindowsApps/pwsh.exe"},
       {},
       List::kTerminals,
       "pwsh",
       "{root}/local/Microsoft/WindowsApps/pwsh.exe"},
      {"ProgramFiles(x86) candidate",
       kWin,
       {"pf86/ConEmu/ConEmu.exe"},
       {},
       List::kTerminals,
       "conemu",
       "{root}/pf86/ConEmu/ConEmu.exe"},
      {"program name as the table spells it",
       kWin,
       {"bin/ConEmu64.exe"},
       {},
       List::kTerminals,
       "conemu",
       "{root}/bin/ConEmu64.exe"},
      {"not a listed candidate",
       kWin,
       {"local/WezTerm/wezterm-gui.exe"},
       {},
       List::kTerminals,
       "wezterm",
       ""},
      {"unset LOCALAPPDATA",
       kWin,
       {"local/Microsoft/WindowsApps/wt.exe"},
       {{"LOCALAPPDATA", ""}},
       List::kTerminals,
       "windowsTerminal",
       ""},
      {"unset ProgramFiles",
       kWin,
       {"pf/Alacritty/alacritty.exe"},
       {{"ProgramFiles", ""}},
       List::kTerminals,
       "alacritty",
       ""},
      {"cmder is never probed", kWin, {"bin/cmder.exe"}, {}, List::kTerminals, "cmder", ""},
      {"a folder on the search path is no program",
       kWin,
       {"bin/code.exe/"},
       {},
       List::kCodeEditors,
       "vscode",
       ""},
      {"a folder at a candidate is no program",
       kWin,
       {"local/Programs/Microsoft VS Code/Code.exe/"},
       {},
       List::kCodeEditors,
       "vscode",
       ""},
      {"no execute bit needed on Windows",
       kWin,
       {"bin/code.exe"},
       {},
       List::kCodeEditors,
       "vscode",
       "{root}/bin/code.exe"},
      {"Toolbox script",
       kWin,
       {"local/JetBrains/Toolbox/scripts/phpstorm.cmd"},
       {},
       List::kCodeEditors,
       "phpstorm",
       "{root}/local/JetBrains/Toolbox/scripts/phpstorm.cmd"},
      {"Notepad on the search path",
       kWin,
       {"bin/notepad.exe"},
       {},
       List::kLogsEditors,
       "notepad",
       "{root}/bin/notepad.exe"},
      {"Notepad++ third candidate",
       kWin,
       {"local/Programs/Notepad++/notepad++.exe"},
       {},
       List::kLogsEditors,
       "notepadpp",
       "{root}/local/Programs/Notepad++/notepad++.exe"},
      {"code editor in the logs editors",
       kWin,
       {"bin/zed.exe"},
       {},
       List::kLogsEditors,
       "zed",
       "{root}/bin/zed.exe"},
      {"Linux: code on the search path",
       kLinux,
       {"bin/code*"},
       {},
       List::kCodeEditors,
       "vscode",
       "{root}/bin/code"},
      {"Linux: no execute bit", kLinux, {"bin/code"}, {}, List::kCodeEditors, "vscode", ""},
      {"Linux: folder named code", kLinux, {"bin/code/"}, {}, List::kCodeEditors, "vscode", ""},
      {"Linux: no extensions tried",
       kLinux,
       {"bin/code.exe*"},
       {{"PATHEXT", ".EXE"}},
       List::kCodeEditors,
       "vscode",
       ""},
      {"Linux: Toolbox script under HOME",
       kLinux,
       {"home/.local/share/JetBrains/Toolbox/scripts/phpstorm"},
       {},
       List::kCodeEditors,
       "phpstorm",
       "{root}/home/.local/share/JetBrains/Toolbox/scripts/phpstorm"},
      {"Linux: second program name",
       kLinux,
       {"bin/wezterm*"},
       {},
       List::kTerminals,
       "wezterm",
       "{root}/bin/wezterm"},
      {"Linux: first program name wins",
       kLinux,
       {"bin/wezterm*", "bin/wezterm-gui*"},
       {},
       List::kTerminals,
       "wezterm",
       "{root}/bin/wezterm-gui"},
      {"Linux: logs editor",
       kLinux,
       {"bin/gedit*"},
       {},
       List::kLogsEditors,
       "gedit",
       "{root}/bin/gedit"},
  };
  for (const Case& c : cases) {
    // Each case gets a machine of its own, so files and variables of one row cannot satisfy
    // another.
    FakeMachine m;
    m.AddAll(c.files);
    for (const auto& [name, value] : c.env) {
      // Variables are applied over the constructor's defaults, so a row lists only what it
      // changes; an empty value removes a default such as LOCALAPPDATA.
      if (value.empty()) {
        m.Unset(name);
      } else {
        m.Set(name, value);
      }
    }
    // The detector is made only now because it copies the variables as they stand at this point.
    AppInfo got = Find(Detect(m.On(c.system), c.list), c.id);
    std::string want = m.Expand(c.want_exe);
    // One expected path checks both fields: an empty one means not available and no exe.
    EXPECT_EQ(got.available, !want.empty()) << c.name;
    EXPECT_EQ(got.exe, want) << c.name;
  }
}

// The machine has no files, so this checks the full lists and their order, and that a program not
// found still keeps its row.
TEST(DetectorTest, WindowsLists) {
  FakeMachine m;
  Detector d = m.On(HostSystem::kWindows);
  struct Case {
    List list;
    std::vector<std::string> ids;
  };
  // The logs editors are their own two rows followed by the ten code editors, less the one already
  // listed: notepadpp closes the code editors but stands first here and is not repeated, which
  // makes 2 + 10 - 1 = 11 ids.
  const Case cases[] = {
      {List::kTerminals,
       {"windowsTerminal", "pwsh", "powershell", "gitbash", "cmd", "wezterm", "alacritty", "conemu",
        "cmder"}},
      {List::kCodeEditors,
       {"vscode", "vscodeInsiders", "cursor", "phpstorm", "webstorm", "zed", "sublime", "gvim",
        "nvimqt", "notepadpp"}},
      {List::kLogsEditors,
       {"notepadpp", "notepad", "vscode", "vscodeInsiders", "cursor", "phpstorm", "webstorm", "zed",
        "sublime", "gvim", "nvimqt"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ids;
    for (const AppInfo& app : Detect(d, c.list)) {
      ids.push_back(app.id);
      EXPECT_FALSE(app.available) << app.id;
      EXPECT_EQ(app.exe, "") << app.id;
    }
    EXPECT_EQ(ids, c.ids);
  }
  // The display name comes from the table row, so it is there for a program that was not found and
  // for one that is never probed.
  EXPECT_EQ(Find(d.DetectLogsEditors(), "notepad").name, "Notepad");
  EXPECT_EQ(Find(d.DetectTerminals(), "cmder").name, "Cmder");
}

// Every call looks again: a program installed between two calls is found.
TEST(DetectorTest, NoCaching) {
  FakeMachine m;
  // The same detector is used before and after the file appears; a new one for the second look
  // would hide a result kept inside the object.
  Detector d = m.On(HostSystem::kLinux);
  EXPECT_FALSE(Find(d.DetectCodeEditors(), "zed").available);
  // PATH holds only {root}/bin, so this file is found as a fixed candidate under HOME.
  m.Add("home/.local/bin/zed*");
  EXPECT_TRUE(Find(d.DetectCodeEditors(), "zed").available);
}

// A program reachable only through an empty or relative search path entry,
// which both name the working folder, is not available.
TEST(DetectorTest, WorkingFolderNeverCounts) {
  FakeMachine m;
  // Each program lies both in the root and in its bin folder, so a relative entry would find one
  // if it were followed: "." the first copy, "bin" and "./bin" the second.
  m.AddAll({"pwsh.exe", "bin/pwsh.exe", "code*", "bin/code*"});
  // Declared after the machine and so destroyed before it: the process has left the temporary
  // folder by the time the machine's members are destroyed.
  ScopedWorkingDir cwd(m.root());
  // The last text joins the forms in one search path: an empty entry, ".", "bin" and "./bin".
  for (const char* path : {"", ";", ".", "bin", ";.;bin;./bin"}) {
    m.Set("PATH", path);
    EXPECT_FALSE(Find(m.On(HostSystem::kWindows).DetectTerminals(), "pwsh").available) << path;
  }
  // The same entries with the Linux separator, and with files that do carry the execute bit, so
  // only the entry's form can be the reason for the refusal.
  for (const char* path : {"", ":", ".", "bin", ":.:bin:./bin"}) {
    m.Set("PATH", path);
    EXPECT_FALSE(Find(m.On(HostSystem::kLinux).DetectCodeEditors(), "vscode").available) << path;
  }
  // A relative entry is skipped without ending the search: the absolute folder behind it still
  // gives the hit, with its full path.
  m.Set("PATH", "bin;{root}/bin");
  EXPECT_EQ(Find(m.On(HostSystem::kWindows).DetectTerminals(), "pwsh").exe,
            m.Expand("{root}/bin/pwsh.exe"));
}

// With LOCALAPPDATA unset its candidates are relative paths, looked up from
// the working folder (where they are normally not found).
TEST(DetectorTest, UnsetVariableMakesRelativeCandidates) {
  FakeMachine m;
  m.Unset("LOCALAPPDATA");
  // The file lies where the variable would have pointed, so only the missing variable keeps it
  // from being found at first.
  m.Add("local/Microsoft/WindowsApps/wt.exe");
  EXPECT_FALSE(Find(m.On(HostSystem::kWindows).DetectTerminals(), "windowsTerminal").available);
  // From this folder the shortened candidate "Microsoft/WindowsApps/wt.exe" names the file that
  // was added above.
  ScopedWorkingDir cwd(m.root() / "local");
  // The path is reported as it was probed, relative to the working folder. Candidates are not held
  // to the rule by which LookPath skips relative entries.
  EXPECT_EQ(Find(m.On(HostSystem::kWindows).DetectTerminals(), "windowsTerminal").exe,
            "Microsoft/WindowsApps/wt.exe");
}

TEST(DetectorTest, LookPath) {
  struct Case {
    const char* name;
    HostSystem system;
    std::vector<std::string> files;
    const char* pathext;  // "" leaves PATHEXT unset
    const char* program;
    const char* want;  // "" when not found
  };
  const auto kWin = HostSystem::kWindows;
  const auto kLinux = HostSystem::kLinux;
  // In the folder order row .CMD comes first in PATHEXT, yet a/tool.bat wins over bin/tool.cmd,
  // because both extensions are tried in the first folder before the second is looked at. In the
  // row "Linux: not executable" the plain file in the first folder is passed over and the search
  // goes on to the second.
  const Case cases[] = {
      {"PATHEXT extension", kWin, {"bin/tool.cmd"}, ".BAT;.CMD", "tool", "{root}/bin/tool.cmd"},
      {"PATHEXT order",
       kWin,
       {"bin/tool.bat", "bin/tool.cmd"},
       ".CMD;.BAT",
       "tool",
       "{root}/bin/tool.cmd"},
      {"folder order before extension order",
       kWin,
       {"a/tool.bat", "bin/tool.cmd"},
       ".CMD;.BAT",
       "tool",
       "{root}/a/tool.bat"},
      {"PATHEXT entry without a dot", kWin, {"bin/tool.cmd"}, "CMD", "tool", "{root}/bin/tool.cmd"},
      {"default PATHEXT", kWin, {"bin/tool.bat"}, "", "tool", "{root}/bin/tool.bat"},
      {"default PATHEXT leaves out others", kWin, {"bin/tool.ps1"}, "", "tool", ""},
      {"bare name not tried", kWin, {"bin/tool"}, ".EXE", "tool", ""},
      {"name with an extension as given",
       kWin,
       {"bin/tool.exe"},
       ".EXE",
       "tool.exe",
       "{root}/bin/tool.exe"},
      {"name with an extension gets none appended",
       kWin,
       {"bin/tool.exe.exe"},
       ".EXE",
       "tool.exe",
       ""},
      {"Linux: executable", kLinux, {"bin/tool*"}, "", "tool", "{root}/bin/tool"},
      {"Linux: not executable", kLinux, {"a/tool", "bin/tool*"}, "", "tool", "{root}/bin/tool"},
      {"Linux: no extension added", kLinux, {"bin/tool.exe*"}, ".EXE", "tool", ""},
      {"empty name", kLinux, {"bin/tool*"}, "", "", ""},
  };
  for (const Case& c : cases) {
    FakeMachine m;
    m.AddAll(c.files);
    // The folder "a" exists only when a row puts a file there; a search path entry that does not
    // exist simply gives no hit.
    m.Set("PATH", c.system == kWin ? "{root}/a;{root}/bin" : "{root}/a:{root}/bin");
    // PATHEXT is also set for a Linux row, to show that it has no effect there.
    if (*c.pathext) m.Set("PATHEXT", c.pathext);
    auto got = m.On(c.system).LookPath(c.program);
    EXPECT_EQ(got ? got->string() : "", m.Expand(c.want)) << c.name;
  }
}

TEST(DetectorTest, LinkedProgramCounts) {
  FakeMachine m;
  m.Add("opt/code/code*");
  fs::create_directories(m.root() / "bin");
  // The link's target is a regular file with the execute bit, and the status that is checked is
  // the target's, so the link counts as a program.
  fs::create_symlink(m.root() / "opt/code/code", m.root() / "bin/code");
  // The target of this link is never made, so following it finds nothing and the name in the
  // search path folder does not count.
  fs::create_symlink(m.root() / "opt/gone", m.root() / "bin/subl");
  Detector d = m.On(HostSystem::kLinux);
  // The result is the path of the link and not of its target: the path is tidied as text only and
  // links are not resolved in it.
  EXPECT_EQ(Find(d.DetectCodeEditors(), "vscode").exe, m.Expand("{root}/bin/code"));
  EXPECT_FALSE(Find(d.DetectCodeEditors(), "sublime").available);
}

TEST(FileExistsTest, Cases) {
  FakeMachine m;
  // The file is added without the star, since FileExists does not ask for an execute bit.
  m.AddAll({"file", "dir/"});
  EXPECT_TRUE(FileExists(m.root() / "file"));
  EXPECT_FALSE(FileExists(m.root() / "dir"));
  EXPECT_FALSE(FileExists(m.root() / "missing"));
  // A path that leads through a regular file cannot be looked up; the answer is false and not an
  // exception.
  EXPECT_FALSE(FileExists(m.root() / "file" / "below"));
  EXPECT_FALSE(FileExists(""));
}

TEST(DetectorTest, RecognizeByExeName) {
  FakeMachine m;
  Detector win = m.On(HostSystem::kWindows);
  Detector linux = m.On(HostSystem::kLinux);
  struct Case {
    const Detector* d;
    const char* path;
    const char* want_id;  // "" when unknown
  };
  // No file is created, since only the name is looked at. "Code.EXE" matches as "code.exe", while
  // "code" without its extension is unknown to the Windows table and "code.exe" to the Linux one.
  // A trailing slash leaves an empty last element, which matches nothing.
  const Case cases[] = {
      {&win, "/any/where/Code.EXE", "vscode"},
      {&win, "cmder.exe", "cmder"},
      {&win, "/x/Code - Insiders.exe", "vscodeInsiders"},
      {&win, "/x/code", ""},
      {&win, "/x/code.exe/", ""},
      {&win, "", ""},
      {&linux, "/usr/bin/code", "vscode"},
      {&linux, "/usr/bin/code.exe", ""},
      {&linux, "/opt/sublime_text/sublime_text", "sublime"},
  };
  for (const Case& c : cases) {
    auto got = c.d->RecognizeByExeName(c.path);
    EXPECT_EQ(got ? got->id : "", c.want_id) << c.path;
  }
  EXPECT_EQ(win.RecognizeByExeName("cmder.exe")->name, "Cmder");
}

TEST(DetectorTest, Resolve) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    const char* id;
    const char* stored_name;
    const char* path;
    AppInfo want;
    const char* want_store;
    bool detects;  // whether the detection list is run
  };
  // The rows differ in where id, name and path come from. While the stored file exists, all three
  // stay as stored, so the name "Code" is kept even with another copy in bin; only a custom choice
  // takes a known id and name. Once the file is gone, the detected entry replaces them: "Old name"
  // becomes "VS Code", and the new path is also returned for storing. The last row finds nothing
  // although wt.exe is in bin, because the code editors are searched for a terminal's id.
  const Case cases[] = {
      {"empty id", {"any/Code.EXE"}, "", "", "{root}/any/Code.EXE", {}, "", false},
      {"custom Code.EXE is VS Code",
       {"any/Code.EXE"},
       "custom",
       "My editor",
       "{root}/any/Code.EXE",
       {"vscode", "VS Code", true, "{root}/any/Code.EXE"},
       "",
       false},
      {"custom unknown file keeps its choice",
       {"any/editor.exe"},
       "custom",
       "My editor",
       "{root}/any/editor.exe",
       {"custom", "My editor", true, "{root}/any/editor.exe"},
       "",
       false},
      {"custom file gone", {"bin/code.exe"}, "custom", "", "{root}/gone/Code.exe", {}, "", false},
      {"existing path used as stored",
       {"bin/code.exe", "mine/Code.exe"},
       "vscode",
       "Code",
       "{root}/mine/Code.exe",
       {"vscode", "Code", true, "{root}/mine/Code.exe"},
       "",
       false},
      {"stored id keeps an existing path of another program",
       {"mine/subl.exe"},
       "vscode",
       "VS Code",
       "{root}/mine/subl.exe",
       {"vscode", "VS Code", true, "{root}/mine/subl.exe"},
       "",
       false},
      {"path gone, program on the search path",
       {"bin/code.exe"},
       "vscode",
       "Old name",
       "{root}/gone/Code.exe",
       {"vscode", "VS Code", true, "{root}/bin/code.exe"},
       "{root}/bin/code.exe",
       true},
      {"empty path, program at a candidate",
       {"pf/Sublime Text/sublime_text.exe"},
       "sublime",
       "",
       "",
       {"sublime", "Sublime Text", true, "{root}/pf/Sublime Text/sublime_text.exe"},
       "{root}/pf/Sublime Text/sublime_text.exe",
       true},
      {"stored path is a folder",
       {"bin/code.exe", "mine/Code.exe/"},
       "vscode",
       "",
       "{root}/mine/Code.exe",
       {"vscode", "VS Code", true, "{root}/bin/code.exe"},
       "{root}/bin/code.exe",
       true},
      {"path gone, not detected", {}, "vscode", "VS Code", "{root}/gone/Code.exe", {}, "", true},
      {"unknown id, path gone",
       {"bin/code.exe"},
       "emacs",
       "Emacs",
       "{root}/gone/emacs",
       {},
       "",
       true},
      {"id of another list", {"bin/wt.exe"}, "windowsTerminal", "", "", {}, "", true},
  };
  for (const Case& c : cases) {
    FakeMachine m;
    m.AddAll(c.files);
    Detector d = m.On(HostSystem::kWindows);
    // Counting the calls shows that detection, which probes a whole list, is left out for an empty
    // id, an existing path and a custom choice, and otherwise runs once.
    int calls = 0;
    Resolution got = d.Resolve(c.id, c.stored_name, m.Expand(c.path), [&] {
      ++calls;
      return d.DetectCodeEditors();
    });
    // A copy is needed because the case is const and its expected path still holds the "{root}"
    // marker.
    AppInfo want = c.want;
    want.exe = m.Expand(want.exe);
    EXPECT_EQ(got.app, want) << c.name;
    EXPECT_EQ(got.path_to_store, m.Expand(c.want_store)) << c.name;
    EXPECT_EQ(calls, c.detects ? 1 : 0) << c.name;
  }
}

// The stored choice drives the kind: a logs editor resolves through the logs
// editors, where Notepad is known.
TEST(DetectorTest, ResolveThroughLogsEditors) {
  FakeMachine m;
  m.Add("bin/notepad.exe");
  Detector d = m.On(HostSystem::kWindows);
  Resolution got = d.Resolve("notepad", "Notepad", "", [&] { return d.DetectLogsEditors(); });
  EXPECT_EQ(got.app, (AppInfo{"notepad", "Notepad", true, m.Expand("{root}/bin/notepad.exe")}));
  EXPECT_EQ(got.path_to_store, m.Expand("{root}/bin/notepad.exe"));
  // The same id gives nothing through the code editors, which have no notepad row, so a caller
  // must pass the detection that fits the kind of choice.
  EXPECT_EQ(d.Resolve("notepad", "Notepad", "", [&] { return d.DetectCodeEditors(); }),
            Resolution{});
}

TEST(DetectorTest, SeedPreferredAppDefaults) {
  struct Case {
    const char* name;
    HostSystem system;
    std::vector<std::string> files;
    PreferredApps before;
    PreferredApps want;
    bool changed;
  };
  const auto kWin = HostSystem::kWindows;
  // In the terminal order row the Windows table lists powershell and cmd before wezterm, yet
  // wezterm is chosen, because the preference order decides. Sublime and Cursor are detected but
  // are not among the defaults, so nothing is filled from them. The first row reports a change
  // although its code editor stays empty: one filled choice is enough.
  const Case cases[] = {
      {"PowerShell 7 and Notepad, no VS Code",
       kWin,
       {"bin/pwsh.exe", "bin/notepad.exe"},
       {},
       {.terminal = {"pwsh", "PowerShell 7", "{root}/bin/pwsh.exe"},
        .logs_editor = {"notepad", "Notepad", "{root}/bin/notepad.exe"}},
       true},
      {"terminal order, not table order",
       kWin,
       {"bin/cmd.exe", "bin/powershell.exe", "bin/wezterm-gui.exe"},
       {},
       {.terminal = {"wezterm", "WezTerm", "{root}/bin/wezterm-gui.exe"}},
       true},
      {"Windows Terminal first",
       kWin,
       {"bin/pwsh.exe", "local/Microsoft/WindowsApps/wt.exe"},
       {},
       {.terminal = {"windowsTerminal", "Windows Terminal",
                     "{root}/local/Microsoft/WindowsApps/wt.exe"}},
       true},
      {"Notepad++ before Notepad, VS Code at a candidate",
       kWin,
       {"bin/notepad.exe", "pf86/Notepad++/notepad++.exe",
        "local/Programs/Microsoft VS Code/Code.exe"},
       {},
       {.logs_editor = {"notepadpp", "Notepad++", "{root}/pf86/Notepad++/notepad++.exe"},
        .code_editor = {"vscode", "VS Code", "{root}/local/Programs/Microsoft VS Code/Code.exe"}},
       true},
      {"other editors are no defaults", kWin, {"bin/subl.exe", "bin/cursor.exe"}, {}, {}, false},
      {"nothing available", kWin, {}, {}, {}, false},
      {"a choice with an id is never changed",
       kWin,
       {"bin/wt.exe", "bin/code.exe", "bin/notepad.exe"},
       {.terminal = {"cmd", "Command Prompt", ""},
        .logs_editor = {"custom", "", "{root}/gone.exe"},
        .code_editor = {"vscode", "Mine", ""}},
       {.terminal = {"cmd", "Command Prompt", ""},
        .logs_editor = {"custom", "", "{root}/gone.exe"},
        .code_editor = {"vscode", "Mine", ""}},
       false},
      {"each choice on its own",
       kWin,
       {"bin/wt.exe", "bin/code.exe"},
       {.terminal = {"cmd", "", ""}},
       {.terminal = {"cmd", "", ""}, .code_editor = {"vscode", "VS Code", "{root}/bin/code.exe"}},
       true},
      {"an empty id with leftovers is filled",
       kWin,
       {"bin/cmd.exe"},
       {.terminal = {"", "Old", "/old/path"}},
       {.terminal = {"cmd", "Command Prompt", "{root}/bin/cmd.exe"}},
       true},
      {"Linux defaults",
       HostSystem::kLinux,
       {"bin/xterm*", "bin/konsole*", "bin/kate*", "bin/mousepad*", "bin/code*"},
       {},
       {.terminal = {"konsole", "Konsole", "{root}/bin/konsole"},
        .logs_editor = {"kate", "Kate", "{root}/bin/kate"},
        .code_editor = {"vscode", "VS Code", "{root}/bin/code"}},
       true},
      {"Linux, a listed name that is no program is passed over",
       HostSystem::kLinux,
       {"bin/konsole", "bin/xterm*"},
       {},
       {.terminal = {"xterm", "XTerm", "{root}/bin/xterm"}},
       true},
  };
  for (const Case& c : cases) {
    FakeMachine m;
    m.AddAll(c.files);
    // Takes the record by value, so the const case keeps its markers and can be expanded again for
    // each comparison.
    auto expand = [&m](PreferredApps apps) {
      for (AppChoice* choice : {&apps.terminal, &apps.logs_editor, &apps.code_editor}) {
        choice->path = m.Expand(choice->path);
      }
      return apps;
    };
    Detector d = m.On(c.system);
    PreferredApps apps = expand(c.before);
    // The return value is checked along with the content, since it tells a caller whether there is
    // anything new to save.
    EXPECT_EQ(d.SeedPreferredAppDefaults(apps), c.changed) << c.name;
    EXPECT_EQ(apps, expand(c.want)) << c.name;
    // Seeding again finds nothing left to fill.
    EXPECT_FALSE(d.SeedPreferredAppDefaults(apps)) << c.name;
    EXPECT_EQ(apps, expand(c.want)) << c.name;
    // From probes made before the choices were known: the same.
    PreferredApps ahead = expand(c.before);
    // Starts from a fresh copy of the unfilled choices, since `apps` has been filled by now and
    // would leave the probes nothing to do.
    EXPECT_EQ(d.SeedPreferredAppDefaults(ahead, d.ProbeForSeeding()), c.changed) << c.name;
    EXPECT_EQ(ahead, expand(c.want)) << c.name;
  }
}

// An empty choice is tried again at each load: once a program appears, it
// is seeded.
TEST(DetectorTest, SeedRetriesEmptyChoices) {
  FakeMachine m;
  Detector d = m.On(HostSystem::kWindows);
  PreferredApps apps;
  // With nothing installed the choices stay empty, and an empty id is what lets the next call try
  // again.
  EXPECT_FALSE(d.SeedPreferredAppDefaults(apps));
  m.Add("bin/notepad.exe");
  // The same detector and the same record are used again, so the new file is the only difference
  // between the two calls.
  EXPECT_TRUE(d.SeedPreferredAppDefaults(apps));
  EXPECT_EQ(apps.logs_editor.id, "notepad");
}

}  // namespace
}  // namespace zentrova::apps
