#pragma once

// A site's folder on disk: made when missing and, while it holds nothing at
// all, given a welcome page (index.php) that shows the site is wired up.

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace zentrova::sites {

// The welcome page: an HTML page built by PHP from the request's host name,
// the server's document root and software (each escaped for HTML), with
// PHP's information page below.
extern const std::string_view kWelcomePage;

// Creates the folder with its missing parents (0755) when it does not exist;
// when it has no entries at all (hidden files count), writes kWelcomePage as
// index.php (0644). A folder with any content is left untouched. File-system
// errors are returned.
Status EnsureSiteFolderWithIndex(const std::filesystem::path& folder);

}  // namespace zentrova::sites
