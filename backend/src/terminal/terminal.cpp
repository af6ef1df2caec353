/*
 * Opens a terminal for a site: it looks up the site and its web server, gathers the PHP, Node and
 * cli folders, picks a terminal and starts it in the user's session. The steps run on one copy of
 * the configuration taken at the start, except for the cli folder, which is read again. The launch
 * functions supply arguments and variables, and the first step that fails ends the open with its
 * error. Choosing automatically can also write a newly found program path back to the store.
 */
#include "terminal/terminal.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "apps/apps.h"
#include "base/log.h"
#include "config/store.h"
#include "platform/session.h"
#include "terminal/launch.h"

namespace zentrova::terminal {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view kAuto = "auto";

struct ResolvedTerminal {
  std::string id;
  std::string exe;
};

// The detected terminal with exactly this id, when it is available.
Result<ResolvedTerminal> ResolveTerminalExe(const std::string& id) {
  for (const apps::AppInfo& app : apps::DetectTerminals()) {
    if (app.id == id && app.available && !app.exe.empty()) return ResolvedTerminal{id, app.exe};
  }
  return Fail(ErrorKind::kBadInput, "terminal not available: " + id);
}

// The preferred terminal; else the first available of the host's order.
Result<ResolvedTerminal> ResolveAutoTerminal(config::Store& config, const config::Config& doc) {
  // Refers to the caller's copy, so the Mutate below, which edits the store's document, does not
  // change it.
  const config::AppChoice& choice = doc.preferences.preferred_apps.terminal;
  if (!choice.id.empty()) {
    apps::Resolution found =
        apps::Resolve(choice.id, choice.name, choice.path, apps::DetectTerminals);
    if (found.app.available) {
      // A path to store means that the program was found somewhere other than the choice says;
      // saving it keeps the choice current.
      if (!found.path_to_store.empty()) {
        auto saved = config.Mutate([&](config::Config& d) -> Status {
          d.preferences.preferred_apps.terminal.path = found.path_to_store;
          return {};
        });
        // Failing to save is only logged, because the terminal was found and can still be opened.
        if (!saved) log::Printf("warn: store terminal path: {}", saved.error().message());
      }
      return ResolvedTerminal{found.app.id, found.app.exe};
    }
  }
  for (const std::string& id : apps::PreferredTerminalOrder()) {
    if (auto found = ResolveTerminalExe(id)) return found;
  }
  return Fail(ErrorKind::kBadInput, "no supported terminal found");
}

Result<ResolvedTerminal> ResolveRequestedTerminal(config::Store& config, const config::Config& doc,
                                                  const std::string& id) {
  if (id.empty() || id == kAuto) return ResolveAutoTerminal(config, doc);
  return ResolveTerminalExe(id);
}

// The cli folder from a fresh copy: the approot a reload may just have set.
std::string CliFolder(const config::Store& config) {
  const std::string approot = config.Snapshot().preferences.approot;
  // An empty approot gives the relative "cli", which TerminalEnvironment then leaves out of PATH.
  return approot.empty() ? std::string("cli") : (fs::path(approot) / "cli").string();
}

}  // namespace

std::vector<apps::AppInfo> DetectTerminals() { return apps::DetectTerminals(); }

Status Open(config::Store& config, const std::string& site_id, std::string terminal_id) {
  const config::Config doc = config.Snapshot();
  auto site = std::ranges::find(doc.sites, site_id, &config::Site::id);
  if (site == doc.sites.end()) return Fail(ErrorKind::kBadInput, "site not found");
  auto web =
      std::ranges::find(doc.web_servers, site->web_server_id, &config::WebServerInstance::id);
  // A missing server and one with PHP off get the same answer: either way there is no PHP folder
  // to offer.
  if (web == doc.web_servers.end() || !web->php.enabled) {
    return Fail(ErrorKind::kBadInput, "site has no PHP enabled");
  }

  // The folder becomes a terminal's argument and working folder: a relative
  // one would be the agent's working folder, or read as an option.
  if (!site->path.starts_with('/')) {
    return Fail(ErrorKind::kBadInput, "site folder is not an absolute path: " + site->path);
  }

  LaunchInputs in;
  in.site_folder = site->path;
  // /opt/php-8.3.12/php-cgi gives /opt/php-8.3.12, while a bare php-cgi gives an empty text, which
  // adds no PATH entry.
  in.php_folder = fs::path(web->php.bin_path).parent_path().string();
  in.php_version = web->php.version;
  // Folder and version are set together or not at all, so the title names a Node version only when
  // its folder is known.
  if (site->node.enabled && !site->node.root_dir.empty()) {
    in.node_folder = site->node.root_dir;
    in.node_version = site->node.version;
  }
  in.cli_folder = CliFolder(config);

  // Comes after the site checks because it may write to the store: a request refused for its site
  // changes nothing.
  auto terminal = ResolveRequestedTerminal(config, doc, terminal_id);
  if (!terminal) return Fail(terminal.error());

  platform::SessionProgram program;
  program.program = terminal->exe;
  program.args = LinuxTerminalArgs(terminal->id, in.site_folder);
  // Needed besides the arguments: xterm's form names no folder, and a custom terminal gets no
  // arguments at all.
  program.work_dir = in.site_folder;
  // The session's PATH, not the agent's (root's, when it runs as root).
  program.env = TerminalEnvironment(in, platform::kSessionPath);
  if (auto started = platform::StartInSession(program, config.AppRoot()); !started) {
    return Fail(ErrorKind::kBadInput, started.error().message());
  }
  return {};
}

}  // namespace zentrova::terminal
