#pragma once

// File tests shared by detection and the registry's validity check: runtime
// program paths expanded to this system's file names, and presence tests
// that treat an unreadable path as absent. Internal to the package.

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/runtime_files.h"

namespace zentrova::runtimes {

inline bool PathExists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// Relative program paths ("bin/mysqld") as the files they may be here, in
// order.
inline std::vector<std::string> ProgramFiles(std::initializer_list<std::string_view> bases) {
  std::vector<std::string> out;
  for (auto base : bases) {
    for (auto& name : platform::ProgramFileNames(base)) out.push_back(std::move(name));
  }
  return out;
}

// The programs that stand for a Redis server.
inline std::vector<std::string> RedisProgramFiles() {
  std::vector<std::string> out = ProgramFiles({"redis-server"});
  for (auto& name : platform::RedisServiceProgramNames()) out.push_back(std::move(name));
  return out;
}

// True when any of the relative paths exists under `root`.
inline bool AnyExists(const std::filesystem::path& root, const std::vector<std::string>& rels) {
  for (const auto& rel : rels) {
    if (PathExists(root / rel)) return true;
  }
  return false;
}

}  // namespace zentrova::runtimes
