#include "config/records.h"

#include <filesystem>

#include "base/strings.h"

namespace zentrova::config {

bool FastCgiWanted(const WebServerInstance& inst) {
  return inst.php.enabled && EqualFold(inst.php.mode, "fastcgi");
}

std::string FastCgiSocketFolder(const WebServerInstance& inst) {
  if (inst.config_path.empty()) return "";
  return (std::filesystem::path(inst.config_path).parent_path().parent_path() / "run").string();
}

std::string FastCgiSocket(const WebServerInstance& inst) {
  if (inst.config_path.empty()) return "";
  return (std::filesystem::path(FastCgiSocketFolder(inst)) / "php-cgi.sock").string();
}

}  // namespace zentrova::config
