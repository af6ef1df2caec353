#pragma once

// The real-server test kit: runtime folders made of Debian's server programs,
// web server instances laid out the way the agent expects them, and started
// servers that end with their whole process group.
//
// Runtime folders hold symbolic links to the installed files (never wrapper
// scripts), so a started server is the real program: /proc/<pid>/exe is
// /usr/sbin/apache2, /usr/sbin/nginx or /usr/bin/php-cgi8.2, and its
// /proc/<pid>/comm is the name of the link it was started through ("httpd",
// "nginx", "php-cgi"), as the image names of the Windows layout read.
//
// Every function here throws std::runtime_error (or std::filesystem's
// filesystem_error) when it cannot do its job; GoogleTest reports that as a
// failure of the test with the message. Not thread-safe.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "config/records.h"
#include "platform/process.h"

namespace zentrova::testing {

// The Debian packages the kit runs, as scripts/setup-deps.sh --test installs
// them. "" when every program the kit links to is installed; otherwise a
// message that names the missing files and the script.
std::string MissingServerPrograms();

// Runtime folders at any place, laid out by the installation step
// (install::LayOutRuntime, the one place that knows what a runtime folder
// holds): links to Debian's programs and module folders, copies of their
// data files, the stock httpd.conf and nginx.conf, PHP's php.ini made from
// php.ini-development with the product's section and extensions. What exists
// is kept.
void MakeApacheRuntime(const std::filesystem::path& dir);
void MakeNginxRuntime(const std::filesystem::path& dir);
void MakePhpRuntime(const std::filesystem::path& dir);
void MakeMariaDbRuntime(const std::filesystem::path& dir);
void MakeRedisRuntime(const std::filesystem::path& dir);
void MakeMemcachedRuntime(const std::filesystem::path& dir);

// Initialises a MariaDB data folder with the runtime's mariadb-install-db
// (root without a password, as before the product's accounts are made; as
// root the server's account owns it), its
// bootstrap's temporary files in `tmp_dir` (made), not in /tmp. Throws with
// the tool's output on failure.
void InitMariaDbDataDir(const std::filesystem::path& runtime, const std::filesystem::path& data_dir,
                        const std::filesystem::path& tmp_dir);

// A login of MariaDB's client (MariaDbQuery).
struct MariaDbLogin {
  std::string user;
  std::string password;          // none when empty
  int port = 0;                  // over TCP to 127.0.0.1:<port> when not 0,
  std::filesystem::path socket;  // else over this socket file
  std::string as;                // the account the client runs as; empty: the test's own
};

// What the runtime's client prints for `sql` (-N: no column names, -e),
// logged in as `login` says, within 10 s: its output when it exits with 0,
// else "exit <status>: <output>".
std::string MariaDbQuery(const std::filesystem::path& runtime, const MariaDbLogin& login,
                         const std::string& sql);

// The body of index.php in the kit's document root.
inline constexpr char kIndexBody[] = "zentrova kit index";
// The page that reports how PHP saw the request; its body is
// "https=<$_SERVER['HTTPS'] or empty> port=<$_SERVER['SERVER_PORT']>".
inline constexpr char kInfoPage[] = "/info.php";

// A port for a web server that was free a moment ago.
int FreeWebPort();

// Builds runtimes and instances under one root folder (a TempDir). The
// runtimes are made on first use.
class ServerKit {
 public:
  // Throws when a server program is missing (see MissingServerPrograms).
  explicit ServerKit(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path ApacheRuntime();     // <root>/bin/apache-2.4.x
  std::filesystem::path NginxRuntime();      // <root>/bin/nginx-1.22.x
  std::filesystem::path PhpRuntime();        // <root>/bin/php-8.2.x
  std::filesystem::path MariaDbRuntime();    // <root>/bin/mariadb-10.11.x
  std::filesystem::path RedisRuntime();      // <root>/bin/redis-7.x
  std::filesystem::path MemcachedRuntime();  // <root>/bin/memcached-1.6.x
  // <root>/sites, holding index.php and info.php.
  std::filesystem::path DocRoot();

  // Lays out <root>/instances/web/<id>/ as instance creation does: conf/
  // with the main file and sites-enabled/vhosts.conf ("# Zentrova vhosts"),
  // logs/ as the web engine's start prepares it (webengine::
  // PrepareLogsFolders: root's, php_error.log the server account's when
  // running as root), for nginx also temp/{client_body,proxy,fastcgi,uwsgi,
  // scgi}_temp (the server account's). The server listens on
  // 127.0.0.1:<http_port> and serves DocRoot. Returns the record.
  //
  // Apache runs PHP as a module: conf/httpd.conf (ServerRoot the runtime,
  // prefork, only modules not built into Debian's apache2, runtime files and
  // pid in logs/, error.log and access.log in logs/) includes conf/php.conf,
  // which loads modules/libphp8.2.so with PHPIniDir the PHP runtime.
  config::WebServerInstance WriteApacheInstance(const std::string& id, int http_port);
  // nginx passes .php to php-cgi on its socket (config::FastCgiSocket, the
  // folder made as the web engine's start makes it):
  // conf/nginx.conf with "daemon off;", pid, logs and temp folders relative
  // to the instance folder (the prefix), nothing under /var/lib/nginx.
  config::WebServerInstance WriteNginxInstance(const std::string& id, int http_port);

  // A configuration document (theme, approot, apiPort) with these servers.
  config::Config Document(std::vector<config::WebServerInstance> web_servers, int api_port) const;
  // Writes the document as <root>/Zentrova.yaml and returns that path.
  std::filesystem::path WriteDocument(const config::Config& doc) const;

 private:
  std::filesystem::path root_;
};

// How the agent starts an instance's processes, for tests that start them by
// hand: the web engine's own command lines (webengine::ApacheCommand,
// PhpCgiCommand with the instance's iniPath, NginxCommand), with the server
// root two levels above Apache's binPath.
platform::SpawnOptions ApacheStart(const config::WebServerInstance& web);
// The same with -t instead of -D FOREGROUND.
platform::SpawnOptions ApacheConfigTest(const config::WebServerInstance& web);
platform::SpawnOptions PhpCgiStart(const config::WebServerInstance& web);
platform::SpawnOptions NginxStart(const config::WebServerInstance& web);
// The same with -t.
platform::SpawnOptions NginxConfigTest(const config::WebServerInstance& web);

// The php-cgi listening on the instance's FastCGI socket (the first of its
// processes, the one that started the others); 0 when nobody listens there.
int PhpCgiPid(const config::WebServerInstance& web);
// Polls until php-cgi listens on the instance's FastCGI socket, or (`listening`
// false) until nobody does; whether that came within the bound.
bool WaitForPhpCgi(const config::WebServerInstance& web, std::chrono::milliseconds bound,
                   bool listening = true);

// A started server (platform::Spawn, standard error captured). Destroying it
// stops it: SIGTERM to its process group, SIGKILL after the grace, reaped.
class ServerProcess {
 public:
  // Throws when the program cannot be started.
  explicit ServerProcess(const platform::SpawnOptions& options);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int pid() const { return pid_; }
  // The exit status once the process has ended on its own or by Stop.
  std::optional<platform::ExitStatus> Ended() const;
  // Waits up to `bound` for the process to end on its own; true when it has.
  bool WaitEnded(std::chrono::milliseconds bound) const;
  // What it wrote to standard error so far (the last 64 KiB); all of it once
  // it has ended.
  std::string Stderr() const;

  // Sends SIGTERM to the process group and waits up to `grace` for the
  // process to end; then SIGKILLs the group (stragglers too) and reaps the
  // process. True when it ended within the grace. Later calls return the
  // first answer.
  bool Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  int pid_ = 0;
  std::optional<bool> stopped_in_grace_;
  mutable Mutex mu_;
  mutable CondVar ended_cv_{mu_};
  std::optional<platform::ExitStatus> exit_ GUARDED_BY(mu_);
  std::string stderr_ GUARDED_BY(mu_);
  std::thread watcher_;
};

}  // namespace zentrova::testing
