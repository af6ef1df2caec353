#include "zova/shim.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/error.h"
#include "base/gcc12_string_copies.h"
#include "base/strings.h"
#include "config/app_root.h"
#include "config/config_file.h"
#include "config/records.h"
#include "platform/exec.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "zova/composer.h"
#include "zova/php_command.h"
#include "zova/site_match.h"

namespace zentrova::zova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program's folder and the five above it.
constexpr int kRootSearchFolders = 6;
// `corepack enable` only writes a few links.
constexpr auto kCorepackBound = 60s;

constexpr char kNoSite[] =
    "no Zentrova site matched current directory (cd into a site folder under Zentrova)";

// What the command runs against: settled before the command word is read.
struct Context {
  fs::path root;
  config::Config doc;
  const config::Site* site = nullptr;
  std::string cwd;
  std::ostream& out;
  std::ostream& err;
};

using Args = std::vector<std::string>;

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// Whether the path can be looked at (a link is followed).
bool Examinable(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec)) && !ec;
}

Result<fs::path> FindZentrovaRoot() {
  auto exe = platform::ExecutablePath();
  if (!exe) return Fail(std::move(exe.error()));
  const fs::path start = exe->parent_path();
  fs::path dir = start;
  for (int i = 0; i < kRootSearchFolders; ++i) {
    std::error_code ec;
    if (fs::is_regular_file(dir / config::kConfigFileName, ec)) return dir;
    fs::path parent = dir.parent_path();
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return Fail(ErrorKind::kNotFound,
              "could not locate zentrova.yaml (expected to find it by walking up from: " +
                  start.string() + ")");
}

std::string CurrentFolder() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

int Failed(std::ostream& err, std::string_view prefix, std::string_view message) {
  err << prefix << ": " << message << "\n";
  return kExitFailed;
}

// Hands the process over to the program; returns only when it cannot start.
int ExecPassthrough(Context& c, const fs::path& program, const Args& args,
                    const std::optional<Args>& env = std::nullopt) {
  c.out.flush();
  c.err.flush();
  const Error error = platform::ReplaceProcess(program, args, env);
  c.err << "zova: failed to run: " << error.message() << "\n";
  return kExitCannotRun;
}

// The folder of this shim, where the help tells to place composer.phar: the
// installation's cli folder (a bare "cli" in the unlikely case that the
// system cannot say where the program lies).
fs::path ShimFolder() {
  auto exe = platform::ExecutablePath();
  return exe ? exe->parent_path() : fs::path("cli");
}

// ---- PHP and Composer ----

struct ResolvedPHP {
  PhpCommand command;
  std::string version;
  std::string site_name;
};

Result<ResolvedPHP> ResolvePHP(const Context& c) {
  if (c.site == nullptr) return Fail(ErrorKind::kNotFound, kNoSite);
  const config::WebServerInstance* web = nullptr;
  for (const auto& w : c.doc.web_servers) {
    if (w.id == c.site->web_server_id) {
      web = &w;
      break;
    }
  }
  if (web == nullptr) {
    return Fail(ErrorKind::kNotFound, "web server not found for site: " + c.site->name);
  }
  if (!web->php.enabled || Blank(web->php.bin_path)) {
    return Fail(ErrorKind::kNotFound,
                "PHP is disabled or missing for site web server: " + c.site->name);
  }
  return ResolvedPHP{SitePhpCommand(c.doc, *web), web->php.version, c.site->name};
}

// Where the archive lies: the root's cli folder, or beside the shim when
// that path cannot be looked at.
fs::path ComposerArchivePath(const Context& c, int major) {
  const std::string name = ComposerArchiveName(major);
  fs::path path = c.root / "cli" / name;
  if (Examinable(path)) return path;
  if (auto exe = platform::ExecutablePath()) return exe->parent_path() / name;
  return path;
}

// The site's PHP with its settings, running `args`.
int ExecPhp(Context& c, const PhpCommand& php, const Args& args) {
  Args all = php.args;
  all.insert(all.end(), args.begin(), args.end());
  return ExecPassthrough(c, php.program, all, PhpEnvironment(php));
}

int CmdComposer(Context& c, const Args& args, int major) {
  auto php = ResolvePHP(c);
  if (!php) return Failed(c.err, "zova composer", php.error().message());
  auto archive = EnsureComposerArchive(ComposerArchivePath(c, major), major, c.err);
  if (!archive) {
    return Failed(c.err, "zova composer: failed to download", archive.error().message());
  }
  Args all = {archive->string()};
  all.insert(all.end(), args.begin(), args.end());
  return ExecPhp(c, php->command, all);
}

std::optional<int> ComposerWord(std::string_view word) {
  if (word == "composer" || word == "composer2") return 2;
  if (word == "composer1") return 1;
  return std::nullopt;
}

int CmdPHP(Context& c, const Args& args) {
  auto php = ResolvePHP(c);
  if (!php) return Failed(c.err, "zova php", php.error().message());
  if (!args.empty()) {
    if (auto major = ComposerWord(args.front())) {
      return CmdComposer(c, Args(args.begin() + 1, args.end()), *major);
    }
  }
  return ExecPhp(c, php->command, args);
}

// ---- Node and its package managers ----

struct ResolvedNode {
  std::string root;
  std::string version;
  std::string site_name;
};

Result<ResolvedNode> ResolveNode(const Context& c) {
  if (c.site == nullptr) return Fail(ErrorKind::kNotFound, kNoSite);
  const config::NodeConfig& node = c.site->node;
  if (!node.enabled || Blank(node.root_dir)) {
    return Fail(ErrorKind::kNotFound, "no Node version assigned to site: " + c.site->name);
  }
  return ResolvedNode{node.root_dir, node.version, c.site->name};
}

// A Node root holds its programs directly (as an installed runtime folder
// does) or in bin/ (as Node's own release archives do).
std::vector<fs::path> ToolCandidates(const fs::path& node_root, std::string_view tool) {
  return {node_root / tool, node_root / "bin" / tool};
}

std::optional<fs::path> FindTool(const fs::path& node_root, std::string_view tool) {
  for (const fs::path& candidate : ToolCandidates(node_root, tool)) {
    if (Examinable(candidate)) return candidate;
  }
  return std::nullopt;
}

// The shim's environment with the Node root (and its bin/ when it has one)
// in front of PATH.
ZENTROVA_GCC12_STRING_COPIES_BEGIN
Args BuildNodeEnv(const fs::path& node_root) {
  std::string dirs = node_root.string();
  std::error_code ec;
  if (fs::is_directory(node_root / "bin", ec)) dirs += ":" + (node_root / "bin").string();
  Args env = platform::EnvironmentEntries();
  bool found = false;
  for (std::string& entry : env) {
    if (!entry.starts_with("PATH=")) continue;
    const std::string old = entry.substr(5);
    // An empty PATH would otherwise leave an empty entry: the current folder.
    entry = old.empty() ? "PATH=" + dirs : "PATH=" + dirs + ":" + old;
    found = true;
  }
  if (!found) env.push_back("PATH=" + dirs);
  return env;
}
ZENTROVA_GCC12_STRING_COPIES_END

// Where `corepack enable` puts yarn's and pnpm's start files: beside
// corepack when this account may write there, else a folder of the user's
// own for this Node runtime (the runtime folder being root's).
Result<fs::path> CorepackShimFolder(const fs::path& corepack, const fs::path& node_root) {
  if (platform::MayCreateIn(corepack.parent_path())) return corepack.parent_path();
  return UserCacheFolder(fs::path("corepack") / node_root.filename());
}

int RunNodeTool(Context& c, std::string_view tool, const ResolvedNode& node, const Args& args,
                const std::optional<fs::path>& shims = std::nullopt) {
  auto program = FindTool(node.root, tool);
  if (!program && shims && Examinable(*shims / tool)) program = *shims / tool;
  if (!program) {
    c.err << "zova " << tool << ": could not find " << tool << " in " << node.root << "\n";
    return kExitFailed;
  }
  return ExecPassthrough(c, *program, args, BuildNodeEnv(node.root));
}

std::string ExitText(const platform::ExitStatus& status) {
  if (status.signaled()) return "signal: " + std::string(platform::SignalName(status.signal));
  return "exit status " + std::to_string(status.code);
}

// yarn and pnpm are Corepack's: its `enable` puts their start files in
// CorepackShimFolder the first time. The folder the tool is found in: none
// when the Node root has it itself.
Result<std::optional<fs::path>> EnsureCorepackShims(const Context& c, const fs::path& node_root,
                                                    std::string_view tool) {
  if (FindTool(node_root, tool)) return std::nullopt;
  auto corepack = FindTool(node_root, "corepack");
  if (!corepack) {
    return Fail(ErrorKind::kNotFound, "corepack not found in " + node_root.string() +
                                          " (this Node install may not bundle Corepack)");
  }
  auto shims = CorepackShimFolder(*corepack, node_root);
  if (!shims) return Fail(std::move(shims.error()));
  if (Examinable(*shims / tool)) return *shims;
  platform::SpawnOptions options;
  options.program = *corepack;
  options.args = {"enable", "--install-directory", shims->string()};
  options.work_dir = c.cwd;
  options.env = BuildNodeEnv(node_root);
  auto ran = platform::RunCommand(options, kCorepackBound, platform::Capture::kCombined);
  if (!ran) return Fail(std::move(ran.error()));
  c.err << ran->out << std::flush;
  if (ran->status.signaled() || ran->status.code != 0) {
    return Fail(ErrorKind::kInternal, ExitText(ran->status));
  }
  return *shims;
}

int CmdNodeTool(Context& c, std::string_view tool, const Args& args) {
  auto node = ResolveNode(c);
  if (!node) return Failed(c.err, "zova " + std::string(tool), node.error().message());
  return RunNodeTool(c, tool, *node, args);
}

int CmdCorepackTool(Context& c, std::string_view tool, const Args& args) {
  const std::string prefix = "zova " + std::string(tool);
  auto node = ResolveNode(c);
  if (!node) return Failed(c.err, prefix, node.error().message());
  auto shims = EnsureCorepackShims(c, node->root, tool);
  if (!shims) {
    return Failed(c.err, prefix + ": failed to enable corepack shims", shims.error().message());
  }
  return RunNodeTool(c, tool, *node, args, *shims);
}

// ---- which ----

int CmdWhich(Context& c, const Args& args) {
  if (args.empty() || IsHelp(args.front())) {
    c.out << "Usage: zova which php|node\n";
    return kExitOK;
  }
  const std::string& word = args.front();
  if (word == "php") {
    auto php = ResolvePHP(c);
    if (!php) return Failed(c.err, "zova which php", php.error().message());
    c.out << "Zentrova root: " << c.root.string() << "\n"
          << "CWD: " << c.cwd << "\n"
          << "Matched site: " << php->site_name << "\n"
          << "PHP: " << php->command.program.string() << "\n";
    if (!php->version.empty()) c.out << "PHP version: " << php->version << "\n";
    return kExitOK;
  }
  if (word == "node") {
    auto node = ResolveNode(c);
    if (!node) return Failed(c.err, "zova which node", node.error().message());
    c.out << "Zentrova root: " << c.root.string() << "\n"
          << "CWD: " << c.cwd << "\n"
          << "Matched site: " << node->site_name << "\n"
          << "Node root: " << node->root << "\n";
    if (!node->version.empty()) c.out << "Node version: " << node->version << "\n";
    return kExitOK;
  }
  c.err << "zova which: only 'php' or 'node' are supported\n";
  return kExitFailed;
}

// ---- the command table ----

// One line of the help: "  zova <synopsis>", then the description from
// `column` on (counted from 1), or the synopsis alone.
struct HelpLine {
  std::string_view synopsis;
  std::string_view description;
  int column = 33;
};

struct Command {
  std::string_view word;
  std::function<int(Context&, const Args&)> run;
  // What the command runs of the site, which decides between several sites
  // of one folder; `which` names it in its argument.
  SiteTool tool = SiteTool::kNone;
  // The command's lines of the help; none for a word the help leaves out
  // (composer1 and composer2 sit under composer's line).
  std::vector<HelpLine> help;
  // A blank line of the help before this command's lines.
  bool blank_before = false;
};

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"php",
       CmdPHP,
       SiteTool::kPhp,
       {{"php <args...>", "Run site-scoped PHP (resolved from current directory)"}, {"php -v"}}},
      {"which",
       CmdWhich,
       SiteTool::kNone,
       {{"which php|node", "Show which PHP/Node would run for current directory", 32}}},
      {"composer",
       [](Context& c, const Args& a) { return CmdComposer(c, a, 2); },
       SiteTool::kPhp,
       {{"composer <args...>", "Run Composer using the site-scoped PHP", 32},
        {"php composer <args...>", "Alias of \"zova composer\"", 32}}},
      {"composer2", [](Context& c, const Args& a) { return CmdComposer(c, a, 2); }, SiteTool::kPhp},
      {"composer1", [](Context& c, const Args& a) { return CmdComposer(c, a, 1); }, SiteTool::kPhp},
      {"node",
       [](Context& c, const Args& a) { return CmdNodeTool(c, "node", a); },
       SiteTool::kNode,
       {{"node <args...>", "Run the site's assigned Node version"}},
       true},
      {"npm",
       [](Context& c, const Args& a) { return CmdNodeTool(c, "npm", a); },
       SiteTool::kNode,
       {{"npm <args...>", "Run npm (bundled with the site's Node version)"}}},
      {"npx",
       [](Context& c, const Args& a) { return CmdNodeTool(c, "npx", a); },
       SiteTool::kNode,
       {{"npx <args...>", "Run npx"}}},
      {"corepack",
       [](Context& c, const Args& a) { return CmdNodeTool(c, "corepack", a); },
       SiteTool::kNode,
       {{"corepack <args...>", "Run Corepack"}}},
      {"yarn",
       [](Context& c, const Args& a) { return CmdCorepackTool(c, "yarn", a); },
       SiteTool::kNode,
       {{"yarn <args...>", "Run Yarn (via Corepack, enabled on first use)"}}},
      {"pnpm",
       [](Context& c, const Args& a) { return CmdCorepackTool(c, "pnpm", a); },
       SiteTool::kNode,
       {{"pnpm <args...>", "Run pnpm (via Corepack, enabled on first use)"}}},
  };
  return commands;
}

// What `which` shows of the site: its argument's tool, nothing for its
// usage and unknown words.
SiteTool WhichTool(const Args& args) {
  if (args.empty()) return SiteTool::kNone;
  if (args.front() == "php") return SiteTool::kPhp;
  if (args.front() == "node") return SiteTool::kNode;
  return SiteTool::kNone;
}

void PrintHelpLine(std::ostream& out, const HelpLine& line) {
  std::string text = "  zova " + std::string(line.synopsis);
  if (!line.description.empty()) {
    // At least one blank between the synopsis and its description.
    text.resize(std::max(text.size() + 1, static_cast<size_t>(line.column - 1)), ' ');
    text += line.description;
  }
  out << text << "\n";
}

}  // namespace

std::vector<CommandWord> CommandWords() {
  std::vector<CommandWord> words;
  for (const Command& command : Commands()) {
    words.push_back({command.word, !command.help.empty()});
  }
  return words;
}

void PrintHelp(std::ostream& out, const fs::path& cli_folder) {
  out << "Zentrova CLI\n"
         "\n"
         "Usage:\n";
  for (const Command& command : Commands()) {
    if (command.blank_before) out << "\n";
    for (const HelpLine& line : command.help) PrintHelpLine(out, line);
  }
  out << "\n"
         "Notes:\n"
         "  - Run these commands from inside a Zentrova site folder.\n"
         "  - For Composer, place composer.phar next to zova:\n";
  out << "      " << (cli_folder / "composer.phar").string() << "\n";
  out << "  - Node/npm/npx/corepack/yarn/pnpm are resolved per-site (assign a Node\n"
         "    version to the site in the Zentrova UI first). These never touch any\n"
         "    Node/npm you already have installed globally.\n"
         "  - If the same folder is served by two sites (e.g. two domains on different\n"
         "    PHP versions), zova can't guess which one you mean. Put env1/env2 before\n"
         "    the command to pick explicitly (zova will list the options), e.g.:\n"
         "      zova env2 php -v\n"
         "\n";
}

int Main(const std::vector<std::string>& all_args, std::ostream& out, std::ostream& err) {
  const auto help = [&] { PrintHelp(out, ShimFolder()); };
  Args args = all_args;
  if (args.empty() || IsHelp(args.front())) {
    help();
    return kExitOK;
  }
  std::optional<int> selector = ParseEnvSelector(args.front());
  if (selector) {
    if (args.size() == 1 || IsHelp(args[1])) {
      help();
      return kExitOK;
    }
    args.erase(args.begin());
  }

  auto root = FindZentrovaRoot();
  if (!root) return Failed(err, "zova", root.error().message());
  auto doc = config::ReadConfigFile(*root / config::kConfigFileName);
  if (!doc) return Failed(err, "zova: failed to load zentrova.yaml", doc.error().message());

  Context c{.root = *root, .doc = std::move(*doc), .cwd = CurrentFolder(), .out = out, .err = err};
  const fs::path sites_dir = fs::path(c.doc.preferences.approot) / "sites";
  const auto matches = FindSiteForCwdClimb(c.doc, c.cwd, sites_dir.string());
  if (matches.size() > 1 && selector) {
    if (static_cast<size_t>(*selector) > matches.size()) {
      err << "zova env" << *selector << ": only " << matches.size() << " sites match this folder\n";
      return kExitFailed;
    }
    c.site = matches[*selector - 1];
  }

  const std::string& word = args.front();
  const Args rest(args.begin() + 1, args.end());
  const auto command = std::find_if(Commands().begin(), Commands().end(),
                                    [&](const Command& each) { return each.word == word; });
  if (command == Commands().end()) {
    err << "zova: unknown command: " << word << "\n";
    help();
    return kExitFailed;
  }
  if (c.site == nullptr) {
    const SiteTool tool = command->word == "which" ? WhichTool(rest) : command->tool;
    const SiteChoice choice = ChooseSite(c.doc, matches, tool);
    if (choice.ambiguous) {
      PrintAmbiguousSitesError(c.doc, matches, c.cwd, err, tool);
      return kExitFailed;
    }
    c.site = choice.site;
  }
  return command->run(c, rest);
}

}  // namespace zentrova::zova
