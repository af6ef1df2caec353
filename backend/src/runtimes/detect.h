#pragma once

// Runtime detection: whether a folder holds one of the runtimes the agent can
// use, and the registry record of it. Names and file presence decide, as the
// rows of runtimes/rules.h say; the version comes from the name, else from
// asking the runtime's own program.
// Runs on the caller's thread and takes no lock.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "runtimes/binary.h"

namespace zentrova::runtimes {

// How long a version program may run before its whole process group is
// ended and its answer ignored.
inline constexpr std::chrono::seconds kVersionProbeBound{3};

// Whether detecting a PHP runtime gives its php.ini the fallback log setting
// (under the root folder the caller names), or only reads the folder.
enum class PhpIniEdit { kFallbackLog, kNone };

// Detects every runtime in the sub-folders of `dir`, in name order. A
// sub-folder whose name is not valid UTF-8 is skipped with a warning in the
// log (no record could name it). Fails only when `dir` cannot be listed (a
// missing folder included).
// `app_root` is the root folder of the fallback logs (kFallbackLog only).
Result<Binaries> ScanBinDir(const std::filesystem::path& dir, PhpIniEdit ini_edit,
                            const std::filesystem::path& app_root = {});

// The record of the runtime in `dir`, whose engine `name` chooses (a folder
// name, or a catalogue entry's id); nothing when `dir` holds no supported
// runtime. For PHP the runtime's php.ini gets its fallback log setting unless
// `ini_edit` says kNone.
std::optional<Binary> DetectBinaryFromDir(std::string_view name, const std::filesystem::path& dir,
                                          PhpIniEdit ini_edit,
                                          const std::filesystem::path& app_root = {});

// `dir` itself when any marker exists in it, else its first sub-folder (by
// name) that has one; one level deep only.
std::optional<std::filesystem::path> FindRootWithMarkers(const std::filesystem::path& dir,
                                                         const std::vector<std::string>& markers);

// The first version in what the program prints for these arguments (standard
// output and error together), or "" when it cannot start, exits non-zero,
// prints none or outlives `bound`.
std::string DetectVersionByCommand(const std::filesystem::path& program,
                                   const std::vector<std::string>& args,
                                   std::chrono::milliseconds bound = kVersionProbeBound);

}  // namespace zentrova::runtimes
