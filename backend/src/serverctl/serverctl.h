#pragma once

// The life of a server process that an engine runs for one instance, the
// same for web, database, cache and mail servers: the processes the agent started
// for the instance (started.h); the rule for who may be ended on an instance's port; the
// start itself (spawn, wait until the server is ready, end it and report
// when it is not); and the graceful stop. Each engine adds only what is its
// own: the command line, the readiness probe, the images that count as its
// server and how long a stop may take. The routes, restore, restart,
// lastRunning and port change built on these steps are engine.h's.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/store.h"
#include "platform/process.h"
#include "procwatch/procwatch.h"

namespace zentrova::serverctl {

using std::chrono::milliseconds;

// The kind of instance, named by the word of its list in the configuration
// (config::InstanceList::word: "web", "db", "mail", "cache"), which is also
// the word the started servers' file records. Each engine defines its own
// (its package's `kKind`); ids are unique only within a kind. The word is a
// view: give it one that lives as long as the program (a literal).
class Kind {
 public:
  constexpr explicit Kind(std::string_view word) : word_(word) {}
  constexpr std::string_view word() const { return word_; }
  friend constexpr bool operator==(const Kind& a, const Kind& b) { return a.word_ == b.word_; }

 private:
  std::string_view word_;
};

// The record of the servers the agent started (started.h): shared by every
// engine's state and passed to the steps below that remember a start or ask
// whose a process is.
class StartedServers;

// The command line of one server: what the engine starts and what the test
// kit runs by hand.
struct ServerCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path work_dir;
  // "KEY=VALUE" entries; nullopt: the agent's own environment.
  std::optional<std::vector<std::string>> env;
  procwatch::Console console = procwatch::Console::kNoWindow;
  // The account it runs as (platform::SpawnOptions::user); empty: the
  // agent's. For servers that do not drop root themselves.
  std::string user;

  platform::SpawnOptions ToSpawnOptions() const;
};

// When a started server counts as ready: `probe` is asked until it says yes
// or `timeout` has passed (probing at once, every 10 ms for the first two
// seconds, then every `poll`). With a `port`, an answer counts only when the
// port is held by the started process or a process of its own (a
// descendant, a member of its process group: nginx's workers, the node a
// launcher became) and that process is still running: a port that another
// program took while the server started is no readiness, so the start waits
// on (at `poll`'s pace) until the server holds the port, ends or the time is
// up. Who holds the port is looked up only once the probe has answered.
// `failure` is the text of a server that never became ready ("port 6379 not
// healthy after 15s").
struct Readiness {
  std::function<bool()> probe;
  // The port the server listens on; 0: the probe alone decides.
  int64_t port = 0;
  milliseconds timeout{std::chrono::seconds(15)};
  milliseconds poll{120};
  std::string failure;
  // With a `port`: an answer counts only once a process of the server's own
  // other than the started one holds the port (Apache's children, which its
  // master forks only when every file it needs is open): a master that
  // bound its port and then fails to open a log is not ready.
  bool held_by_child = false;
};

// The three probes below set Readiness::port to their port.
// A TCP connect to 127.0.0.1:<port> within 300 ms succeeds.
Readiness PortOpens(int64_t port, milliseconds timeout);
// An HTTP GET / on 127.0.0.1:<port> gets any answer within 1 s; polls every
// 150 ms; "port <port> not healthy after <timeout>".
Readiness AnswersHttp(int64_t port, milliseconds timeout);
// A connection within 500 ms; with `redis`, "PING" answered "+PONG" (or
// "-NOAUTH": a password is set) within 1 s. Polls every 150 ms; "port <port>
// not healthy after <timeout>".
Readiness AcceptsTcp(int64_t port, milliseconds timeout, bool redis);

struct Launched {
  int pid = 0;
  std::shared_ptr<procwatch::Monitor> monitor;
};

// Why a start failed.
struct LaunchFailure {
  enum class Stage {
    kSpawn,     // the program could not be started: `error` is the start error
    kCrashed,   // it ended before it was ready: `error` is the crash report
    kNotReady,  // it did not become ready in time and was ended: `error` is
                // Readiness::failure (kTimeout)
    kTaken,     // another program held Readiness::port when the time was up;
                // the server was ended: `error` is kConflict InUseText
  };
  Stage stage = Stage::kSpawn;
  int pid = 0;
  Error error{ErrorKind::kInternal, ""};
};

struct LaunchOptions {
  Kind kind{""};
  std::string id;
  // The program's name in a crash report ("mysqld", "redis").
  std::string name;
  ServerCommand command;
  Readiness ready;
  // How long the process group of a server that never became ready is
  // given to end before it is killed.
  milliseconds stop_grace{std::chrono::seconds(5)};
  // A listening socket the server gets as its standard input (php-cgi's
  // FastCGI socket, made by the caller); -1: /dev/null. Stays the caller's.
  int stdin_fd = -1;
};

// Starts the server detached (procwatch::StartDetached; the process joins
// the agent's job), remembers it for the instance in `started` and waits
// until it is ready (Readiness: on its port, the server itself answers). A
// server that ends before that is reported with its crash report (a port
// another program took shows there: "Address already in use"); one that is
// still not ready when the time is up is ended, with everything it started,
// before the failure is returned, so a failed start never leaves a process
// behind.
std::expected<Launched, LaunchFailure> Launch(StartedServers& started,
                                              const LaunchOptions& options);

// What holds a port, as an instance's stop sees it.
struct PortHolder {
  int pid = 0;  // 0: nobody
  std::string image;
  // The accounts of the listening sockets (platform::LoopbackListenerAccounts);
  // empty when they cannot be told.
  std::vector<unsigned> accounts;
};
PortHolder HolderOf(int64_t port);

// Whether the holder is the instance's server: a process Zentrova started
// for it (`started`'s StartedFor). Whatever else listens there is not,
// whoever runs it and whatever its name: the developer's own "php -S", another account's
// "nginx", the system's MariaDB.
bool IsInstanceServer(const StartedServers& started, Kind kind, const std::string& id,
                      const PortHolder& holder);

// "port 8080 held by node (PID 42)" ("an unknown program" without an image):
// how the status names a holder that is not the instance's server.
std::string HeldByText(int64_t port, const PortHolder& holder);

// What holds `port`, as a loopback client reaches it, when it is not a
// server Zentrova started whose own process runs: "port 8080 held by node
// (PID 42)", "port 8080 held by httpd (PID 42), left behind by a web
// server whose main process ended", "port 8080 held by a program of <account>",
// "port 8080 held by another program" (also when nothing listens any
// more); "" when it is such a server. Finding a socket's process reads every process's
// descriptors: the answer is kept for the listening sockets it was found for
// (their inodes), which stay the same while the same server listens, and
// asked again once the server's process it named ended. Thread-safe.
std::string ForeignHolder(const StartedServers& started, int port);

// Ends the process tree holding `port` when it is the instance's server
// (IsInstanceServer): SIGTERM, then SIGKILL for what is left after `grace`.
// When the server's own process ended and what holds the port is what it
// left in its process group (the workers of a killed master), the group is
// ended so (EndLeftBehind).
// Another holder is left alone: kConflict "port <port> is held by <image>
// (PID <pid>), not by this <what>" ("an unknown program" without an image).
// Nobody holding the port is success.
Status EndPortHolder(const StartedServers& started, Kind kind, const std::string& id, int64_t port,
                     std::string_view what, milliseconds grace);

// Ends the processes left in the process group `group` of a started server
// whose own process ended: SIGTERM to the group, SIGKILL to what is left of
// it after `grace`. A group that is gone is success.
Status EndLeftBehind(int group, milliseconds grace);

// Waits up to `timeout` until nobody listens on `port` any more, read from
// the listener table (ports::WaitPort's closed state), never from a
// connection that timed out: a server whose queue is full still holds its
// port. kTimeout "port <port> not closed after <timeout>; still held by
// <image> (PID <pid>)" (the holder when it can be told) otherwise.
Status WaitPortFree(int64_t port, milliseconds timeout);

// The last `n` pieces of the file cut at line feeds; "" when it cannot be
// read or is empty.
std::string TailFile(const std::filesystem::path& path, int n);

// "port 3306 is already in use by PID 42 (nginx)", or without an image
// "port 3306 is already in use by PID 42".
std::string InUseText(int64_t port, const PortHolder& holder);

// How a port assigned to another instance of the configuration is named:
// the web and database engines say "port 3306 is already assigned to
// database server db-1 (Main)" ("web server", else "inside Zentrova"); the
// cache and mail engines use the instance's kind word ("port 6379 is already
// assigned to cache cache-1 (Redis)").
enum class AssignedWording { kServerNames, kKindWord };

// kConflict when an instance other than `id` is configured on the port in
// `config`.
Status CheckNotAssigned(const config::Store& config, int64_t port, const std::string& id,
                        AssignedWording wording);

// The body of the engines' port routes: one JSON object with the instance id
// under `id_key` (text), "port" (a whole number) and "restart" (true or
// false), keys matched without regard to case; a member that is absent or
// null stays unset. Nothing when the body does not decode so (another type, a
// fraction, a number beyond 64 bits).
struct PortRequest {
  std::string id;
  int64_t port = 0;
  bool restart = false;
};
std::optional<PortRequest> DecodePortRequest(std::string_view body, std::string_view id_key);

}  // namespace zentrova::serverctl
