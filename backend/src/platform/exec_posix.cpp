#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/exec.h"

extern char** environ;

namespace zentrova::platform {

Error ReplaceProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::optional<std::vector<std::string>>& env) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const std::string& entry : *env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  // The libraries used on the way (libcurl) may have left SIGPIPE ignored,
  // which a new program would inherit; handled signals reset themselves.
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  execve(program.c_str(), argv.data(), env ? envp.data() : environ);
  return ErrnoError("exec " + program.string(), errno);
}

}  // namespace zentrova::platform
