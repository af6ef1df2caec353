/*
 * Runs the restore against fake engine starts and a fake wait, so no server is started and no time
 * is spent waiting. A table gives each case a configuration, the ids whose start is to fail, and
 * the expected starts and log lines; one loop runs the cases, each with a fresh status and log
 * collector. The status is read inside the fake wait and again after the restore returns, to see
 * both the running and the finished state.
 */
#include "preferences/restore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "config/instance_lists.h"

namespace zentrova::preferences {
namespace {
using namespace std::chrono_literals;

// Collects the log's lines without their time prefix while it lives.
class LogLines {
 public:
  LogLines() {
    // The writer captures this, so the object must stay where it is until the destructor closes
    // the log file.
    log::SetFileWriter([this](std::string_view line) {
      MutexLock lock(mu_);
      // Cuts the first 20 characters, the time prefix. For a shorter line min starts at its end
      // and gives an empty text, where substr from beyond the end would throw.
      std::string text(line.substr(std::min<size_t>(line.size(), 20)));
      while (!text.empty() && text.back() == '\n') text.pop_back();
      lines_.push_back(std::move(text));
    });
  }
  ~LogLines() { log::CloseFile(); }
  std::vector<std::string> lines() {
    MutexLock lock(mu_);
    return lines_;
  }

 private:
  Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// Works for any record type with an id and a last_running field; the other fields keep their
// defaults.
template <class Instance>
Instance Marked(const std::string& id, bool running = true) {
  Instance inst;
  inst.id = id;
  inst.last_running = running;
  return inst;
}

struct RestoreCase {
  std::string name;
  config::Config doc;
  std::vector<std::string> failing;  // ids whose start fails
  std::vector<std::string> starts;   // "<kind> <id>" in order
  std::vector<std::string> log;
  // False when the restore is to be skipped: the test then expects no wait and an untouched
  // status.
  bool runs;
  StartReason reason = StartReason::kStart;
};

config::Config Doc(bool enabled) {
  config::Config doc;
  doc.preferences.startup.restore_previous_services = enabled;
  return doc;
}

// The marked ids include a blank one, which must not be started, and " db-2 ", which must arrive
// as "db-2". The web servers are filled in first, yet the expected starts begin with the
// databases, because the steps decide the order.
std::vector<RestoreCase> Cases() {
  config::Config everything = Doc(true);
  everything.web_servers = {Marked<config::WebServerInstance>("web-1"),
                            Marked<config::WebServerInstance>("   "),
                            Marked<config::WebServerInstance>("web-2", false)};
  everything.databases = {Marked<config::DatabaseInstance>("db-1"),
                          Marked<config::DatabaseInstance>("db-off", false),
                          Marked<config::DatabaseInstance>(" db-2 ")};
  everything.mail_servers = {Marked<config::MailServerInstance>("mail-1")};
  everything.cache_servers = {Marked<config::CacheServerInstance>("cache-1")};

  config::Config blank_only = Doc(true);
  blank_only.databases = {Marked<config::DatabaseInstance>(" \t")};
  blank_only.web_servers = {Marked<config::WebServerInstance>("web-1", false)};

  // Copied after the lists are filled, so the disabled cases differ from the enabled one in the
  // preference and not in the servers.
  config::Config disabled = everything;
  disabled.preferences.startup.restore_previous_services = false;

  return {
      {"disabled",
       disabled,
       {},
       {},
       {"startup restore skipped: restorePreviousServices disabled"},
       false},
      {"disabled, after a restart: what ran comes back",
       disabled,
       {},
       {"database db-1", "database db-2", "web web-1", "mail mail-1", "cache cache-1"},
       {"startup restore starting (after a restart)", "startup restore: starting database db-1",
        "startup restore: database db-1 started", "startup restore: starting database db-2",
        "startup restore: database db-2 started", "startup restore: starting web server web-1",
        "startup restore: web server web-1 started", "startup restore: starting mail server mail-1",
        "startup restore: mail server mail-1 started",
        "startup restore: starting cache server cache-1",
        "startup restore: cache server cache-1 started", "startup restore complete"},
       true,
       StartReason::kRestart},
      {"nothing marked",
       blank_only,
       {},
       {},
       {"startup restore skipped: nothing marked LastRunning"},
       false},
      {"every kind in order, a failure does not stop the rest",
       everything,
       {"db-1"},
       {"database db-1", "database db-2", "web web-1", "mail mail-1", "cache cache-1"},
       {"startup restore starting", "startup restore: starting database db-1",
        "startup restore: failed to start database db-1: port 3306 busy",
        "startup restore: starting database db-2", "startup restore: database db-2 started",
        "startup restore: starting web server web-1", "startup restore: web server web-1 started",
        "startup restore: starting mail server mail-1",
        "startup restore: mail server mail-1 started",
        "startup restore: starting cache server cache-1",
        "startup restore: cache server cache-1 started", "startup restore complete"},
       true},
  };
}

TEST(RestoreTest, StartsTheMarkedServersAndReportsItsStatus) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    RestoreStatus status;
    std::vector<std::string> starts;
    std::vector<std::chrono::milliseconds> waits;
    StartupRestoreStatus while_waiting;
    // Builds the start function of one engine. kind is copied into the inner function, since the
    // parameter is gone by the time the restore calls it; starts and c are reached by reference
    // and live for the whole pass of the loop.
    auto start = [&](std::string kind) {
      return [&, kind](const std::string& id) -> Status {
        starts.push_back(kind + " " + id);
        for (const auto& f : c.failing) {
          if (f == id) return Fail(ErrorKind::kConflict, "port 3306 busy");
        }
        return {};
      };
    };
    RestoreSteps steps{.engines = {{&config::ListOf("db"), start("database")},
                                   {&config::ListOf("web"), start("web")},
                                   {&config::ListOf("mail"), start("mail")},
                                   {&config::ListOf("cache"), start("cache")}},
                       .wait = [&](std::chrono::milliseconds d) {
                         waits.push_back(d);
                         // At this point the restore has marked itself running and not yet
                         // finished, so the copy shows the state in between.
                         while_waiting = status.Get();
                       }};

    LogLines log;
    // A second of slack on each side, so the bounds hold even if the text of the finish time
    // carries whole seconds.
    const auto before = std::chrono::system_clock::now() - 1s;
    RestorePreviousServices(c.doc, steps, status, c.reason);
    const auto after = std::chrono::system_clock::now() + 1s;

    EXPECT_EQ(starts, c.starts);
    EXPECT_EQ(log.lines(), c.log);
    const StartupRestoreStatus end = status.Get();
    if (!c.runs) {
      EXPECT_TRUE(waits.empty());
      EXPECT_EQ(end, StartupRestoreStatus{});
      EXPECT_EQ(ToJson(end), (boost::json::object{{"running", false}, {"hasRun", false}}));
      continue;
    }
    // Comparing the whole list checks the length of the pause and also that there was just one.
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{700ms});
    EXPECT_EQ(while_waiting, (StartupRestoreStatus{.running = true, .has_run = true}));
    EXPECT_FALSE(end.running);
    EXPECT_TRUE(end.has_run);
    auto finished = text::ParseRFC3339(end.finished_at);
    ASSERT_TRUE(finished) << end.finished_at;
    EXPECT_GE(*finished, before);
    EXPECT_LE(*finished, after);
    EXPECT_EQ(ToJson(end),
              (boost::json::object{
                  {"running", false}, {"hasRun", true}, {"finishedAt", end.finished_at}}));
  }
}

}  // namespace
}  // namespace zentrova::preferences
