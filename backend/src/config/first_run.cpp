#include "config/first_run.h"

#include "config/app_root.h"
#include "config/records.h"
#include "config/yaml_write.h"
#include "platform/files.h"

namespace zentrova::config {

Status WriteDefaultConfig(const std::filesystem::path& config_path) {
  auto root = DetectAppRoot(config_path);
  if (!root) return Fail(std::move(root.error()).Wrap("refresh AppRoot"));

  Config doc;
  doc.preferences.theme = "light";
  doc.preferences.approot = root->string();
  doc.daemon.api_port = 39055;
  doc.daemon.require_token = false;

  // Encoding cannot fail, so there is no "yaml marshal" error to report.
  std::string text = EncodeYaml(doc);
  // The atomic write's errors already read "write <path>: <reason>".
  return platform::WriteFileAtomic(config_path, text, 0644);
}

}  // namespace zentrova::config
