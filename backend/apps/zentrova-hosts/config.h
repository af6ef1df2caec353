#pragma once

// The helper's own view of Zentrova.yaml: the few keys it reads, and how it
// finds the file.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zentrova::hosts {

struct Site {
  std::vector<std::string> domains;  // in file order
  bool ssl_enabled = false;          // ssl -> enabled
};

// preferences -> approot and sites; every other key is ignored.
struct Config {
  std::string app_root;
  std::vector<Site> sites;
};

// A path in clean form: "." and ".." resolved lexically, no trailing
// separator; "." for an empty one.
std::filesystem::path CleanPath(std::string_view path);

// With a non-blank flag value, that value cleaned, which must exist ("config
// not found: <path>"; no search then). Otherwise the first Zentrova.yaml in
// the executable's folder and the three folders above it ("Zentrova.yaml not
// found (use --config to specify)"). `executable` is the program's own path,
// or the error of finding it ("cannot resolve executable path: ...").
Result<std::filesystem::path> ResolveConfigPath(std::string_view flag,
                                                const Result<std::filesystem::path>& executable);

// Reads and decodes the file, which its user may control: a regular file of
// at most 16 MiB, reached through no link another account planted
// (platform::ReadUntrustedFile). Errors are the reader's: the file's read
// error, or a YAML error naming the line and the key.
Result<Config> LoadConfig(const std::filesystem::path& path);

// A site's name that stays out of the hosts file, and why.
struct SkippedDomain {
  std::string domain;  // trimmed, as written
  std::string reason;  // as domain::CheckHostsName gives it
};

struct HostNames {
  std::vector<std::string> domains;    // written, sorted by their lower-case forms
  std::vector<SkippedDomain> skipped;  // in file order
};

// The site domains, trimmed (blank ones ignored), the first spelling of a name
// kept when it recurs in any letter case; a name that breaks the hosts file's
// rule (domain::CheckHostsName: the agent's site-domain rule, and a plain
// host name) is skipped.
HostNames UniqueDomains(const Config& config);

}  // namespace zentrova::hosts
