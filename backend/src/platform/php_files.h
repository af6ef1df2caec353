#pragma once

// How PHP is laid out and wired on this system: where a PHP runtime folder
// keeps an extension's module file and the Apache module, and the program
// PHP's mail() hands a message to.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zentrova::platform {

// The files that may hold the extension `name`, relative to a PHP runtime
// folder, in the order they are looked for (on Windows ext\php_<name>.dll,
// then ext\<name>.dll; here ext/<name>.so).
std::vector<std::filesystem::path> PhpExtensionFiles(std::string_view name);

// Extensions that PHP builds elsewhere carry compiled in and this system's
// PHP ships as modules (ctype, dom, iconv, the XML family, tokenizer, ...):
// a php.ini that loads nothing but its own list names these too, so PHP
// offers the same functions everywhere. Empty where they are built in.
std::vector<std::string_view> PhpBundledExtensions();

// What Apache loads to run PHP as a module from a PHP folder.
struct PhpApacheModule {
  // A library loaded first (Windows: php<major>ts.dll); empty when none.
  std::filesystem::path load_file;
  // The module itself (Windows: php<major>apache2_4.dll; here the
  // libphp*.so the folder holds, else libphp<major>.so).
  std::filesystem::path module;
};
PhpApacheModule PhpApacheModuleOf(const std::filesystem::path& php_dir, std::string_view major);

// Where PHP's mail() hands its messages: the mail catcher on
// 127.0.0.1:<smtp_port>, or none (`smtp_port` 0 or less: the web server has
// no catcher connected).
struct PhpMailTarget {
  std::filesystem::path root;  // the root folder, whose agent/ holds the sender
  int64_t smtp_port = 0;
  // PHP's error log of the web server, where a failed delivery is told
  // (mail() itself says nothing); empty: standard error only.
  std::filesystem::path error_log;
};

// The sendmail_path of `target`; empty where PHP speaks SMTP itself (its SMTP
// and smtp_port settings). Here <root>/agent/zentrova-sendmail, which
// delivers only to the catcher's account (the mail catcher's account:
// ServiceUser(kMail) when this process is root, else this process's) or
// root listening on the port, taking the recipients from the message; the
// envelope sender is php@localhost unless mail() names one (-f). Without a
// catcher it fails every message, saying why.
std::string PhpSendmailPath(const PhpMailTarget& target);

// The php.ini settings of `target`, in order: SMTP and smtp_port (with a
// catcher) and, where there is one, sendmail_path (PhpSendmailPath). Each
// site's PHP gets them (php-cgi and zova as -d options, the Apache module as
// php_admin_value lines).
std::vector<std::pair<std::string, std::string>> PhpMailSettings(const PhpMailTarget& target);

}  // namespace zentrova::platform
