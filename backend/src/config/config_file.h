#pragma once

// The configuration file's reader and writer, without the configuration lock.
// Agent code goes through Snapshot and Mutate (config/store.h); these serve
// the store and the few readers that look at the file directly.

#include <filesystem>

#include "base/error.h"
#include "config/records.h"

namespace zentrova::config {

// Reads the whole file and decodes it into a fresh document. Returns the
// read error ("open <path>: no such file or directory", kind kNotFound) or
// the decoding error as they are.
Result<Config> ReadConfigFile(const std::filesystem::path& path);

// Writes the document in the file form, replacing the file as a whole: a
// temporary file in the same folder renamed over it, so a failed write leaves
// the old content. A new file is 0644; an existing one keeps its owner and
// mode. While `daemon.token` is not empty the file is private: a new one is
// 0600, an existing one loses its group and other bits. Returns the write
// error as it is.
Status WriteConfigFile(const std::filesystem::path& path, const Config& doc);

}  // namespace zentrova::config
