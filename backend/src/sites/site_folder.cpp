/*
 * Prepares a site's folder, with a welcome page if it is empty, and can take that back when a
 * later step fails. EnsureSiteFolderWithIndex returns a MadeSiteFolder, the record of which
 * folders were missing and whether the page was written; the caller keeps it and hands it to
 * UndoSiteFolder. Both public functions switch to the given account first and then call Ensure or
 * Undo, which do the work on disk and do not switch by themselves.
 */
#include "sites/site_folder.h"

#include <system_error>

#include "platform/account_scope.h"
#include "platform/files.h"

namespace zentrova::sites {
namespace fs = std::filesystem;

// Request values go through $e, which escapes them, because the host name comes from the client.
// phpinfo() prints a complete HTML document, so its output is buffered and only the inside of its
// body is shown; if the pattern does not match, all of it is.
const std::string_view kWelcomePage = R"page(<?php
$host = $_SERVER['HTTP_HOST'] ?? 'localhost';
$root = $_SERVER['DOCUMENT_ROOT'] ?? '';
$software = $_SERVER['SERVER_SOFTWARE'] ?? '';
$e = static function (string $value): string {
    return htmlspecialchars($value === '' ? 'unknown' : $value, ENT_QUOTES | ENT_SUBSTITUTE, 'UTF-8');
};
?><!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Zentrova &ndash; <?= $e($host) ?></title>
<style>
  * { box-sizing: border-box; }
  body {
    margin: 0; min-height: 100vh; padding: 40px 16px;
    font-family: system-ui, -apple-system, "Segoe UI", Roboto, Ubuntu, sans-serif;
    background: #0b1020; color: #e7eaf3;
    display: flex; align-items: flex-start; justify-content: center;
  }
  .card {
    width: 100%; max-width: 960px; background: #ffffff; color: #111827;
    border-radius: 18px; padding: 32px; box-shadow: 0 24px 60px rgba(0, 0, 0, .45);
  }
  .badge {
    display: inline-flex; gap: 8px; align-items: center; padding: 6px 12px;
    border-radius: 999px; background: #eef2ff; color: #3730a3; font-size: 13px; font-weight: 600;
  }
  .badge span { color: #4b5563; font-weight: 500; }
  h1 { margin: 18px 0 8px; font-size: 30px; line-height: 1.2; word-break: break-word; }
  h1 small { display: block; font-size: 18px; font-weight: 500; color: #4b5563; }
  p.lead { margin: 0 0 24px; color: #374151; line-height: 1.55; }
  .grid { display: grid; grid-template-columns: repeat(auto-fit, minmax(260px, 1fr)); gap: 14px; }
  .info { border: 1px solid #e5e7eb; border-radius: 12px; padding: 14px 16px; background: #f9fafb; }
  .info h2 { margin: 0 0 6px; font-size: 13px; text-transform: uppercase; letter-spacing: .04em; color: #6b7280; }
  .info code { font-size: 14px; word-break: break-all; color: #111827; }
  h3 { margin: 28px 0 4px; font-size: 18px; }
  .hint { margin: 0 0 10px; color: #6b7280; font-size: 14px; }
  .phpinfo { max-height: 420px; overflow: auto; border: 1px solid #e5e7eb; border-radius: 12px; padding: 8px; }
  .phpinfo table { width: 100%; border-collapse: collapse; font-size: 13px; }
  .phpinfo td, .phpinfo th { border: 1px solid #e5e7eb; padding: 4px 6px; vertical-align: top; word-break: break-word; }
</style>
</head>
<body>
<main class="card">
  <div class="badge">Zentrova <span>Local site ready</span></div>
  <h1><?= $e($host) ?> <small>site is running</small></h1>
  <p class="lead">Zentrova created this site folder and wired it into your web server, PHP and the
  hosts file. Replace this <code>index.php</code> with your project to get started.</p>
  <div class="grid">
    <div class="info"><h2>Site Root</h2><code><?= $e($root) ?></code></div>
    <div class="info"><h2>Web Server Software</h2><code><?= $e($software) ?></code></div>
  </div>
  <h3>PHP Info</h3>
  <p class="hint">Scroll inside the box below for PHP's full configuration.</p>
  <div class="phpinfo">
<?php
ob_start();
phpinfo();
$info = ob_get_clean();
if (preg_match('~<body[^>]*>(.*)</body>~is', $info, $m)) {
    $info = $m[1];
}
echo $info;
?>
  </div>
</main>
</body>
</html>
)page";

namespace {

// The folders on the way to `folder` that do not exist yet, outermost first.
std::vector<fs::path> MissingFolders(const fs::path& folder) {
  // With only /srv present, /srv/a/b gives {/srv/a, /srv/a/b}: the walk goes upwards and inserts
  // at the front.
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = folder; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    // Looks at the entry itself, so a dangling link counts as existing. An entry that cannot be
    // examined also ends the walk, and is thus never listed for removal.
    if (fs::symlink_status(p, ec).type() != fs::file_type::not_found) break;
    missing.insert(missing.begin(), p);
  }
  return missing;
}

// Removes what the record names and carries on after a failure, so one stuck entry does not keep
// the rest. The first error is returned; a folder kept because it is not empty counts as one.
Status Undo(const MadeSiteFolder& made) {
  Status first;
  auto note = [&first](const std::string& what, const std::error_code& ec) {
    if (ec && first) first = Fail(ErrnoError(what, ec.value()));
  };
  std::error_code ec;
  if (made.wrote_index) {
    const fs::path index = made.folder / "index.php";
    // Only a regular file is removed; a link or folder now under that name stays.
    if (fs::symlink_status(index, ec).type() == fs::file_type::regular) {
      fs::remove(index, ec);
      note("remove " + index.string(), ec);
    }
  }
  // Innermost first, as rmdir needs an empty folder: /srv/a/b must go before /srv/a.
  for (auto it = made.made.rbegin(); it != made.made.rend(); ++it) {
    // symlink_status and remove look at the entry itself: a link put in the
    // folder's place is neither followed nor removed, and a folder that is
    // not empty stays (remove is rmdir here).
    if (fs::symlink_status(*it, ec).type() != fs::file_type::directory) continue;
    fs::remove(*it, ec);
    note("remove " + it->string(), ec);
  }
  return first;
}

// On each failure after the folders are listed, Undo runs before the error is returned, so the
// caller has nothing to take back.
Result<MadeSiteFolder> Ensure(const fs::path& folder) {
  MadeSiteFolder made{.folder = folder, .made = MissingFolders(folder)};
  std::error_code ec;
  if (!made.made.empty()) {
    // A failure may come after some of the folders were made. Undo skips the listed ones that do
    // not exist.
    if (auto s = platform::MakeDirs(folder); !s) {
      (void)Undo(made);
      return Fail(std::move(s.error()));
    }
  }
  fs::directory_iterator it(folder, ec);
  if (ec) {
    (void)Undo(made);
    return Fail(ErrnoError("read folder " + folder.string(), ec.value()));
  }
  // A default-made iterator is the end, so a difference means at least one entry, hidden files
  // included. The folder then gets no page.
  if (it != fs::directory_iterator()) return made;
  if (auto s = platform::WriteFileAtomic(folder / "index.php", std::string(kWelcomePage), 0644);
      !s) {
    (void)Undo(made);
    return Fail(std::move(s.error()));
  }
  // Set only after the write succeeded, so that Undo never removes an index.php this call did not
  // write.
  made.wrote_index = true;
  return made;
}

}  // namespace

Result<MadeSiteFolder> EnsureSiteFolderWithIndex(const fs::path& folder,
                                                 const platform::SessionAccount& account) {
  // The folder may lie in the user's home or anywhere else another account
  // can write: with the user's rights a link planted there cannot make root
  // create folders or write a page elsewhere.
  auto scope = platform::ActAsAccount::Begin(account);
  if (!scope) return Fail(std::move(scope.error()));
  return Ensure(folder);
}

// Acts as the account too, so the removal has the same rights as the creation. Pass the same
// account as before.
Status UndoSiteFolder(const MadeSiteFolder& made, const platform::SessionAccount& account) {
  auto scope = platform::ActAsAccount::Begin(account);
  if (!scope) return Fail(std::move(scope.error()));
  return Undo(made);
}

}  // namespace zentrova::sites
