/*
 * Derives values from configuration records: PHP folders and socket paths, the connected mail port
 * and the default database. The functions compute from their arguments alone and never touch the
 * disk; missing input gives an empty string, 0 or null.
 */
#include "config/records.h"

#include <filesystem>

#include "base/strings.h"

namespace zentrova::config {

bool FastCgiWanted(const WebServerInstance& inst) {
  return inst.php.enabled && EqualFold(inst.php.mode, "fastcgi");
}

std::string FastCgiSocketFolder(const WebServerInstance& inst) {
  if (inst.config_path.empty()) return "";
  // For /srv/web/conf/nginx.conf the two parent steps give /srv/web, hence /srv/web/run.
  return (std::filesystem::path(inst.config_path).parent_path().parent_path() / "run").string();
}

std::string FastCgiSocket(const WebServerInstance& inst) {
  // Without this check the result would be the relative path php-cgi.sock.
  if (inst.config_path.empty()) return "";
  return (std::filesystem::path(FastCgiSocketFolder(inst)) / "php-cgi.sock").string();
}

std::string PhpSessionFolder(const WebServerInstance& inst) {
  if (inst.config_path.empty()) return "";
  return (std::filesystem::path(inst.config_path).parent_path().parent_path() / "sessions")
      .string();
}

int64_t MailSmtpPortOf(const Config& doc, std::string_view mail_server_id) {
  const std::string_view id = TrimSpace(mail_server_id);
  if (id.empty()) return 0;
  for (const auto& mail : doc.mail_servers) {
    // The first matching id decides, and a negative port is reported as 0.
    if (mail.id == id) return mail.smtp_port > 0 ? mail.smtp_port : 0;
  }
  return 0;
}

const DatabaseInstance* DefaultDatabase(const Config& doc) {
  for (const auto& db : doc.databases) {
    if (db.id == kDefaultDatabaseId) return &db;
  }
  // The pointer refers into doc, so it lasts only while doc.databases is unchanged.
  return doc.databases.empty() ? nullptr : &doc.databases.front();
}

std::string DatabaseSocket(const DatabaseInstance& db) {
  if (TrimSpace(db.tmp_dir).empty()) return "";
  return (std::filesystem::path(std::string(TrimSpace(db.tmp_dir))) / "mysqld.sock")
      .lexically_normal()
      .string();
}

}  // namespace zentrova::config
