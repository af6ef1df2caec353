/*
 * Turns an argument list into a CommandLine and runs the command it names. ParseCommandLine scans
 * from left to right and looks flags up in one static table, whose rows return a pointer to the
 * field to fill; the same table feeds the printed flag list. Main stops if parsing set an exit
 * code, otherwise it matches the command word against a second table and returns that handler's
 * result. Errors and the flag list go to `err`, the help text to `out`.
 */
#include "zentrova-hosts/command_line.h"

#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>

#include "base/strings.h"
#include "platform/paths.h"
#include "zentrova-hosts/refresh.h"
#include "zentrova-hosts/status.h"

namespace zentrova::hosts {

namespace {

std::string ProgramName() { return platform::ExecutableName("zentrova-hosts").string(); }

enum class FlagKind { kText, kSwitch };

// The accessor that matches `kind` is set and the other is null; calling an empty std::function
// throws std::bad_function_call. An accessor points into the CommandLine it is given, so the
// shared table holds no state from a parse.
struct Flag {
  std::string_view name;
  FlagKind kind;
  std::string_view usage;
  std::function<std::string*(CommandLine&)> text;  // kText
  std::function<bool*(CommandLine&)> on;           // kSwitch
};

const std::vector<Flag>& Flags() {
  // Sorted by name: the flag list is printed in this order.
  static const std::vector<Flag> flags = {
      {"config", FlagKind::kText, "Path to Zentrova.yaml (optional; auto-detected if empty)",
       [](CommandLine& c) { return &c.config; }, nullptr},
      {"no-flushdns", FlagKind::kSwitch, "Skip the DNS cache flush (debug)", nullptr,
       [](CommandLine& c) { return &c.no_flush; }},
      {"runid", FlagKind::kText, "Optional run id for status correlation",
       [](CommandLine& c) { return &c.run_id; }, nullptr},
  };
  return flags;
}

void PrintFlags(std::ostream& err) {
  err << "Usage of " << ProgramName() << ":\n";
  for (const auto& flag : Flags()) {
    err << "  -" << flag.name << (flag.kind == FlagKind::kText ? " string" : "") << "\n    \t"
        << flag.usage << "\n";
  }
}

int FlagError(std::ostream& err, const std::string& message) {
  err << message << "\n";
  PrintFlags(err);
  return kExitUsage;
}

// Only these exact spellings count: "yes" or "tRuE" gives nullopt, which the parser reports as an
// error instead of taking it for false.
std::optional<bool> ParseBool(std::string_view s) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

struct Command {
  std::vector<std::string_view> words;
  std::function<int(const CommandLine&, std::ostream& out, std::ostream& err)> run;
};

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {{"refresh", ""},
       [](const CommandLine& c, std::ostream&, std::ostream& err) {
         // The switch is negative and the option positive: without --no-flushdns, `no_flush` is
         // false and `flush` is true.
         return RunRefresh({.config_flag = c.config, .run_id = c.run_id, .flush = !c.no_flush},
                           err);
       }},
      {{"task-install"},
       [](const CommandLine& c, std::ostream&, std::ostream& err) {
         return RunTaskInstall(c.config, err);
       }},
      {{"help", "-h", "--help"},
       [](const CommandLine&, std::ostream& out, std::ostream&) {
         // "-h" can reach this row after "--", as in `-- -h`; before "--" the parser takes it as a
         // flag and prints the flag list instead.
         PrintHelp(out);
         return kExitOK;
       }},
  };
  return commands;
}

}  // namespace

ParseResult ParseCommandLine(const std::vector<std::string>& args, std::ostream& err) {
  ParseResult result;
  bool have_command = false;
  bool flags_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is too short to be a flag, so it counts as a word.
    bool is_flag = !flags_ended && arg.size() > 1 && arg[0] == '-';
    if (!is_flag) {
      // The first word becomes the command; later words are dropped without an error.
      if (!have_command) {
        result.line.command = ToLower(TrimSpace(arg));
        have_command = true;
      }
      continue;
    }
    if (arg == "--") {
      flags_ended = true;
      continue;
    }
    std::string_view body(arg);
    body.remove_prefix(body.starts_with("--") ? 2 : 1);
    // "---x" leaves "-x" and "-=x" leaves "=x", so neither holds a flag name.
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      result.exit_code = FlagError(err, "bad flag syntax: " + arg);
      return result;
    }
    std::string_view name = body;
    std::optional<std::string> value;
    // Splits at the first "=", so `--config=a=b` gives "a=b". `--config=` gives a value that is
    // present but empty, so the next argument is not consumed.
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = std::string(body.substr(eq + 1));
    }
    // Handled before the lookup because the table has no row for help. Parsing stops at the first
    // flag that ends it, so an earlier bad flag wins over a later -h.
    if (name == "h" || name == "help") {
      PrintFlags(err);
      result.exit_code = kExitOK;
      return result;
    }
    const Flag* flag = nullptr;
    for (const auto& f : Flags()) {
      if (f.name == name) flag = &f;
    }
    if (flag == nullptr) {
      result.exit_code = FlagError(err, "flag provided but not defined: -" + std::string(name));
      return result;
    }
    // A switch takes a value only after "=". In `--no-flushdns false` the switch is on, and
    // "false" is read as an ordinary word.
    if (flag->kind == FlagKind::kSwitch) {
      bool on = true;
      if (value) {
        auto parsed = ParseBool(*value);
        if (!parsed) {
          result.exit_code = FlagError(err, "invalid boolean value \"" + *value + "\" for -" +
                                                std::string(name) + ": parse error");
          return result;
        }
        on = *parsed;
      }
      *flag->on(result.line) = on;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        result.exit_code = FlagError(err, "flag needs an argument: -" + std::string(name));
        return result;
      }
      // Stepping `i` keeps the value from being read again as a flag or a command. It is taken
      // even with a leading dash: `--config --runid` sets config to "--runid".
      value = args[++i];
    }
    *flag->text(result.line) = *value;
  }
  return result;
}

void PrintHelp(std::ostream& out) {
  std::string name = ProgramName();
  auto example = std::filesystem::path("<Zentrova>") / "agent" / kStatusFile;
  out << name << "\n"
      << "\n"
      << "Usage:\n"
      << "  " << name << " refresh [--config PATH] [--runid ID] [--no-flushdns]\n"
      << "\n"
      << "Notes:\n"
      << "  - Reads Zentrova.yaml, builds a Zentrova block in the hosts file.\n"
      << "  - Writes a status JSON file next to the executable (e.g. " << example.string() << ").\n"
      << "\n"
      << "Exit codes:\n"
      << "  0 = success\n"
      << "  5 = access denied / requires admin\n"
      << "  1 = other failure\n"
      << "\n";
}

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto parsed = ParseCommandLine(args, err);
  // Zero stops here too, since a help request is already answered; only the unset -1 goes on to a
  // command.
  if (parsed.exit_code >= 0) return parsed.exit_code;
  for (const auto& command : Commands()) {
    for (auto word : command.words) {
      if (word == parsed.line.command) return command.run(parsed.line, out, err);
    }
  }
  err << "unknown command: " << parsed.line.command << "\n\n";
  PrintHelp(out);
  return kExitUsage;
}

}  // namespace zentrova::hosts
