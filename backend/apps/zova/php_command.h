#pragma once

// The site's PHP as the shim runs it: what the site's web server runs PHP
// with, so that a script, a test run or Composer behaves on the command line
// as it does in the site's pages.

#include <filesystem>
#include <string>
#include <vector>

#include "config/records.h"

namespace zentrova::zova {

struct PhpCommand {
  std::filesystem::path program;
  std::vector<std::string> args;  // before the user's own
  std::vector<std::string> env;   // "NAME=value", set over the shim's environment
  bool operator==(const PhpCommand&) const = default;
};

// The web server's PHP program (php.binPath) with:
//  - "-c <ini>": the php.ini that server's PHP reads, its php.iniPath, else
//    php.ini beside the program;
//  - the system's PHP settings left out (platform::PhpProcessVariables: no
//    distribution's conf.d), and PHPRC naming that php.ini, so that a `php`
//    the script starts (PHPUnit's separate processes, Composer's scripts)
//    reads it too;
//  - mail() into the catcher of the web server's mail server in `doc`:
//    "-d SMTP=127.0.0.1 -d smtp_port=<port>" and "-d
//    sendmail_path=<platform::PhpSendmailPath>" where there is one; without a
//    mail server only the sendmail_path, which fails saying why.
PhpCommand SitePhpCommand(const config::Config& doc, const config::WebServerInstance& web);

// The shim's environment with `set` ("NAME=value") over it, each replacing
// the entry of its name.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& set);

// The environment `command` runs in: EnvironmentWith its variables, and the
// folder of its program first on PATH, so that a `php` it starts is the
// same PHP.
std::vector<std::string> PhpEnvironment(const PhpCommand& command);

}  // namespace zentrova::zova
