// The move of phpMyAdmin's state from older layouts into conf/phpmyadmin,
// through folder handles, and the owners and modes the folder's entries get.

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "phpmyadmin/files.h"
#include "phpmyadmin/state_folder.h"
#include "platform/file_io.h"
#include "platform/files.h"

namespace zentrova::phpmyadmin {
namespace {

namespace fs = std::filesystem;
using namespace internal;

// The files and folders of an older layout brought to their owners and
// modes: the files holding a secret private, the folders phpMyAdmin writes
// (made when missing) and what they hold its account's.
Status LayOutStateEntries(const StateDir& state) {
  const std::pair<const char*, unsigned> files[] = {
      {kPhpIniName, 0}, {kConfigName, 077}, {kServersIncludeName, 0}, {kServersFileName, 077}};
  for (const auto& [name, clear_bits] : files) {
    if (auto s = state.folder.SetFileAccess(name, state.owner, clear_bits, state.Shown(name)); !s) {
      return s;
    }
  }
  for (const char* name : kStateFolderNames) {
    const fs::path shown = state.path / name;
    auto folder = state.folder.MakeFolder(name, shown);
    if (!folder) return Fail(std::move(folder.error()));
    if (auto s = folder->SetAccess(state.owner, 0700, shown); !s) return s;
    if (state.owner) {
      if (auto s = folder->HandOverContents(*state.owner, shown); !s) return s;
    }
  }
  return {};
}

}  // namespace

fs::path NextMigrationPath(const fs::path& path) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return path;
  for (int n = 1;; ++n) {
    fs::path candidate = path;
    candidate += ".migrated-" + std::to_string(n);
    if (fs::symlink_status(candidate, ec).type() == fs::file_type::not_found) return candidate;
  }
}

namespace {

// The first of `name`, "<name>.migrated-1", ... free in `folder`.
Result<std::string> NextFreeName(const platform::Folder& folder, const std::string& name,
                                 const fs::path& shown) {
  for (int n = 0;; ++n) {
    const std::string candidate = n == 0 ? name : name + ".migrated-" + std::to_string(n);
    auto type = folder.TypeOf(candidate, (shown / candidate).string());
    if (!type) return Fail(std::move(type.error()));
    if (*type == platform::EntryType::kMissing) return candidate;
  }
}

// Moves `name` of `from` to `to_name` of `to` unless that is taken (then
// nothing moves); a missing source is nothing to move.
Status MoveIfFree(const platform::Folder& from, const std::string& name, const platform::Folder& to,
                  const std::string& to_name, const fs::path& dest) {
  Status moved = to.MoveHere(from, name, to_name, dest.string());
  if (moved || moved.error().kind() == ErrorKind::kConflict ||
      moved.error().kind() == ErrorKind::kNotFound) {
    return {};
  }
  return moved;
}

// The contents of `from` moved into `to`, sub-folders merged, taken names
// kept beside as "<name>.migrated-<n>"; emptied sub-folders of `from`
// removed. Every step is relative to the two handles: nothing is followed.
Status MoveContents(const platform::Folder& from, const fs::path& from_shown,
                    const platform::Folder& to, const fs::path& to_shown) {
  auto names = from.List(from_shown);
  if (!names) return Fail(std::move(names.error()));
  for (const std::string& name : *names) {
    auto type = from.TypeOf(name, (from_shown / name).string());
    if (!type) return Fail(std::move(type.error()));
    if (*type == platform::EntryType::kMissing) continue;
    if (*type == platform::EntryType::kFolder) {
      auto sub_from = from.OpenFolder(name, from_shown / name);
      if (!sub_from) return Fail(std::move(sub_from.error()));
      auto sub_to = to.MakeFolder(name, to_shown / name);
      if (!sub_to) return Fail(std::move(sub_to.error()));
      if (auto s = MoveContents(*sub_from, from_shown / name, *sub_to, to_shown / name); !s) {
        return s;
      }
      (void)from.Remove(name, (from_shown / name).string());  // one left non-empty stays
      continue;
    }
    for (;;) {
      auto free = NextFreeName(to, name, to_shown);
      if (!free) return Fail(std::move(free.error()));
      Status moved = to.MoveHere(from, name, *free, (to_shown / *free).string());
      if (moved) break;
      // Taken meanwhile: the next free name.
      if (moved.error().kind() != ErrorKind::kConflict) return moved;
    }
  }
  return {};
}

// Opens the parent of `path` as a handle (made when `make` says so).
Result<platform::Folder> ParentFolder(const fs::path& path, bool make) {
  if (make) {
    if (auto s = platform::MakeDirs(path.parent_path()); !s) return Fail(std::move(s.error()));
  }
  return platform::Folder::Open(path.parent_path());
}

}  // namespace

Status MoveFileIfDestinationMissing(const fs::path& source, const fs::path& dest) {
  auto from = ParentFolder(source, false);
  if (!from) {
    if (from.error().kind() == ErrorKind::kNotFound) return {};
    return Fail(std::move(from.error()));
  }
  auto to = ParentFolder(dest, true);
  if (!to) return Fail(std::move(to.error()));
  return MoveIfFree(*from, source.filename().string(), *to, dest.filename().string(), dest);
}

Status MoveDirectoryContents(const fs::path& source, const fs::path& dest) {
  auto to_parent = ParentFolder(dest, true);
  if (!to_parent) return Fail(std::move(to_parent.error()));
  auto to = to_parent->MakeFolder(dest.filename().string(), dest);
  if (!to) return Fail(std::move(to.error()));
  // Only a real folder is walked: a link to a folder is left where it is.
  auto from = platform::Folder::Open(source);
  if (!from) return {};
  if (auto s = MoveContents(*from, source, *to, dest); !s) return s;
  std::error_code ec;
  fs::remove(source, ec);  // only an emptied folder goes; one that is not stays
  return {};
}

Status MigratePhpMyAdminState(const fs::path& root) {
  const PhpMyAdminPaths paths(root);
  auto state = OpenStateDir(paths);
  if (!state) return Fail(std::move(state.error()));
  const fs::path old_servers = root / "conf" / "phpmyadmin-servers.json";
  const fs::path old_php_ini = paths.runtime_dir / "php.ini";

  // The sources lie in folders only root changes (tools/, conf/); the
  // destinations are reached through the state folder's handle.
  auto move_in = [&](const fs::path& source, const std::string& name) -> Status {
    auto from = ParentFolder(source, false);
    if (!from) return from.error().kind() == ErrorKind::kNotFound ? Status() : Fail(from.error());
    return MoveIfFree(*from, source.filename().string(), state->folder, name,
                      paths.conf_dir / name);
  };
  if (auto s = move_in(old_php_ini, kPhpIniName); !s) return s;
  // An older release kept the editable configuration where the bridge now
  // is. The bridge itself must not take its place: its require would name
  // itself. It is removed; the template takes the place.
  auto config_type = state->folder.TypeOf(kConfigName, state->Shown(kConfigName));
  if (!config_type) return Fail(std::move(config_type.error()));
  if (*config_type == platform::EntryType::kMissing) {
    auto old = platform::ReadFile(paths.bridge);
    if (old && *old == PhpMyAdminBridgeText()) {
      std::error_code ec;
      fs::remove(paths.bridge, ec);
      if (ec) {
        return Fail(ErrorKind::kInternal, "remove " + paths.bridge.string() + ": " + ec.message());
      }
    } else if (auto s = move_in(paths.bridge, kConfigName); !s) {
      return s;
    }
  }
  if (auto s = move_in(old_servers, kServersFileName); !s) return s;

  // Whatever moved in, and the state of an older layout, becomes
  // phpMyAdmin's account's; the files holding a secret stay private.
  if (auto s = LayOutStateEntries(*state); !s) return s;
  for (const auto& [source, name] : {std::pair{paths.runtime_dir / "uploads", "uploads"},
                                     std::pair{paths.app_dir / "tmp", "tmp"}}) {
    auto from = platform::Folder::Open(source);
    if (!from) continue;  // missing, or a link: left where it is
    auto to = state->folder.OpenFolder(name, paths.conf_dir / name);
    if (!to) return Fail(std::move(to.error()));
    if (auto s = MoveContents(*from, source, *to, paths.conf_dir / name); !s) return s;
    if (state->owner) {
      if (auto s = to->HandOverContents(*state->owner, paths.conf_dir / name); !s) return s;
    }
    std::error_code ec;
    fs::remove(source, ec);  // only an emptied folder goes
  }

  std::error_code ec;
  fs::remove(old_php_ini, ec);
  fs::remove(paths.app_dir / "config.servers.inc.php", ec);
  fs::remove(old_servers, ec);

  return RewritePhpMyAdminManagedConfigPaths(root);
}

}  // namespace zentrova::phpmyadmin
