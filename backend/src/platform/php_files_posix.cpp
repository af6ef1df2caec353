#include <fmt/format.h>

#include "platform/php_files.h"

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

std::string PhpSendmailPath(int64_t smtp_port) {
  return fmt::format(
      "/usr/bin/msmtp -C /dev/null --host=127.0.0.1 --port={} --auth=off --tls=off "
      "--from=php@localhost -t",
      smtp_port);
}

std::vector<std::pair<std::string, std::string>> PhpMailSettings(int64_t smtp_port) {
  std::vector<std::pair<std::string, std::string>> settings = {
      {"SMTP", "127.0.0.1"}, {"smtp_port", std::to_string(smtp_port)}};
  if (std::string sendmail = PhpSendmailPath(smtp_port); !sendmail.empty()) {
    settings.emplace_back("sendmail_path", std::move(sendmail));
  }
  return settings;
}

}  // namespace zentrova::platform
