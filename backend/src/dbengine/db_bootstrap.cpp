#include "dbengine/db_bootstrap.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "dbengine/db_secret.h"
#include "dbengine/dbengine.h"
#include "dbengine/internal.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/kill.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/server_traits.h"
#include "platform/system.h"
#include "ports/probe.h"
#include "proc/job_object.h"
#include "procwatch/procwatch.h"
#include "serverctl/serverctl.h"
#include "serverctl/started.h"

namespace zentrova::dbengine {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kInitBound = 180s;   // one install program
constexpr auto kClientBound = 60s;  // one client run
constexpr auto kReadyBound = 30s;   // the temporary server's start
constexpr auto kKillGrace = 10s;    // SIGTERM before SIGKILL
constexpr auto kExitPoll = 100ms;

bool IsFile(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !fs::is_directory(path, ec);
}

fs::path Program(const fs::path& runtime_root, std::string_view base) {
  return runtime_root / "bin" / platform::ExecutableName(base);
}

// MariaDB's server program: in bin, or in sbin where a runtime folder laid
// out from the system's packages has it (and where mariadb-install-db
// --basedir looks for it).
bool HasMariaDbServer(const fs::path& runtime_root) {
  return IsFile(Program(runtime_root, "mariadbd")) ||
         IsFile(runtime_root / "sbin" / platform::ExecutableName("mariadbd"));
}

// The agent's environment with R/bin in front of the search path; a
// password for the client programs (MYSQL_PWD) is never passed on.
std::vector<std::string> SearchPathEnv(const fs::path& runtime_root) {
  const std::string bin = (runtime_root / "bin").string();
  const auto old = platform::LookupEnvironment("PATH");
  std::vector<std::string> env;
  for (auto& entry : platform::EnvironmentEntries()) {
    if (!entry.starts_with("PATH=") && !entry.starts_with("MYSQL_PWD=")) {
      env.push_back(std::move(entry));
    }
  }
  env.push_back("PATH=" + bin + (old && !old->empty() ? ":" + *old : ""));
  return env;
}

platform::SpawnOptions ProgramRun(const fs::path& runtime_root, fs::path program,
                                  std::vector<std::string> args) {
  // In the agent's job like the servers: mariadb-install-db's own mariadbd
  // is no child of ours, so only the job ends it with the agent.
  return {.program = std::move(program),
          .args = std::move(args),
          .work_dir = runtime_root,
          .env = SearchPathEnv(runtime_root),
          .on_started = [](int pid) {
            if (auto s = proc::AssignPIDToJob(pid); !s) {
              log::Printf("warn: set-up program {} not in the job: {}", pid, s.error().message());
            }
          }};
}

// "exit status 1", "signal: killed", or the failure to run.
std::string Outcome(const Result<platform::CommandResult>& ran) {
  if (!ran) return ran.error().message();
  const auto& st = ran->status;
  if (st.signaled() || st.code != 0) {
    return procwatch::WaitErrorText(static_cast<uint32_t>(st.code), st.signal, st.core_dumped);
  }
  return "exit status 0";
}

// Below this much free space an install program that failed is taken to
// have failed for want of space: its own message may name a later symptom
// ("mysql.user table already exists!") instead.
constexpr std::uint64_t kNearlyFull = 4u << 20;

// Whether an install program's output tells of a full disk, as MariaDB's and
// MySQL's file errors word it (errno 28 is ENOSPC on every system they run on).
bool SaysDiskFull(std::string_view output) {
  const std::string lower = ToLower(output);
  for (std::string_view sign :
       {"no space left on device", "disk full", "errcode: 28", "error number 28", "errno: 28"}) {
    if (lower.find(sign) != std::string::npos) return true;
  }
  return false;
}

// The free space on the data folder's file system when a failed attempt left
// it full or said so; nothing otherwise.
std::optional<std::uint64_t> FullDisk(const fs::path& data_dir, std::string_view output) {
  auto free = platform::FreeSpace(data_dir);
  if (free && *free < kNearlyFull) return *free;
  if (SaysDiskFull(output)) return free ? *free : 0;
  return std::nullopt;
}

std::string KiB(std::uint64_t bytes) { return std::to_string(bytes / 1024) + " KiB"; }

Status RemakeDataDir(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove_all(data_dir, ec);
  if (ec) return Fail(ErrnoError("create data dir: remove " + data_dir.string(), ec.value()));
  if (auto s = platform::MakeDirs(data_dir); !s) return Fail(s.error().Wrap("create data dir"));
  return {};
}

// Copies the runtime's own data tree: folders made at the same places (a
// folder comes before what it holds), files written anew with mode 0644; the
// first failure ends the copy.
Status CopyDataTree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path target = to / fs::relative(it->path(), from, ec);
    if (ec) break;
    if (it->is_directory(ec)) {
      if (auto s = platform::MakeDirs(target); !s) return s;
      continue;
    }
    auto data = platform::ReadFile(it->path());
    if (!data) return Fail(std::move(data.error()));
    if (auto s = platform::WriteFileAtomic(target, *data, 0644); !s) return s;
  }
  if (ec) return Fail(ErrnoError("copy " + from.string(), ec.value()));
  return {};
}

int ReadNumber(std::string_view part) {
  part = TrimSpace(part);
  int value = 0;
  auto [end, err] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (err != std::errc() || end != part.data() + part.size()) return 0;
  return value;
}

// Inside a single-quoted SQL literal.
std::string SqlQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// The text with the password, as given and as written in the statements,
// replaced.
std::string Redacted(std::string text, std::string_view password) {
  if (password.empty()) return text;
  const std::string quoted = SqlQuoted(password);
  for (const std::string& secret : {quoted.substr(1, quoted.size() - 2), std::string(password)}) {
    for (size_t at; (at = text.find(secret)) != std::string::npos;) {
      text.replace(at, secret.size(), "<password>");
    }
  }
  return text;
}

// An account the bootstrap's client logs in as over the socket file.
struct ClientLogin {
  std::string user;
  bool with_password = false;  // the database account password
};

// The logins tried in order: root without a password (a data folder just
// initialised), root with the database account password (one bootstrapped
// before), "zentrova" with it (one whose root password was changed since:
// the product's account may set it again).
const ClientLogin kLogins[] = {{"root", false}, {"root", true}, {"zentrova", true}};
const ClientLogin& kRootWithPassword = kLogins[1];

// The client as `login`, its password given through the environment
// (MYSQL_PWD), which only its own account and root can read, never on its
// command line, which every account can.
Result<std::string> RunClient(const fs::path& client, const fs::path& runtime_root,
                              const fs::path& socket, const ClientLogin& login,
                              const std::string& password, std::vector<std::string> extra,
                              std::optional<std::string> input) {
  std::vector<std::string> args = {
      "--no-defaults", "--protocol=SOCKET", "--socket=" + socket.string(),    "-u",
      login.user,      "--binary-mode",     "--default-character-set=utf8mb4"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto run = ProgramRun(runtime_root, client, std::move(args));
  if (login.with_password) run.env->push_back("MYSQL_PWD=" + password);
  run.stdin_data = std::move(input);
  auto ran = platform::RunCommand(run, kClientBound, platform::Capture::kCombined);
  if (!ran) return Fail(ran.error());
  if (ran->status.signaled() || ran->status.code != 0) {
    return Fail(ErrorKind::kInternal, Outcome(ran) + "\n" + ran->out);
  }
  return ran->out;
}

bool WaitExited(const procwatch::Monitor& monitor, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (monitor.Snapshot().exited) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kExitPoll);
  }
}

// Ends the temporary server and waits for its waiter to see the end.
void EndServer(const serverctl::Launched& server) {
  if (auto s = platform::KillProcessTree(server.pid, kKillGrace); !s) {
    log::Printf("warn: bootstrap: end server (pid={}): {}", server.pid, s.error().message());
  }
  (void)WaitExited(*server.monitor, kKillGrace);  // the kill's own bound; a report adds nothing
}

Status MakeFolder(const fs::path& dir, std::string_view step) {
  if (auto made = platform::MakeDirs(dir); !made) return Fail(std::move(made.error()).Wrap(step));
  return {};
}

Status HandToDatabaseAccount(const std::string& dir) {
  const std::string user = platform::ServiceUser(platform::ServiceAccount::kDatabase);
  if (auto s = platform::HandToUser(dir, user); !s) {
    return Fail(std::move(s.error()).Wrap("hand " + dir + " to the database account"));
  }
  return {};
}

// Whether a shell script may use `path` as an unquoted word.
bool ShellSafePath(std::string_view path) {
  return std::ranges::none_of(path, [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '*' || c == '?' || c == '[';
  });
}

}  // namespace

bool LooksInitialized(const fs::path& data_dir) {
  std::error_code ec;
  return fs::is_directory(data_dir / "mysql", ec);
}

std::vector<InitCandidate> InitCandidates(const fs::path& runtime_root, const fs::path& data_dir,
                                          const fs::path& tmp_dir, const std::string& user) {
  const fs::path r = runtime_root.lexically_normal();
  std::string d = data_dir.lexically_normal().string();
  std::string basedir = r.string();
  std::string tmp = tmp_dir.empty() ? "" : tmp_dir.lexically_normal().string();
  auto with_needs = [&](std::vector<std::string> args, bool mariadb) {
    if (mariadb) {
      args.insert(args.begin(), "--no-defaults");
      args.push_back("--auth-root-authentication-method=normal");
    }
    bool has_basedir = false;
    for (const auto& a : args) has_basedir = has_basedir || a.starts_with("--basedir");
    if (!has_basedir) args.push_back("--basedir=" + basedir);
    if (!tmp.empty()) args.push_back("--tmpdir=" + tmp);
    if (!user.empty()) args.push_back("--user=" + user);
    return args;
  };

  std::vector<InitCandidate> out;
  if (HasMariaDbServer(r)) {
    // MariaDB's install program is a shell script that leaves some of its
    // paths unquoted: a space or a wildcard in one breaks it. Such paths
    // are given relative to where they are read: the script runs in the
    // runtime folder (ProgramRun), against which mariadbd reads a relative
    // data folder too; mariadbd makes its temporary files once it has
    // moved into the data folder.
    if (!ShellSafePath(basedir) || !ShellSafePath(d) || !ShellSafePath(tmp)) {
      if (!tmp.empty()) tmp = fs::path(tmp).lexically_relative(d).string();
      d = fs::path(d).lexically_relative(r).string();
      basedir = ".";
    }
    for (std::string_view base : {"mariadb-install-db", "mysql_install_db"}) {
      const fs::path program = Program(r, base);
      if (!IsFile(program)) continue;
      const std::string name = program.filename().string();
      out.push_back({program, with_needs({"--datadir=" + d}, true), name + " (--datadir=...)"});
      out.push_back({program, with_needs({"--datadir", d}, true), name + " (--datadir ...)"});
      out.push_back({program, with_needs({"--datadir=" + d, "--verbose"}, true),
                     name + " (--datadir=... --verbose)"});
      out.push_back({program, with_needs({"--datadir", d, "--verbose"}, true),
                     name + " (--datadir ... --verbose)"});
    }
    return out;
  }
  const fs::path install_db = Program(r, "mysql_install_db");
  if (IsFile(install_db)) {
    const std::string name = install_db.filename().string();
    out.push_back({install_db, with_needs({"--datadir=" + d, "--basedir=" + r.string()}, false),
                   name + " (--datadir=...)"});
    out.push_back({install_db, with_needs({"--datadir", d, "--basedir", r.string()}, false),
                   name + " (--datadir ...)"});
  }
  const fs::path mysqld = Program(r, "mysqld");
  if (IsFile(mysqld)) {
    out.push_back({mysqld,
                   with_needs({"--no-defaults", "--initialize-insecure", "--basedir=" + r.string(),
                               "--datadir=" + d, "--console"},
                              false),
                   "mysqld --initialize-insecure"});
  }
  return out;
}

Status InitializeInstanceDataDir(const fs::path& runtime_root, const fs::path& data_dir,
                                 const fs::path& tmp_dir) {
  if (LooksInitialized(data_dir)) return {};
  if (auto s = RemakeDataDir(data_dir); !s) return s;

  const fs::path r = runtime_root.lexically_normal();
  const std::string user = platform::ServiceUser(platform::ServiceAccount::kDatabase);
  if (!HasMariaDbServer(r) && !IsFile(Program(r, "mysql_install_db"))) {
    std::error_code ec;
    if (fs::is_directory(r / "data" / "mysql", ec)) {
      if (auto copied = CopyDataTree(r / "data", data_dir); copied && LooksInitialized(data_dir)) {
        if (auto s = platform::HandToUser(data_dir, user); !s) return s;
        return {};
      } else if (!copied) {
        log::Printf("warn: init: copy {}: {}", (r / "data").string(), copied.error().message());
      }
      if (auto s = RemakeDataDir(data_dir); !s) return s;
    }
  }

  const auto candidates = InitCandidates(r, data_dir, tmp_dir, user);
  if (candidates.empty()) {
    return Fail(ErrorKind::kNotFound, "no initialisation executable found under " + r.string());
  }
  Error last(ErrorKind::kInternal, "");
  std::optional<std::uint64_t> full_disk;  // the free space when one attempt ran out
  for (const InitCandidate& c : candidates) {
    if (auto s = RemakeDataDir(data_dir); !s) return s;
    // The install programs write as the server's account when the agent is
    // root: it must own the folders they write.
    if (auto s = platform::HandToUser(data_dir, user); !s) return s;
    if (!tmp_dir.empty()) {
      if (auto s = platform::MakeDirs(tmp_dir); !s) return s;
      if (auto s = platform::HandToUser(tmp_dir, user); !s) return s;
    }
    auto ran = platform::RunCommand(ProgramRun(r, c.path, c.args), kInitBound,
                                    platform::Capture::kCombined);
    if (ran && !ran->status.signaled() && ran->status.code == 0 && LooksInitialized(data_dir)) {
      return {};
    }
    std::string outcome = Outcome(ran);
    if (ran && !ran->status.signaled() && ran->status.code == 0) {
      outcome += ", but no initialised data folder";
    }
    const std::string output = ran ? ran->out : "";
    log::Printf("init failed ({}): exit={} output:\n{}", c.name, outcome, output);
    last = Error(ErrorKind::kInternal, c.name + " failed: " + outcome + "\n" + output);
    // Measured before the next attempt empties the folder again.
    if (!full_disk) full_disk = FullDisk(data_dir, output);
  }
  std::error_code ec;
  fs::remove_all(data_dir, ec);
  if (full_disk) {
    // The later attempts' messages are about what the first one left; the
    // user needs to hear of the disk.
    return Fail(ErrorKind::kInternal, "no space left on the file system of " + data_dir.string() +
                                          " (" + KiB(*full_disk) + " free); " + last.message());
  }
  return Fail(std::move(last));
}

std::tuple<int, int, int> ParseVersionParts(std::string_view version) {
  version = TrimSpace(version);
  int parts[3] = {0, 0, 0};
  for (int i = 0; i < 3 && !version.empty(); ++i) {
    const size_t dot = i < 2 ? version.find('.') : std::string_view::npos;
    parts[i] = ReadNumber(version.substr(0, dot));
    version = dot == std::string_view::npos ? std::string_view() : version.substr(dot + 1);
    if (dot == std::string_view::npos) break;
  }
  return {parts[0], parts[1], parts[2]};
}

bool MysqlSupportsCreateUserIfNotExists(std::string_view version) {
  const auto [major, minor, patch] = ParseVersionParts(version);
  return major > 5 || (major == 5 && minor > 7) || (major == 5 && minor == 7 && patch >= 6);
}

std::string BuildBootstrapUsersSQL(std::string_view engine, std::string_view version,
                                   std::string_view password) {
  const std::string pw = SqlQuoted(password);
  const char* root_hosts[] = {"127.0.0.1", "localhost"};
  const char* hosts[] = {"127.0.0.1", "localhost", "%"};
  std::string sql = "FLUSH PRIVILEGES;\n\n";
  const bool mysql = EqualFold(TrimSpace(engine), "mysql");
  if (!mysql || MysqlSupportsCreateUserIfNotExists(version)) {
    auto account = [&](const std::string& who) {
      sql += "CREATE USER IF NOT EXISTS " + who + " IDENTIFIED BY " + pw + ";\n";
      sql += "ALTER USER " + who + " IDENTIFIED BY " + pw + ";\n";
      sql += "GRANT ALL PRIVILEGES ON *.* TO " + who + " WITH GRANT OPTION;\n\n";
    };
    for (const char* host : root_hosts) account("'root'@'" + std::string(host) + "'");
    // The other root accounts the install programs make: at ::1 and at the
    // machine's name as they write it (lower case, "_" and "%" escaped).
    sql += "ALTER USER IF EXISTS 'root'@'::1' IDENTIFIED BY " + pw + ";\n";
    sql +=
        "SET @zentrova_host = LOWER(REPLACE(REPLACE(@@hostname, '_', '\\_'), '%', '\\%'));\n"
        "SET @zentrova_sql = CONCAT('ALTER USER IF EXISTS ''root''@', QUOTE(@zentrova_host), "
        "' IDENTIFIED BY ', QUOTE(" +
        pw +
        "));\n"
        "PREPARE zentrova_stmt FROM @zentrova_sql;\n"
        "EXECUTE zentrova_stmt;\n"
        "DEALLOCATE PREPARE zentrova_stmt;\n\n";
    for (const char* host : hosts) account("'zentrova'@'" + std::string(host) + "'");
    // The accounts without a name that the install programs make, here and
    // at the machine's name: anyone on the machine would log in as them.
    sql +=
        "DROP USER IF EXISTS ''@'localhost';\n"
        "SET @zentrova_sql = CONCAT('DROP USER IF EXISTS ''''@', QUOTE(@zentrova_host));\n"
        "PREPARE zentrova_stmt FROM @zentrova_sql;\n"
        "EXECUTE zentrova_stmt;\n"
        "DEALLOCATE PREPARE zentrova_stmt;\n";
  } else {
    for (const char* host : root_hosts) {
      sql += "GRANT ALL PRIVILEGES ON *.* TO 'root'@'" + std::string(host) + "' IDENTIFIED BY " +
             pw + " WITH GRANT OPTION;\n";
    }
    // Every other root account the install program made (::1, the
    // machine's name).
    sql += "UPDATE mysql.user SET Password = PASSWORD(" + pw + ") WHERE User = 'root';\n";
    for (const char* host : hosts) {
      sql += "GRANT ALL PRIVILEGES ON *.* TO 'zentrova'@'" + std::string(host) +
             "' IDENTIFIED BY " + pw + " WITH GRANT OPTION;\n";
    }
    sql += "DELETE FROM mysql.user WHERE User = '';\n";
  }
  // Nor may anyone use the databases named test and test_...: the rights
  // the install programs give every account there (PUBLIC's included).
  sql += "DELETE FROM mysql.db WHERE Db IN ('test', 'test\\\\_%');\n\n";
  return sql + "FLUSH PRIVILEGES;\n";
}

Result<fs::path> PickServerExe(std::string_view engine, const fs::path& runtime_root) {
  if (ToLower(TrimSpace(engine)) == "mariadb" && IsFile(Program(runtime_root, "mariadbd"))) {
    return Program(runtime_root, "mariadbd");
  }
  if (IsFile(Program(runtime_root, "mysqld"))) return Program(runtime_root, "mysqld");
  return Fail(ErrorKind::kNotFound,
              "no server executable found under " + (runtime_root / "bin").string());
}

Result<fs::path> PickClientExe(std::string_view engine, const fs::path& runtime_root) {
  if (ToLower(TrimSpace(engine)) == "mariadb" && IsFile(Program(runtime_root, "mariadb"))) {
    return Program(runtime_root, "mariadb");
  }
  if (IsFile(Program(runtime_root, "mysql"))) return Program(runtime_root, "mysql");
  return Fail(ErrorKind::kNotFound,
              "no client executable found under " + (runtime_root / "bin").string());
}

Status BootstrapInstanceUsers(std::string_view engine, std::string_view version,
                              const fs::path& runtime_root, const fs::path& my_ini,
                              const fs::path& data_dir, int64_t port, const fs::path& socket,
                              const fs::path& password_file, std::chrono::seconds shutdown_bound) {
  const fs::path r = runtime_root.lexically_normal();
  auto server_exe = PickServerExe(engine, r);
  if (!server_exe) return Fail(server_exe.error());
  auto client = PickClientExe(engine, r);
  if (!client) return Fail(client.error());
  auto password = DatabaseAccountPasswordAt(password_file);
  if (!password) return Fail(password.error());
  const std::string sql = BuildBootstrapUsersSQL(engine, version, *password);

  // A key of its own, so that readiness means "the process started here
  // holds the port", never another server already on it. The run keeps its
  // server in a record of its own: every way out of the run ends it, so it
  // is never an instance's server, and the installer and the migrations run
  // it without the agent's engines.
  const std::string run_id = "bootstrap " + my_ini.lexically_normal().string();
  serverctl::StartedServers run_servers;
  serverctl::LaunchOptions launch;
  launch.kind = kKind;
  launch.id = run_id;
  launch.name = server_exe->filename().string();
  launch.command.program = *server_exe;
  // The port given, whatever my.ini says: the caller may run the bootstrap
  // elsewhere than where the instance will serve. The data folder and the
  // socket file given too: the statements go to this data folder and the
  // client meets the server, whatever a my.ini edited since says. Host
  // names are resolved, so that the accounts named by one (root at the
  // machine's name) are loaded and the statements reach them.
  launch.command.args = {"--defaults-file=" + my_ini.lexically_normal().string(),
                         "--console",
                         "--port=" + std::to_string(port),
                         "--datadir=" + data_dir.lexically_normal().string(),
                         "--socket=" + socket.lexically_normal().string(),
                         "--skip-name-resolve=0"};
  if (std::string user = platform::ServiceUser(platform::ServiceAccount::kDatabase);
      !user.empty()) {
    launch.command.args.push_back("--user=" + user);
  }
  launch.command.work_dir = r;
  launch.command.env = SearchPathEnv(r);
  launch.ready.probe = [port, run_id, &run_servers] {
    if (!ports::PortOpen(static_cast<int>(port))) return false;
    const serverctl::PortHolder holder = serverctl::HolderOf(port);
    return holder.pid > 0 && run_servers.StartedFor(kKind, run_id, holder.pid);
  };
  launch.ready.timeout = kReadyBound;
  launch.ready.poll = 250ms;
  launch.ready.failure = "server did not become ready on 127.0.0.1:" + std::to_string(port);
  launch.stop_grace = kKillGrace;

  auto server = serverctl::Launch(run_servers, launch);
  if (!server) {
    if (server.error().stage == serverctl::LaunchFailure::Stage::kNotReady) {
      return Fail(server.error().error);
    }
    return Fail(server.error().error.Wrap("start server"));
  }

  // The statements as the first login; when that fails, as the first
  // other login that gets in. None does: the first failure is told.
  Result<std::string> ran = RunClient(*client, r, socket, kLogins[0], *password, {}, sql);
  for (size_t i = 1; !ran && i < std::size(kLogins); ++i) {
    if (RunClient(*client, r, socket, kLogins[i], *password, {"-e", "SELECT 1;"}, std::nullopt)) {
      ran = RunClient(*client, r, socket, kLogins[i], *password, {}, sql);
      break;
    }
  }
  if (!ran) {
    EndServer(*server);
    // The client quotes the statement near an error: never the password.
    return Fail(Error(ran.error().kind(), Redacted(ran.error().message(), *password))
                    .Wrap("bootstrap sql failed"));
  }
  // Root has the password now.
  if (auto down = RunClient(*client, r, socket, kRootWithPassword, *password, {"-e", "SHUTDOWN;"},
                            std::nullopt);
      !down) {
    log::Printf("warn: bootstrap: sql failed: {}", Redacted(down.error().message(), *password));
  }
  if (WaitExited(*server->monitor, shutdown_bound)) return {};
  EndServer(*server);
  return Fail(ErrorKind::kInternal, "server did not shut down cleanly within " +
                                        std::to_string(shutdown_bound.count()) +
                                        "s and was killed; the data folder may be damaged");
}

const std::vector<std::pair<std::string, std::string>>& PerfTuningKeys() {
  static const std::vector<std::pair<std::string, std::string>> keys = {
      {"innodb_buffer_pool_size", "512M"},
      {"innodb_flush_log_at_trx_commit", "2"},
      {"max_allowed_packet", "256M"},
  };
  return keys;
}

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool SetsKey(std::string_view text, std::string_view key) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    size_t at = 0;
    while (at < line.size() && IsBlank(line[at])) ++at;
    line.remove_prefix(at);
    if (StartsWithFold(line, key)) {
      const std::string_view rest = line.substr(key.size());
      if (rest.empty() || rest[0] == '=' || IsBlank(rest[0])) return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

Status AppendMissingMyIniKeys(const fs::path& path,
                              const std::vector<std::pair<std::string, std::string>>& table) {
  return platform::EditFile(path, platform::MissingFile::kLeave,
                            [&](std::string_view old) -> Result<std::optional<std::string>> {
                              const std::string_view end = platform::TextLineEnd();
                              std::string lines;
                              for (const auto& [key, value] : table) {
                                if (!SetsKey(old, key))
                                  lines += key + "=" + value + std::string(end);
                              }
                              if (lines.empty()) return std::nullopt;
                              while (!old.empty() && (old.back() == '\r' || old.back() == '\n'))
                                old.remove_suffix(1);
                              return std::string(old) + std::string(end) + lines;
                            });
}

Status ApplyPerfTuningToAllDatabaseInstances(const config::Config* config) {
  if (config == nullptr)
    return Fail(ErrorKind::kInternal, "nil config passed to instances manager");
  for (const auto& db : config->databases) {
    if (TrimSpace(db.ini_path).empty()) continue;
    if (auto s = AppendMissingMyIniKeys(db.ini_path, PerfTuningKeys()); !s) {
      return Fail(s.error().Wrap("apply perf tuning for " + db.id));
    }
  }
  return {};
}

fs::path RuntimeRootOfProgram(const fs::path& program) {
  const fs::path dir = program.lexically_normal().parent_path();
  return dir.filename() == "bin" ? dir.parent_path() : dir;
}

Status BuildDatabaseFolder(const config::DatabaseInstance& db, std::string_view engine,
                           std::string_view version, const fs::path& runtime_root,
                           int64_t bootstrap_port, const fs::path& password_file) {
  if (auto s = MakeFolder(db.data_dir, "create data dir"); !s) return s;
  if (auto s = MakeFolder(db.logs_dir, "create logs dir"); !s) return s;
  if (auto s = MakeFolder(db.tmp_dir, "create tmp dir"); !s) return s;
  const std::string imports = ImportsDir(db).string();
  if (auto s = MakeFolder(imports, "create imports dir"); !s) return s;
  // As root the server runs as the database account: it writes its error
  // log, creates its socket and pid files and writes exports there.
  for (const std::string& dir : {db.logs_dir, db.tmp_dir, imports}) {
    if (auto s = HandToDatabaseAccount(dir); !s) return s;
  }
  if (auto s = InitializeInstanceDataDir(runtime_root, db.data_dir, db.tmp_dir); !s) {
    return Fail(std::move(s.error()).Wrap("initialise data dir"));
  }
  auto ini = MyIniText(db, runtime_root);
  if (!ini) return Fail(std::move(ini.error()).Wrap("write my.ini"));
  if (auto s = platform::WriteFileAtomic(db.ini_path, *ini, 0644); !s) {
    return Fail(std::move(s.error()).Wrap("write my.ini"));
  }
  if (auto s = BootstrapInstanceUsers(engine, version, runtime_root, db.ini_path, db.data_dir,
                                      bootstrap_port, config::DatabaseSocket(db), password_file);
      !s) {
    return Fail(std::move(s.error()).Wrap("bootstrap users"));
  }
  return {};
}

Status SecureDatabaseInstance(const config::DatabaseInstance& db, const fs::path& password_file) {
  std::error_code ec;
  // Nothing to secure: no server could start on it, and a later
  // preparation makes its accounts as a creation does.
  if (TrimSpace(db.ini_path).empty() || !fs::is_regular_file(db.ini_path, ec) ||
      !LooksInitialized(db.data_dir)) {
    return {};
  }
  auto imports = IniPath(ImportsDir(db));
  if (!imports) return Fail(std::move(imports.error()).Wrap("imports dir"));
  if (auto s = MakeFolder(*imports, "create imports dir"); !s) return s;
  if (auto s = HandToDatabaseAccount(*imports); !s) return s;
  if (auto s = AppendMissingMyIniKeys(db.ini_path, {{"secure_file_priv", *imports}}); !s) {
    return Fail(std::move(s.error()).Wrap("write my.ini"));
  }
  auto port = platform::TryListenLoopback(0);
  if (!port) return Fail(std::move(port.error()).Wrap("bootstrap port"));
  if (auto s = BootstrapInstanceUsers(db.type, db.version, RuntimeRootOfProgram(db.bin_path),
                                      db.ini_path, db.data_dir, *port, config::DatabaseSocket(db),
                                      password_file);
      !s) {
    return Fail(std::move(s.error()).Wrap("bootstrap users"));
  }
  return {};
}

}  // namespace zentrova::dbengine
