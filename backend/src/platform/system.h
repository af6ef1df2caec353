#pragma once

// Which operating system the program runs on, and the rules by which that
// system finds a program on its search path. Packages that keep per-system
// data (the editor and terminal tables) choose it through Host(); tests name
// a system explicitly and may apply another system's rules here.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentrova::platform {

enum class HostSystem { kWindows, kLinux };

// The system this program was built for.
HostSystem Host();

// How a system resolves a program name against its search path (PATH).
struct SearchPathRules {
  // Separates the entries of PATH (and of PATHEXT where it is read).
  char list_separator = ':';
  // A name with an extension is tried as given; a name without one is tried
  // with each extension of PATHEXT appended (`default_pathext` when PATHEXT
  // is unset or empty), lower-cased.
  bool try_pathext = false;
  std::string_view default_pathext;  // ';'-separated
  // A hit must be a regular file with an execute permission bit; without
  // this rule any entry that exists and is not a folder counts.
  bool require_exec_bit = true;
};

constexpr SearchPathRules SearchPathRulesOf(HostSystem system) {
  if (system == HostSystem::kWindows) {
    return {.list_separator = ';',
            .try_pathext = true,
            .default_pathext = ".com;.exe;.bat;.cmd",
            .require_exec_bit = false};
  }
  return {.list_separator = ':', .try_pathext = false, .require_exec_bit = true};
}

// The line end of the text files this system's programs read and its users
// edit (a server's configuration file): "\n" here.
std::string_view TextLineEnd();

// The value of an environment variable of this process; "" when unset.
std::string Environment(std::string_view name);

// The same, telling an unset variable (nullopt) from an empty one.
std::optional<std::string> LookupEnvironment(std::string_view name);

// Every variable of this process as "NAME=value", in the system's order: the
// environment a child inherits, for callers that change a few entries.
std::vector<std::string> EnvironmentEntries();

// Names the calling thread as tools that list a process's threads show it
// (the first 15 bytes on Linux); best effort.
void NameThisThread(std::string_view name);

}  // namespace zentrova::platform
