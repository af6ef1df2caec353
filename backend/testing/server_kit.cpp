#include "testing/server_kit.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "config/store.h"
#include "config/yaml_write.h"
#include "install/install.h"
#include "platform/net.h"
#include "platform/server_traits.h"
#include "platform/system_runtimes.h"
#include "testing/test_support.h"
#include "webengine/webengine.h"
#include "webfiles/file_patches.h"

namespace zentrova::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The modules folder of Debian's Apache, which the kit's instances load from.
constexpr char kApacheModules[] = "/usr/lib/apache2/modules";

constexpr const char* kNginxTemps[] = {"client_body_temp", "proxy_temp", "fastcgi_temp",
                                       "uwsgi_temp", "scgi_temp"};

constexpr size_t kStderrKeep = 64 * 1024;

// The kit's servers run the sites' PHP as the servers' account.
platform::PhpAccount ServersPhp() { return {.user = platform::ServerUser()}; }

[[noreturn]] void Throw(const std::string& message) {
  throw std::runtime_error("server kit: " + message);
}

// Creates the folder and every missing parent with mode 0755, whatever the
// umask, so the server account can walk into it.
void MakeDirs(const fs::path& dir) {
  fs::path path;
  for (const auto& part : dir) {
    path /= part;
    if (fs::exists(path)) continue;
    fs::create_directory(path);
    fs::permissions(path, fs::perms(0755));
  }
}

void WriteFile(const fs::path& path, const std::string& text) {
  MakeDirs(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) Throw("cannot write " + path.string());
  }
  fs::permissions(path, fs::perms(0644));
}

// The folder made and, when started by root, handed to the servers' account.
void MakeServerDir(const fs::path& dir) {
  MakeDirs(dir);
  if (auto s = platform::HandToServerUser(dir); !s) Throw(s.error().message());
}

// The logs folder as the web engine's start leaves it: root's, PHP's error
// log a file of the servers' account.
void PrepareLogs(const config::WebServerInstance& web) {
  if (auto s = webengine::PrepareLogsFolders(web, ServersPhp()); !s) Throw(s.error().message());
}

std::string Quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

// The folder two levels above a file: the runtime of <runtime>/bin/httpd,
// the instance of <instance>/conf/<main file>.
fs::path TwoUp(const std::string& file) { return fs::path(file).parent_path().parent_path(); }

config::WebServerInstance Record(const std::string& id, const std::string& type,
                                 const fs::path& doc_root, const fs::path& instance,
                                 const std::string& main_file, int http_port) {
  config::WebServerInstance web;
  web.id = id;
  web.name = id;
  web.type = type;
  web.doc_root = doc_root.string();
  web.config_path = (instance / "conf" / main_file).string();
  web.vhosts_path = (instance / "conf/sites-enabled/vhosts.conf").string();
  web.logs_dir = (instance / "logs").string();
  web.color = "#2563eb";
  web.ports.http = http_port;
  return web;
}

std::string ApacheHttpdConf(const fs::path& runtime, const fs::path& instance,
                            const fs::path& doc_root, int port) {
  const fs::path logs = instance / "logs";
  const fs::path conf = instance / "conf";
  const std::string user = platform::ServerUser();
  std::ostringstream out;
  out << "# Zentrova test instance (Apache, PHP as a module)\n"
      << "ServerRoot " << Quoted(runtime) << "\n"
      << "Listen 127.0.0.1:" << port << "\n"
      << "ServerName 127.0.0.1:" << port << "\n"
      << "\n"
      << "# Built into Debian's apache2 (apache2 -l), never loaded: so, watchdog,\n"
      << "# log_config, logio, version, unixd.\n"
      << "LoadModule mpm_prefork_module modules/mod_mpm_prefork.so\n"
      << "LoadModule authz_core_module modules/mod_authz_core.so\n"
      << "LoadModule dir_module modules/mod_dir.so\n"
      << "LoadModule mime_module modules/mod_mime.so\n"
      << "LoadModule alias_module modules/mod_alias.so\n"
      << "LoadModule rewrite_module modules/mod_rewrite.so\n"
      << "LoadModule setenvif_module modules/mod_setenvif.so\n"
      << "LoadModule headers_module modules/mod_headers.so\n"
      << "#LoadModule access_compat_module modules/mod_access_compat.so\n"
      << "\n"
      << "StartServers 2\n"
      << "MinSpareServers 1\n"
      << "MaxSpareServers 4\n";
  if (!user.empty()) out << "User " << user << "\nGroup " << user << "\n";
  out << "\n"
      << "DefaultRuntimeDir " << Quoted(logs) << "\n"
      << "PidFile " << Quoted(logs / "httpd.pid") << "\n"
      << "TypesConfig conf/mime.types\n"
      << "ErrorLog " << Quoted(logs / "error.log") << "\n"
      << "LogLevel warn\n"
      << "LogFormat \"%h %l %u %t \\\"%r\\\" %>s %b\" common\n"
      << "CustomLog " << Quoted(logs / "access.log") << " common\n"
      << "\n"
      << "DocumentRoot " << Quoted(doc_root) << "\n"
      << "<Directory " << Quoted(doc_root) << ">\n"
      << "    Options Indexes FollowSymLinks\n"
      << "    AllowOverride All\n"
      << "    Require all granted\n"
      << "</Directory>\n"
      << "\n"
      << "<IfModule dir_module>\n"
      << "    DirectoryIndex index.php index.html index.htm\n"
      << "</IfModule>\n"
      << "\n"
      << "# Zentrova instance vhosts\n"
      << "Include " << Quoted(conf / "sites-enabled/vhosts.conf") << "\n"
      << "\n"
      << "# Zentrova instance PHP\n"
      << "Include " << Quoted(conf / "php.conf") << "\n";
  return out.str();
}

// The module loading of an instance's php.conf, in the Linux form: the module
// from the runtime's modules folder, no separate PHP library to load first.
std::string ApachePhpConf(const fs::path& php_folder, const fs::path& logs) {
  std::ostringstream out;
  out << "# Generated by Zentrova \u2013 do not edit\n"
      << "\t\tDefine PHPDIR " << Quoted(php_folder) << "\n"
      << "\t\tLoadModule php_module \"modules/libphp8.2.so\"\n"
      << "\t\tPHPIniDir " << Quoted(php_folder) << "\n"
      << "\t\tAddType application/x-httpd-php .php\n"
      << "\t\t<FilesMatch \"\\.php$\">\n"
      << "\t\t    SetHandler application/x-httpd-php\n"
      << "\t\t</FilesMatch>\n"
      << "\n"
      << "\t\t<IfModule php_module>\n"
      << "\t\t  php_admin_value error_log " << Quoted(logs / "php_error.log") << "\n"
      << "\t\t</IfModule>\n"
      << "\t\t";
  return out.str();
}

std::string NginxConf(const fs::path& runtime, const fs::path& doc_root, int port,
                      const std::string& socket) {
  const std::string user = platform::ServerUser();
  std::ostringstream out;
  out << "# Zentrova test instance (nginx, PHP over FastCGI)\n";
  if (!user.empty()) out << "user " << user << ";\n";
  out << "worker_processes 2;\n"
      << "daemon off;\n"
      << "pid logs/nginx.pid;\n"
      << "error_log logs/error.log;\n"
      << "\n"
      << "events {\n"
      << "    worker_connections 1024;\n"
      << "}\n"
      << "\n"
      << "http {\n"
      << "    include " << (runtime / "conf/mime.types").string() << ";\n"
      << "    default_type application/octet-stream;\n"
      << "    access_log logs/access.log;\n"
      << "\n";
  for (const char* temp : kNginxTemps) {
    out << "    " << temp << "_path temp/" << temp << ";\n";
  }
  out << "\n"
      << "    server {\n"
      << "        listen 127.0.0.1:" << port << ";\n"
      << "        server_name localhost;\n"
      << "        root " << doc_root.string() << ";\n"
      << "        index index.php index.html index.htm;\n"
      << "\n"
      << "        location ~ \\.php$ {\n"
      << "            fastcgi_pass " << webfiles::NginxFastCgiAddress(socket) << ";\n"
      << "            fastcgi_index index.php;\n"
      << "            include " << (runtime / "conf/fastcgi_params").string() << ";\n"
      << "            fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;\n"
      << "        }\n"
      << "    }\n"
      << "\n"
      << "    include sites-enabled/vhosts.conf;\n"
      << "}\n";
  return out.str();
}

}  // namespace

std::string MissingServerPrograms() {
  std::vector<fs::path> needed = platform::MissingSystemRuntimeFiles();
  for (const char* module : {"/mod_mpm_prefork.so", "/libphp8.2.so"}) {
    if (!fs::exists(std::string(kApacheModules) + module)) {
      needed.push_back(std::string(kApacheModules) + module);
    }
  }
  std::string missing;
  for (const auto& file : needed) {
    missing += missing.empty() ? "" : ", ";
    missing += file.string();
  }
  if (missing.empty()) return "";
  return "server programs missing (" + missing + "): " + platform::SystemRuntimePackagesHint();
}

namespace {
// One place knows what a runtime folder holds: the installation step.
void LayOut(platform::RuntimeEngine engine, const fs::path& dir) {
  if (auto s = install::LayOutRuntime(platform::SystemRuntimeOf(engine), dir); !s) {
    Throw("lay out " + dir.string() + ": " + s.error().message());
  }
}
}  // namespace

void MakeApacheRuntime(const fs::path& dir) { LayOut(platform::RuntimeEngine::kApache, dir); }

void MakeNginxRuntime(const fs::path& dir) { LayOut(platform::RuntimeEngine::kNginx, dir); }

void MakePhpRuntime(const fs::path& dir) { LayOut(platform::RuntimeEngine::kPhp, dir); }

void MakeMariaDbRuntime(const fs::path& dir) { LayOut(platform::RuntimeEngine::kMariaDb, dir); }

void MakeRedisRuntime(const fs::path& dir) { LayOut(platform::RuntimeEngine::kRedis, dir); }

void MakeMemcachedRuntime(const fs::path& dir) { LayOut(platform::RuntimeEngine::kMemcached, dir); }

void InitMariaDbDataDir(const fs::path& runtime, const fs::path& data_dir,
                        const fs::path& tmp_dir) {
  const std::string user = platform::ServiceUser(platform::ServiceAccount::kDatabase);
  MakeDirs(tmp_dir);
  if (auto s = platform::HandToUser(tmp_dir, user); !s) Throw(s.error().message());
  platform::SpawnOptions install{
      .program = runtime / "bin/mariadb-install-db",
      .args = {"--no-defaults", "--basedir=" + runtime.string(), "--datadir=" + data_dir.string(),
               "--tmpdir=" + tmp_dir.string(), "--auth-root-authentication-method=normal",
               "--skip-test-db"}};
  if (!user.empty()) install.args.push_back("--user=" + user);
  auto ran = platform::RunCommand(install, 60s, platform::Capture::kCombined);
  if (!ran) Throw("mariadb-install-db: " + ran.error().message());
  if (ran->status.code != 0 || ran->status.signaled()) Throw("mariadb-install-db: " + ran->out);
}

std::string MariaDbQuery(const fs::path& runtime, const MariaDbLogin& login,
                         const std::string& sql) {
  std::vector<std::string> args = {"--no-defaults", "-u" + login.user, "-N", "-e", sql};
  if (login.port != 0) {
    args.insert(args.begin() + 1,
                {"--protocol=TCP", "-h127.0.0.1", "-P" + std::to_string(login.port)});
  } else {
    args.insert(args.begin() + 1, {"--protocol=SOCKET", "--socket=" + login.socket.string()});
  }
  if (!login.password.empty()) args.push_back("--password=" + login.password);
  auto ran = platform::RunCommand(
      {.program = runtime / "bin/mariadb", .args = args, .work_dir = "/", .user = login.as}, 10s,
      platform::Capture::kCombined);
  if (!ran) return ran.error().message();
  if (ran->status.signaled() || ran->status.code != 0) {
    return "exit " + std::to_string(ran->status.code) + ": " + ran->out;
  }
  return ran->out;
}

int FreeWebPort() {
  const int port = FreePort();
  if (port <= 0) Throw("no free port on 127.0.0.1");
  return port;
}

namespace {
// The runtime folder, made by `make` (which keeps what exists).
fs::path Made(fs::path dir, void (*make)(const fs::path&)) {
  make(dir);
  return dir;
}
}  // namespace

ServerKit::ServerKit(fs::path root) : root_(std::move(root)) {
  if (std::string missing = MissingServerPrograms(); !missing.empty()) Throw(missing);
}

fs::path ServerKit::ApacheRuntime() { return Made(root_ / "bin/apache-2.4.x", MakeApacheRuntime); }

fs::path ServerKit::NginxRuntime() { return Made(root_ / "bin/nginx-1.22.x", MakeNginxRuntime); }

fs::path ServerKit::PhpRuntime() { return Made(root_ / "bin/php-8.2.x", MakePhpRuntime); }

fs::path ServerKit::MariaDbRuntime() {
  return Made(root_ / "bin/mariadb-10.11.x", MakeMariaDbRuntime);
}

fs::path ServerKit::RedisRuntime() { return Made(root_ / "bin/redis-7.x", MakeRedisRuntime); }

fs::path ServerKit::MemcachedRuntime() {
  return Made(root_ / "bin/memcached-1.6.x", MakeMemcachedRuntime);
}

fs::path ServerKit::DocRoot() {
  fs::path dir = root_ / "sites";
  if (!fs::exists(dir / "index.php")) {
    WriteFile(dir / "index.php", std::string("<?php echo '") + kIndexBody + "';\n");
  }
  if (!fs::exists(dir / fs::path(kInfoPage).relative_path())) {
    WriteFile(dir / fs::path(kInfoPage).relative_path(),
              "<?php echo 'https=' . ($_SERVER['HTTPS'] ?? '') . ' port=' . "
              "$_SERVER['SERVER_PORT'];\n");
  }
  return dir;
}

config::WebServerInstance ServerKit::WriteApacheInstance(const std::string& id, int http_port) {
  const fs::path runtime = ApacheRuntime();
  const fs::path php = PhpRuntime();
  const fs::path instance = root_ / "instances/web" / id;
  config::WebServerInstance web =
      Record(id, "apache", DocRoot(), instance, "httpd.conf", http_port);
  web.version = "2.4";
  web.bin_path = (runtime / "bin/httpd").string();
  web.php = {.enabled = true,
             .mode = "module",
             .bin_path = (php / "php").string(),
             .ini_path = (php / "php.ini").string(),
             .version = "8.2"};

  WriteFile(web.vhosts_path, "# Zentrova vhosts\n");
  WriteFile(instance / "conf/php.conf", ApachePhpConf(php, web.logs_dir));
  WriteFile(web.config_path, ApacheHttpdConf(runtime, instance, web.doc_root, http_port));
  PrepareLogs(web);
  return web;
}

config::WebServerInstance ServerKit::WriteNginxInstance(const std::string& id, int http_port) {
  const fs::path runtime = NginxRuntime();
  const fs::path php = PhpRuntime();
  const fs::path instance = root_ / "instances/web" / id;
  config::WebServerInstance web = Record(id, "nginx", DocRoot(), instance, "nginx.conf", http_port);
  web.version = "1.22";
  web.bin_path = (runtime / "sbin/nginx").string();
  web.php = {.enabled = true,
             .mode = "fastcgi",
             .bin_path = (php / "php").string(),
             .ini_path = (php / "php.ini").string(),
             .version = "8.2"};

  for (const char* temp : kNginxTemps) {
    MakeServerDir(instance / "temp" / temp);
  }
  WriteFile(web.vhosts_path, "# Zentrova nginx vhosts\n");
  WriteFile(web.config_path,
            NginxConf(runtime, web.doc_root, http_port, config::FastCgiSocket(web)));
  // The generated vhost file includes fastcgi.conf beside nginx.conf, as an
  // instance made from a runtime has it.
  WriteFile(fs::path(web.config_path).parent_path() / "fastcgi.conf",
            ReadText(runtime / "conf/fastcgi.conf"));
  PrepareLogs(web);
  if (auto folder = webengine::PrepareFastCgiSocketFolder(web, ServersPhp()); !folder) {
    Throw(folder.error().message());
  }
  return web;
}

config::Config ServerKit::Document(std::vector<config::WebServerInstance> web_servers,
                                   int api_port) const {
  config::Config doc;
  doc.preferences.theme = "light";
  doc.preferences.approot = root_.string();
  doc.daemon.api_port = api_port;
  doc.web_servers = std::move(web_servers);
  return doc;
}

fs::path ServerKit::WriteDocument(const config::Config& doc) const {
  fs::path path = root_ / "Zentrova.yaml";
  WriteFile(path, config::EncodeYaml(doc));
  return path;
}

platform::SpawnOptions ApacheStart(const config::WebServerInstance& web) {
  return webengine::ApacheCommand(web, TwoUp(web.bin_path), ServersPhp()).ToSpawnOptions();
}

platform::SpawnOptions ApacheConfigTest(const config::WebServerInstance& web) {
  platform::SpawnOptions test = ApacheStart(web);
  test.args = {"-t", "-d", TwoUp(web.bin_path).string(), "-f", web.config_path};
  return test;
}

platform::SpawnOptions PhpCgiStart(const config::WebServerInstance& web) {
  // The document only supplies the mail settings of the instance's mail
  // server: the tests' php-cgi sends no mail. Started by hand, php-cgi makes
  // its socket itself (the agent hands it one it made).
  platform::SpawnOptions start =
      webengine::PhpCgiCommand(config::Config{}, web, web.php.ini_path, ServersPhp())
          .ToSpawnOptions();
  start.args.insert(start.args.end(), {"-b", config::FastCgiSocket(web)});
  return start;
}

int PhpCgiPid(const config::WebServerInstance& web) {
  auto pids = platform::UnixListeningPids(config::FastCgiSocket(web));
  return pids && !pids->empty() ? pids->front() : 0;
}

bool WaitForPhpCgi(const config::WebServerInstance& web, std::chrono::milliseconds bound,
                   bool listening) {
  const std::string socket = config::FastCgiSocket(web);
  return WaitUntil(bound, [&] { return platform::UnixSocketListening(socket) == listening; });
}

platform::SpawnOptions NginxStart(const config::WebServerInstance& web) {
  return webengine::NginxCommand(web).ToSpawnOptions();
}

platform::SpawnOptions NginxConfigTest(const config::WebServerInstance& web) {
  platform::SpawnOptions test = NginxStart(web);
  test.args.insert(test.args.begin(), "-t");
  return test;
}

ServerProcess::ServerProcess(const platform::SpawnOptions& options) {
  platform::SpawnOptions piped = options;
  piped.stderr_mode = platform::StderrMode::kPipe;
  auto child = platform::Spawn(piped);
  if (!child) Throw("start " + options.program.string() + ": " + child.error().message());
  pid_ = child->pid;
  watcher_ = std::thread([this, child = std::move(*child)]() mutable {
    platform::WatchChild(
        std::move(child),
        [this](std::string_view chunk) {
          MutexLock lock(mu_);
          stderr_.append(chunk);
          if (stderr_.size() > kStderrKeep) stderr_.erase(0, stderr_.size() - kStderrKeep);
        },
        [this](const Result<platform::ExitStatus>& status) {
          MutexLock lock(mu_);
          exit_ = status ? *status : platform::ExitStatus{.code = -1};
          ended_cv_.SignalAll();
        },
        200ms);
  });
}

ServerProcess::~ServerProcess() { Stop(); }

std::optional<platform::ExitStatus> ServerProcess::Ended() const {
  MutexLock lock(mu_);
  return exit_;
}

bool ServerProcess::WaitEnded(std::chrono::milliseconds bound) const {
  MutexLock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!exit_) {
    if (!ended_cv_.WaitUntil(deadline)) return exit_.has_value();
  }
  return true;
}

std::string ServerProcess::Stderr() const {
  MutexLock lock(mu_);
  return stderr_;
}

bool ServerProcess::Stop(std::chrono::milliseconds grace) {
  if (stopped_in_grace_) return *stopped_in_grace_;
  // Our own child's group: a kill is never refused, and one already gone is
  // no error. Whether it ended in the grace is what this answers.
  (void)platform::KillProcessGroup(pid_, platform::Signal::kTerminate);
  const bool in_grace = WaitEnded(grace);
  // Also ends what the process left behind in its group.
  (void)platform::KillProcessGroup(pid_, platform::Signal::kKill);
  watcher_.join();
  stopped_in_grace_ = in_grace;
  return in_grace;
}

}  // namespace zentrova::testing
