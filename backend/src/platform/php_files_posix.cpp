#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/strings.h"
#include "platform/file_io.h"
#include "platform/php_files.h"
#include "platform/server_traits.h"

namespace zentrova::platform {
namespace fs = std::filesystem;

std::vector<fs::path> PhpExtensionFiles(std::string_view name) {
  return {fs::path("ext") / (std::string(name) + ".so")};
}

std::vector<std::string_view> PhpBundledExtensions() {
  // What Debian's php<version>-common package loads (its
  // /usr/share/php<version>-common/common/*.ini), then the -xml package's
  // (xml before the rest, as its lower priority has it).
  return {"calendar",  "ctype", "exif",  "ffi",       "fileinfo",  "ftp",      "gettext", "iconv",
          "pdo",       "phar",  "posix", "shmop",     "sockets",   "sysvmsg",  "sysvsem", "sysvshm",
          "tokenizer", "xml",   "dom",   "simplexml", "xmlreader", "xmlwriter"};
}

PhpApacheModule PhpApacheModuleOf(const fs::path& php_dir, std::string_view major) {
  // Debian names the module after the full version (libphp8.2.so); the
  // installation links it into the PHP folder beside the programs.
  std::error_code ec;
  std::string found;
  for (fs::directory_iterator it(php_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("libphp") && name.ends_with(".so") && (found.empty() || name < found)) {
      found = name;
    }
  }
  if (found.empty()) found = fmt::format("libphp{}.so", major);
  return {.load_file = {}, .module = php_dir / found};
}

namespace {

// The account the mail catcher runs as (mailengine starts it as
// ServiceUser(kMail), which is empty unless this process is root).
unsigned MailCatcherAccount() {
  if (const std::string user = ServiceUser(ServiceAccount::kMail); !user.empty()) {
    if (auto owner = AccountOwner(user); owner) return owner->user;
  }
  return ::geteuid();
}

// `text` as one word of sh -c, which runs sendmail_path: as it is when it
// holds only letters, digits and / . _ - + , : @ % = (a root folder's usual
// path; php-cgi's -d reads quotes as php.ini's own), else in single quotes.
std::string ShellWord(const std::string& text) {
  const bool plain = !text.empty() && std::ranges::all_of(text, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+,:@%=", c) != nullptr;
  });
  return plain ? text : ShellQuote(text);
}

}  // namespace

std::string PhpSendmailPath(const PhpMailTarget& target) {
  std::string command = ShellWord((target.root / "agent" / "zentrova-sendmail").string());
  if (target.smtp_port > 0) {
    command += fmt::format(" --port {} --account {}", target.smtp_port, MailCatcherAccount());
  } else {
    command += " --no-catcher";
  }
  if (!target.error_log.empty()) command += " --error-log " + ShellWord(target.error_log.string());
  return command + " -t -i";
}

std::vector<std::pair<std::string, std::string>> PhpMailSettings(const PhpMailTarget& target) {
  std::vector<std::pair<std::string, std::string>> settings;
  if (target.smtp_port > 0) {
    settings = {{"SMTP", "127.0.0.1"}, {"smtp_port", std::to_string(target.smtp_port)}};
  }
  if (std::string sendmail = PhpSendmailPath(target); !sendmail.empty()) {
    settings.emplace_back("sendmail_path", std::move(sendmail));
  }
  return settings;
}

}  // namespace zentrova::platform
