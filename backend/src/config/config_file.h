#pragma once

// The configuration file's reader and writer, without the configuration lock.
// Agent code goes through Snapshot and Mutate (config/store.h); these serve
// the store and the few readers that look at the file directly.

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "config/records.h"

namespace zentrova::config {

// Reads the whole file (ReadConfigText: no larger than the limit every
// reader keeps) and decodes it into a fresh document. Returns the read error
// ("open <path>: no such file or directory", kind kNotFound) or the decoding
// error as they are.
Result<Config> ReadConfigFile(const std::filesystem::path& path);

// Writes the document in the file form, replacing the file as a whole: a
// temporary file in the same folder renamed over it, so a failed write leaves
// the old content. The mode follows the content: 0600 while `daemon.token`
// is not empty (the token controls the agent), 0644 otherwise, so the file
// becomes readable again by the user's programs once the token is gone. An
// existing file keeps its owner and group. One another account owns keeps
// its mode less the group and other bits while it holds a token; without one
// it gets 0644 when this process is root and the file is a regular file in a
// folder that is not a link, else it keeps its mode. Returns the write error
// as it is.
Status WriteConfigFile(const std::filesystem::path& path, const Config& doc);
// The same, for a document already encoded: `text` is EncodeYaml(doc).
Status WriteConfigFile(const std::filesystem::path& path, const Config& doc, std::string_view text);

}  // namespace zentrova::config
