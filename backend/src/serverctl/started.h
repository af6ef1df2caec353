#pragma once

// The record of the server processes the agent started, for every engine's
// instances: each process named by its pid and start time (a later process
// that got the pid is not it), under its kind's word and its instance id.
// One record per engine registry: the agent's entry makes it and hands it to
// engines::All, which shares it with every engine's state
// (EngineState::started), so two registries keep theirs apart. Kept in a
// file when the agent holds the root (KeepIn): the next agent, after an
// update or a crash, knows the servers it finds running as Zentrova's.
//
// Thread safety: every member may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "serverctl/serverctl.h"

namespace zentrova::serverctl {

class StartedServers {
 public:
  StartedServers() = default;
  StartedServers(const StartedServers&) = delete;
  StartedServers& operator=(const StartedServers&) = delete;

  // Kept in `file` from this call on, and read from it first (a list of
  // {"kind", "id", "pid", "startTime"}; an unreadable one is logged and
  // replaced). Only the agent that holds the root calls it; without it the
  // record is kept in memory. An empty path: in memory from now on.
  void KeepIn(const std::filesystem::path& file) EXCLUDES(mu_);
  // A process started for the instance. Its server's end is news again (see
  // EndedByItself) from now on.
  void Remember(Kind kind, const std::string& id, int pid) EXCLUDES(mu_);

  // The end of the instance's server is asked for (a stop), or its start
  // failed and says so itself: the end of its processes is no news until
  // the next Remember of the instance. (Bookkeeping of the record, callable
  // where the record is only read.)
  void StopAsked(Kind kind, const std::string& id) const EXCLUDES(mu_);
  // Whether the instance's server ended by itself (it crashed, or was
  // killed behind the agent's back): a process started for it in this
  // agent's life, or found running at its start, is gone with its whole
  // group, and neither a stop, a failed start nor a new start came since.
  bool EndedByItself(Kind kind, const std::string& id) const EXCLUDES(mu_);

  // The started process a process belongs to.
  struct Owner {
    // The started process, which leads a process group of its number.
    int pid = 0;
    // It ended (a `kill -9` of a server's master), and the process asked
    // about is one it left behind in its group (workers that serve on).
    bool ended = false;
  };
  // The started process of the instance that `pid` is, or is one of its own:
  // a descendant of it, or a member of its process group; also once that
  // process ended, for the members of its group that outlive it (a group's
  // number goes to no new process while one of its members lives).
  std::optional<Owner> OwnerOf(Kind kind, const std::string& id, int pid) const EXCLUDES(mu_);
  // The same over every instance.
  std::optional<Owner> OwnerOfAny(int pid) const EXCLUDES(mu_);
  // Whether OwnerOf finds one.
  bool StartedFor(Kind kind, const std::string& id, int pid) const EXCLUDES(mu_);
  // Whether `pid` is, in that sense, a server of any instance.
  bool StartedForAny(int pid) const EXCLUDES(mu_);

  // Whether every one of the listening sockets `listeners` (inodes) is held
  // by a started process that runs: read from those processes' own
  // descriptors alone (platform::SocketsHeldBy), never from every
  // process's, so it costs a few directory reads. A socket that only the
  // workers a killed master left behind hold is not. The router asks it
  // of the sockets a web server's port reached.
  bool HoldListeners(std::span<const std::uint64_t> listeners) const EXCLUDES(mu_);

 private:
  // A process the agent started: its pid and start time name it.
  struct Process {
    int pid = 0;
    std::uint64_t start_time = 0;
  };

  using Key = std::pair<std::string, std::string>;

  // Drops the processes that ended with every member of their group (with
  // `note_ended`, an instance whose end was not asked for is noted in
  // ended_) and writes the rest to the file, when there is one.
  void Save(bool note_ended) REQUIRES(mu_);

  mutable Mutex mu_;
  // Keyed by the kind's word and the instance id.
  std::map<Key, std::vector<Process>> started_ GUARDED_BY(mu_);
  std::filesystem::path file_ GUARDED_BY(mu_);
  // Instances whose end was asked for, and ones whose processes ended by
  // themselves and were dropped from started_ since; both until the next
  // Remember of the instance.
  mutable std::set<Key> asked_ GUARDED_BY(mu_);
  std::set<Key> ended_ GUARDED_BY(mu_);
};

}  // namespace zentrova::serverctl
