/*
 * Lays out an installation root from the runtimes and the phpMyAdmin that the system's packages
 * provide, partly as links to their files and partly as copies the root owns. InstallRoot drives
 * the steps in order: bin/, tools/, the list of binaries, the programs, the service account and
 * last the first-run configuration. Links and copied files go only where nothing stands yet, while
 * programs are replaced when their bytes differ and the binaries list is merged and saved again. A
 * second run over the same root therefore goes on from what it finds. The first step that fails
 * ends the run, and what was placed before it stays.
 */
#include "install/install.h"

#include <fmt/format.h>

#include <functional>
#include <system_error>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "config/app_root.h"
#include "firstrun/first_run.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/server_traits.h"
#include "runtimes/detect.h"
#include "runtimes/php_ini.h"
#include "runtimes/php_setup.h"
#include "runtimes/registry.h"
#include "runtimes/version.h"
#include "webfiles/apache_main_file.h"
#include "webfiles/stock_files.h"

namespace zentrova::install {
namespace fs = std::filesystem;
using platform::RuntimeEngine;

namespace {

// Limits on the commands run here: a runtime's version query, and useradd.
constexpr auto kVersionBound = std::chrono::seconds(10);
constexpr auto kAccountBound = std::chrono::seconds(30);
// Where the first-run setup expects the agent (WriteDefaultConfig).
constexpr char kAgentFolder[] = "agent";

Status Wrap(std::string_view what, const fs::path& path, const std::error_code& ec) {
  return Fail(ErrorKind::kInternal, fmt::format("{} {}: {}", what, path.string(), ec.message()));
}

Status MakeFolder(const fs::path& dir) { return platform::MakeDirs(dir); }

// A link made when nothing stands at `link` (a link that exists, even one
// pointing elsewhere, is the user's or an earlier installation's: kept).
Status PlaceLink(const fs::path& target, const fs::path& link) {
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // standing. A check that follows links would report nothing there, and create_symlink would then
  // fail on the existing name.
  std::error_code ec;
  if (fs::symlink_status(link, ec).type() != fs::file_type::not_found) return {};
  if (auto s = MakeFolder(link.parent_path()); !s) return s;
  fs::create_symlink(target, link, ec);
  if (ec) return Wrap("link", link, ec);
  return {};
}

// A file written when missing; an existing one stays as it is.
Status WriteIfMissing(const fs::path& path, std::string_view text) {
  // As in PlaceLink, a link with a lost target counts as existing and is left alone.
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) return {};
  if (auto s = MakeFolder(path.parent_path()); !s) return s;
  return platform::WriteFileAtomic(path, text, 0644);
}

// The source is read before `dest` is looked at, so an unreadable source fails even when `dest` is
// already there. The copy is written with mode 0644 whatever the mode of the source.
Status CopyIfMissing(const fs::path& source, const fs::path& dest) {
  auto text = platform::ReadFile(source);
  if (!text) return Fail(std::move(text.error()));
  return WriteIfMissing(dest, *text);
}

constexpr std::string_view kIndexHtml =
    "<!DOCTYPE html>\n<html><body><h1>It works!</h1></body></html>\n";

// The stock configuration is made for this very folder. One that exists is kept, so edits to
// httpd.conf outlast later runs.
Status LayOutApache(const fs::path& dir) {
  for (const char* sub : {"conf/extra", "logs", "htdocs"}) {
    if (auto s = MakeFolder(dir / sub); !s) return s;
  }
  if (auto s = WriteIfMissing(dir / "htdocs/index.html", kIndexHtml); !s) return s;
  return WriteIfMissing(dir / "conf/httpd.conf", webfiles::StockHttpdConf(dir));
}

// conf is not among the folders made here because WriteIfMissing makes the parent folder of
// nginx.conf itself.
Status LayOutNginx(const fs::path& dir) {
  for (const char* sub : {"logs", "temp", "html"}) {
    if (auto s = MakeFolder(dir / sub); !s) return s;
  }
  if (auto s = WriteIfMissing(dir / "html/index.html", kIndexHtml); !s) return s;
  if (auto s = WriteIfMissing(dir / "html/50x.html",
                              "<!DOCTYPE html>\n<html><body><h1>An error occurred.</h1>"
                              "</body></html>\n");
      !s) {
    return s;
  }
  return WriteIfMissing(dir / "conf/nginx.conf", webfiles::StockNginxConf());
}

// `dir` must have no trailing slash: for /r/bin/x, parent_path() taken twice gives the root /r,
// but for /r/bin/x/ the first call would only drop the slash and the result would be /r/bin.
Status LayOutPhp(const fs::path& dir) {
  // The runtime's own php.ini, which instances share; PHP finds it through
  // PHPRC and -c, never through the system's folder. A runtime folder lies
  // two levels under its root (bin/ or tools/), whose tools/cacert.pem
  // php.ini names.
  auto made = runtimes::EnsurePHPIniExistsUnder(dir.parent_path().parent_path(), dir);
  if (!made) return Fail(std::move(made.error()));
  return {};
}

// `dir` as a folder of links to the entries of `source`, except the files
// named in `own` (paths relative to `source`): those are copied, through
// `copy`, and the folders on their way are real folders laid out the same
// way.
Status MirrorFolder(const fs::path& source, const fs::path& dir,
                    const std::vector<std::string>& own,
                    const std::function<Status(const fs::path&, const fs::path&)>& copy) {
  if (auto s = MakeFolder(dir); !s) return s;
  std::error_code ec;
  // A folder that cannot be opened, or an increment that fails, makes the iterator equal to `end`.
  // The loop then ends as if the listing were complete, and only the check of `ec` after it tells
  // the two apart.
  for (fs::directory_iterator it(source, ec), end; it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::vector<std::string> inside;
    bool is_own = false;
    // With own = {"a.php", "lib/b.php"}, the entry a.php is copied, lib becomes a real folder
    // mirrored with {"b.php"}, and every other entry is linked. The "/" added to the name keeps an
    // entry `li` from matching "lib/b.php".
    for (const auto& rel : own) {
      if (rel == name) is_own = true;
      if (rel.starts_with(name + "/")) inside.push_back(rel.substr(name.size() + 1));
    }
    Status placed = is_own            ? copy(it->path(), dir / name)
                    : !inside.empty() ? MirrorFolder(it->path(), dir / name, inside, copy)
                                      : PlaceLink(it->path(), dir / name);
    if (!placed) return placed;
  }
  if (ec) return Wrap("list", source, ec);
  return {};
}

// The vendor configuration with the package's own folders replaced: the
// configuration file becomes the folder's config.inc.php and the cache the
// root's conf/phpmyadmin/tmp (the root is two levels above the folder).
Result<std::string> OwnVendorConfig(const platform::SystemPhpMyAdmin& pma, std::string text) {
  // The quotes belong to the searched text, because a PHP string literal gives way to an
  // expression: '/etc/x.php' as a whole becomes ROOT_PATH . 'config.inc.php'. Without them the new
  // text would end up inside the old string.
  const std::pair<std::string, std::string> names[] = {
      {"'" + pma.vendor_config_file + "'", "ROOT_PATH . 'config.inc.php'"},
      {"'" + pma.vendor_temp_dir + "'", "ROOT_PATH . '../../conf/phpmyadmin/tmp/'"},
  };
  for (const auto& [from, to] : names) {
    // Only the first occurrence is replaced. A path that is not found is an error, since the
    // result would otherwise still point at the package's own folders.
    const size_t at = text.find(from);
    if (at == std::string::npos) {
      return Fail(ErrorKind::kInternal, pma.vendor_config + " does not name " + from);
    }
    text.replace(at, from.size(), to);
  }
  return text;
}

// tools/: phpMyAdmin 5 in phpmyadmin5, the PHP runtime it runs on in
// phpmyadmin-runtime, and the CA bundle cacert.pem.
Status LayOutTools(const fs::path& tools) {
  const platform::SystemPhpMyAdmin pma = platform::PhpMyAdminOfSystem();
  // Checked before anything under tools/ is made, so a missing package leaves no half-built
  // phpmyadmin5 behind.
  for (const fs::path& file : {pma.folder / "index.php", pma.ca_bundle}) {
    std::error_code ec;
    if (!fs::exists(file, ec)) {
      return Fail(ErrorKind::kNotFound,
                  file.string() + " is missing: " + platform::SystemRuntimePackagesHint());
    }
  }
  auto copy = [&](const fs::path& source, const fs::path& dest) -> Status {
    // The vendor configuration alone is rewritten; the other own files are copied as they are. The
    // paths compare equal because MirrorFolder builds each source path by listing from pma.folder.
    if (source != pma.folder / pma.vendor_config) return CopyIfMissing(source, dest);
    std::error_code ec;
    // Looked at before the rewrite, so a root that has its file already does not fail when the
    // package's text no longer names the expected paths.
    if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found) return {};
    auto text = platform::ReadFile(source);
    if (!text) return Fail(std::move(text.error()));
    auto own = OwnVendorConfig(pma, std::move(*text));
    if (!own) return Fail(std::move(own.error()));
    return WriteIfMissing(dest, *own);
  };
  if (auto s = MirrorFolder(pma.folder, tools / "phpmyadmin5", pma.own_files, copy); !s) {
    return Fail(std::move(s.error()).Wrap("lay out phpmyadmin5"));
  }
  // Only the runtime's files are placed: LayOutPhp, which sees to a php.ini, is not run for this
  // folder.
  if (auto s = LayOutRuntimeFiles(platform::SystemRuntimeOf(RuntimeEngine::kPhp),
                                  tools / "phpmyadmin-runtime");
      !s) {
    return Fail(std::move(s.error()).Wrap("lay out phpmyadmin-runtime"));
  }
  if (auto s = CopyIfMissing(pma.ca_bundle, tools / "cacert.pem"); !s) {
    return Fail(std::move(s.error()).Wrap("lay out cacert.pem"));
  }
  return {};
}

}  // namespace

// The version is part of the folder's name: prefix "php" and version "8.3.6" give php8.3.6. After
// the system's package is upgraded, a later run thus lays out a new folder beside the old one.
Result<std::string> RuntimeFolderName(const platform::SystemRuntime& runtime) {
  std::string version = runtimes::DetectVersionByCommand(runtime.version_program,
                                                         runtime.version_args, kVersionBound);
  if (version.empty()) {
    return Fail(ErrorKind::kInternal,
                "no version from " + runtime.version_program.string() + ": is it installed?");
  }
  return runtime.folder_prefix + version;
}

Status LayOutRuntimeFiles(const platform::SystemRuntime& runtime, const fs::path& dir) {
  if (auto s = MakeFolder(dir); !s) return s;
  for (const auto& file : runtime.files) {
    std::error_code ec;
    // exists follows links, so a source that links to nothing counts as missing too. An optional
    // file is then passed over silently; any other stops the layout.
    if (!fs::exists(file.source, ec)) {
      if (file.optional) continue;
      return Fail(ErrorKind::kNotFound,
                  file.source.string() + " is missing: " + platform::SystemRuntimePackagesHint());
    }
    Status placed = file.placement == platform::Placement::kLink
                        ? PlaceLink(file.source, dir / file.path)
                        : CopyIfMissing(file.source, dir / file.path);
    if (!placed) return placed;
  }
  return {};
}

// The package's files go in first, so the engine's step, which writes its stock files only where
// they are missing, leaves alone whatever they put at the same path.
Status LayOutRuntime(const platform::SystemRuntime& runtime, const fs::path& dir) {
  if (auto s = LayOutRuntimeFiles(runtime, dir); !s) return s;
  switch (runtime.engine) {
    case RuntimeEngine::kApache:
      return LayOutApache(dir);
    case RuntimeEngine::kNginx:
      return LayOutNginx(dir);
    case RuntimeEngine::kPhp:
      return LayOutPhp(dir);
    default:
      return {};
  }
}

// Unlike the other placing functions, this one replaces what stands at `target`, so that a later
// run brings newer programs.
Status PlaceProgram(const fs::path& source, const fs::path& target) {
  auto program = platform::ReadFile(source);
  if (!program) return Fail(std::move(program.error()));
  std::error_code ec;
  // The size first: the agent's program is large, and most runs place it
  // unchanged or changed in size.
  if (fs::is_regular_file(target, ec) && fs::file_size(target, ec) == program->size() && !ec) {
    // The sizes are equal, so the bytes decide. A target that cannot be read back counts as
    // different and is written again.
    auto placed = platform::ReadFile(target);
    if (placed && *placed == *program) return {};
  }
  if (auto s = MakeFolder(target.parent_path()); !s) return s;
  return platform::WriteFileAtomic(target, *program, 0755, platform::FileAccess::kAsRequested);
}

Status InstallCli(const fs::path& root, const fs::path& program_dir) {
  const fs::path name = platform::ExecutableName("zova");
  const fs::path source = program_dir / name;
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) return {};
  if (auto s = PlaceProgram(source, root / "cli" / name); !s) {
    return Fail(std::move(s.error()).Wrap("cli"));
  }
  return {};
}

// Bare file names, which InstallPrograms joins both to the folder it copies from and to the root's
// agent folder.
std::vector<fs::path> AgentFolderPrograms() {
  return {platform::ExecutableName("zentrova-agent"), platform::ExecutableName("zentrova-hosts"),
          platform::ExecutableName("zentrova-sendmail"), platform::ExecutableName("Zentrova")};
}

Status InstallPrograms(const fs::path& root, const fs::path& program_dir) {
  if (auto s = InstallCli(root, program_dir); !s) return s;
  for (const fs::path& name : AgentFolderPrograms()) {
    const fs::path source = program_dir / name;
    std::error_code ec;
    // `program_dir` need not hold every program: an absent one is skipped without an error, and a
    // copy placed by an earlier run stays.
    if (!fs::is_regular_file(source, ec)) continue;
    if (auto s = PlaceProgram(source, root / kAgentFolder / name); !s) {
      return Fail(std::move(s.error()).Wrap("agent"));
    }
  }
  return {};
}

Status EnsureServiceAccount(platform::ServiceAccount service) {
  const std::string name = platform::ServiceUser(service);
  // An empty name means there is no account to add.
  if (name.empty() || platform::AccountOwner(name)) return {};
  platform::SpawnOptions add;
  add.program = "/usr/sbin/useradd";
  // A system account with a group of its own, no home folder and a shell that refuses logins.
  add.args = {"--system",     "--user-group", "--no-create-home",  "--home-dir",
              "/nonexistent", "--shell",      "/usr/sbin/nologin", name};
  // The result is kept but not acted on until the account has been looked up again: whether the
  // account exists decides success, not how useradd ended.
  auto ran = platform::RunCommand(add, kAccountBound, platform::Capture::kCombined);
  // Another installation may have added it meanwhile (useradd then fails).
  if (platform::AccountOwner(name)) return {};
  if (!ran) return Fail(std::move(ran.error()).Wrap("add account " + name));
  return Fail(ErrorKind::kInternal, fmt::format("add account {}: useradd exited with {}: {}", name,
                                                ran->status.code, TrimSpace(ran->out)));
}

Status InstallRoot(const fs::path& root_in, const fs::path& program_dir) {
  // Made absolute once, so that every step gets the same path: with /srv as the working directory,
  // `a/../z` becomes /srv/z. This works on the text alone and resolves no links.
  const fs::path root = fs::absolute(root_in).lexically_normal();
  const fs::path bin = root / "bin";
  if (auto s = MakeFolder(bin); !s) return s;
  for (const auto& runtime : platform::SystemRuntimes()) {
    auto name = RuntimeFolderName(runtime);
    if (!name) return Fail(std::move(name.error()).Wrap("lay out " + runtime.folder_prefix + "*"));
    if (auto s = LayOutRuntime(runtime, bin / *name); !s) {
      return Fail(std::move(s.error()).Wrap("lay out " + *name));
    }
  }
  if (auto s = LayOutTools(root / "tools"); !s) return s;

  {
    // As the search of the bin folder does: scan first, then the lock.
    // The php.ini edits go under this root, whatever root the process has.
    auto scanned = runtimes::ScanBinDir(bin, runtimes::PhpIniEdit::kNone);
    if (!scanned) return Fail(std::move(scanned.error()).Wrap("scan bin"));
    for (const auto& b : *scanned) {
      if (auto s = runtimes::EnsurePHPBinaryFallbackLogUnder(root, b); !s) {
        return Fail(std::move(s.error()).Wrap("php.ini of " + b.root_dir));
      }
    }
    // Held from the load through the save, so that a change another thread makes under the same
    // lock is not overwritten from an older copy of the list.
    MutexLock lock(runtimes::BinariesMutex());
    const fs::path file = runtimes::BinariesPath(root);
    // A list that does not parse is rebuilt from bin/, the damaged file kept.
    auto stored = runtimes::LoadBinariesForRebuild(file);
    if (!stored) return Fail(std::move(stored.error()).Wrap("read binaries.yaml"));
    // Read from the inside out: the stored entries are filtered, the scan is merged in, and ids
    // are made unique last, over the whole merged list.
    runtimes::Binaries list = runtimes::EnsureUniqueBinaryIDs(runtimes::MergeBinariesOnRootDir(
        runtimes::FilterValidExistingBinaries(stored->list), *scanned));
    if (auto s = runtimes::SaveBinariesFile(file, list); !s) {
      return Fail(std::move(s.error()).Wrap("write binaries.yaml"));
    }
    // Logged only after the save has succeeded, since the message says the list was rebuilt.
    if (!stored->set_aside.empty()) {
      log::Printf("warn: {} did not parse: rebuilt from {}, the damaged file kept as {}",
                  file.string(), bin.string(), stored->set_aside.string());
    }
  }

  if (auto s = InstallPrograms(root, program_dir); !s) return s;
  if (auto s = EnsureServiceAccount(platform::ServiceAccount::kPhpMyAdmin); !s) return s;

  // Comes last, so on a new root the configuration appears only once every step before it has
  // succeeded. An existing one is never rewritten here.
  const fs::path config_path = root / config::kConfigFileName;
  std::error_code ec;
  if (!fs::exists(config_path, ec)) {
    if (auto s = firstrun::WriteDefaultConfig(config_path); !s) {
      return Fail(std::move(s.error()).Wrap("first run"));
    }
  }
  return {};
}

}  // namespace zentrova::install
