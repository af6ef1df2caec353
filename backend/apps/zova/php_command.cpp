#include "zova/php_command.h"

#include <string_view>

#include "base/strings.h"
#include "platform/php_files.h"
#include "platform/server_traits.h"
#include "platform/system.h"

namespace zentrova::zova {

namespace fs = std::filesystem;

PhpCommand SitePhpCommand(const config::Config& doc, const config::WebServerInstance& web) {
  PhpCommand command;
  command.program = std::string(TrimSpace(web.php.bin_path));
  const fs::path ini_setting = std::string(TrimSpace(web.php.ini_path));
  const fs::path ini =
      ini_setting.empty() ? command.program.parent_path() / "php.ini" : ini_setting;
  command.args = {"-c", ini.string()};
  // Failures on the terminal.
  for (const auto& [name, value] :
       platform::PhpMailSettings({.root = std::string(TrimSpace(doc.preferences.approot)),
       .smtp_port = config::MailSmtpPortOf(doc, web.mail_server_id)})) {
    command.args.insert(command.args.end(), {"-d", name + "=" + value});
  }
  command.env = platform::PhpProcessVariables();
  return command;
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& set) {
  std::vector<std::string> env = platform::EnvironmentEntries();
  for (const std::string& entry : set) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& old) { return old.starts_with(name); });
    env.push_back(entry);
  }
  return env;
}

}  // namespace zentrova::zova
