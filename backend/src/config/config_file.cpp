#include "config/config_file.h"

#include "config/yaml_read.h"
#include "config/yaml_write.h"
#include "platform/files.h"

namespace zentrova::config {

Result<Config> ReadConfigFile(const std::filesystem::path& path) {
  auto text = platform::ReadFile(path);
  if (!text) return Fail(std::move(text.error()));
  Config doc;
  if (auto st = DecodeYaml(*text, doc); !st) return Fail(std::move(st.error()));
  return doc;
}

Status WriteConfigFile(const std::filesystem::path& path, const Config& doc) {
  // The token controls the agent, which may run as root.
  const auto access = doc.daemon.token.empty() ? platform::FileAccess::kKeepOld
                                               : platform::FileAccess::kKeepOldPrivate;
  return platform::WriteFileAtomic(path, EncodeYaml(doc), 0644, access);
}

}  // namespace zentrova::config
