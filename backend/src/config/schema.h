#pragma once

// The file form of every record, in one place: for each record its YAML keys
// in the order they are written, the member each key maps to and whether the
// key is written when empty. The YAML reader and writer, the emptiness test
// and the JSON conversion are generic over these tables, so a key is named
// once. The type names appear in decoding errors ("into config.Site").
//
// An instance record (a server kind's list in Config) also gives its list's
// word and noun and how the generic readers see one instance (Ref); the
// instance lists (config/instance_lists.h) and the lookups by id
// (config/by_id.h) are derived from these and from Schema<Config>, so a new
// kind is its record in records.h plus its schema here.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "config/instance_ref.h"
#include "config/records.h"

namespace zentrova::config {

enum class Emit {
  kAlways,     // written even when empty ("", false, 0, [])
  kOmitEmpty,  // left out when empty (a record: when all its fields are empty)
  kJsonOnly,   // never read from or written to the file; in JSON only when set
};

template <class R, class M>
struct Field {
  using Member = M;
  std::string_view key;
  M R::*member;
  Emit emit;
};
template <class R, class M>
Field(std::string_view, M R::*, Emit) -> Field<R, M>;

template <class R>
struct Schema;  // specialised for every record below

template <class T>
concept Record = requires {
  Schema<T>::kFields;
};

// A record kept as one list per server kind in Config: its schema also has
// kWord ("web": a PortConflict's kind, the key of the started servers'
// file), kNoun ("web server", in texts) and Ref (the record as InstanceRef).
template <class T>
concept InstanceRecord = Record<T> && requires(const T& inst) {
  { Schema<T>::kWord } -> std::convertible_to<std::string_view>;
  { Schema<T>::kNoun } -> std::convertible_to<std::string_view>;
  { Schema<T>::Ref(inst) } -> std::same_as<InstanceRef>;
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Calls f(field) for each field of R in file order.
template <Record R, class F>
constexpr void ForEachField(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, Schema<R>::kFields);
}

// The name of a member type as decoding errors print it.
template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return "int64";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else {
    return std::string(Schema<T>::kName);
  }
}

// Empty as the file form sees it: "", false, 0, [], or a record whose file
// fields are all empty.
template <class T>
bool IsEmpty(const T& value) {
  if constexpr (Record<T>) {
    bool empty = true;
    ForEachField<T>([&](const auto& field) {
      if (field.emit != Emit::kJsonOnly && !IsEmpty(value.*field.member)) empty = false;
    });
    return empty;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return value == 0;
  } else {
    return value.empty();
  }
}

inline constexpr Emit kAlways = Emit::kAlways;
inline constexpr Emit kOmit = Emit::kOmitEmpty;
inline constexpr Emit kJsonOnly = Emit::kJsonOnly;

template <>
struct Schema<AppChoice> {
  static constexpr std::string_view kName = "apps.AppChoice";
  static constexpr auto kFields = std::tuple{
      Field{"id", &AppChoice::id, kAlways},
      Field{"name", &AppChoice::name, kOmit},
      Field{"path", &AppChoice::path, kOmit},
  };
};

template <>
struct Schema<PreferredApps> {
  static constexpr std::string_view kName = "apps.PreferredApps";
  static constexpr auto kFields = std::tuple{
      Field{"terminal", &PreferredApps::terminal, kAlways},
      Field{"logsEditor", &PreferredApps::logs_editor, kAlways},
      Field{"codeEditor", &PreferredApps::code_editor, kAlways},
  };
};

template <>
struct Schema<LocalhostPreferences> {
  static constexpr std::string_view kName = "config.LocalhostPreferences";
  static constexpr auto kFields = std::tuple{
      Field{"enabled", &LocalhostPreferences::enabled, kAlways},
      Field{"path", &LocalhostPreferences::path, kAlways},
      Field{"webServerID", &LocalhostPreferences::web_server_id, kAlways},
  };
};

template <>
struct Schema<StartupPreferences> {
  static constexpr std::string_view kName = "config.StartupPreferences";
  static constexpr auto kFields = std::tuple{
      Field{"restorePreviousServices", &StartupPreferences::restore_previous_services, kAlways},
  };
};

template <>
struct Schema<LANPreferences> {
  static constexpr std::string_view kName = "config.LANPreferences";
  static constexpr auto kFields = std::tuple{
      Field{"enabled", &LANPreferences::enabled, kAlways},
      Field{"detectedIP", &LANPreferences::detected_ip, kJsonOnly},
  };
};

template <>
struct Schema<Preferences> {
  static constexpr std::string_view kName = "config.Preferences";
  static constexpr auto kFields = std::tuple{
      Field{"theme", &Preferences::theme, kAlways},
      Field{"approot", &Preferences::approot, kAlways},
      Field{"localhost", &Preferences::localhost, kAlways},
      Field{"startup", &Preferences::startup, kAlways},
      Field{"lan", &Preferences::lan, kAlways},
      Field{"closeAction", &Preferences::close_action, kAlways},
      Field{"preferredApps", &Preferences::preferred_apps, kAlways},
  };
};

template <>
struct Schema<DaemonConfig> {
  static constexpr std::string_view kName = "config.DaemonConfig";
  static constexpr auto kFields = std::tuple{
      Field{"apiPort", &DaemonConfig::api_port, kAlways},
      Field{"requireToken", &DaemonConfig::require_token, kAlways},
      Field{"token", &DaemonConfig::token, kAlways},
  };
};

template <>
struct Schema<SiteSSL> {
  static constexpr std::string_view kName = "config.SiteSSL";
  static constexpr auto kFields = std::tuple{
      Field{"enabled", &SiteSSL::enabled, kAlways},
      Field{"forceHttps", &SiteSSL::force_https, kAlways},
  };
};

template <>
struct Schema<NodeConfig> {
  static constexpr std::string_view kName = "config.NodeConfig";
  static constexpr auto kFields = std::tuple{
      Field{"enabled", &NodeConfig::enabled, kAlways},
      Field{"binPath", &NodeConfig::bin_path, kAlways},
      Field{"rootDir", &NodeConfig::root_dir, kAlways},
      Field{"version", &NodeConfig::version, kAlways},
      Field{"binaryId", &NodeConfig::binary_id, kOmit},
  };
};

template <>
struct Schema<Site> {
  static constexpr std::string_view kName = "config.Site";
  static constexpr auto kFields = std::tuple{
      Field{"id", &Site::id, kAlways},
      Field{"name", &Site::name, kAlways},
      Field{"path", &Site::path, kAlways},
      Field{"domains", &Site::domains, kAlways},
      Field{"webServerId", &Site::web_server_id, kAlways},
      Field{"ssl", &Site::ssl, kOmit},
      Field{"allowDirectoryListing", &Site::allow_directory_listing, kOmit},
      Field{"node", &Site::node, kOmit},
  };
};

template <>
struct Schema<WebPorts> {
  static constexpr std::string_view kName = "config.WebPorts";
  static constexpr auto kFields = std::tuple{
      Field{"http", &WebPorts::http, kAlways},
      Field{"https", &WebPorts::https, kOmit},
  };
};

template <>
struct Schema<PHPConfig> {
  static constexpr std::string_view kName = "config.PHPConfig";
  static constexpr auto kFields = std::tuple{
      Field{"enabled", &PHPConfig::enabled, kAlways},
      Field{"mode", &PHPConfig::mode, kAlways},
      Field{"binPath", &PHPConfig::bin_path, kAlways},
      Field{"iniPath", &PHPConfig::ini_path, kAlways},
      Field{"version", &PHPConfig::version, kAlways},
      Field{"binaryId", &PHPConfig::binary_id, kOmit},
  };
};

template <>
struct Schema<WebServerInstance> {
  static constexpr std::string_view kName = "config.WebServerInstance";
  static constexpr std::string_view kWord = "web";
  static constexpr std::string_view kNoun = "web server";
  static InstanceRef Ref(const WebServerInstance& w) {
    return {.id = w.id,
            .name = w.name,
            .last_running = w.last_running,
            .assigned_ports = {w.ports.http},
            .listen_ports = {w.ports.http, w.ports.https},
            .binary_ids = {w.php.binary_id},
            .paths = {w.bin_path, w.config_path, w.php.bin_path, w.php.ini_path}};
  }
  static constexpr auto kFields = std::tuple{
      Field{"id", &WebServerInstance::id, kAlways},
      Field{"name", &WebServerInstance::name, kAlways},
      Field{"type", &WebServerInstance::type, kAlways},
      Field{"version", &WebServerInstance::version, kAlways},
      Field{"docRoot", &WebServerInstance::doc_root, kOmit},
      Field{"configPath", &WebServerInstance::config_path, kOmit},
      Field{"vhostsPath", &WebServerInstance::vhosts_path, kOmit},
      Field{"binPath", &WebServerInstance::bin_path, kOmit},
      Field{"logsDir", &WebServerInstance::logs_dir, kOmit},
      Field{"color", &WebServerInstance::color, kOmit},
      Field{"lastRunning", &WebServerInstance::last_running, kOmit},
      Field{"mailServerId", &WebServerInstance::mail_server_id, kOmit},
      Field{"ports", &WebServerInstance::ports, kAlways},
      Field{"php", &WebServerInstance::php, kAlways},
  };
};

template <>
struct Schema<DatabaseInstance> {
  static constexpr std::string_view kName = "config.DatabaseInstance";
  static constexpr std::string_view kWord = "db";
  static constexpr std::string_view kNoun = "database";
  static InstanceRef Ref(const DatabaseInstance& d) {
    return {.id = d.id,
            .name = d.name,
            .last_running = d.last_running,
            .assigned_ports = {d.port},
            .listen_ports = {d.port},
            .binary_ids = {},
            .paths = {d.bin_path, d.data_dir, d.ini_path}};
  }
  static constexpr auto kFields = std::tuple{
      Field{"id", &DatabaseInstance::id, kAlways},
      Field{"name", &DatabaseInstance::name, kAlways},
      Field{"color", &DatabaseInstance::color, kOmit},
      Field{"type", &DatabaseInstance::type, kAlways},
      Field{"version", &DatabaseInstance::version, kAlways},
      Field{"port", &DatabaseInstance::port, kAlways},
      Field{"dataDir", &DatabaseInstance::data_dir, kOmit},
      Field{"iniPath", &DatabaseInstance::ini_path, kOmit},
      Field{"instanceDir", &DatabaseInstance::instance_dir, kOmit},
      Field{"logsDir", &DatabaseInstance::logs_dir, kOmit},
      Field{"tmpDir", &DatabaseInstance::tmp_dir, kOmit},
      Field{"binPath", &DatabaseInstance::bin_path, kOmit},
      Field{"lastRunning", &DatabaseInstance::last_running, kOmit},
  };
};

template <>
struct Schema<MailServerInstance> {
  static constexpr std::string_view kName = "config.MailServerInstance";
  static constexpr std::string_view kWord = "mail";
  static constexpr std::string_view kNoun = "mail server";
  static InstanceRef Ref(const MailServerInstance& m) {
    return {.id = m.id,
            .name = m.name,
            .last_running = m.last_running,
            .assigned_ports = {m.smtp_port, m.http_port},
            .listen_ports = {m.smtp_port, m.http_port},
            .binary_ids = {},
            .paths = {m.bin_path}};
  }
  static constexpr auto kFields = std::tuple{
      Field{"id", &MailServerInstance::id, kAlways},
      Field{"name", &MailServerInstance::name, kAlways},
      Field{"color", &MailServerInstance::color, kOmit},
      Field{"version", &MailServerInstance::version, kAlways},
      Field{"binPath", &MailServerInstance::bin_path, kOmit},
      Field{"instanceDir", &MailServerInstance::instance_dir, kOmit},
      Field{"logsDir", &MailServerInstance::logs_dir, kOmit},
      Field{"smtpPort", &MailServerInstance::smtp_port, kAlways},
      Field{"httpPort", &MailServerInstance::http_port, kAlways},
      Field{"lastRunning", &MailServerInstance::last_running, kOmit},
  };
};

template <>
struct Schema<CacheServerInstance> {
  static constexpr std::string_view kName = "config.CacheServerInstance";
  static constexpr std::string_view kWord = "cache";
  static constexpr std::string_view kNoun = "cache server";
  static InstanceRef Ref(const CacheServerInstance& c) {
    return {.id = c.id,
            .name = c.name,
            .last_running = c.last_running,
            .assigned_ports = {c.port},
            .listen_ports = {c.port},
            .binary_ids = {},
            .paths = {c.bin_path, c.conf_path}};
  }
  static constexpr auto kFields = std::tuple{
      Field{"id", &CacheServerInstance::id, kAlways},
      Field{"name", &CacheServerInstance::name, kAlways},
      Field{"color", &CacheServerInstance::color, kOmit},
      Field{"engine", &CacheServerInstance::engine, kAlways},
      Field{"version", &CacheServerInstance::version, kAlways},
      Field{"binPath", &CacheServerInstance::bin_path, kOmit},
      Field{"instanceDir", &CacheServerInstance::instance_dir, kOmit},
      Field{"logsDir", &CacheServerInstance::logs_dir, kOmit},
      Field{"confPath", &CacheServerInstance::conf_path, kOmit},
      Field{"port", &CacheServerInstance::port, kAlways},
      Field{"lastRunning", &CacheServerInstance::last_running, kOmit},
  };
};

template <>
struct Schema<Config> {
  static constexpr std::string_view kName = "config.Config";
  static constexpr auto kFields = std::tuple{
      Field{"preferences", &Config::preferences, kAlways},
      Field{"daemon", &Config::daemon, kAlways},
      Field{"sites", &Config::sites, kOmit},
      Field{"webServers", &Config::web_servers, kOmit},
      Field{"databases", &Config::databases, kOmit},
      Field{"mailServers", &Config::mail_servers, kOmit},
      Field{"cacheServers", &Config::cache_servers, kOmit},
  };
};

// The member of Config holding the list of `Instance`, found in
// Schema<Config>::kFields at compile time (exactly one field may hold it).
template <InstanceRecord Instance>
inline constexpr std::vector<Instance> Config::*kListOf =
    std::get<Field<Config, std::vector<Instance>>>(Schema<Config>::kFields).member;

}  // namespace zentrova::config
