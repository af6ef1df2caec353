#pragma once

// Another program taking a server's port while the server starts: between
// the agent's spawn (after every check the start makes first) and the
// server's own bind. A wrapper script stands in the server's place; once
// started it waits until this test program listens on the port, then execs
// the real server with its arguments, so the process the agent started
// becomes that server (same pid, the server's image name) and finds its port
// taken. The listener answers like the servers the engines probe: "+PONG"
// to a Redis PING, an HTTP status line to anything else.
//
// Not thread-safe; the listener runs on a thread of its own.

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace zentrova::testing {

class PortTakenAtSpawn {
 public:
  // Writes the executable `wrapper` (and a FIFO beside it) that execs
  // `server`. Arguments holding "-t" (a configuration test) go straight to
  // the server, without taking the port. The wrapper waits at most until
  // this object is destroyed; the server's process group is its own.
  PortTakenAtSpawn(const std::filesystem::path& wrapper, const std::filesystem::path& server,
                   int port);
  ~PortTakenAtSpawn();
  PortTakenAtSpawn(const PortTakenAtSpawn&) = delete;
  PortTakenAtSpawn& operator=(const PortTakenAtSpawn&) = delete;

  // Whether the wrapper ran and the port was taken for it.
  bool Taken() const { return taken_; }
  // The pid of the process the agent started (the wrapper, then the
  // server); 0 before the wrapper ran.
  int ServerPid() const { return pid_; }
  // Whether that process and every member of its process group are gone.
  bool NothingLeft() const;

 private:
  void Run();

  std::filesystem::path fifo_;
  std::filesystem::path pid_file_;
  int port_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> taken_{false};
  std::atomic<int> pid_{0};
  std::thread thread_;
};

}  // namespace zentrova::testing
