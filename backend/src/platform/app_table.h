#pragma once

// The editors and terminals the system knows on each operating system, as
// data: where each program is looked for, the preferred orders and the
// program file names it recognises. Rows are listed in the order the
// detection lists show them. Ids and display names are literal texts of the
// product, compared exactly; an id means the same program in every system's
// table that has it (windows/app_table.h holds the Windows one).
//
// A table is built on first use and read-only afterwards; any thread may
// read it.

#include <map>
#include <string>
#include <vector>

namespace zentrova::platform {

// A fixed install path: the value of the environment variable `env` joined
// with `parts` each time it is probed, so it follows the environment of the
// moment. An unset variable leaves a path relative to the working folder.
// With `env` empty the parts alone make the path (a fixed text).
struct CandidatePath {
  std::string env;
  std::vector<std::string> parts;
};

// One row of a detection table.
struct AppEntry {
  std::string id;
  std::string name;
  // Program names looked up on the search path, in order; the first hit wins
  // over every candidate.
  std::vector<std::string> programs;
  // Tried in order when no program name is found on the search path.
  std::vector<CandidatePath> candidates;
  // False: listed but never looked for, so never available.
  bool probed = true;
};

// What a program's file name tells: the application it belongs to.
struct KnownApp {
  std::string id;
  std::string name;
  bool operator==(const KnownApp&) const = default;
};

struct AppTable {
  std::vector<AppEntry> terminals;
  std::vector<AppEntry> code_editors;
  // The logs editors' own rows; the logs-editor list continues with the code
  // editors whose ids are not among them.
  std::vector<AppEntry> logs_editors;
  // Terminal ids in the order of preference: for the default terminal and
  // for the automatic choice of the terminal launcher.
  std::vector<std::string> terminal_order;
  // The first available of these becomes the default logs editor.
  std::vector<std::string> logs_editor_defaults;
  // The first available of these becomes the default code editor.
  std::vector<std::string> code_editor_defaults;
  // Program file names, lower-case, and the application each belongs to.
  std::map<std::string, KnownApp, std::less<>> known_exe_names;
};

// The table of the system this program was built for (with
// SearchPathRulesOf(Host()) the rules its programs are looked up by).
const AppTable& HostAppTable();

}  // namespace zentrova::platform
