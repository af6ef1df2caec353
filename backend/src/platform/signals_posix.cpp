/*
 * Keeps termination signals pending by blocking them, then collects one with sigwait; both steps
 * use the same signal set.
 */
#include <signal.h>
#include <string.h>

#include "platform/signals.h"

namespace zentrova::platform {
namespace {
sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

std::string WaitForTerminationSignal() {
  sigset_t set = TerminationSet();
  int sig = 0;
  // sigwait reports failure through its return value, so anything but 0 means trying again.
  while (sigwait(&set, &sig) != 0) {
  }
  std::string name = SignalName(sig);
  return name.empty() ? "signal " + std::to_string(sig) : name;
}

std::string SignalName(int number) {
  // The abbreviation lacks the prefix: "KILL" for 9.
  const char* abbrev = sigabbrev_np(number);
  return abbrev ? std::string("SIG") + abbrev : std::string();
}

}  // namespace zentrova::platform
