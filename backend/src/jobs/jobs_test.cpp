/*
 * Drives Table through the life of its jobs and checks the records it lists, the stop tokens it
 * hands out and its behaviour under threads. The fixture tests replace the clock with the `now`
 * member and fix the time zone, so ids and times can be compared as exact text. The later tests
 * use real threads: jobs run by Start, a race between Cancel and MarkDone, and ids created at one
 * instant. In these tests a cancellation only requests a stop, and a record becomes done when the
 * job calls one of the Mark functions.
 */
#include "jobs/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <ctime>
#include <future>
#include <regex>
#include <set>
#include <stop_token>
#include <thread>

#include "base/json.h"
#include "testing/test_support.h"

namespace zentrova::jobs {
namespace {

using namespace std::chrono_literals;

// 2026-09-23 20:33:49.1234 UTC.
const Clock::time_point kT0 = Clock::time_point(1790195629s) + 123400000ns;

std::string Encode(const boost::json::object& o) {
  // A failed encoding becomes a fixed text, so the comparison fails visibly instead of an empty
  // result being dereferenced.
  auto text = json::Encode(o);
  return text ? *text : "<encode failed>";
}

// Local time is two hours ahead of UTC, so the offsets are visible.
struct JobsTest : ::testing::Test {
  JobsTest() {
    // POSIX counts this offset westwards, so "-2" puts local time two hours ahead: 20:33:49 UTC is
    // shown as 22:33:49+02:00. tzset makes the C library take up the changed variable.
    setenv("TZ", "<+02>-2", 1);
    tzset();
  }
  ~JobsTest() override {
    unsetenv("TZ");
    tzset();
  }

  // Declared before `table`, whose clock reads it, so it is built first and destroyed last.
  std::atomic<Clock::time_point> now{kT0};
  Table table{[this] { return now.load(); }};
};

// Each case creates the same job, applies one action and compares the whole encoded record,
// including the order of its keys. "error", "cancelled" and "finished" appear only in the cases
// that set them. MarkDone and MarkError keep the last message, while MarkCancelled replaces it,
// with "Cancelled" when none is given.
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
    // A new table for each case lets every job have the same id. Two jobs created at one instant
    // in a single table would have to get different ids.
    Table t([this] { return now.load(); });
    now = kT0;
    Job job = t.NewCancelable("install-binary", "Install PHP", "Starting…");
    EXPECT_EQ(job.record.id, "20260923-223349.123400000");
    // .1234 s plus 1.8766 s gives exactly 2 s, so "finished" is written as 22:33:51 with no
    // fraction, while "started" keeps .1234 without trailing zeros.
    now = kT0 + 1876600000ns;  // 22:33:51 local, a whole second
    c.act(t, job.record.id);
    auto list = t.List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(Encode(ToJson(list[0])), c.want);
  }
}

TEST_F(JobsTest, TimesInUTCEndWithZ) {
  // The zone changes after the fixture has built the table, so this also shows that the zone is
  // applied when a job is created. The hour in the id moves from 22 to 20, and a zero offset is
  // written as "Z".
  setenv("TZ", "UTC", 1);
  tzset();
  Job job = table.NewCancelable("download-update", "Downloading Zentrova update", "Starting…");
  EXPECT_EQ(job.record.id, "20260923-203349.123400000");
  EXPECT_EQ(ToJson(job.record).at("started").as_string(), "2026-09-23T20:33:49.1234Z");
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

// Cancel returns true while the job can still be stopped, and leaves the record unfinished. Once
// the job has marked its end, Cancel returns false, just as for an unknown id.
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
  // The rounds share one table, so each way of ending must empty it, or the next round would find
  // more than one record.
  for (const auto& end : ends) {
    Job job = table.NewCancelable("k", "t", "m");
    table.Remove(job.record.id);
    EXPECT_TRUE(job.stop.stop_requested());
    // A repeated Remove must not drop the record early: the job can still update its message, and
    // the list still shows it as not done.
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
  // Removing a job that has already ended must not request a stop.
  EXPECT_FALSE(ended.stop.stop_requested());
  table.Remove("no-such-job");
}

// The cancel function runs outside the lock: a job that ends from its stop
// callback is gone when Remove returns.
TEST_F(JobsTest, RemovedJobMayEndFromItsStopCallback) {
  Job job = table.NewCancelable("k", "t", "m");
  // A stop callback runs on the thread that requests the stop, so MarkCancelled is entered here
  // while Remove is still running. `on_stop` is declared after `job` and so is unregistered before
  // the job it refers to is destroyed.
  std::stop_callback on_stop(job.stop, [&] { table.MarkCancelled(job.record.id); });
  table.Remove(job.record.id);
  EXPECT_TRUE(table.List().empty());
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
  // The job's own message must survive: Cancel may not overwrite the record after the callback has
  // ended it.
  EXPECT_EQ(list[0].message, "stopped at once");
}

// Two threads meet at a barrier and then call MarkDone and Cancel together, so either may come
// first. If Cancel wins, it returns true and the token is stopped; if MarkDone wins, it returns
// false and the token stays untouched. The check after both joins rejects a mixture of the two.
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
    // The job has ended whichever thread won, so it leaves at once and the table is empty after
    // 200 rounds.
    table.Remove(job.record.id);
  }
  EXPECT_TRUE(table.List().empty());
}

TEST(JobsThreadsTest, StartRunsTheJobOnAThreadItsCancelStops) {
  Table table;
  std::atomic<bool> ran_elsewhere{false};
  const auto caller = std::this_thread::get_id();
  JobStatus record = table.Start("k", "t", "m", [&](Job job) {
    ran_elsewhere = std::this_thread::get_id() != caller;
    // The promise turns the stop request into a wake-up for the waiting job. A stop callback runs
    // at most once, so set_value cannot be called a second time, which would throw.
    std::promise<void> stopped;
    std::stop_callback on_stop(job.stop, [&] { stopped.set_value(); });
    stopped.get_future().wait();
    table.MarkCancelled(job.record.id);
  });
  // The job cannot have ended yet, because it waits for a stop that has not been requested.
  EXPECT_FALSE(table.List()[0].done);
  EXPECT_EQ(table.List()[0].id, record.id);
  EXPECT_TRUE(table.Cancel(record.id));
  // Cancel can return before the job's thread has marked the record, so the end is awaited for up
  // to five seconds.
  testing::WaitUntil(std::chrono::seconds(5), [&] { return table.List()[0].done; });
  EXPECT_TRUE(table.List()[0].cancelled);
  EXPECT_TRUE(ran_elsewhere);
}

TEST(JobsThreadsTest, DestroyingTheTableCancelsAndJoinsItsJobs) {
  // Lives outside the block so that it outlasts the table and the job threads that count in it.
  std::atomic<int> returned{0};
  {
    Table table;
    for (int i = 0; i < 3; ++i) {
      table.Start("k", "t", "m", [&](Job job) {
        // These jobs end only on a stop request, which nothing but the table's destructor makes
        // here. They still call MarkCancelled during destruction, so the table's state must remain
        // usable until they are joined.
        while (!job.stop.stop_requested()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        table.MarkCancelled(job.record.id);
        returned.fetch_add(1);
      });
    }
    // One that has already ended, waiting to be joined.
    table.Start("k", "t", "m", [&](Job job) {
      table.MarkDone(job.record.id);
      returned.fetch_add(1);
    });
  }
  // Three cancelled jobs and one that ended by itself make 4. Each counts as its last step, so the
  // sum is certain only if the destructor waited for them.
  EXPECT_EQ(returned.load(), 4);
}

TEST(JobsConcurrencyTest, IdsUniqueOnACoarseClock) {
  // Every job is created in the same clock tick.
  const Clock::time_point tick = Clock::now();
  // The clock stands still, so its reading alone cannot tell two jobs apart.
  Table table([tick] { return tick; });
  constexpr int kThreads = 8, kPerThread = 250;
  std::vector<std::vector<std::string>> ids(kThreads);
  {
    std::barrier sync(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop goes on changing it. Each thread appends only to
      // its own ids[t] and the outer vector keeps its size, so the lists need no lock. The
      // jthreads join at the end of the block, before the ids are read.
      threads.emplace_back([&, t] {
        sync.arrive_and_wait();
        for (int i = 0; i < kPerThread; ++i) {
          ids[t].push_back(table.NewCancelable("k", "t", "m").record.id);
        }
      });
    }
  }
  std::set<std::string> unique;
  // Ids must become unique within the usual form of 8 digits, 6 digits and 9 digits; an added
  // suffix would fail.
  const std::regex form(R"(\d{8}-\d{6}\.\d{9})");
  for (const auto& list : ids) {
    for (const auto& id : list) {
      EXPECT_TRUE(std::regex_match(id, form)) << id;
      unique.insert(id);
    }
  }
  // 8 threads with 250 jobs each must give 2000 different ids and as many records.
  EXPECT_EQ(unique.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(table.List().size(), size_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace zentrova::jobs
