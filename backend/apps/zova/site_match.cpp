/*
 * Picks a site for a folder by comparing normalised path text. FindSiteForCwd scores the sites for
 * one folder, FindSiteForCwdClimb repeats that for the folders above, and ChooseSite takes one
 * match or reports ambiguity by comparing what the sites would run. The matches are pointers into
 * doc.sites, so the document must outlive them and its site list must not change meanwhile. Their
 * order matters: the first match is the one chosen, and the report prints each position as the
 * site's env number.
 */
#include "zova/site_match.h"

#include <algorithm>
#include <charconv>

#include "base/strings.h"
#include "zova/php_command.h"

namespace zentrova::zova {
namespace {

constexpr int kMaxClimb = 50;

// `child` is `parent` or lies below it.
bool Within(std::string_view child, std::string_view parent) {
  // Both paths must already have NormPath's form; a trailing "/" on `parent` would break the
  // separator test below.
  if (child == parent) return true;
  if (parent.empty() || !child.starts_with(parent)) return false;
  // Here `child` is longer than `parent`, so the index is in range. The separator keeps
  // "/r/sites/outerx" from counting as below "/r/sites/outer". The root needs its own case because
  // it already ends in "/": in "/srv" the character at index 1 is "s".
  return parent == "/" || child[parent.size()] == '/';
}

// The folder above a normalised path; the root and "." are their own.
std::string Parent(const std::string& dir) {
  const size_t slash = dir.rfind('/');
  // A relative name such as "sites" goes to "." and "." stays ".", which gives the climb a fixed
  // point to stop at.
  if (slash == std::string::npos) return dir.empty() ? dir : ".";
  if (slash == 0) return "/";
  return dir.substr(0, slash);
}

// The PHP command the site's web server gives (nullopt when the site cannot
// run PHP: no such web server, PHP off or without a program).
std::optional<PhpCommand> SitePhp(const config::Config& doc, const config::Site& site) {
  for (const config::WebServerInstance& web : doc.web_servers) {
    if (web.id != site.web_server_id) continue;
    // PHP that is off or has no program ends the search instead of moving on, so the first web
    // server with the id decides.
    if (!web.php.enabled || TrimSpace(web.php.bin_path).empty()) return std::nullopt;
    return SitePhpCommand(doc, web);
  }
  return std::nullopt;
}

// Whether two sites run the same PHP: the same program with the same
// php.ini and variables. Mail settings (a web server's own catcher) are no
// difference: a site runs with its own web server's.
bool SamePhp(const std::optional<PhpCommand>& a, const std::optional<PhpCommand>& b) {
  // With a command missing on either side, the sites agree only if both lack one.
  if (!a || !b) return a.has_value() == b.has_value();
  auto ini = [](const PhpCommand& c) {
    // Only the arguments before the first "-d" are compared, which relies on the mail settings
    // coming after it. Without a "-d" the whole list is compared.
    const auto mail = std::find(c.args.begin(), c.args.end(), "-d");
    return std::vector<std::string>(c.args.begin(), mail);
  };
  return a->program == b->program && ini(*a) == ini(*b) && a->env == b->env;
}

// The site's PHP as the report names it: its version, and where another
// site of the report has the same version but not the same PHP, what tells
// them apart (the program and its php.ini).
std::string PhpShown(const config::Config& doc, const config::Site& site,
                     const std::vector<const config::Site*>& matches) {
  const std::string version = SitePhpVersion(doc, site);
  const auto php = SitePhp(doc, site);
  const bool alike = std::any_of(matches.begin(), matches.end(), [&](const config::Site* m) {
    return SitePhpVersion(doc, *m) == version && !SamePhp(SitePhp(doc, *m), php);
  });
  // The second argument is printed as the php.ini, so a shorter list falls back to the bare
  // version.
  if (!alike || !php || php->args.size() < 2) return version;
  return version + " at " + php->program.string() + " with " + php->args[1];
}

// The site's Node folder in the compared form; "" without Node.
std::string SiteNodeFolder(const config::Site& site) {
  if (!site.node.enabled) return "";
  // An enabled Node with a blank folder also gives "", and so counts as no Node.
  return NormPath(site.node.root_dir);
}

}  // namespace

bool IsHelp(std::string_view arg) {
  const std::string word = ToLower(TrimSpace(arg));
  return word == "-h" || word == "--help" || word == "help" || word == "/?";
}

std::optional<int> ParseEnvSelector(std::string_view arg) {
  const std::string word = ToLower(arg);
  // The word is not trimmed, unlike in IsHelp, so " env2" is no selector.
  if (!word.starts_with("env") || word.size() == 3) return std::nullopt;
  const std::string_view digits = std::string_view(word).substr(3);
  // The digits are checked first because from_chars would accept a leading minus sign.
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A number too large for int fails through `ec`, and zero is refused because the report numbers
  // sites from 1.
  if (ec != std::errc() || end != digits.data() + digits.size() || n <= 0) return std::nullopt;
  return n;
}

std::string NormPath(std::string_view path) {
  path = TrimSpace(path);
  if (path.empty()) return "";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The bound includes path.size(), so a trailing "/" yields one last empty part, which is
  // skipped; the next start then lies past the end.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the name before it. At the root it is dropped, so "/../a" gives "/a"; in a
      // relative path it is kept, so "../a/.." gives "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // Only a relative path can come out empty here, as "a/.." does.
  return out.empty() ? "." : out;
}

std::vector<const config::Site*> FindSiteForCwd(const config::Config& doc, std::string_view dir) {
  const std::string folder = NormPath(dir);
  std::vector<const config::Site*> best;
  if (folder.empty()) return best;
  size_t best_score = 0;
  for (const config::Site& site : doc.sites) {
    const std::string path = NormPath(site.path);
    if (path.empty()) continue;
    size_t score = 0;
    if (Within(folder, path)) {
      // The deepest enclosing site wins: for "/r/sites/outer/inner/src", the site at
      // "/r/sites/outer/inner" scores 20 and the one at "/r/sites/outer" 14.
      score = path.size();
    } else if (Within(path, folder)) {
      // A site below the folder ties with one exactly at it, since both score the folder's length,
      // and beats a site that encloses the folder from higher up.
      score = folder.size();
    } else {
      continue;
    }
    if (best.empty() || score > best_score) {
      best = {&site};
      best_score = score;
    } else if (score == best_score) {
      best.push_back(&site);
    }
  }
  if (best.size() > 1) {
    // Sorting makes the env numbers independent of the order of sites in the configuration.
    std::stable_sort(best.begin(), best.end(), [](const config::Site* a, const config::Site* b) {
      const std::string da = Join(a->domains, ",");
      const std::string db = Join(b->domains, ",");
      if (da != db) return da < db;
      return a->id < b->id;
    });
  }
  return best;
}

std::vector<const config::Site*> FindSiteForCwdClimb(const config::Config& doc,
                                                     std::string_view cwd,
                                                     std::string_view sites_dir) {
  const std::string base = NormPath(sites_dir);
  std::string dir(cwd);
  for (int i = 0; i < kMaxClimb; ++i) {
    // Matching comes before the boundary check, so `cwd` is tried even outside the sites folder.
    // For the same reason the folder directly above the sites folder still gets one try.
    auto matches = FindSiteForCwd(doc, dir);
    if (!matches.empty()) return matches;
    const std::string norm = NormPath(dir);
    if (!base.empty() && !Within(norm, base)) return {};
    std::string parent = Parent(norm);
    // The root and "." are their own parents, so nothing is left to climb.
    if (parent == norm) return {};
    dir = std::move(parent);
  }
  return {};
}

std::string SitePhpVersion(const config::Config& doc, const config::Site& site) {
  for (const config::WebServerInstance& web : doc.web_servers) {
    // The version is given even when PHP is turned off there.
    if (web.id == site.web_server_id) return web.php.version.empty() ? "unknown" : web.php.version;
  }
  return "unknown";
}

SiteChoice ChooseSite(const config::Config& doc, const std::vector<const config::Site*>& matches,
                      SiteTool tool) {
  if (matches.empty()) return {};
  const config::Site* first = matches.front();
  if (tool == SiteTool::kNone) return {first};
  // Comparing with the first match is enough, since being the same carries over from one site to
  // the next.
  for (const config::Site* other : matches) {
    const bool same = tool == SiteTool::kPhp ? SamePhp(SitePhp(doc, *other), SitePhp(doc, *first))
                                             : SiteNodeFolder(*other) == SiteNodeFolder(*first);
    if (!same) return {.ambiguous = true};
  }
  return {first};
}

void PrintAmbiguousSitesError(const config::Config& doc,
                              const std::vector<const config::Site*>& matches, std::string_view cwd,
                              std::ostream& err, SiteTool tool) {
  const bool node = tool == SiteTool::kNode;
  err << "zova: multiple sites match this folder \u2014 cannot pick a " << (node ? "Node" : "PHP")
      << " version automatically.\n";
  err << "  folder: " << cwd << "\n";
  for (size_t i = 0; i < matches.size(); ++i) {
    const config::Site& site = *matches[i];
    // The number is the position in `matches`, so callers must pass the list in FindSiteForCwd's
    // order.
    err << "  [" << i + 1 << "] " << site.name << "  (domains: " << Join(site.domains, ", ");
    if (node) {
      const bool has = !SiteNodeFolder(site).empty();
      err << ", node: "
          << (!has                        ? "none"
              : site.node.version.empty() ? "unknown"
                                          : site.node.version);
    } else {
      err << ", php: " << PhpShown(doc, site, matches);
    }
    err << ")  -> run with env" << i + 1 << "\n";
  }
  err << "Use env1, env2, ... before the command to pick which one, e.g.: zova env2 "
      << (node ? "npm -v" : "php -v") << "\n";
}

}  // namespace zentrova::zova
