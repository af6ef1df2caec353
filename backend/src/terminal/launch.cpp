#include "terminal/launch.h"

#include <map>

#include "base/gcc12_string_copies.h"
#include "base/strings.h"

namespace zentrova::terminal {
namespace {

const std::string kShell = "/bin/sh";

// How each terminal takes a working folder and a program with arguments.
using ArgsForm = std::vector<std::string> (*)(const std::string& site);

const std::map<std::string, ArgsForm, std::less<>>& LinuxForms() {
  static const std::map<std::string, ArgsForm, std::less<>> forms = {
      {"gnomeTerminal",
       [](const std::string& site) -> std::vector<std::string> {
         return {"--working-directory=" + site, "--", kShell, "-c", kGreetAndShell};
       }},
      {"konsole",
       [](const std::string& site) -> std::vector<std::string> {
         return {"--workdir", site, "-e", kShell, "-c", kGreetAndShell};
       }},
      // Without its server the new window takes our environment, not the one
      // of a window the user opened earlier.
      {"xfce4Terminal",
       [](const std::string& site) -> std::vector<std::string> {
         return {"--disable-server", "--working-directory=" + site, "-x", kShell, "-c",
                 kGreetAndShell};
       }},
      {"wezterm",
       [](const std::string& site) -> std::vector<std::string> {
         return {"start", "--always-new-process", "--cwd", site, "--", kShell,
                 "-c",    kGreetAndShell};
       }},
      {"alacritty",
       [](const std::string& site) -> std::vector<std::string> {
         return {"--working-directory", site, "-e", kShell, "-c", kGreetAndShell};
       }},
      {"kitty",
       [](const std::string& site) -> std::vector<std::string> {
         return {"--directory", site, kShell, "-c", kGreetAndShell};
       }},
      // Tilix takes one command text, which it splits itself: a constant.
      {"tilix",
       [](const std::string& site) -> std::vector<std::string> {
         return {"--working-directory=" + site, "-e",
                 kShell + " -c '" + std::string(kGreetAndShell) + "'"};
       }},
      {"xterm",
       [](const std::string&) -> std::vector<std::string> {
         return {"-e", kShell, "-c", kGreetAndShell};
       }},
  };
  return forms;
}

}  // namespace

std::string TitleText(const LaunchInputs& in) {
  std::string title = "Zentrova | PHP " + in.php_version;
  if (!in.node_version.empty()) title += " | Node " + in.node_version;
  return title;
}

std::vector<std::string> LinuxTerminalArgs(std::string_view id, const std::string& site_folder) {
  const auto& forms = LinuxForms();
  auto it = forms.find(id);
  if (it == forms.end()) return {};
  return it->second(site_folder);
}

ZENTROVA_GCC12_STRING_COPIES_BEGIN
std::vector<std::string> TerminalEnvironment(const LaunchInputs& in,
                                             std::string_view inherited_path) {
  // An empty entry means the current folder to the shell, and so does, in
  // effect, a relative one: either would run whatever the site folder holds
  // in place of php or node.
  std::string path;
  auto add = [&](std::string_view entry) {
    if (!entry.starts_with('/')) return;
    if (!path.empty()) path += ':';
    path += entry;
  };
  add(in.php_folder);
  add(in.node_folder);
  add(in.cli_folder);
  for (const std::string& entry : Split(inherited_path, ':')) add(entry);
  return {"PATH=" + path, std::string(kTitleVariable) + "=" + TitleText(in),
          std::string(kTipVariable) + "=" + kTipText, "PWD=" + in.site_folder};
}
ZENTROVA_GCC12_STRING_COPIES_END

}  // namespace zentrova::terminal
