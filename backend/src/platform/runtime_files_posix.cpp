/*
 * Gives the Linux answers for runtime files: program names stay without a suffix, and Redis has no
 * extra names.
 */
#include "platform/runtime_files.h"

namespace zentrova::platform {

std::vector<std::string> ProgramFileNames(std::string_view base) { return {std::string(base)}; }

std::vector<std::string> RedisServiceProgramNames() { return {}; }

std::vector<std::string> NpmLauncherNames() { return {"npm"}; }

std::string_view RuntimePlatformName() { return "linux"; }

}  // namespace zentrova::platform
