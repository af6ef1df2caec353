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

// The sendmail_path that makes PHP's mail() deliver to the SMTP server on
// 127.0.0.1:<smtp_port>; empty where PHP speaks SMTP itself (its SMTP and
// smtp_port settings). Here msmtp, with no configuration file of its own,
// taking the recipients from the message; the envelope sender is
// php@localhost unless mail() names one (-f).
std::string PhpSendmailPath(int64_t smtp_port);

// The php.ini settings that send PHP's mail to the SMTP server on
// 127.0.0.1:<smtp_port>, in order: SMTP, smtp_port and, where there is one,
// sendmail_path (PhpSendmailPath). Each site's PHP gets them (php-cgi and
// zova as -d options, the Apache module as php_admin_value lines).
std::vector<std::pair<std::string, std::string>> PhpMailSettings(int64_t smtp_port);

}  // namespace zentrova::platform
