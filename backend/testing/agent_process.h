#pragma once

// The built agent program run as a process from a root folder laid out like
// an installation, for end-to-end tests.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "runtimes/binary.h"

namespace zentrova::testing {

// Lays out `root` with the built installer, as scripts/run.sh does, and
// returns the runtimes it recorded in binaries.yaml. The installer places
// `programs` (built programs, the agent folder's in <root>/agent) and the
// `zova` its build puts beside it (zentrova-install --programs <a folder of
// links to those> <root>), never the other programs the build links beside
// it: a test gets the hosts helper only when it names it. Throws
// std::runtime_error with the installer's output when it fails. `options`
// go before the root folder ("--user", "nobody").
std::vector<runtimes::Binary> RunInstaller(const std::filesystem::path& installer,
                                           const std::filesystem::path& root,
                                           const std::vector<std::filesystem::path>& programs = {},
                                           const std::vector<std::string>& options = {});

// The first runtime of that engine ("mariadb", "php", ...); throws when
// there is none.
runtimes::Binary RuntimeOf(const std::vector<runtimes::Binary>& list, std::string_view engine);

// Places a built program in <root>/agent under its file name, as the
// installer places it (install::PlaceProgram), for tests that need the
// agent's folder without a whole installation. Throws std::runtime_error
// when that fails.
void InstallProgram(const std::filesystem::path& root, const std::filesystem::path& program);
// The agent at <root>/agent/zentrova-agent: it finds its root folder from
// its own executable's place; zentrova-sendmail beside it when the build
// put one beside `agent_binary`.
void InstallAgent(const std::filesystem::path& root, const std::filesystem::path& agent_binary);

// How long a test waits for a started agent's API port. A start runs the
// migrations before the API listens, and one of them starts each database
// an earlier release made: under a second for a fresh installation on a
// quiet machine, more than ten seconds with such a database beside the
// browser tests. The wait ends as soon as the port opens.
inline constexpr std::chrono::seconds kAgentStart{60};

// A running agent (<root>/agent/zentrova-agent, working folder <root>/agent)
// with PATH=/usr/bin:/bin, ZENTROVA_TASK_DIR=<root>/tasks and the trust store
// in <root>/trust (bundle <root>/trust-bundle.crt, no update command), plus
// `extra_env` entries, which replace entries of the same name. A non-empty
// `prefix` is a command line the agent's path is appended to (a wrapper that
// sets limits or the user and then executes the rest, so pid() is still the
// agent's). Standard error is kept. Destroying it kills it (SIGKILL) unless it
// has ended.
class AgentProcess {
 public:
  explicit AgentProcess(const std::filesystem::path& root, std::vector<std::string> extra_env = {},
                        std::vector<std::string> prefix = {});
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // The exit code once the agent has ended within the bound (-signal when a
  // signal ended it); nullopt while it runs.
  std::optional<int> WaitExit(std::chrono::milliseconds bound);
  // What it wrote to standard error so far.
  std::string Stderr();
  int pid() const { return pid_; }

 private:
  int pid_ = 0;
  platform::UniqueFd stderr_;
  std::string stderr_text_;
  std::optional<int> exit_code_;
};

}  // namespace zentrova::testing
