/*
 * Checks the exact status, body and headers of the job routes. Most requests go straight into the
 * mux through Call, with a settable clock and a fixed time zone that make ids and times
 * predictable. The last test sends a request through a listening server instead, because the
 * server adds the Content-Type that the handlers leave out.
 */
#include "jobs/routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "httpx/server.h"
#include "testing/test_support.h"

namespace zentrova::jobs {
namespace {

using namespace std::chrono_literals;

// 2026-09-23 20:33:49.1234 UTC.
const Clock::time_point kT0 = Clock::time_point(1790195629s) + 123400000ns;

// Local time is two hours ahead of UTC, so the offsets are visible.
struct JobsRoutesTest : ::testing::Test {
  JobsRoutesTest() {
    setenv("TZ", "<+02>-2", 1);
    tzset();
  }
  ~JobsRoutesTest() override {
    unsetenv("TZ");
    tzset();
  }

  // Serves one request in memory, so the response holds just what the mux and the handler wrote.
  // `path` and `target` are set alike, as these requests have no query.
  httpx::Response Call(std::string method, const std::string& path, std::string body = "") {
    httpx::Request r;
    r.method = std::move(method);
    r.path = r.target = path;
    r.body = std::move(body);
    httpx::Response w;
    mux.Serve(r, w);
    return w;
  }

  // The order of these members matters: the table's clock reads `now`, and the handlers in `mux`
  // refer to `table`, so each is destroyed before what it uses.
  std::atomic<Clock::time_point> now{kT0};
  Table table{[this] { return now.load(); }};
  httpx::Mux mux;
};

TEST_F(JobsRoutesTest, RouteReplies) {
  Register(table, mux);
  Job running = table.NewCancelable("install-binary", "Install PHP", "Downloading zip file…");
  // The clock advances between the steps, so the second job starts at 22:33:50.1234 local time and
  // finishes at 22:33:51.1234, and the list order is settled by the start times.
  now = kT0 + 1s;
  Job finished = table.NewCancelable("install-binary", "Install Node", "Starting…");
  now = kT0 + 2s;
  table.MarkDone(finished.record.id);
  const std::string running_json =
      R"({"id":"20260923-223349.123400000","kind":"install-binary","title":"Install PHP",)"
      R"("message":"Downloading zip file…","done":false,"cancelable":true,)"
      R"("started":"2026-09-23T22:33:49.1234+02:00"})";
  const std::string finished_json =
      R"({"id":"20260923-223350.123400000","kind":"install-binary","title":"Install Node",)"
      R"("message":"Starting…","done":true,"cancelable":true,)"
      R"("started":"2026-09-23T22:33:50.1234+02:00","finished":"2026-09-23T22:33:51.1234+02:00"})";

  // The cases share one table and run in order. Those that expect both jobs, and the cancelling of
  // the finished one, must come before "remove finished", which drops it. The last case cancels
  // the running job, yet its record stays unchanged in the reply because no job code marks its
  // end. The keys "JOBID" and "jobID" are accepted for "jobId", blanks around an id are trimmed
  // and additional keys are ignored.
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
    std::string reply;
  } cases[] = {
      {"list", "GET", "/v1/jobs/list", "", 200,
       R"({"jobs":[)" + running_json + "," + finished_json + "]}\n"},
      {"list any method", "DELETE", "/v1/jobs/list", "", 200,
       R"({"jobs":[)" + running_json + "," + finished_json + "]}\n"},
      {"cancel no body", "POST", "/v1/jobs/cancel", "", 400, "invalid json body\n"},
      {"cancel not json", "POST", "/v1/jobs/cancel", "{jobId:", 400, "invalid json body\n"},
      {"cancel not an object", "POST", "/v1/jobs/cancel", R"(["x"])", 400, "invalid json body\n"},
      {"cancel id not text", "POST", "/v1/jobs/cancel", R"({"jobId":5})", 400,
       "invalid json body\n"},
      {"cancel no id", "POST", "/v1/jobs/cancel", R"({"other":"x"})", 400, "jobId is required\n"},
      {"cancel null id", "POST", "/v1/jobs/cancel", R"({"jobId":null})", 400,
       "jobId is required\n"},
      {"cancel blank id", "POST", "/v1/jobs/cancel", R"({"jobId":" \t "})", 400,
       "jobId is required\n"},
      {"remove blank id", "POST", "/v1/jobs/remove", R"({"JOBID":""})", 400, "jobId is required\n"},
      {"cancel unknown", "POST", "/v1/jobs/cancel", R"({"jobId":"20000101-000000.000000000"})", 404,
       "job not found or not cancelable\n"},
      {"cancel finished", "POST", "/v1/jobs/cancel", R"({"jobId":")" + finished.record.id + "\"}",
       404, "job not found or not cancelable\n"},
      {"remove unknown", "POST", "/v1/jobs/remove", R"({"jobId":"nope"})", 200,
       R"({"jobs":[)" + running_json + "," + finished_json + R"(],"ok":true})" + "\n"},
      {"remove finished", "GET", "/v1/jobs/remove", R"({"jobId":")" + finished.record.id + "\"}",
       200, R"({"jobs":[)" + running_json + R"(],"ok":true})" + "\n"},
      {"cancel running, page's key, blanks", "POST", "/v1/jobs/cancel",
       R"({"jobID":"  )" + running.record.id + R"( ","extra":1})", 200,
       R"({"jobs":[)" + running_json + R"(],"ok":true})" + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Call(c.method, c.path, c.body);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.reply);
    // Successful replies have no Content-Type at this level, while error replies are labelled when
    // they are written.
    if (c.status == 200) {
      EXPECT_FALSE(w.headers.Has("Content-Type"));
    } else {
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
    }
  }
  // The reply to the last case looks the same as before the cancellation, so the token is what
  // proves that the stop was requested.
  EXPECT_TRUE(running.stop.stop_requested());
}

TEST_F(JobsRoutesTest, FreshTableOverTheRealServer) {
  Register(table, mux);
  httpx::Server server([this](const httpx::Request& r, httpx::Response& w) { mux.Serve(r, w); });
  // Port 0 lets the system choose a free port, which server.port() then reports.
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  std::thread serving([&] { EXPECT_TRUE(server.Serve()); });

  auto res = testing::Http(server.port(), "GET", "/v1/jobs/list");
  EXPECT_EQ(res.status, 200);
  // An empty table must give an empty array, not null or a missing key.
  EXPECT_EQ(res.body, "{\"jobs\":[]}\n");
  EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");

  // Close makes Serve return, which lets the thread end. Without the join, destroying a thread
  // that is still joinable would terminate the program.
  server.Close();
  serving.join();
}

}  // namespace
}  // namespace zentrova::jobs
