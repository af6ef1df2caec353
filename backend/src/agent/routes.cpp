#include "agent/routes.h"

#include <chrono>
#include <thread>

#include "agent/shutdown.h"
#include "base/log.h"
#include "httpx/reply.h"
#include "platform/tasks.h"

namespace zentrova::agent {
namespace {

// The delayed exit and restart run detached on purpose: each ends the process
// (ExitProcess, which runs no destructors), so no owner could join them; what
// they use (the clean-up, the task store, the API server through
// hand_over_api_listener, whose owner never returns) lives until the process
// ends.
void StartDetachedTask(std::function<void()> body) { std::thread(std::move(body)).detach(); }

}  // namespace

void Register(httpx::Mux& mux, RouteOptions options) {
  using httpx::Method;
  using httpx::WrongMethod;
  mux.Handle({"/v1/agent/exit", Method::kPost, WrongMethod::kUsePost},
             [clean_up = options.clean_up](const httpx::Request&, httpx::Response& w) {
               StartDetachedTask([clean_up] {
                 std::this_thread::sleep_for(std::chrono::milliseconds(150));
                 if (clean_up) clean_up();
                 ExitProcess(0);
               });
               httpx::Json(w, 200, {{"ok", true}});
             });

  mux.Handle({"/v1/agent/restart", Method::kPost, WrongMethod::kUsePost},
             [options](const httpx::Request&, httpx::Response& w) {
               StartDetachedTask([options] {
                 std::this_thread::sleep_for(std::chrono::milliseconds(200));
                 if (options.clean_up) options.clean_up();
                 platform::UniqueFd listener;
                 if (options.hand_over_api_listener) {
                   if (auto handed = options.hand_over_api_listener(); handed) {
                     listener = std::move(*handed);
                   } else {
                     log::Printf("warn: restart: the API listener is not handed on: {}",
                                 handed.error().message());
                   }
                 }
                 if (auto s = platform::RunTask(platform::kAgentTask,
                                                listener.valid() ? listener.get() : -1);
                     !s) {
                   log::Printf("warn: restart: {}", s.error().message());
                 }
                 ExitProcess(0);
               });
               httpx::Json(w, 200, {{"ok", true}});
             });
}

}  // namespace zentrova::agent
