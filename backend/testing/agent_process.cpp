/*
 * Lays out a root folder as an installation, starts the agent from it as a child process and
 * follows that child. The folder is filled either by running the installer, which also yields the
 * recorded runtimes, or by placing single programs; this has to happen before an AgentProcess is
 * made on the same root. That object then holds the child's pid and the read end of its standard
 * error. The stored exit code doubles as the mark that the child has been reaped: WaitExit sets it
 * and the destructor checks it.
 */
#include "testing/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "install/install.h"
#include "platform/process.h"
#include "runtimes/registry.h"
#include "testing/test_support.h"

namespace zentrova::testing {
namespace fs = std::filesystem;

void InstallProgram(const fs::path& root, const fs::path& program) {
  if (auto s = install::PlaceProgram(program, root / "agent" / program.filename()); !s) {
    throw std::runtime_error("place " + program.string() + ": " + s.error().message());
  }
}

void InstallAgent(const fs::path& root, const fs::path& agent_binary) {
  if (auto s = install::PlaceProgram(agent_binary, root / "agent" / "zentrova-agent"); !s) {
    throw std::runtime_error("place the agent: " + s.error().message());
  }
  // The program the web servers' PHP sends mail through, built beside the
  // agent.
  if (const fs::path sendmail = agent_binary.parent_path() / "zentrova-sendmail";
      fs::exists(sendmail)) {
    InstallProgram(root, sendmail);
  }
}

std::vector<runtimes::Binary> RunInstaller(const fs::path& installer, const fs::path& root,
                                           const std::vector<fs::path>& programs,
                                           const std::vector<std::string>& options) {
  // Has to outlive the installer run below, which reads the programs through the links in this
  // folder.
  TempDir links;
  std::vector<fs::path> placed = programs;
  if (const fs::path zova = installer.parent_path() / "zova"; fs::exists(zova)) {
    placed.push_back(zova);
  }
  for (const auto& program : placed) {
    // A relative link target would be resolved from the link's own folder, hence the absolute
    // path. Two programs with the same file name make the second create_symlink throw.
    fs::create_symlink(fs::absolute(program), links.path() / program.filename());
  }
  std::vector<std::string> args = {"--programs", links.path().string()};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(root.string());
  auto installed =
      platform::RunCommand({.program = installer, .args = args, .env = EnvironmentNotInvoked()},
                           std::chrono::minutes(2), platform::Capture::kCombined);
  // The first check covers a command that gave no result, the second an installer that ran and
  // ended with a non-zero code.
  if (!installed) throw std::runtime_error("zentrova-install: " + installed.error().message());
  if (installed->status.code != 0) throw std::runtime_error("zentrova-install: " + installed->out);
  auto list = runtimes::LoadBinariesFileAt(root / "binaries.yaml");
  if (!list) throw std::runtime_error("binaries.yaml: " + list.error().message());
  return *list;
}

runtimes::Binary RuntimeOf(const std::vector<runtimes::Binary>& list, std::string_view engine) {
  for (const auto& b : list) {
    if (b.engine == engine) return b;
  }
  throw std::runtime_error("no " + std::string(engine) + " runtime in binaries.yaml");
}

AgentProcess::AgentProcess(const fs::path& root, std::vector<std::string> extra_env,
                           std::vector<std::string> prefix) {
  // The stores the hosts helper writes are the test's own, never the
  // machine's, unless the test names others.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                  "ZENTROVA_TASK_DIR=" + (root / "tasks").string(),
                                  "ZENTROVA_TRUST_DIR=" + (root / "trust").string(),
                                  "ZENTROVA_TRUST_BUNDLE=" + (root / "trust-bundle.crt").string(),
                                  "ZENTROVA_TRUST_UPDATE=/bin/true"};
  for (const auto& entry : extra_env) {
    // The key keeps its '=', so "PATH=/x" replaces "PATH=/usr/bin:/bin" but would leave a
    // "PATH_EXTRA=..." entry alone. When extra_env names a variable twice, the later entry wins.
    std::string key = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(key); });
    env.push_back(entry);
  }
  platform::SpawnOptions options;
  options.program = root / "agent" / "zentrova-agent";
  if (!prefix.empty()) {
    // The prefix {"nice", "-n", "5"} gives the program nice with the arguments -n 5
    // <root>/agent/zentrova-agent. The agent's path has to be appended before program is
    // overwritten.
    options.args.assign(prefix.begin() + 1, prefix.end());
    options.args.push_back(options.program.string());
    options.program = prefix.front();
  }
  options.work_dir = root / "agent";
  options.env = env;
  options.stderr_mode = platform::StderrMode::kPipe;
  auto child = platform::Spawn(options);
  if (!child) throw std::runtime_error(child.error().message());
  pid_ = child->pid;
  // The pipe is made non-blocking so that Stderr() can return what has arrived while the agent
  // still runs.
  stderr_ = std::move(child->stderr_pipe);
  ::fcntl(stderr_.get(), F_SETFL, O_NONBLOCK);
}

// Without a stored exit code the child has not been reaped, so its pid still belongs to it even if
// it has ended. After reaping, the number could belong to another process and must not be
// signalled.
AgentProcess::~AgentProcess() {
  if (!exit_code_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> AgentProcess::WaitExit(std::chrono::milliseconds bound) {
  (void)WaitUntil(bound, [this] {
    int status = 0;
    // A child can be reaped only once, so a stored code stops further waitpid calls. An exit with
    // 3 is stored as 3, an end by SIGKILL as -9.
    if (!exit_code_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    return exit_code_.has_value();
  });
  return exit_code_;
}

// Drains the pipe until it is empty or closed and adds to the text kept from earlier calls, so
// each call returns the output from the start.
std::string AgentProcess::Stderr() {
  char buf[4096];
  ssize_t n;
  while ((n = ::read(stderr_.get(), buf, sizeof buf)) > 0)
    stderr_text_.append(buf, static_cast<size_t>(n));
  return stderr_text_;
}

}  // namespace zentrova::testing
