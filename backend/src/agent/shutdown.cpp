#include "agent/shutdown.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace zentrova::agent {
namespace {
std::mutex g_hook_mu;
std::function<void()> g_hook;  // guarded by g_hook_mu
}  // namespace

void SetShutdownHook(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mu);
  g_hook = std::move(hook);
}

void RunShutdownHook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_hook;
  }
  if (hook) hook();
}

void ExitProcess(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace zentrova::agent
