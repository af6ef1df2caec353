#pragma once

// The runtimes the agent knows, one row each: how a folder name picks the
// runtime, the files that mark and make up its folder, how its version is
// asked, the record it gives and the folders recorded in it. Detection
// (runtimes/detect.h) and the registry's check that a runtime is still there
// read these rows; a new runtime is a new row. Internal to the package.
//
// Thread safety: the table is built once, on first use, and only read.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtimes/binary.h"

namespace zentrova::runtimes {

// How a lower-cased folder name (or catalogue id) is tested against a rule's
// words: the rule holds when the test holds for any of them.
enum class NameTest { kContains, kStartsWith };

// A step detection takes for a runtime beyond recording its folders.
enum class ExtraStep {
  kNone,
  kNpmVersion,      // npm's version from npm's launcher in the folder
  kPhpFallbackLog,  // php.ini gets its fallback log (PhpIniEdit::kFallbackLog)
};

// A path of the record set to the first of `rels` (relative to the runtime's
// root) that exists; left empty when none does.
struct RecordedPath {
  std::string Binary::*field;
  std::vector<std::string> rels;
};

struct RuntimeRule {
  NameTest test = NameTest::kStartsWith;
  std::vector<std::string_view> words;
  // The record's kind, engine and default port.
  std::string_view kind;
  std::string_view engine;
  int64_t default_port = 0;
  // The program files (relative to the root) in the order they are looked
  // for: the first present is the executable.
  std::vector<std::string> programs;
  // Files any of which marks a folder as the runtime's root (it may lie one
  // level down); empty: the programs.
  std::vector<std::string> markers;
  // A file (relative to the root) that must exist; it becomes config_path.
  // Empty: none.
  std::string required;
  // The arguments that make the program print its version; empty: the
  // program is never run.
  std::vector<std::string> version_args;
  // The folders and files recorded, in this order.
  std::vector<RecordedPath> paths;
  ExtraStep extra = ExtraStep::kNone;
};

// Every rule, in the order the name tests are tried: the first that holds
// decides ("php-nginx-bundle" is nginx, "mariadb-mysql" is mysql).
const std::vector<RuntimeRule>& RuntimeRules();

// The first rule whose name test holds for `name` (any case); null for none.
const RuntimeRule* RuleForName(std::string_view name);

// The rule whose record has this kind and engine, both compared trimmed and
// without regard to case; null for none.
const RuntimeRule* RuleForRecord(std::string_view kind, std::string_view engine);

}  // namespace zentrova::runtimes
