#pragma once

// The database's own preparation steps. The data folder of a new MySQL or
// MariaDB instance and the product's database accounts in it, made with the
// runtime's own programs: the folder is initialised by the first install
// program and argument form that works, then the instance's server runs
// once, temporarily, on the instance's my.ini (MyIniText, dbengine.h), is
// given the account statements through the command-line client over its
// socket file, and is shut down again. Also the security step that brings an
// instance of an earlier release in line, and the bulk addition of the
// performance keys to every database instance's my.ini.
//
// Every program runs from the runtime root R (its programs in R/bin, with
// R/bin put in front of the search path), in R, hidden, and is bounded.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/records.h"

namespace zentrova::dbengine {

// One way of initialising a data folder: a program, its arguments and the
// label used in the log and in errors.
struct InitCandidate {
  std::filesystem::path path;
  std::vector<std::string> args;
  std::string name;
};

// Whether the data folder holds a folder named "mysql".
bool LooksInitialized(const std::filesystem::path& data_dir);

// The ordered candidates for the runtime root: MariaDB (R/bin/mariadbd, or
// R/sbin/mariadbd as the installation lays it out, is a file) four forms of mariadb-install-db,
// then four of mysql_install_db, each program only when present; another runtime mysql_install_db's
// two forms, then "mysqld --initialize-insecure". What the bootstrap needs here is added to each:
// "--no-defaults" first for MariaDB's install programs (never Debian's /etc), then the form's
// arguments, then
// "--auth-root-authentication-method=normal" (MariaDB: root logs in by
// password, not by the unix account; the folder's root accounts have none
// until the bootstrap below gives them the database account password), "--basedir=R" (when the form
// has none),
// "--tmpdir=<tmp_dir>" (when given) and "--user=<user>" (when given: the
// account the server runs as when the agent is root).
std::vector<InitCandidate> InitCandidates(const std::filesystem::path& runtime_root,
                                          const std::filesystem::path& data_dir,
                                          const std::filesystem::path& tmp_dir,
                                          const std::string& user);

// Initialises the data folder D for the runtime root R. An initialised D is
// left as it is. Otherwise D is emptied and made again ("create data dir:
// ..."); a MySQL runtime without mysql_install_db whose own R/data holds
// "mysql" is copied; else each candidate is tried in order on an emptied D
// (as root, D and `tmp_dir` handed to the database account first) until one
// exits with 0 and leaves D initialised. Each failure is logged ("init failed
// (<name>): exit=<status> output:\n<output>"). No candidate: "no
// initialisation executable found under <R>". All failed: D is removed and
// the last one's "<name> failed: <status>\n<output>" is returned.
Status InitializeInstanceDataDir(const std::filesystem::path& runtime_root,
                                 const std::filesystem::path& data_dir,
                                 const std::filesystem::path& tmp_dir = {});

// (major, minor, patch) of a version text: trimmed, split at "." into at most
// three parts (the third keeps further dots), each part trimmed and read as a
// decimal number, 0 when it is none; missing parts are 0.
std::tuple<int, int, int> ParseVersionParts(std::string_view version);

// Whether MySQL of this version knows CREATE USER IF NOT EXISTS (5.7.6 on).
bool MysqlSupportsCreateUserIfNotExists(std::string_view version);

// The statements that give a new instance its accounts: root at 127.0.0.1
// and localhost, and "zentrova" at 127.0.0.1, localhost and "%", all with
// `password` and all privileges with the grant option; every other root
// account the install programs made (at ::1, at the machine's name) gets
// `password` too, so that no account reaches the server as superuser
// without it. The account-statement form (CREATE USER IF NOT EXISTS, ALTER
// USER so that a reused data folder takes the current password, GRANT; the
// other root accounts by ALTER USER IF EXISTS, the one at the machine's
// name through a prepared statement) for every engine but "mysql" (case
// ignored) and for MySQL 5.7.6 on; the GRANT ... IDENTIFIED BY form for
// older MySQL, where an UPDATE of mysql.user gives every root account the
// password. Lines end with a line feed; backslashes and single quotes in the
// password are escaped.
std::string BuildBootstrapUsersSQL(std::string_view engine, std::string_view version,
                                   std::string_view password);

// The server and client programs of the runtime: for engine "mariadb"
// R/bin/mariadbd (mariadb), else or as the fallback R/bin/mysqld (mysql).
// "no server executable found under <R/bin>", "no client executable found
// under <R/bin>".
Result<std::filesystem::path> PickServerExe(std::string_view engine,
                                            const std::filesystem::path& runtime_root);
Result<std::filesystem::path> PickClientExe(std::string_view engine,
                                            const std::filesystem::path& runtime_root);

// The temporary server run: the server started on the my.ini, `data_dir`,
// `socket` and `port` ("--defaults-file=<my.ini> --console --port=<port>
// --datadir=<data_dir> --socket=<socket> --skip-name-resolve=0", and --user
// as root) through serverctl::Launch, in the agent's job (a server that ends
// while starting fails the run with its crash report: "start server: ...");
// ready when this very server holds the port, within 30 s ("server did not
// become ready on 127.0.0.1:<port>"); the statements of
// BuildBootstrapUsersSQL with the database account password fed to the
// client on its standard input over the socket file, logged in as root
// without a password (a data folder just initialised); when that fails, as
// the first that gets in (a "SELECT 1;" run) of root and then "zentrova"
// with the password (a data folder bootstrapped before), which the client
// gets in its environment (MYSQL_PWD), never on its command line; none
// does: the first failure, "bootstrap sql failed: <status>\n<output>"; then
// SHUTDOWN through the client as root with the password and up to
// `shutdown_bound` (30 s; tests pass less) for the server to exit. Every
// way out ends the server; one that had to be killed after the shutdown
// fails the run ("server did not shut down cleanly ..."), so the caller does
// not go on with a possibly damaged data folder. Blocks the calling thread
// for up to about a minute. The password is the one in `password_file`
// (DatabaseAccountPasswordAt; <root>/conf/database-password of the
// installation the database belongs to).
Status BootstrapInstanceUsers(std::string_view engine, std::string_view version,
                              const std::filesystem::path& runtime_root,
                              const std::filesystem::path& my_ini,
                              const std::filesystem::path& data_dir, int64_t port,
                              const std::filesystem::path& socket,
                              const std::filesystem::path& password_file,
                              std::chrono::seconds shutdown_bound = std::chrono::seconds(30));

// The performance keys every database instance's my.ini gets, in order.
const std::vector<std::pair<std::string, std::string>>& PerfTuningKeys();

// Appends each key of `table` that no line of the my.ini sets (a line, case
// ignored: optional blanks, the key, then "=", a blank or the line's end; a
// commented line does not count) as "key=value" and platform::TextLineEnd(),
// after the text with its trailing line ends removed and one line end. A
// missing file, or one with
// every key, is not written. One platform::EditFile.
Status AppendMissingMyIniKeys(const std::filesystem::path& path,
                              const std::vector<std::pair<std::string, std::string>>& table);

// AppendMissingMyIniKeys with PerfTuningKeys for every database instance in
// order whose iniPath is not blank; the first failure ends the run ("apply
// perf tuning for <id>: ..."). No configuration: "nil config passed to
// instances manager". Servers are not restarted.
Status ApplyPerfTuningToAllDatabaseInstances(const config::Config* config);

// The runtime root of a database program: the folder above its bin folder
// (or the program's own folder when that is not named bin), as the
// database engine runs it.
std::filesystem::path RuntimeRootOfProgram(const std::filesystem::path& program);

// The instance folder of a new database instance `db`, made by a creation
// or by the installation's first run: its data, logs, tmp and imports
// folders ("create data dir: ...", ...; as root the last three handed to the
// database account: "hand <dir> to the database account: ..."), the data
// folder initialised (InitializeInstanceDataDir: "initialise data dir:
// ..."), my.ini (MyIniText: "write my.ini: ..."), the accounts made by a
// temporary server on `bootstrap_port` with the record's data folder and
// socket file and the password of `password_file` (BootstrapInstanceUsers:
// "bootstrap users: ..."). Blocks for up to about a minute.
Status BuildDatabaseFolder(const config::DatabaseInstance& db, std::string_view engine,
                           std::string_view version, const std::filesystem::path& runtime_root,
                           int64_t bootstrap_port, const std::filesystem::path& password_file);

// Brings a database instance made by an earlier release in line with what a
// creation makes now: its imports folder (ImportsDir) made and, as
// root, handed to the database account; "secure_file_priv=<imports>"
// appended to its my.ini when no line sets the key (AppendMissingMyIniKeys);
// then its accounts made again by a temporary server
// (BootstrapInstanceUsers, on a port the system assigns, with the record's
// data folder and socket file <tmp>/mysqld.sock and the password of
// `password_file`), which gives every root account that password. An
// instance without its my.ini or an initialised data folder has nothing to
// secure: nothing is done. The instance's server must not be running.
// Failures: "imports dir: ...", "create imports dir: ...", "hand <dir> to
// the database account: ...", "write my.ini: ...", "bootstrap port: ...",
// "bootstrap users: ...". Blocks for up to about a minute.
Status SecureDatabaseInstance(const config::DatabaseInstance& db,
                              const std::filesystem::path& password_file);

}  // namespace zentrova::dbengine
