#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "base/text.h"
#include "config/store.h"
#include "dbengine/dbengine.h"
#include "dbengine/internal.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/server_traits.h"

namespace zentrova::dbengine {
namespace fs = std::filesystem;

fs::path InstallRoot(std::string_view bin_path) {
  fs::path dir = fs::path(std::string(TrimSpace(bin_path))).parent_path();
  if (EqualFold(dir.filename().string(), "bin")) return dir.parent_path();
  return dir;
}

fs::path ImportsDir(const config::DatabaseInstance& inst) {
  fs::path dir = std::string(TrimSpace(inst.instance_dir));
  if (dir.empty()) {
    const std::string ini(TrimSpace(inst.ini_path));
    if (ini.empty()) return {};
    dir = fs::path(ini).parent_path();
  }
  return dir / "imports";
}

serverctl::ServerCommand MysqldCommand(const config::DatabaseInstance& inst, int64_t port) {
  std::string ini(TrimSpace(inst.ini_path));
  std::replace(ini.begin(), ini.end(), '\\', '/');
  serverctl::ServerCommand command;
  command.program = std::string(TrimSpace(inst.bin_path));
  // MariaDB's tools read --defaults-file only as their first argument.
  command.args = {"--defaults-file=" + ini, "--port=" + std::to_string(port), "--console"};
  // mysqld refuses to run as root unless told which account to switch to.
  if (std::string user = platform::ServiceUser(platform::ServiceAccount::kDatabase);
      !user.empty()) {
    command.args.push_back("--user=" + user);
  }
  command.work_dir = InstallRoot(inst.bin_path);
  command.console = procwatch::Console::kNoWindow;
  return command;
}

Status CheckAssigned(const config::Store& config, int64_t port, const std::string& id) {
  return serverctl::CheckNotAssigned(config, port, id, serverctl::AssignedWording::kServerNames);
}

Status EnsureDirs(const config::DatabaseInstance& inst, const platform::PhpAccount& php) {
  const std::string user = platform::ServiceUser(platform::ServiceAccount::kDatabase);
  // The server writes its logs, temporary files and exports itself; a data
  // folder that already exists was laid out for it and is left as it is.
  const std::string imports = ImportsDir(inst).string();
  const struct {
    std::string_view path;
    bool always_hand_over;
  } dirs[] = {{inst.data_dir, false}, {inst.logs_dir, true}, {inst.tmp_dir, true}, {imports, true}};
  for (const auto& d : dirs) {
    const fs::path dir = std::string(TrimSpace(d.path));
    if (dir.empty()) continue;
    std::error_code ec;
    const bool existed = fs::exists(dir, ec);
    if (auto s = platform::MakeDirs(dir); !s) return s;
    if (!existed || d.always_hand_over) {
      if (auto s = platform::HandToUser(dir, user); !s) return s;
    }
  }
  return PrivateSocketFolder(inst, php);
}

Status PrivateSocketFolder(const config::DatabaseInstance& inst, const platform::PhpAccount& php) {
  // The server makes its socket file 0777: its folder is what keeps other
  // accounts from logging in through it.
  const fs::path dir = std::string(TrimSpace(inst.tmp_dir));
  if (dir.empty()) return {};
  const std::string server = platform::ServiceUser(platform::ServiceAccount::kDatabase);
  if (!server.empty() && !php.user.empty() && php.user != server) {
    auto owner = platform::AccountOwner(server);
    if (!owner) return Fail(std::move(owner.error()).Wrap("make " + dir.string() + " private"));
    auto sites = platform::AccountOwner(php.user);
    if (!sites) return Fail(std::move(sites.error()).Wrap("make " + dir.string() + " private"));
    auto folder = platform::Folder::Open(dir);
    if (!folder) return Fail(std::move(folder.error()));
    return folder->SetAccess(platform::FileOwner{owner->user, sites->group}, 0710, dir);
  }
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace | fs::perm_options::nofollow,
                  ec);
  if (ec) return Fail(ErrnoError("make " + dir.string() + " private", ec.value()));
  return {};
}

std::expected<serverctl::Launched, serverctl::LaunchFailure> LaunchServer(
    serverctl::StartedServers& started, const config::DatabaseInstance& inst, int64_t port) {
  serverctl::LaunchOptions options;
  options.kind = kKind;
  options.id = inst.id;
  options.name = "mysqld";
  options.command = MysqldCommand(inst, port);
  options.ready = serverctl::PortOpens(port, kStartBound);
  // A database that is ended while it starts gets the graceful stop too.
  options.stop_grace = kStopBound;
  return serverctl::Launch(started, options);
}

}  // namespace zentrova::dbengine
