#include "agent/routes.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "agent/shutdown.h"
#include "base/log.h"
#include "httpx/reply.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "platform/system.h"

namespace zentrova::agent {
namespace {

// The delayed exit and restart run detached on purpose: each ends the process
// (ExitProcess, which runs no destructors), so no owner could join them; what
// they use (the clean-up, the task store, the API server through
// hand_over_api_listener, whose owner never returns) lives until the process
// ends.
void StartDetachedTask(std::function<void()> body) { std::thread(std::move(body)).detach(); }

// Starts the agent program again, detached, as this process's account, with
// the API's listener as its descriptor 3.
Status StartAgain(const RouteOptions& restart, const platform::UniqueFd& listener) {
  const std::filesystem::path& program = restart.program;
  platform::SpawnOptions options;
  options.program = program;
  options.work_dir = restart.work_dir;
  options.lifetime = platform::Lifetime::kOutlivesAgent;
  options.env = platform::EnvironmentEntries();
  auto set = [&](const std::string& name, const std::string& value) {
    std::erase_if(*options.env,
                  [&](const std::string& entry) { return entry.starts_with(name + "="); });
    options.env->push_back(name + "=" + value);
  };
  // The new agent brings back the servers this clean-up ends.
  set(kRestartedVariable, "1");
  if (listener.valid()) {
    options.pass_fd = listener.get();
    set(platform::kHandedListenerVariable, "3");
  }
  auto child = platform::Spawn(options);
  if (!child) return Fail(child.error().Wrap("start " + program.string()));
  // The new agent outlives this one, which ends in a moment: nobody reaps it
  // but init.
  return {};
}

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
             [options, under_way = std::make_shared<std::atomic<bool>>(false)](
                 const httpx::Request&, httpx::Response& w) {
               if (under_way->load()) {
                 httpx::Json(w, 200, {{"ok", true}});
                 return;
               }
               if (options.check_restart) {
                 if (auto checked = options.check_restart(); !checked) {
                   httpx::Error(w, 400, "restart refused: " + checked.error().message());
                   return;
                 }
               }
               if (under_way->exchange(true)) {
                 httpx::Json(w, 200, {{"ok", true}});
                 return;
               }
               StartDetachedTask([options] {
                 std::this_thread::sleep_for(std::chrono::milliseconds(200));
                 // Nothing reaches this agent from here on: a request now waits for
                 // the new one, rather than being served by an agent on its way out.
                 platform::UniqueFd listener;
                 if (options.hand_over_api_listener) {
                   if (auto handed = options.hand_over_api_listener(); handed) {
                     listener = std::move(*handed);
                   } else {
                     log::Printf("warn: restart: the API listener is not handed on: {}",
                                 handed.error().message());
                   }
                 }
                 if (options.record_running) options.record_running();
                 if (options.clean_up) options.clean_up();
                 if (auto s = StartAgain(options, listener); !s) {
                   log::Printf("warn: restart: {}", s.error().message());
                 }
                 ExitProcess(0);
               });
               httpx::Json(w, 200, {{"ok", true}});
             });
}

}  // namespace zentrova::agent
