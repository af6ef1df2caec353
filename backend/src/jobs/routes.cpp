/*
 * Serves the job list and the remove and cancel actions as HTTP handlers over one shared Table.
 * Both actions read the job id from the body, change the table and then list it afresh, so the
 * reply shows the state after the action.
 */
#include "jobs/routes.h"

#include <boost/json/array.hpp>
#include <utility>
#include <vector>

#include "base/json.h"
#include "httpx/reply.h"

namespace zentrova::jobs {
namespace {

boost::json::array ListJson(const std::vector<JobStatus>& list) {
  boost::json::array out;
  out.reserve(list.size());
  for (const auto& status : list) out.push_back(ToJson(status));
  return out;
}

// These replies carry no Content-Type of their own: the server labels them
// "text/plain; charset=utf-8", as the pages have always received them.
void WriteJson(httpx::Response& w, const boost::json::object& reply) {
  // Sorting puts "jobs" before "ok", although the handlers name "ok" first; clients see the keys
  // in that order.
  auto encoded = json::Encode(json::Sorted(reply));
  if (!encoded) {
    httpx::Error(w, 500, "failed to encode JSON");
    return;
  }
  w.status = 200;
  w.body = std::move(*encoded);
}

}  // namespace

void Register(Table& table, httpx::Mux& mux) {
  mux.Handle({"/v1/jobs/list", httpx::Method::kAny},
             [&table](const httpx::Request&, httpx::Response& w) {
               WriteJson(w, {{"jobs", ListJson(table.List())}});
             });
  mux.Handle({"/v1/jobs/remove", httpx::Method::kAny},
             [&table](const httpx::Request& r, httpx::Response& w) {
               auto id = httpx::RequiredBodyText(r, w, "jobId");
               // RequiredBodyText has already written the 400 reply here, so the handler must
               // leave the response as it is.
               if (!id) return;
               table.Remove(*id);
               WriteJson(w, {{"ok", true}, {"jobs", ListJson(table.List())}});
             });
  mux.Handle({"/v1/jobs/cancel", httpx::Method::kAny},
             [&table](const httpx::Request& r, httpx::Response& w) {
               auto id = httpx::RequiredBodyText(r, w, "jobId");
               if (!id) return;
               // An unknown job and one that has already ended give the same 404.
               if (!table.Cancel(*id)) {
                 httpx::Error(w, 404, "job not found or not cancelable");
                 return;
               }
               WriteJson(w, {{"ok", true}, {"jobs", ListJson(table.List())}});
             });
}

}  // namespace zentrova::jobs
