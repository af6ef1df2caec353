#pragma once

// A site's folder on disk: made when missing and, while it holds nothing at
// all, given a welcome page (index.php) that shows the site is wired up.

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/session.h"

namespace zentrova::sites {

// The welcome page: an HTML page built by PHP from the request's host name,
// the server's document root and software (each escaped for HTML), with
// PHP's information page below.
extern const std::string_view kWelcomePage;

// What EnsureSiteFolderWithIndex made, so that a change that fails later
// can take it back (UndoSiteFolder).
struct MadeSiteFolder {
  std::filesystem::path folder;
  // The folders that did not exist before, outermost first.
  std::vector<std::filesystem::path> made;
  // Whether the welcome page was written.
  bool wrote_index = false;
};

// Creates the folder with its missing parents (0755) when it does not exist;
// when it has no entries at all (hidden files count), writes kWelcomePage as
// index.php (0644). A folder with any content is left untouched. Everything
// is done with the rights of `account`, the session account the site is made
// for (platform::ActAsAccount): what is made belongs to it, and a link on the
// way leads only where that account may write. File-system errors are
// returned ("mkdir <folder>: permission denied" for a folder the account may
// not make); on an error, what this call made is taken back.
Result<MadeSiteFolder> EnsureSiteFolderWithIndex(const std::filesystem::path& folder,
                                                 const platform::SessionAccount& account);

// Takes back what EnsureSiteFolderWithIndex made, with the rights of
// `account`: its welcome page while it is still a regular file there, then
// each folder it made, innermost first, while it is a folder (never a link)
// and empty. A folder that existed before, and anything another writer put
// in a made folder since, stays. Returns the first failure; what could be
// removed is removed.
Status UndoSiteFolder(const MadeSiteFolder& made, const platform::SessionAccount& account);

}  // namespace zentrova::sites
