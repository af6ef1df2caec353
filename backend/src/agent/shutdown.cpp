/*
 * Flushes stdio by hand before std::_Exit, which runs no atexit handlers; WaitForExit sleeps
 * forever.
 */
#include "agent/shutdown.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace zentrova::agent {

void ExitProcess(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

void WaitForExit() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace zentrova::agent
