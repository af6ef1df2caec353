#pragma once

// Which site a folder belongs to: the selector word, the path form folders
// are compared in, the match of one folder and the climb towards the sites
// folder, and the report printed when several sites match. Pure functions of
// their arguments.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.h"

namespace zentrova::zova {

// A help word: "-h", "--help", "help" or "/?", trimmed of blanks, in any
// letter case.
bool IsHelp(std::string_view arg);

// The number of a site selector, "env" and a positive decimal number in any
// letter case ("env2", "ENV02"); nullopt for anything else.
std::optional<int> ParseEnvSelector(std::string_view arg);

// The form folders are compared in: trimmed of blanks, cleaned (repeated
// "/", "." and ".." parts resolved as text) and without a trailing "/" (the
// file system root stays "/"). Letter case is kept: this system's paths tell
// it apart. A blank path gives "".
std::string NormPath(std::string_view path);

// The sites matching one folder, best first: a site whose folder holds the
// folder scores the length of the site's path, a site lying inside the
// folder scores the length of the folder's; only the highest score remains,
// and ties are ordered by the site's domains joined with ",", then by id.
// Sites with an empty path, and an empty folder, match nothing.
std::vector<const config::Site*> FindSiteForCwd(const config::Config& doc, std::string_view dir);

// Tries `cwd` and then its parents while the folder just tried lies at or
// below `sites_dir` (any folder when that is empty), at most 50 folders; the
// first folder with matches gives them.
std::vector<const config::Site*> FindSiteForCwdClimb(const config::Config& doc,
                                                     std::string_view cwd,
                                                     std::string_view sites_dir);

// What a command runs of its site: the site's PHP (php, composer, which
// php), its Node (node and its package managers, which node), or nothing of
// a site (help forms, unknown words).
enum class SiteTool { kNone, kPhp, kNode };

// The site a command runs for when no selector was given. One match is that
// site. Several matches (the same folder served by two sites, say the same
// application on Apache and on nginx) give the first when every one would
// run the same thing: for kPhp the same PHP (program, php.ini and
// variables; the mail settings are the chosen site's own web server's;
// sites that cannot run PHP agree with each other),
// for kNode the same Node folder (sites without Node agree with each
// other); when they differ, `ambiguous` is set and no site is chosen.
struct SiteChoice {
  const config::Site* site = nullptr;
  bool ambiguous = false;
};
SiteChoice ChooseSite(const config::Config& doc, const std::vector<const config::Site*>& matches,
                      SiteTool tool);

// The PHP version of the site's web server ("unknown" when there is none or
// it names no version).
std::string SitePhpVersion(const config::Config& doc, const config::Site& site);

// The report for several matching sites whose `tool` differs, one line per
// site with its PHP version (kPhp; where another of the sites has the same
// version but not the same PHP, "<version> at <program> with <php.ini>",
// which tells them apart) or its
// Node version ("none" without one), on `err`.
void PrintAmbiguousSitesError(const config::Config& doc,
                              const std::vector<const config::Site*>& matches, std::string_view cwd,
                              std::ostream& err, SiteTool tool = SiteTool::kPhp);

}  // namespace zentrova::zova
