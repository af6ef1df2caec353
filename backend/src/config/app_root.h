#pragma once

// Where the configuration file and the root folder are: the file is looked
// for in the executable's folder and its four nearest ancestors.

#include <filesystem>
#include <optional>

#include "base/error.h"

namespace zentrova::config {

inline constexpr char kConfigFileName[] = "Zentrova.yaml";

// The first of `exe_dir` and its four nearest ancestors (fewer at the file
// system root) that holds Zentrova.yaml, as the path of that file.
std::optional<std::filesystem::path> FindConfigNear(const std::filesystem::path& exe_dir);

// The root folder for a configuration path: the folder of its absolute form.
// For an empty path, the nearest folder that FindConfigNear finds from
// `exe_dir`; none found: "could not locate Zentrova root (Zentrova.yaml not
// found near executable)"; `exe_dir` itself an error: "cannot get executable
// path: <error>".
Result<std::filesystem::path> DetectAppRoot(const std::filesystem::path& config_path,
                                            const Result<std::filesystem::path>& exe_dir);

// As above with the running program's folder.
Result<std::filesystem::path> DetectAppRoot(const std::filesystem::path& config_path);

// The folder of the running program (links resolved).
Result<std::filesystem::path> ExecutableDir();

}  // namespace zentrova::config
