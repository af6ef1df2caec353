/*
 * Drives the update routes through a mux, with a local HTTP peer in the role of the web site and a
 * test root folder for the cache and the downloads. The fixture points ZENTROVA_SITE_URL at the
 * peer and registers the routes with a fixed build and hooks that note their calls instead of
 * ending the process. Tests then serve a feed, call a route and look at the reply, the files on
 * disk and the peer's request counts. Downloads and the delayed exit go on after the reply, so
 * their results are waited for by polling.
 */
#include "updates/routes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/mutex.h"
#include "runtimes/archive.h"
#include "testing/http_peer.h"
#include "testing/route_fixture.h"
#include "testing/test_support.h"

namespace zentrova::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpPeer;
using testing::ReadText;
using testing::WriteText;

// Name under which release 1.9.0 is looked for in the downloads folder on Linux x86_64. Tests that
// plant a file by hand depend on it being exact.
constexpr char kInstallerName[] = "Zentrova-1.9.0-linux-x86_64.run";

// A fake installer: records each argument on a line of its own.
std::string FakeInstaller(const fs::path& record) {
  // The arguments go to a temporary name that is then renamed, so a test that sees the record file
  // sees all of it. The quoted "$@" keeps an argument with blanks on one line.
  return fmt::format(
      "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '{}.tmp'\nmv '{}.tmp' '{}'\n",
      record.string(), record.string(), record.string());
}

std::string Sha256Of(const std::string& content) {
  testing::TempDir dir;
  WriteText(dir.path() / "f", content);
  return runtimes::Sha256File(dir.path() / "f").value();
}

std::string LatestJson(const std::string& version, const std::string& url,
                       const std::string& sha256, int64_t size = 0) {
  std::string installer = fmt::format(R"({{"url":"{}")", url);
  if (!sha256.empty()) installer += fmt::format(R"(,"sha256":"{}")", sha256);
  if (size > 0) installer += fmt::format(R"(,"sizeBytes":{})", size);
  installer += "}";
  return fmt::format(R"({{"product":"zentrova","channel":"stable","latest":{{"version":"{}",)"
                     R"("installer":{{"url":"https://example.invalid/Zentrova-Installer.exe"}},)"
                     R"("linuxInstaller":{},"unknown":1}}}})",
                     version, installer);
}

std::string ChangelogJson(std::initializer_list<const char*> versions) {
  std::string out = "[";
  for (const char* v : versions) {
    // The text is longer than the opening bracket once an entry is in, so the first gets no comma
    // before it.
    if (out.size() > 1) out += ",";
    out += fmt::format(R"({{"version":"{}","title":"t{}"}})", v, v);
  }
  return out + "]";
}

// The site address is a process-wide environment variable, set for the life of each test; the
// routes look it up per request, so a test can change it after Register.
class UpdatesRoutesTest : public testing::RouteFixture {
 protected:
  UpdatesRoutesTest() {
    ::setenv("ZENTROVA_SITE_URL", peer_.Url("").c_str(), 1);
    RouteOptions options;
    options.table = &table_;
    options.root = store().AppRoot();
    // A fixed build makes 1.9.0 an update and 1.8.2 none, whatever build the tests run from.
    options.build_info = [] { return buildinfo::Info{"1.8.2", "abc1234", "2026-11-01T10:00:00Z"}; };
    options.exit_delay = 10ms;
    options.download_limits.connect_timeout = 2s;
    options.download_limits.stall_timeout = 5s;
    // The hooks run on the detached exit thread and use this fixture, so a test that starts an
    // installer has to wait for both steps before it returns.
    options.clean_up = [this] { Note("clean-up"); };
    options.exit_process = [this](int code) { Note(fmt::format("exit {}", code)); };
    Register(mux_, options);
  }
  ~UpdatesRoutesTest() override { ::unsetenv("ZENTROVA_SITE_URL"); }

  // Called from the exit thread while the test polls Steps(), hence the lock.
  void Note(std::string step) {
    MutexLock lock(mu_);
    steps_.push_back(std::move(step));
  }
  std::vector<std::string> Steps() {
    MutexLock lock(mu_);
    return steps_;
  }

  fs::path Downloads() const { return root() / "downloads"; }

  // Serves a feed of 1.9.0 whose installer is `content` (its digest given
  // unless `sha256` says otherwise).
  void ServeRelease(const std::string& content, std::optional<std::string> sha256 = std::nullopt,
                    int64_t size = 0) {
    peer_.Serve("/installer.run", 200, content);
    peer_.Serve(
        "/latest.json", 200,
        LatestJson("1.9.0", peer_.Url("/installer.run"), sha256.value_or(Sha256Of(content)), size));
    peer_.Serve("/changelog.json", 200, ChangelogJson({"1.8.3", "1.9.0"}));
  }

  // Waits for the only job to end.
  jobs::JobStatus WaitForJob() {
    jobs::JobStatus last;
    if (testing::WaitUntil(20s, [&] {
          auto list = table_.List();
          // With several jobs this looks at the last one listed, so a test that runs jobs in turn
          // removes each before the next.
          if (list.empty() || !list.back().done) return false;
          last = list.back();
          return true;
        })) {
      return last;
    }
    // Unlike the ASSERT macros this may be used in a function that returns a value; the caller
    // goes on with an empty status.
    ADD_FAILURE() << "the job did not end";
    return {};
  }

  HttpPeer peer_;
  jobs::Table table_;
  Mutex mu_;
  std::vector<std::string> steps_ GUARDED_BY(mu_);
};

TEST_F(UpdatesRoutesTest, CheckReportsTheUpdateAndTheNotesInBetween) {
  peer_.Serve("/latest.json", 200,
              LatestJson("1.9.0", "https://example.invalid/z.run", std::string(64, 'a')));
  // Of these five, 1.8.1 and 1.8.2 are not newer than the running 1.8.2 and 1.9.1 lies beyond the
  // latest, which leaves 1.8.3 and 1.9.0.
  peer_.Serve("/changelog.json", 200, ChangelogJson({"1.8.1", "1.8.2", "1.8.3", "1.9.0", "1.9.1"}));
  auto w = Call("/v1/updates/check", "GET");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
  const std::string site = peer_.Url("");
  // Compares the whole body, so key order counts, the feed's unknown key must be gone and empty
  // fields must be left out.
  EXPECT_EQ(
      w.body,
      fmt::format(
          R"({{"current":{{"buildDate":"2026-11-01T10:00:00Z","commit":"abc1234","version":"1.8.2"}},)"
          R"("latest":{{"product":"zentrova","channel":"stable","latest":{{"version":"1.9.0",)"
          R"("installer":{{"url":"https://example.invalid/Zentrova-Installer.exe"}},)"
          R"("linuxInstaller":{{"url":"https://example.invalid/z.run","sha256":"{}"}}}}}},)"
          R"("updateAvailable":true,"fromCache":false,)"
          R"("rangeChanges":[{{"version":"1.8.3","title":"t1.8.3"}},{{"version":"1.9.0","title":"t1.9.0"}}],)"
          R"("changelogUrl":"{}/docs/other/changelog"}})"
          "\n",
          std::string(64, 'a'), site));
  // The cache holds what the site sent.
  EXPECT_TRUE(fs::is_regular_file(root() / "cache/updates/latest.json"));
  EXPECT_TRUE(fs::is_regular_file(root() / "cache/updates/changelog.json"));
}

TEST_F(UpdatesRoutesTest, CheckCutsTheNotesAtFive) {
  peer_.Serve("/latest.json", 200, LatestJson("1.9.0", "https://x.invalid/z", ""));
  // All eight lie after 1.8.2 and up to 1.9.0. The first five in the changelog's order, 1.9.0 to
  // 1.8.6, are kept; 1.8.5, 1.8.4 and 1.8.3 are cut.
  peer_.Serve(
      "/changelog.json", 200,
      ChangelogJson({"1.9.0", "1.8.9", "1.8.8", "1.8.7", "1.8.6", "1.8.5", "1.8.4", "1.8.3"}));
  auto w = Call("/v1/updates/check", "GET");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_NE(
      w.body.find(R"("rangeChanges":[{"version":"1.9.0","title":"t1.9.0"},)"
                  R"({"version":"1.8.9","title":"t1.8.9"},{"version":"1.8.8","title":"t1.8.8"},)"
                  R"({"version":"1.8.7","title":"t1.8.7"},{"version":"1.8.6","title":"t1.8.6"}],)"
                  R"("rangeTruncated":true,)"),
      std::string::npos)
      << w.body;
}

TEST_F(UpdatesRoutesTest, TwoChecksWithinASecondReadTheCache) {
  peer_.Serve("/latest.json", 200, LatestJson("1.8.2", "https://x.invalid/z", ""));
  peer_.Serve("/changelog.json", 200, "[]");
  auto first = Call("/v1/updates/check", "GET");
  auto second = Call("/v1/updates/check", "GET");
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(second.status, 200);
  EXPECT_NE(first.body.find(R"("updateAvailable":false,"fromCache":false)"), std::string::npos);
  EXPECT_NE(second.body.find(R"("updateAvailable":false,"fromCache":true)"), std::string::npos);
  // The second call found a cache file within the default lifetime of 1000 ms, so the site was
  // asked once. This holds as long as both calls finish within that time.
  EXPECT_EQ(peer_.Requests("/latest.json"), 1);
}

TEST_F(UpdatesRoutesTest, OfflineChecks) {
  // The site answers 503 and nothing is cached.
  peer_.Serve("/latest.json", 503, "down");
  auto w = Call("/v1/updates/check", "GET");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "updates: non-2xx from latest.json: 503 Service Unavailable\n");

  // No site at all, nothing cached: the connection failure.
  HttpPeer gone;
  // The address is taken while the peer still listens; stopping it afterwards leaves an address
  // where nothing answers.
  const std::string gone_url = gone.Url("");
  gone.Stop();
  ::setenv("ZENTROVA_SITE_URL", gone_url.c_str(), 1);
  w = Call("/v1/updates/check", "GET");
  EXPECT_EQ(w.status, 500);
  EXPECT_TRUE(w.body.starts_with("Get \"" + gone_url + "/latest.json\": ")) << w.body;

  // A cache of last week stands in.
  const fs::path cache = root() / "cache/updates/latest.json";
  fs::create_directories(cache.parent_path());
  WriteText(cache, LatestJson("1.9.0", "https://x.invalid/z", ""));
  // A week is far past the 1000 ms lifetime, so the request is tried first and only its failure
  // brings the file into use.
  fs::last_write_time(cache, fs::file_time_type::clock::now() - std::chrono::hours(24 * 7));
  w = Call("/v1/updates/check", "GET");
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_NE(w.body.find(R"("updateAvailable":true,"fromCache":true,)"), std::string::npos)
      << w.body;
  // The changelog cannot be read: no range, and still a reply.
  EXPECT_EQ(w.body.find("rangeChanges"), std::string::npos);
}

TEST_F(UpdatesRoutesTest, AVersionThatCouldNameAnotherFileMakesTheFeedInvalid) {
  // Path separators, a double dot, a NUL written as a JSON escape and an inner blank: each keeps
  // the text from being a plain version.
  for (std::string version : {"../../etc/x", "1.9.0/x", "1..9", "1.9\\u0000", "1.9 0"}) {
    peer_.Serve("/latest.json", 200, LatestJson(version, "https://x.invalid/z", ""));
    std::error_code ec;
    fs::remove_all(root() / "cache", ec);
    auto w = Call("/v1/updates/check", "GET");
    EXPECT_EQ(w.status, 500) << version;
    EXPECT_NE(w.body.find("is not a plain version"), std::string::npos) << w.body;
  }
}

TEST_F(UpdatesRoutesTest, DownloadThenInstall) {
  const fs::path record = root() / "installer-args";
  const std::string content = FakeInstaller(record);
  ServeRelease(content);

  auto w = Call("/v1/updates/download", "POST");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  EXPECT_TRUE(w.body.starts_with(R"({"ok":true,"jobs":[{"id":")")) << w.body;
  EXPECT_NE(w.body.find(R"("kind":"download-update","title":"Downloading Zentrova update")"),
            std::string::npos);
  jobs::JobStatus job = WaitForJob();
  EXPECT_EQ(job.error, "");
  EXPECT_EQ(job.message, "Success!");
  const fs::path installer = Downloads() / kInstallerName;
  EXPECT_EQ(ReadText(installer), content);
  EXPECT_FALSE(fs::exists(installer.string() + ".part"));

  // The check reports it now.
  auto check = Call("/v1/updates/check", "GET");
  // The feed gives no size here, so "sizeBytes" can only be that of the file on disk.
  EXPECT_NE(check.body.find(fmt::format(R"("downloaded":{{"version":"1.9.0","localPath":"{}",)"
                                        R"("sizeBytes":{}}})",
                                        installer.string(), content.size())),
            std::string::npos)
      << check.body;

  // A second download finds it and fetches nothing.
  ASSERT_EQ(Call("/v1/updates/download", "POST").status, 200);
  ASSERT_TRUE(testing::WaitUntil(10s, [&] {
    auto list = table_.List();
    return list.size() >= 2 && list.back().done;
  }));
  EXPECT_EQ(table_.List().back().message, installer.string());
  EXPECT_EQ(peer_.Requests("/installer.run"), 1);

  w = Call("/v1/updates/install", "POST");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, "{\"ok\":true,\"message\":\"Installer started. Zentrova will now close.\"}\n");
  // The installer is a process of its own, so its record may appear after the reply.
  EXPECT_EQ(testing::WaitForFirstLine(record, 10s), "/UPDATE=1");
  EXPECT_EQ(ReadText(record),
            "/UPDATE=1\n/DIR=" + root().lexically_normal().string() + "\n/NORESTART\n");
  ASSERT_TRUE(testing::WaitUntil(
      5s, [&] { return Steps().size() >= 2; }, 5ms));
  EXPECT_EQ(Steps(), (std::vector<std::string>{"clean-up", "exit 0"}));

  // Only one installer per agent.
  w = Call("/v1/updates/install", "POST");
  // The exit hook only takes a note, so the routes are still there to refuse the second start.
  EXPECT_EQ(w.status, 409);
}

TEST_F(UpdatesRoutesTest, TheCleanUpRunsBeforeTheExit) {
  httpx::Mux mux;
  RouteOptions options;
  options.table = &table_;
  options.root = root();
  options.exit_delay = 1ms;
  std::atomic<int> order{0};
  std::atomic<int> hook_at{0}, exit_at{0};
  options.clean_up = [&] { hook_at = ++order; };
  options.exit_process = [&](int) { exit_at = ++order; };
  options.launch_for = [](const fs::path&) { return platform::InstallerLaunch::kDirect; };
  Register(mux, options);
  const fs::path record = root() / "args";
  const std::string content = FakeInstaller(record);
  ServeRelease(content);
  fs::create_directories(Downloads());
  WriteText(Downloads() / kInstallerName, content);
  fs::permissions(Downloads() / kInstallerName, fs::perms(0755));
  httpx::Request r;
  r.method = "POST";
  r.path = r.target = "/v1/updates/install";
  // The blanks are trimmed before the version is used to find the file and compared with the
  // feed's.
  r.body = R"({"version":" 1.9.0 "})";
  httpx::Response w;
  mux.Serve(r, w);
  ASSERT_EQ(w.status, 200) << w.body;
  // The exit hook is the thread's last step. Once exit_at is set, hook_at is final and the locals
  // captured by reference are no longer used.
  ASSERT_TRUE(testing::WaitUntil(
      5s, [&] { return exit_at != 0; }, 5ms));
  EXPECT_EQ(hook_at, 1);
  EXPECT_EQ(exit_at, 2);
  EXPECT_EQ(testing::WaitForFirstLine(record, 10s), "/UPDATE=1");
}

TEST_F(UpdatesRoutesTest, InstallRefusals) {
  const fs::path record = root() / "installer-args";
  const std::string content = FakeInstaller(record);
  ServeRelease(content);

  auto w = Call("/v1/updates/install", "POST");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "installer not downloaded\n");

  // A file under the installer's name that is not the feed's installer.
  fs::create_directories(Downloads());
  // The right name with one line more, so only the digest can tell the difference.
  WriteText(Downloads() / kInstallerName, content + "echo tampered\n");
  fs::permissions(Downloads() / kInstallerName, fs::perms(0755));
  w = Call("/v1/updates/install", "POST", R"({"version":"1.9.0"})");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "installer does not match the update feed's SHA-256 digest\n");
  // Nor is it reported by the check.
  auto check = Call("/v1/updates/check", "GET");
  EXPECT_EQ(check.body.find("\"downloaded\""), std::string::npos) << check.body;

  // A version the feed does not name cannot be checked.
  WriteText(Downloads() / "Zentrova-1.8.9-linux-x86_64.run", content);
  // The file holds the very bytes of the feed's installer; it is refused for its version, before a
  // digest is computed.
  w = Call("/v1/updates/install", "POST", R"({"version":"1.8.9"})");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "installer 1.8.9 cannot be verified: the update feed names 1.9.0\n");

  // A feed without a digest.
  peer_.Serve("/latest.json", 200, LatestJson("1.9.0", peer_.Url("/installer.run"), ""));
  std::error_code ec;
  // The feed read just before has a digest and may still count as fresh, so the cache has to go.
  fs::remove_all(root() / "cache", ec);
  w = Call("/v1/updates/install", "POST");
  EXPECT_EQ(w.status, 400);
  EXPECT_NE(w.body.find("names no SHA-256 digest"), std::string::npos) << w.body;

  // Five times the fixture's exit delay of 10 ms, enough for a pending exit to leave its steps.
  std::this_thread::sleep_for(50ms);  // nothing may have started: no exit is pending
  EXPECT_FALSE(fs::exists(record));
  EXPECT_TRUE(Steps().empty());
}

TEST_F(UpdatesRoutesTest, AChecksumMismatchLeavesNoFile) {
  // Well formed, but not the digest of this content, so the download completes and fails at the
  // comparison.
  ServeRelease("the real installer", std::string(64, 'B'));
  ASSERT_EQ(Call("/v1/updates/download", "POST").status, 200);
  jobs::JobStatus job = WaitForJob();
  EXPECT_EQ(job.error, "checksum mismatch; file deleted; please try again later");
  EXPECT_EQ(job.message, "Deleting file and aborting\u2026");
  EXPECT_FALSE(fs::exists(Downloads() / kInstallerName));
  EXPECT_FALSE(fs::exists(Downloads() / (std::string(kInstallerName) + ".part")));
}

TEST_F(UpdatesRoutesTest, DownloadFailures) {
  struct Case {
    const char* name;
    std::function<void()> serve;
    // What the job reports; the route itself answers 200 in each case.
    std::string error;
  } cases[] = {
      {"no digest",
       [&] {
         peer_.Serve("/latest.json", 200, LatestJson("1.9.0", peer_.Url("/installer.run"), ""));
       },
       "latest.json names no SHA-256 digest for the installer (latest.linuxInstaller.sha256): an "
       "installer that cannot be verified is not downloaded or started"},
      {"no address",
       [&] { peer_.Serve("/latest.json", 200, LatestJson("1.9.0", " ", std::string(64, 'a'))); },
       "latest.json missing latest.version or latest.linuxInstaller.url"},
      {"404",
       [&] {
         peer_.Serve("/latest.json", 200,
                     LatestJson("1.9.0", peer_.Url("/missing.run"), std::string(64, 'a')));
       },
       "download failed: unexpected status: 404 Not Found"},
      {"feed 500", [&] { peer_.Serve("/latest.json", 500, "oops"); },
       "failed to load latest.json: updates: non-2xx from latest.json: 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // A feed cached by the case before could be read as fresh, or stand in for the 500.
    fs::remove_all(root() / "cache", ec);
    c.serve();
    ASSERT_EQ(Call("/v1/updates/download", "POST").status, 200);
    jobs::JobStatus job = WaitForJob();
    EXPECT_EQ(job.error, c.error) << c.name;
    EXPECT_FALSE(fs::exists(Downloads() / kInstallerName)) << c.name;
    EXPECT_FALSE(fs::exists(Downloads() / (std::string(kInstallerName) + ".part"))) << c.name;
    // WaitForJob takes the last job listed, so a finished one must not be left for the next case.
    table_.Remove(job.id);
  }
}

TEST_F(UpdatesRoutesTest, TheFeedsSizeBoundsTheDownload) {
  const std::string content(4096, 'x');
  // The digest is right and the feed's size of 1000 is less than the 4096 bytes served, so the
  // size alone makes the job fail.
  ServeRelease(content, std::nullopt, 1000);
  ASSERT_EQ(Call("/v1/updates/download", "POST").status, 200);
  jobs::JobStatus job = WaitForJob();
  EXPECT_TRUE(job.error.starts_with("download failed: ")) << job.error;
  EXPECT_FALSE(fs::exists(Downloads() / kInstallerName));
  EXPECT_FALSE(fs::exists(Downloads() / (std::string(kInstallerName) + ".part")));
}

TEST_F(UpdatesRoutesTest, AnUnverifiedFileIsDownloadedAgain) {
  const std::string content = "#!/bin/sh\nexit 0\n";
  ServeRelease(content);
  fs::create_directories(Downloads());
  WriteText(Downloads() / kInstallerName, "something else");
  ASSERT_EQ(Call("/v1/updates/download", "POST").status, 200);
  jobs::JobStatus job = WaitForJob();
  EXPECT_EQ(job.message, "Success!");
  EXPECT_EQ(ReadText(Downloads() / kInstallerName), content);
  EXPECT_EQ(peer_.Requests("/installer.run"), 1);
}

TEST_F(UpdatesRoutesTest, CancelRemovesThePartialFileAndASecondRequestJoinsTheJob) {
  ServeRelease("unused");
  // A slow body leaves time to see the partial file, send a second request and cancel while the
  // job runs.
  peer_.ServeSlow("/installer.run", std::string(1024, 'x'), 20ms);
  ASSERT_EQ(Call("/v1/updates/download", "POST").status, 200);
  const fs::path partial = Downloads() / (std::string(kInstallerName) + ".part");
  ASSERT_TRUE(testing::WaitUntil(10s, [&] {
    std::error_code ec;
    // On an error file_size returns the largest value, which is above 0, so `ec` has to be checked
    // as well. The left side runs first and sets it.
    return fs::file_size(partial, ec) > 0 && !ec;
  }));
  // A second request while it runs gets the running job.
  auto w = Call("/v1/updates/download", "POST");
  ASSERT_EQ(w.status, 200);
  auto list = table_.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].done);
  EXPECT_NE(w.body.find(list[0].id), std::string::npos);

  EXPECT_TRUE(table_.Cancel(list[0].id));
  jobs::JobStatus job = WaitForJob();
  EXPECT_TRUE(job.cancelled);
  EXPECT_EQ(job.message, "Cancelled - partial download removed.");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(Downloads() / kInstallerName));
}

TEST_F(UpdatesRoutesTest, WrongMethods) {
  for (const char* path : {"/v1/updates/check", "/v1/updates/download", "/v1/updates/install"}) {
    // The check takes GET and the other two POST, so each is called with the one it refuses.
    auto w = Call(path, std::string(path) == "/v1/updates/check" ? "POST" : "GET");
    EXPECT_EQ(w.status, 405) << path;
    EXPECT_EQ(w.body, "method not allowed\n") << path;
  }
  std::vector<httpx::Route> want = {
      {"/v1/updates/check", httpx::Method::kGet, httpx::WrongMethod::kNotAllowed},
      {"/v1/updates/download", httpx::Method::kPost, httpx::WrongMethod::kNotAllowed},
      {"/v1/updates/install", httpx::Method::kPost, httpx::WrongMethod::kNotAllowed},
  };
  EXPECT_EQ(mux_.Routes(), want);
}

}  // namespace
}  // namespace zentrova::updates
