#pragma once

// The product's block in the hosts file: its exact lines, and how it replaces
// the block already there without touching anything else.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/domain.h"
#include "base/error.h"

namespace zentrova::hosts {

inline constexpr std::string_view kStartMarker = domain::kHostsBlockStart;
inline constexpr std::string_view kEndMarker = domain::kHostsBlockEnd;

// The start line, "127.0.0.1 <name> # Zentrova" per name in order, the end
// line; every line ended by CR LF.
std::string BuildBlock(const std::vector<std::string>& domains);

// The hosts text with the block in place: the first start marker and the
// first end marker after it, plus the CR LF, LF or lone CR right behind the
// end marker, are replaced by the block. Without both markers the block is
// appended after an empty line (a last line without its break gets CR LF
// first). Every byte outside the replaced span stays as it was.
std::string SpliceBlock(std::string_view text, std::string_view block);

// Reads the hosts file, splices the block in and writes the file whole; a
// missing file is created holding the block alone. A name that breaks
// domain::CheckHostsName writes nothing (kBadInput "not a host name: <why>").
// Errors keep their kind (a refused permission is ErrorKind::kDenied).
Status WriteBlock(const std::filesystem::path& hosts_file, const std::vector<std::string>& domains);

}  // namespace zentrova::hosts
