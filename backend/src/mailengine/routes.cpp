#include <optional>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "config/store.h"
#include "httpx/reply.h"
#include "mailengine/internal.h"
#include "mailengine/mailengine.h"
#include "ports/ports.h"

namespace zentrova::mailengine {
namespace {
using namespace std::chrono_literals;

Mutex& LockOf(const config::MailServerInstance& inst) {
  return serverctl::InstanceLock(serverctl::Kind::kMail, inst.id);
}

// The instance named by the query key mailId. A missing id is answered here;
// a lookup failure is returned, each route words it itself.
std::optional<Result<config::MailServerInstance>> InstanceFromRequest(const config::Store& config,
                                                                      const httpx::Request& r,
                                                                      httpx::Response& w) {
  const std::string id(TrimSpace(r.QueryParam("mailId")));
  if (id.empty()) {
    httpx::Error(w, 400, "missing mailId");
    return std::nullopt;
  }
  return FindMailInstance(config, id);
}

// The start with lastRunning recorded afterwards, also when the catcher ran
// already. A failed record fails the start although the catcher runs: the
// restore at the next agent start would otherwise go by the old value
// without anyone knowing.
Status StartInstance(config::Store& config, const config::MailServerInstance& inst) {
  if (auto s = StartInstanceNoLastRunning(config, inst); !s) return s;
  return MutateMailServer(config, inst.id,
                          [](config::MailServerInstance& ms) { ms.last_running = true; });
}

// The route's start of a looked-up instance, under the instance's lock.
Status StartFound(config::Store& config, const Result<config::MailServerInstance>& found) {
  if (!found) return Fail(found.error());
  MutexLock lock(LockOf(*found));
  return StartInstance(config, *found);
}

void HandleStart(config::Store& config, const httpx::Request& r, httpx::Response& w) {
  auto found = InstanceFromRequest(config, r, w);
  if (!found) return;
  Status started = StartFound(config, *found);
  if (started) return httpx::Json(w, 200, {{"ok", true}});
  // Ports another instance or program holds are 409 and a port out of range
  // 400; everything else, the unknown instance and a catcher that never came
  // up included, is 500.
  switch (started.error().kind()) {
    case ErrorKind::kConflict:
      return httpx::Error(w, 409, started.error().message());
    case ErrorKind::kBadInput:
      return httpx::Error(w, 400, started.error().message());
    default:
      return httpx::Error(w, 500, started.error().message());
  }
}

void HandleStop(config::Store& config, const httpx::Request& r, httpx::Response& w) {
  auto found = InstanceFromRequest(config, r, w);
  if (!found) return;
  if (!*found) return httpx::Error(w, 404, found->error().message());
  const config::MailServerInstance& inst = **found;
  {
    MutexLock lock(LockOf(inst));
    // Another program on a port is left running (409) and a port out of
    // range is 400; any other failure to end the catcher is 504.
    if (auto s = StopInstance(inst); !s) {
      const ErrorKind kind = s.error().kind();
      const int status = kind == ErrorKind::kConflict   ? 409
                         : kind == ErrorKind::kBadInput ? 400
                                                        : 504;
      return httpx::Error(w, status, s.error().message());
    }
    // The catcher is gone whatever the document says; the next restore
    // would start it again, which is worth a line in the log.
    auto s = MutateMailServer(config, inst.id,
                              [](config::MailServerInstance& ms) { ms.last_running = false; });
    if (!s) {
      log::Printf("warn: mail server {}: record lastRunning false: {}", inst.id,
                  s.error().message());
    }
  }
  httpx::Json(w, 200, {{"ok", true}});
}

}  // namespace

void Register(httpx::Mux& mux, config::Store& config) {
  using httpx::Method;
  using httpx::WrongMethod;
  mux.Handle({"/v1/mailengine/start", Method::kPost, WrongMethod::kUsePost},
             [&config](const httpx::Request& r, httpx::Response& w) { HandleStart(config, r, w); });
  mux.Handle({"/v1/mailengine/stop", Method::kPost, WrongMethod::kUsePost},
             [&config](const httpx::Request& r, httpx::Response& w) { HandleStop(config, r, w); });
}

Status StartForRestore(const config::Store& config, const std::string& mail_id) {
  auto inst = FindMailInstance(config, mail_id);
  if (!inst) return Fail(std::move(inst.error()));
  MutexLock lock(LockOf(*inst));
  return StartInstanceNoLastRunning(config, *inst);
}

Status Restart(config::Store& config, const std::string& mail_id) {
  if (mail_id.empty()) return Fail(ErrorKind::kBadInput, "mailengine restart: empty mailID");
  auto found = FindMailInstance(config, mail_id);
  if (!found) return Fail(std::move(found.error()).Wrap("mailengine stop"));
  MutexLock lock(LockOf(*found));
  if (auto s = StopInstance(*found); !s) return Fail(std::move(s.error()).Wrap("mailengine stop"));
  if (auto s = StartInstance(config, *found); !s) {
    return Fail(std::move(s.error()).Wrap("mailengine start"));
  }
  return {};
}

}  // namespace zentrova::mailengine
