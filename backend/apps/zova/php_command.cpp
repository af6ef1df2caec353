/*
 * Turns a web server's PHP settings into a program, its leading arguments and its variables, and
 * from those into the full environment to start it with. SitePhpCommand fills in a PhpCommand;
 * PhpEnvironment then lays that command's variables over the shim's own through EnvironmentWith
 * and puts the program's folder on PATH.
 */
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
  command.env.push_back("PHPRC=" + ini.string());
  return command;
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& set) {
  std::vector<std::string> env = platform::EnvironmentEntries();
  for (const std::string& entry : set) {
    // The name keeps its "=", so setting "A=1" drops "A=0" but not "AB=0". Entries added earlier
    // in this loop are erased too, so the last of two with one name wins.
    const std::string_view name = std::string_view(entry).substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& old) { return old.starts_with(name); });
    env.push_back(entry);
  }
  return env;
}

std::vector<std::string> PhpEnvironment(const PhpCommand& command) {
  // Merged before PATH is edited, so a PATH in command.env would be the one extended.
  std::vector<std::string> env = EnvironmentWith(command.env);
  const std::string dir = command.program.parent_path().string();
  // A bare program name has no folder to add.
  if (dir.empty()) return env;
  for (std::string& entry : env) {
    if (!entry.starts_with("PATH=")) continue;
    const std::string old = entry.substr(5);
    // An empty PATH would otherwise leave an empty entry: the current folder.
    entry = old.empty() ? "PATH=" + dir : "PATH=" + dir + ":" + old;
    return env;
  }
  env.push_back("PATH=" + dir);
  return env;
}

}  // namespace zentrova::zova
