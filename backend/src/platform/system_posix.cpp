/*
 * Implements the platform queries for Linux on top of the C library's environment and thread
 * calls.
 */
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/system.h"

extern char** environ;

namespace zentrova::platform {

HostSystem Host() { return HostSystem::kLinux; }

std::string_view TextLineEnd() { return "\n"; }

std::string Environment(std::string_view name) {
  return LookupEnvironment(name).value_or(std::string());
}

std::optional<std::string> LookupEnvironment(std::string_view name) {
  // getenv needs a terminated string, which a string_view need not be.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  // Copied, so later changes to the environment do not reach the caller.
  return std::string(value);
}

std::vector<std::string> EnvironmentEntries() {
  std::vector<std::string> entries;
  // The array ends with a null entry, and `environ` itself may be null after clearenv.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

void NameThisThread(std::string_view name) {
  // The kernel refuses a name over 15 bytes instead of cutting it.
  const std::string cut(name.substr(0, 15));
  (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace zentrova::platform
