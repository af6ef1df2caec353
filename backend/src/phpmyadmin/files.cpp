/*
 * Keeps phpMyAdmin's private state under conf/phpmyadmin and hands out the keys that open it. Code
 * that writes there first goes through OpenStateDir, which makes the folders and sets their owner
 * and modes again, and then works on the returned folder handle. IssuePhpMyAdminOpenKey clears out
 * stale entries, records a new key by its hash and returns the key; WritePhpMyAdminOpenPage then
 * puts that key into a page that posts it, so the key has to be issued first. DropPhpMyAdminAccess
 * removes keys, pages and sessions together. EditStateFile is the one function here that takes a
 * lock.
 */
#include "phpmyadmin/files.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <system_error>
#include <utility>

#include "base/digest.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "phpmyadmin/state_folder.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/runtime_files.h"
#include "platform/server_traits.h"

// The paths, the state folder's handle, the access secrets and the check of
// what phpMyAdmin needs. The servers file, the PHP templates and the move
// from older layouts have files of their own beside this one.

namespace zentrova::phpmyadmin {

namespace fs = std::filesystem;

namespace internal {
namespace {

// Finds the account that is to own the state. A platform without such an account gives a success
// holding no owner, which callers must tell apart from an error. An account that is named but does
// not exist gets a message saying how to add it; other lookup errors pass through unchanged.
Result<std::optional<platform::FileOwner>> StateOwner() {
  const std::string user = platform::ServiceUser(platform::ServiceAccount::kPhpMyAdmin);
  if (user.empty()) return std::optional<platform::FileOwner>();
  auto owner = platform::AccountOwner(user);
  if (!owner) {
    if (owner.error().kind() != ErrorKind::kNotFound) return Fail(std::move(owner.error()));
    return Fail(ErrorKind::kNotFound,
                fmt::format("phpMyAdmin's account {} does not exist: run zentrova-install as "
                            "root to add it",
                            user));
  }
  return std::optional<platform::FileOwner>(*owner);
}

}  // namespace

// Works from the outside in: the conf folder, then phpMyAdmin's folder inside it. Owner and mode
// are set on each call, not only when a folder is new, so folders left with other settings are
// corrected. The owner goes into the result so that files written later get it too.
Result<StateDir> OpenStateDir(const PhpMyAdminPaths& paths) {
  auto owner = StateOwner();
  if (!owner) return Fail(std::move(owner.error()));
  const fs::path conf = paths.conf_dir.parent_path();
  if (auto s = platform::MakeDirs(conf); !s) return Fail(std::move(s.error()));
  auto conf_folder = platform::Folder::Open(conf);
  if (!conf_folder) return Fail(std::move(conf_folder.error()));
  std::optional<platform::FileOwner> conf_owner;
  if (*owner) {
    // conf is shared with the rest of the installation, so its present user is kept and only the
    // group is changed to phpMyAdmin's.
    auto current = conf_folder->Owner(conf);
    if (!current) return Fail(std::move(current.error()));
    conf_owner = platform::FileOwner{current->user, (*owner)->group};
  }
  // With an account of its own, phpMyAdmin gets 0710: its group may pass through conf to reach its
  // folder but may not list conf. Without one, conf stays with its owner alone, 0700.
  if (auto s = conf_folder->SetAccess(conf_owner, *owner ? 0710 : 0700, conf); !s) {
    return Fail(std::move(s.error()));
  }
  auto state = conf_folder->MakeFolder(paths.conf_dir.filename().string(), paths.conf_dir);
  if (!state) return Fail(std::move(state.error()));
  if (auto s = state->SetAccess(*owner, 0700, paths.conf_dir); !s)
    return Fail(std::move(s.error()));
  return StateDir{std::move(*state), paths.conf_dir, *owner};
}

// Opens the folder as it is, unlike OpenStateDir: reading makes nothing and changes no modes, and
// a missing folder comes back as an error.
Result<std::string> ReadStateFile(const PhpMyAdminPaths& paths, const std::string& name) {
  auto folder = platform::Folder::Open(paths.conf_dir);
  if (!folder) return Fail(std::move(folder.error()));
  return folder->ReadFile(name, (paths.conf_dir / name).string());
}

Status WriteStateFile(const StateDir& state, const std::string& name, std::string_view text,
                      unsigned mode, platform::FileAccess access) {
  return state.folder.WriteFileAtomic(name, text, mode, access, state.owner, state.Shown(name));
}

// Reads a file, lets `edit` produce the new text and writes it back. For a missing file, kFail
// returns the error, kLeave succeeds without calling `edit`, and otherwise `edit` starts from an
// empty text. An `edit` that returns no text means no change, and nothing is written.
Status EditStateFile(const PhpMyAdminPaths& paths, const std::string& name,
                     platform::MissingFile missing, const platform::TextEdit& edit,
                     platform::FileAccess access) {
  // Held from the read to the write, so that two edits of the same file through this function
  // cannot lose each other's changes.
  MutexLock lock(platform::FileMutex(paths.conf_dir / name));
  auto state = OpenStateDir(paths);
  if (!state) return Fail(std::move(state.error()));
  auto text = state->folder.ReadFile(name, state->Shown(name));
  if (!text) {
    // An error other than a missing file must end the edit whatever `missing` says; taken as
    // empty, the file's content would be overwritten.
    if (text.error().kind() != ErrorKind::kNotFound || missing == platform::MissingFile::kFail) {
      return Fail(std::move(text.error()));
    }
    if (missing == platform::MissingFile::kLeave) return {};
    text = std::string();
  }
  auto changed = edit(*text);
  if (!changed) return Fail(std::move(changed.error()));
  if (!*changed) return {};
  return WriteStateFile(*state, name, **changed, 0644, access);
}

// Leaves the file alone when it already holds `text`. Only the text is compared, so a differing
// mode is not corrected then. A read that fails for whatever reason leads to a write. It takes no
// lock itself.
Status WriteStateFileIfChanged(const StateDir& state, const std::string& name,
                               std::string_view text, unsigned mode) {
  auto old = state.folder.ReadFile(name, state.Shown(name));
  if (old && *old == text) return {};
  return WriteStateFile(state, name, text, mode);
}

}  // namespace internal

namespace {

using namespace internal;

// The names of access/ (see files.h).
constexpr std::string_view kOpenKeyPrefix = "open-";
// Entries with this prefix and the next are only removed here, by DropPhpMyAdminAccess; nothing in
// this file writes them.
constexpr std::string_view kSessionPrefix = "session-";
constexpr std::string_view kClaimedPrefix = "claimed-";
// A page shares its hash with its key: page-ab12.html belongs to open-ab12. The clean-up in
// IssuePhpMyAdminOpenKey depends on this pairing.
constexpr std::string_view kPagePrefix = "page-";
constexpr std::string_view kPageSuffix = ".html";

// conf/phpmyadmin/access open as a handle, made when missing, phpMyAdmin's
// account's and private; what the agent writes there becomes that
// account's, so that its server may take it.
struct AccessDir {
  platform::Folder folder;
  std::optional<platform::FileOwner> owner;
};
// Goes through OpenStateDir first, so each use of the access folder also puts the folders above it
// in order.
Result<AccessDir> OpenAccessDir(const PhpMyAdminPaths& paths) {
  auto state = OpenStateDir(paths);
  if (!state) return Fail(std::move(state.error()));
  auto access = state->folder.MakeFolder(kAccessName, paths.access_dir);
  if (!access) return Fail(std::move(access.error()));
  if (auto s = access->SetAccess(state->owner, 0700, paths.access_dir); !s) {
    return Fail(std::move(s.error()));
  }
  return AccessDir{std::move(*access), state->owner};
}

}  // namespace

// Only joins paths and touches no disk. The order matters: runtime_dir, app_dir and conf_dir must
// be set before the members built from them.
PhpMyAdminPaths::PhpMyAdminPaths(const fs::path& root_folder) : root(root_folder) {
  runtime_dir = root / "tools" / "phpmyadmin-runtime";
  php = runtime_dir / platform::ProgramFileNames("php").front();
  ext_dir = runtime_dir / "ext";
  app_dir = root / "tools" / "phpmyadmin5";
  index_php = app_dir / "index.php";
  bridge = app_dir / "config.inc.php";
  router = root / "tools" / "phpmyadmin-router.php";
  ca_bundle = root / "tools" / "cacert.pem";
  conf_dir = root / "conf" / "phpmyadmin";
  php_ini = conf_dir / "php.ini";
  config = conf_dir / "config.inc.php";
  servers_include = conf_dir / "config.servers.inc.php";
  servers_file = conf_dir / "phpmyadmin-servers.json";
  uploads_dir = conf_dir / "uploads";
  tmp_dir = conf_dir / "tmp";
  sessions_dir = conf_dir / "sessions";
  access_dir = conf_dir / kAccessName;
  runtime_log = root / "logs" / "phpmyadmin-runtime.log";
  error_log = root / "logs" / "phpmyadmin-runtime-error.log";
}

// Clears out expired keys and orphaned pages, then stores a new key that is good until `now` plus
// the lifetime. Failing to list the folder the first time is an error; failing to remove a stale
// entry is not, and the next call tries again.
Result<std::string> IssuePhpMyAdminOpenKey(const fs::path& root,
                                           std::chrono::system_clock::time_point now) {
  const PhpMyAdminPaths paths(root);
  auto access = OpenAccessDir(paths);
  if (!access) return Fail(std::move(access.error()).Wrap("issue phpMyAdmin key"));
  const int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  auto names = access->folder.List(paths.access_dir);
  if (!names) return Fail(std::move(names.error()).Wrap("issue phpMyAdmin key"));
  for (const std::string& name : *names) {
    if (!name.starts_with(kOpenKeyPrefix)) continue;
    const std::string shown = (paths.access_dir / name).string();
    auto text = access->folder.ReadFile(name, shown);
    // Stays 0 if the file cannot be read or its number does not parse or overflows, so such a key
    // counts as expired and is removed.
    int64_t expiry = 0;
    if (text) {
      const std::string_view t = TrimSpace(*text);
      std::from_chars(t.data(), t.data() + t.size(), expiry);  // unreadable: 0, expired
    }
    // A key is still kept in the very second it expires: with an expiry of 1000 it stays at 1000
    // and goes at 1001.
    if (expiry < now_s) (void)access->folder.Remove(name, shown);  // the router may be first
  }
  // A key's page goes with its key, used or expired.
  if (auto left = access->folder.List(paths.access_dir); left) {
    // The folder is listed again after the removals above, so the page of a key that has just
    // expired is already an orphan here.
    for (const std::string& name : *left) {
      if (!name.starts_with(kPagePrefix) || !name.ends_with(kPageSuffix)) continue;
      // Cuts out the hash: page-ab12.html has 14 characters, and taking off 5 for the prefix and 5
      // for the suffix leaves ab12. Prefix and suffix cannot overlap, so the subtraction does not
      // go below zero.
      const std::string_view hash = std::string_view(name).substr(
          kPagePrefix.size(), name.size() - kPagePrefix.size() - kPageSuffix.size());
      if (std::ranges::find(*left, std::string(kOpenKeyPrefix) + std::string(hash)) !=
          left->end()) {
        continue;
      }
      (void)access->folder.Remove(name, (paths.access_dir / name).string());
    }
  }
  auto key = platform::RandomHex(32);
  if (!key) return Fail(std::move(key.error()).Wrap("issue phpMyAdmin key"));
  // The file is named by the key's hash and holds just the expiry, so the key cannot be read back
  // from it.
  const std::string name = std::string(kOpenKeyPrefix) + Sha256Hex(*key);
  // The content is the expiry in seconds since 1970 and a line break, which the clean-up above
  // trims off before parsing.
  if (auto s = access->folder.WriteFileAtomic(
          name, fmt::format("{}\n", now_s + kPhpMyAdminOpenKeyLifetime.count()), 0600,
          platform::FileAccess::kKeepOldPrivate, access->owner, (paths.access_dir / name).string());
      !s) {
    return Fail(std::move(s.error()).Wrap("issue phpMyAdmin key"));
  }
  return std::move(*key);
}

// Writes an HTML page that submits the key by POST as soon as it loads, which keeps the key out of
// the address; a button does the same where scripts are off. `key` is not checked against the
// stored ones: a page whose key was never issued is removed by the next IssuePhpMyAdminOpenKey.
Result<fs::path> WritePhpMyAdminOpenPage(const fs::path& root, std::string_view key,
                                         std::string_view address) {
  const PhpMyAdminPaths paths(root);
  auto access = OpenAccessDir(paths);
  if (!access) return Fail(std::move(access.error()).Wrap("write phpMyAdmin's opening page"));
  // Must hash the key exactly as IssuePhpMyAdminOpenKey does, or the page would not match its
  // key's file.
  const std::string name =
      std::string(kPagePrefix) + Sha256Hex(std::string(key)) + std::string(kPageSuffix);
  const fs::path path = paths.access_dir / name;
  // Both are ours (an address of digits and a key of hex digits); escaped
  // all the same.
  const std::string page = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"referrer\" content=\"no-referrer\"><title>Opening phpMyAdmin</title>"
      "</head>\n<body onload=\"document.forms[0].submit()\">\n"
      "<form method=\"post\" action=\"{}\">\n"
      "<input type=\"hidden\" name=\"{}\" value=\"{}\">\n"
      "<noscript><button type=\"submit\">Open phpMyAdmin</button></noscript>\n"
      "</form>\n</body></html>\n",
      EscapeHTML(address), kPhpMyAdminOpenKeyParam, EscapeHTML(key));
  // Unlike the key's own file, this one contains the key itself, hence mode 0600.
  if (auto s = access->folder.WriteFileAtomic(
          name, page, 0600, platform::FileAccess::kKeepOldPrivate, access->owner, path.string());
      !s) {
    return Fail(std::move(s.error()).Wrap("write phpMyAdmin's opening page"));
  }
  return path;
}

// Ends all access by removing open keys, sessions, claimed entries and pages. It stops at the
// first entry that cannot be removed and returns that error; what was removed before stays
// removed, and a further call goes on with the rest. An access folder that does not exist yet is
// made, and the call succeeds.
Status DropPhpMyAdminAccess(const fs::path& root) {
  const PhpMyAdminPaths paths(root);
  auto access = OpenAccessDir(paths);
  if (!access) return Fail(std::move(access.error()).Wrap("drop phpMyAdmin sessions"));
  auto names = access->folder.List(paths.access_dir);
  if (!names) return Fail(std::move(names.error()).Wrap("drop phpMyAdmin sessions"));
  for (const std::string& name : *names) {
    // Names with none of the four prefixes are left alone.
    if (!name.starts_with(kOpenKeyPrefix) && !name.starts_with(kSessionPrefix) &&
        !name.starts_with(kClaimedPrefix) && !name.starts_with(kPagePrefix)) {
      continue;
    }
    if (auto s = access->folder.Remove(name, (paths.access_dir / name).string()); !s) {
      return Fail(std::move(s.error()).Wrap("drop phpMyAdmin sessions"));
    }
  }
  return {};
}

// Checks the runtime folder, the application folder, the PHP program and index.php in this order,
// and reports the first one that is absent. The state is migrated only after all four are found,
// so an incomplete installation is left unchanged.
Status EnsurePhpMyAdminFiles(const fs::path& root) {
  const PhpMyAdminPaths paths(root);
  // Makes the checks below return false instead of throwing; a path that cannot be examined is
  // thus reported as not found.
  std::error_code ec;
  if (!fs::is_directory(paths.runtime_dir, ec)) {
    return Fail(ErrorKind::kNotFound,
                "phpMyAdmin runtime not found under " + paths.runtime_dir.string());
  }
  if (!fs::is_directory(paths.app_dir, ec)) {
    return Fail(ErrorKind::kNotFound, "phpMyAdmin 5 not found under " + paths.app_dir.string());
  }
  if (!fs::exists(paths.php, ec)) {
    return Fail(ErrorKind::kNotFound,
                paths.php.filename().string() + " not found under " + paths.php.string());
  }
  if (!fs::exists(paths.index_php, ec)) {
    return Fail(ErrorKind::kNotFound,
                "phpMyAdmin index.php not found under " + paths.index_php.string());
  }
  // The migration lays out the state folders too.
  if (auto s = MigratePhpMyAdminState(root); !s) {
    return Fail(std::move(s.error()).Wrap("migrate phpMyAdmin state"));
  }
  return {};
}

}  // namespace zentrova::phpmyadmin
