#pragma once

// How runtime programs lie in a runtime folder on this system: the file
// names a program may have, the helper scripts some runtimes carry, and the
// platform name recorded for a detected runtime. Detection and the registry
// build their marker lists from these, so no Windows suffix appears in them.

#include <string>
#include <string_view>
#include <vector>

namespace zentrova::platform {

// The file names a program with this base name may have, most likely first
// ("php" here; "php.exe", then "php" on Windows). `base` may hold a relative
// folder ("bin/mysqld").
std::vector<std::string> ProgramFileNames(std::string_view base);

// Programs that stand for a Redis server besides "redis-server" (Windows
// service builds ship "RedisService.exe"; none here).
std::vector<std::string> RedisServiceProgramNames();

// npm's launcher in a Node runtime folder, most likely first ("npm.cmd",
// then "npm" on Windows; "npm" here).
std::vector<std::string> NpmLauncherNames();

// The `platform` of a detected runtime record.
std::string_view RuntimePlatformName();

}  // namespace zentrova::platform
