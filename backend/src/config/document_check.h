#pragma once

// What a Zentrova.yaml must hold before the agent runs on it, at its start
// and at a reload, and before a change is made on top of it: a damaged file
// (emptied, cut short, edited wrongly) is refused with the first problem and
// its line, never taken in or written back.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/records.h"

namespace zentrova::config {

// Reads the configuration file whole. One larger than kMaxConfigFileBytes
// (base/config_limits.h) is refused before it is read: kBadInput "<path> is N
// bytes, more than the 16777216 a configuration file may have". Other
// failures are platform::ReadFile's (a missing file: kNotFound).
Result<std::string> ReadConfigText(const std::filesystem::path& path);

// The first problem, by line, that keeps the agent from running on `doc`,
// which `text` decoded into an empty document: kBadInput "line N: <problem>".
// Refused are an empty document; one without a daemon section or with an
// apiPort outside 1024-65535; an instance without an id or with the id of an
// earlier one of its list, or with one of its ports outside 1-65535 (a web
// server's https may be left out); a web server without configPath or
// binPath, a database without binPath; a site without an id or with the id
// of an earlier site, or naming a web server the document does not have.
// Keys the document does not know, comments and fields no check names are
// left alone. Safe from any thread.
Status CheckDocument(std::string_view text, const Config& doc);

}  // namespace zentrova::config
