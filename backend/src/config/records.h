#pragma once

// The configuration document: the record types of Zentrova.yaml.
//
// Plain values, copyable and comparable; the file form (YAML keys, their order
// and which keys are left out when empty) is defined once in config/schema.h.
// Members follow the YAML keys (`webServerId` is `web_server_id`); integers
// are signed 64-bit as in the file, texts are UTF-8.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zentrova::config {

// The user's choice of an external application (terminal or editor). It
// belongs to the applications package, which refers to it as apps::AppChoice;
// it lives here because the document stores it.
struct AppChoice {
  std::string id;
  std::string name;
  std::string path;
  bool operator==(const AppChoice&) const = default;
};

struct PreferredApps {
  AppChoice terminal;
  AppChoice logs_editor;
  AppChoice code_editor;
  bool operator==(const PreferredApps&) const = default;
};

struct LocalhostPreferences {
  bool enabled = false;
  std::string path;
  std::string web_server_id;  // "webServerID"
  bool operator==(const LocalhostPreferences&) const = default;
};

struct StartupPreferences {
  bool restore_previous_services = false;
  bool operator==(const StartupPreferences&) const = default;
};

struct LANPreferences {
  bool enabled = false;
  // The detected LAN address; never read from or written to the file, sent
  // only in JSON ("detectedIP") and only when set.
  std::string detected_ip;
  bool operator==(const LANPreferences&) const = default;
};

struct Preferences {
  std::string theme;
  std::string approot;
  LocalhostPreferences localhost;
  StartupPreferences startup;
  LANPreferences lan;
  std::string close_action;
  PreferredApps preferred_apps;
  bool operator==(const Preferences&) const = default;
};

struct DaemonConfig {
  int64_t api_port = 0;
  bool require_token = false;
  std::string token;
  bool operator==(const DaemonConfig&) const = default;
};

struct SiteSSL {
  bool enabled = false;
  bool force_https = false;
  bool operator==(const SiteSSL&) const = default;
};

struct NodeConfig {
  bool enabled = false;
  std::string bin_path;
  std::string root_dir;
  std::string version;
  std::string binary_id;
  bool operator==(const NodeConfig&) const = default;
};

struct Site {
  std::string id;
  std::string name;
  std::string path;
  std::vector<std::string> domains;
  std::string web_server_id;  // "webServerId"
  SiteSSL ssl;
  bool allow_directory_listing = false;
  NodeConfig node;
  bool operator==(const Site&) const = default;
};

struct WebPorts {
  int64_t http = 0;
  int64_t https = 0;
  bool operator==(const WebPorts&) const = default;
};

struct PHPConfig {
  bool enabled = false;
  std::string mode;  // "module" or "fastcgi"
  std::string bin_path;
  std::string ini_path;
  std::string version;
  std::string binary_id;
  bool operator==(const PHPConfig&) const = default;
};

struct WebServerInstance {
  std::string id;
  std::string name;
  std::string type;  // "apache" or "nginx"
  std::string version;
  std::string doc_root;
  std::string config_path;
  std::string vhosts_path;
  std::string bin_path;
  std::string logs_dir;
  std::string color;
  bool last_running = false;
  std::string mail_server_id;
  WebPorts ports;
  PHPConfig php;
  bool operator==(const WebServerInstance&) const = default;
};

// Whether the web server runs PHP through php-cgi (PHP enabled in "fastcgi"
// mode, as nginx does).
bool FastCgiWanted(const WebServerInstance& inst);

// Where php-cgi listens for its web server: the unix socket "php-cgi.sock"
// in the folder "run" of the instance folder, the folder two levels above
// configPath (<instance>/conf/nginx.conf); "" for both without a configPath.
// Only php-cgi's account, the web server's workers and root may pass that
// folder (the web engine makes it so at each start), so no other account
// reaches php-cgi.
std::string FastCgiSocketFolder(const WebServerInstance& inst);
std::string FastCgiSocket(const WebServerInstance& inst);

// The folder PHP keeps the web server's sessions in: "sessions" in the
// instance folder (as FastCgiSocketFolder finds it); "" without a
// configPath. Only PHP's account may enter it (the web engine makes it so at
// each start).
std::string PhpSessionFolder(const WebServerInstance& inst);

struct DatabaseInstance {
  std::string id;
  std::string name;
  std::string color;
  std::string type;  // "mysql" or "mariadb"
  std::string version;
  int64_t port = 0;
  std::string data_dir;
  std::string ini_path;
  std::string instance_dir;
  std::string logs_dir;
  std::string tmp_dir;
  std::string bin_path;
  bool last_running = false;
  bool operator==(const DatabaseInstance&) const = default;
};

struct MailServerInstance {
  std::string id;
  std::string name;
  std::string color;
  std::string version;
  std::string bin_path;
  std::string instance_dir;
  std::string logs_dir;
  int64_t smtp_port = 0;
  int64_t http_port = 0;
  bool last_running = false;
  bool operator==(const MailServerInstance&) const = default;
};

struct CacheServerInstance {
  std::string id;
  std::string name;
  std::string color;
  std::string engine;  // "redis" or "memcached"
  std::string version;
  std::string bin_path;
  std::string instance_dir;
  std::string logs_dir;
  std::string conf_path;
  int64_t port = 0;
  bool last_running = false;
  bool operator==(const CacheServerInstance&) const = default;
};

struct Config {
  Preferences preferences;
  DaemonConfig daemon;
  std::vector<Site> sites;
  std::vector<WebServerInstance> web_servers;
  std::vector<DatabaseInstance> databases;
  std::vector<MailServerInstance> mail_servers;
  std::vector<CacheServerInstance> cache_servers;
  bool operator==(const Config&) const = default;
};

// The first run's database instance.
inline constexpr char kDefaultDatabaseId[] = "db-default";

// The database a MySQL client on this machine reaches as "localhost": the
// first run's (kDefaultDatabaseId) when the document has it, else its first
// database; null without any.
const DatabaseInstance* DefaultDatabase(const Config& doc);

// The SMTP port of the mail server a web server is connected to (its
// mailServerId, trimmed, as `mail_server_id`); 0 when it has none, names no
// mail server of the document, or that server has no port.
int64_t MailSmtpPortOf(const Config& doc, std::string_view mail_server_id);

// The unix socket the database server listens on: mysqld.sock in its tmp
// folder, lexically cleaned; "" without a tmp folder.
std::string DatabaseSocket(const DatabaseInstance& db);

}  // namespace zentrova::config
