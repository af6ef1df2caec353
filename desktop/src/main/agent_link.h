#pragma once

// The link to the background agent: where the root folder is, the agent's
// address from Zentrova.yaml, probing it, starting it detached as this
// program's own account when it is down (saying why when it does not come
// up), asking it to exit, and restarting it. Every request and wait is
// bounded. Thread-safe: the functions may run on any thread at once; the one
// shared state is the start lock, which keeps two callers from starting two
// agents. The requests block their caller (each runs its own event loop), so
// the GUI thread never calls them.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "main/status.h"

namespace zentrova::desktop {

inline constexpr char kConfigFileName[] = "Zentrova.yaml";
inline constexpr char kAgentProgram[] = "zentrova-agent";
inline constexpr int kDefaultApiPort = 39055;

// The folder of the running program (links resolved), or none.
std::optional<std::filesystem::path> ExecutableDir();

// The first of `exe_dir` and its four nearest ancestors that holds an entry
// named Zentrova.yaml.
std::optional<std::filesystem::path> FindRootFrom(const std::filesystem::path& exe_dir);

// FindRootFrom of the running program's folder. $ZENTROVA_DESKTOP_ROOT, when
// set, names the root folder instead (a root-folder override for a program
// installed outside the root).
std::optional<std::filesystem::path> FindRoot();

// The daemon.apiPort of a Zentrova.yaml text, or none when the text is not
// one YAML document with an integer 1024-65535 (not quoted) there: the
// agent refuses to start on any other port.
std::optional<int> ParseApiPort(const std::string& yaml_text);

// The agent's port: ParseApiPort of <root>/Zentrova.yaml, else 39055.
int AgentPort();

// "127.0.0.1:<port>".
std::string AgentAddress();

struct AgentStatus {
  bool running = false;
  std::string via = "none";  // "http", "tcp" or "none"
  std::string details_json;  // the status document; empty when absent
  // Why nothing was asked: the port is held by another account (HeldByOther).
  std::string held_by;

  // {"running":...,"via":"...","details":...|null}, and "heldBy":"..." when
  // set.
  std::string ToJson() const;
};

// The accounts (uids) of the listening sockets on `port` in the text of
// /proc/net/tcp or /proc/net/tcp6 that a connection to 127.0.0.1 reaches:
// bound to 127.0.0.1 or to every address (IPv4, IPv6 or IPv4-mapped). Rows
// not in the table's form are skipped.
std::vector<unsigned> ParseLoopbackListenerAccounts(const std::string& table, int port);

// Whether the listener on 127.0.0.1:port belongs to another account than
// root or this program's own: on an unprivileged port any local account may
// listen while the agent is down, and would receive what we send (the
// agent's token included). Its text when so ("Port 39055 is held by the
// account nobody, not by Zentrova's agent"); none when nobody listens or the
// listener is root's or ours.
std::optional<std::string> HeldByOther(int port);

struct HttpReply {
  int status = 0;
  std::string body;
};

// One HTTP/1.1 request to 127.0.0.1:port with "Connection: close", never
// through a proxy, redirects not followed; never sent when HeldByOther says
// another account holds the port (its text is the error). The connect is bounded by
// `connect_timeout`, the whole exchange by `total`. Any HTTP status is a
// reply; an error on any other failure (refused, time-out, malformed or
// oversized reply).
Result<HttpReply> LoopbackRequest(int port, const std::string& method, const std::string& target,
                                  const std::string& body,
                                  std::chrono::milliseconds connect_timeout,
                                  std::chrono::milliseconds total);

// Whether a TCP connection to 127.0.0.1:port opens within `timeout`.
bool TcpConnects(int port, std::chrono::milliseconds timeout);

// GET /v1/health (200 ms connect, 400 ms whole); when 2xx, GET /v1/status
// for the details; else a TCP connect of 150 ms. Nothing of it when another
// account holds the port: not running, `held_by` saying who. Never fails.
AgentStatus ProbeAgent();

// Probes until running or `wait` has passed (150 ms apart), then once more.
AgentStatus WaitForAgent(std::chrono::milliseconds wait);

// How long a start waits for the agent to answer, and how many of its last
// lines a failed start shows.
inline constexpr std::chrono::milliseconds kAgentStartWait{15000};
inline constexpr size_t kAgentLinesShown = 6;

// Starts <root>/agent/zentrova-agent when the probe says it is down
// (StartAgentProgram, as this program's own account), holding the start
// lock until it answers or fails, so a second caller finds it running
// instead of starting another. Errors: "Could not locate Zentrova root /
// agent exe", "Agent not found at <path>", the port's holder (HeldByOther),
// StartAgentProgram's.
Status EnsureAgentRunning();

// Starts the agent program `exe` as this program's own account, never with
// more rights: the agent runs as the session user, and the installation
// gave its program the right to bind ports 80 and 443. Detached in its own
// session, in its folder, with WatchedProgram's descriptors; then probes
// every 150 ms until it answers (success), it ends, or `wait` has passed.
// The agent keeps running after a wait that ran out. Errors:
//   "Failed to start agent: <exe>: <strerror's text>" (not started: missing,
//     not executable);
//   "Failed to start agent: it ended with exit code <n>" or "... with signal
//     <n> (<name>)", then ". Its last output:" and, each after a newline, the
//     last kAgentLinesShown lines it wrote to standard error, when it wrote
//     any;
//   "Failed to start agent: no answer at 127.0.0.1:<port> within <s> s",
//     with its last output the same way;
//   HeldByOther's text when another account holds the agent's port (the
//     agent could not listen), in place of the two above.
Status StartAgentProgram(const std::filesystem::path& exe, std::chrono::milliseconds wait);

// POST /v1/agent/exit (bounded as a whole), then up to 60 connection checks
// 150 ms apart until the port closes. Error: "Agent did not stop within
// timeout".
Status StopAgent();

// The start_agent command: EnsureAgentRunning.
Status StartAgent();

// StopAgent, then StartAgent when the stop succeeded.
Status RestartAgent();

}  // namespace zentrova::desktop
