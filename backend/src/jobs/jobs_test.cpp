#include "jobs/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <thread>

#include "base/json.h"
#include "httpx/server.h"
#include "testing/test_support.h"

namespace zentrova::jobs {
namespace {

using namespace std::chrono_literals;

// 2026-09-23 20:33:49.1234 UTC.
const Clock::time_point kT0 = Clock::time_point(1790195629s) + 123400000ns;

std::string Encode(const boost::json::object& o) {
  auto text = json::Encode(o);
  return text ? *text : "<encode failed>";
}

// Local time is two hours ahead of UTC, so the offsets are visible.
struct JobsTest : ::testing::Test {
  JobsTest() {
    setenv("TZ", "<+02>-2", 1);
    tzset();
  }
  ~JobsTest() override {
    unsetenv("TZ");
    tzset();
  }

  httpx::Response Call(std::string method, const std::string& path, std::string body = "") {
    httpx::Request r;
    r.method = std::move(method);
    r.path = r.target = path;
    r.body = std::move(body);
    httpx::Response w;
    mux.Serve(r, w);
    return w;
  }

  std::atomic<Clock::time_point> now{kT0};
  Table table{[this] { return now.load(); }};
  httpx::Mux mux;
};

TEST_F(JobsTest, RecordFormThroughItsLife) {
  const std::string started = R"("started":"2026-09-23T22:33:49.1234+02:00")";
  struct Case {
    const char* name;
    std::function<void(Table&, const std::string&)> act;
    std::string want;
  } cases[] = {
      {"created", [](Table&, const std::string&) {},
       R"({"id":"20260923-223349.123400000","kind":"install-binary","title":"Install PHP",)"
       R"("message":"Starting…","done":false,"cancelable":true,)" +
           started + "}\n"},
      {"progress", [](Table& t, const std::string& id) { t.UpdateMessage(id, "Unzipping…"); },
       R"({"id":"20260923-223349.123400000","kind":"install-binary","title":"Install PHP",)"
       R"("message":"Unzipping…","done":false,"cancelable":true,)" +
           started + "}\n"},
      {"done", [](Table& t, const std::string& id) { t.MarkDone(id); },
       R"({"id":"20260923-223349.123400000","kind":"install-binary","title":"Install PHP",)"
       R"("message":"Starting…","done":true,"cancelable":true,)" +
           started + R"(,"finished":"2026-09-23T22:33:51+02:00"})" + "\n"},
      {"error", [](Table& t, const std::string& id) { t.MarkError(id, "download failed: x"); },
       R"({"id":"20260923-223349.123400000","kind":"install-binary","title":"Install PHP",)"
       R"("message":"Starting…","done":true,"error":"download failed: x","cancelable":true,)" +
           started + R"(,"finished":"2026-09-23T22:33:51+02:00"})" + "\n"},
      {"cancelled without message", [](Table& t, const std::string& id) { t.MarkCancelled(id); },
       R"({"id":"20260923-223349.123400000","kind":"install-binary","title":"Install PHP",)"
       R"("message":"Cancelled","done":true,"cancelled":true,"cancelable":true,)" +
           started + R"(,"finished":"2026-09-23T22:33:51+02:00"})" + "\n"},
      {"cancelled with message",
       [](Table& t, const std::string& id) {
         t.MarkCancelled(id, "Cancelled - partial download removed.");
       },
       R"({"id":"20260923-223349.123400000","kind":"install-binary","title":"Install PHP",)"
       R"("message":"Cancelled - partial download removed.","done":true,"cancelled":true,)"
       R"("cancelable":true,)" +
           started + R"(,"finished":"2026-09-23T22:33:51+02:00"})" + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table t([this] { return now.load(); });
    now = kT0;
    Job job = t.NewCancelable("install-binary", "Install PHP", "Starting…");
    EXPECT_EQ(job.record.id, "20260923-223349.123400000");
    now = kT0 + 1876600000ns;  // 22:33:51 local, a whole second
    c.act(t, job.record.id);
    auto list = t.List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(Encode(ToJSON(list[0])), c.want);
  }
}

TEST_F(JobsTest, TimesInUTCEndWithZ) {
  setenv("TZ", "UTC", 1);
  tzset();
  Job job = table.NewCancelable("download-update", "Downloading Zentrova update", "Starting…");
  EXPECT_EQ(job.record.id, "20260923-203349.123400000");
  EXPECT_EQ(ToJSON(job.record).at("started").as_string(), "2026-09-23T20:33:49.1234Z");
}

TEST_F(JobsTest, ListedOldestFirst) {
  // Creation order and start order differ (the clock was turned back between
  // the two), so only sorting by start time gives this order.
  now = kT0 + 5s;
  Job later = table.NewCancelable("k", "later", "");
  now = kT0;
  Job earlier = table.NewCancelable("k", "earlier", "");
  EXPECT_NE(later.record.id, earlier.record.id);
  auto list = table.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].title, "earlier");
  EXPECT_EQ(list[1].title, "later");
}

TEST_F(JobsTest, CancelStopsTheTokenUntilTheJobEnds) {
  Job job = table.NewCancelable("k", "t", "m");
  EXPECT_FALSE(job.stop.stop_requested());
  EXPECT_TRUE(table.Cancel(job.record.id));
  EXPECT_TRUE(job.stop.stop_requested());
  EXPECT_FALSE(table.List()[0].done);  // the job marks itself
  table.MarkCancelled(job.record.id);
  EXPECT_FALSE(table.Cancel(job.record.id));
  EXPECT_FALSE(table.Cancel("no-such-job"));
}

// A running job is cancelled by its removal and leaves the table when it
// ends, however it ends; an ended job leaves at once.
TEST_F(JobsTest, RemovingARunningJobCancelsItAndDropsItWhenItEnds) {
  const std::function<void(Table&, const std::string&)> ends[] = {
      [](Table& t, const std::string& id) { t.MarkCancelled(id); },
      [](Table& t, const std::string& id) { t.MarkDone(id); },
      [](Table& t, const std::string& id) { t.MarkError(id, "failed"); },
  };
  for (const auto& end : ends) {
    Job job = table.NewCancelable("k", "t", "m");
    table.Remove(job.record.id);
    EXPECT_TRUE(job.stop.stop_requested());
    table.Remove(job.record.id);  // again while it winds down
    table.UpdateMessage(job.record.id, "cleaning up");
    auto list = table.List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].done);
    EXPECT_EQ(list[0].message, "cleaning up");
    end(table, job.record.id);
    EXPECT_TRUE(table.List().empty());
    EXPECT_FALSE(table.Cancel(job.record.id));
  }

  Job ended = table.NewCancelable("k", "t", "m");
  table.MarkDone(ended.record.id);
  table.Remove(ended.record.id);
  EXPECT_TRUE(table.List().empty());
  EXPECT_FALSE(ended.stop.stop_requested());
  table.Remove("no-such-job");
}

// The cancel function runs outside the lock: a job that ends from its stop
// callback is gone when Remove returns.
TEST_F(JobsTest, RemovedJobMayEndFromItsStopCallback) {
  Job job = table.NewCancelable("k", "t", "m");
  std::stop_callback on_stop(job.stop, [&] { table.MarkCancelled(job.record.id); });
  table.Remove(job.record.id);
  EXPECT_TRUE(table.List().empty());
}

TEST_F(JobsTest, RouteReplies) {
  table.Register(mux);
  Job running = table.NewCancelable("install-binary", "Install PHP", "Downloading zip file…");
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
    if (c.status == 200) {
      EXPECT_FALSE(w.headers.Has("Content-Type"));
    } else {
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
    }
  }
  EXPECT_TRUE(running.stop.stop_requested());
}

TEST_F(JobsTest, FreshTableOverTheRealServer) {
  table.Register(mux);
  httpx::Server server([this](const httpx::Request& r, httpx::Response& w) { mux.Serve(r, w); });
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  std::thread serving([&] { EXPECT_TRUE(server.Serve()); });

  auto res = testing::Http(server.port(), "GET", "/v1/jobs/list");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"jobs\":[]}\n");
  EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");

  server.Close();
  serving.join();
}

TEST_F(JobsTest, ProcessWideTable) {
  httpx::Mux m;
  Register(m);
  Job job = NewCancelable("k", "process-wide", "m");
  UpdateMessage(job.record.id, "m2");
  EXPECT_TRUE(Cancel(job.record.id));
  MarkCancelled(job.record.id);
  httpx::Request r;
  r.method = "GET";
  r.path = "/v1/jobs/list";
  httpx::Response w;
  m.Serve(r, w);
  EXPECT_NE(w.body.find("\"title\":\"process-wide\""), std::string::npos) << w.body;
  Remove(job.record.id);
  for (const auto& s : List()) EXPECT_NE(s.id, job.record.id);
}

// A job that reacts to cancellation at once, from a stop callback, reports
// from inside the cancel function: Cancel must not hold the table lock then.
TEST_F(JobsTest, JobMayReportFromItsStopCallback) {
  Job job = table.NewCancelable("k", "t", "m");
  std::stop_callback on_stop(job.stop, [&] {
    table.MarkCancelled(job.record.id, "stopped at once");
    (void)table.List();
  });
  EXPECT_TRUE(table.Cancel(job.record.id));
  auto list = table.List();
  EXPECT_TRUE(list[0].cancelled);
  EXPECT_EQ(list[0].message, "stopped at once");
}

TEST(JobsConcurrencyTest, CancelRacingTheEnd) {
  Table table;
  for (int i = 0; i < 200; ++i) {
    Job job = table.NewCancelable("k", "t", "m");
    std::barrier sync(2);
    std::atomic<bool> cancelled{false};
    std::thread ender([&] {
      sync.arrive_and_wait();
      table.MarkDone(job.record.id);
    });
    std::thread canceller([&] {
      sync.arrive_and_wait();
      cancelled = table.Cancel(job.record.id);
    });
    ender.join();
    canceller.join();
    EXPECT_EQ(job.stop.stop_requested(), cancelled.load());
    EXPECT_FALSE(table.Cancel(job.record.id));
    table.Remove(job.record.id);
  }
  EXPECT_TRUE(table.List().empty());
}

TEST(JobsConcurrencyTest, IdsUniqueOnACoarseClock) {
  // Every job is created in the same clock tick.
  const Clock::time_point tick = Clock::now();
  Table table([tick] { return tick; });
  constexpr int kThreads = 8, kPerThread = 250;
  std::vector<std::vector<std::string>> ids(kThreads);
  {
    std::barrier sync(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        sync.arrive_and_wait();
        for (int i = 0; i < kPerThread; ++i) {
          ids[t].push_back(table.NewCancelable("k", "t", "m").record.id);
        }
      });
    }
  }
  std::set<std::string> unique;
  const std::regex form(R"(\d{8}-\d{6}\.\d{9})");
  for (const auto& list : ids) {
    for (const auto& id : list) {
      EXPECT_TRUE(std::regex_match(id, form)) << id;
      unique.insert(id);
    }
  }
  EXPECT_EQ(unique.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(table.List().size(), size_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace zentrova::jobs
