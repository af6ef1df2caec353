#include "agent/shutdown.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/mutex.h"

namespace zentrova::agent {
namespace {
Mutex g_hook_mu;
std::function<void()> g_hook GUARDED_BY(g_hook_mu);
}  // namespace

void SetShutdownHook(std::function<void()> hook) {
  MutexLock lock(g_hook_mu);
  g_hook = std::move(hook);
}

void RunShutdownHook() {
  std::function<void()> hook;
  {
    MutexLock lock(g_hook_mu);
    hook = g_hook;
  }
  if (hook) hook();
}

void ExitProcess(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

void WaitForExit() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace zentrova::agent
