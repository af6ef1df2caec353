// The sites routes in process over Debian's Apache, with the web engine's
// own restart: what one site added costs the configuration file and the
// router, counted from outside (the file's replacements as the kernel
// reports them, the reloads the router is asked for).

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "config/store.h"
#include "httpx/frame.h"
#include "proc/job_object.h"
#include "sites/routes.h"
#include "testing/route_fixture.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"
#include "webengine/report.h"
#include "webengine/webengine.h"
#include "webfiles/file_patches.h"

namespace zentrova::sites {
namespace {
namespace fs = std::filesystem;

// Stands in for the router: counts the reloads it is asked for.
class CountingRouter final : public proxyctl::ProxyControl {
 public:
  void Reload(const config::Config&) override { ++reloads_; }
  proxyctl::ProxyHealth Health() const override { return {}; }
  void ForgetIdleConnections() override {}
  int reloads() const { return reloads_; }

 private:
  std::atomic<int> reloads_{0};
};

// Counts the times a file of one folder is written or replaced (a write in
// place or an atomic rename onto it), from the moment it is made.
class FileWrites {
 public:
  FileWrites(const fs::path& folder, std::string name)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
      ADD_FAILURE() << "inotify on " << folder << ": " << std::strerror(errno);
    }
  }
  ~FileWrites() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileWrites(const FileWrites&) = delete;
  FileWrites& operator=(const FileWrites&) = delete;

  // The writes since the last call.
  int Take() {
    int count = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        if (event->len > 0 && name_ == event->name) ++count;
        p += sizeof(inotify_event) + event->len;
      }
    }
    return count;
  }

 private:
  int fd_;
  std::string name_;
};

class SiteAddCostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto missing = testing::MissingServerPrograms(); !missing.empty()) {
      skip_ = missing;
      return;
    }
    // Whatever the engine starts ends with this program.
    ASSERT_TRUE(proc::InitJobObject());
    dir_ = new testing::TempDir();
    kit_ = new testing::ServerKit(dir_->path());
    kit_->WriteDocument(kit_->Document({}, 39055));
    store_ = new config::Store(dir_->path() / "agent");
    ASSERT_TRUE(store_->Load());
    webengine::Register(mux_, *store_, web_, router_);
    Register(mux_, *store_, web_, router_,
             {.refresh_hosts = [](const config::Config&) -> Status { return {}; }});
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static httpx::Response Post(const std::string& target, const std::string& body = "") {
    return testing::ServeOne(mux_, target, "POST", body);
  }

  static std::string skip_;
  static testing::TempDir* dir_;
  static testing::ServerKit* kit_;
  static config::Store* store_;
  static httpx::Mux mux_;
  static std::shared_ptr<CountingRouter> router_;
  static webengine::State web_;
};
std::string SiteAddCostTest::skip_;
testing::TempDir* SiteAddCostTest::dir_ = nullptr;
testing::ServerKit* SiteAddCostTest::kit_ = nullptr;
config::Store* SiteAddCostTest::store_ = nullptr;
httpx::Mux SiteAddCostTest::mux_;
std::shared_ptr<CountingRouter> SiteAddCostTest::router_ = std::make_shared<CountingRouter>();
webengine::State SiteAddCostTest::web_;

// An add writes the file once for the site, and once more for each thing
// its server's restart really changes (a start records lastRunning, a start
// that finds the server's files on another port records that port); the
// router is reloaded once, after the restart, whatever the restart recorded.
TEST_F(SiteAddCostTest, OneWriteForTheSiteAndOneRouterReload) {
  enum class Server { kRunsAsLaunchedHere, kStopped, kStoppedFilesOnAnotherPort };
  struct Case {
    const char* name;
    Server server;
    int writes;
  };
  const Case cases[] = {
      {"running as this agent launched it (graceful restart)", Server::kRunsAsLaunchedHere, 1},
      {"stopped: the restart starts it", Server::kStopped, 2},
      {"stopped, its files on another port", Server::kStoppedFilesOnAnotherPort, 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "web-cost-" + std::to_string(++n);
    const int port = testing::FreeWebPort();
    config::WebServerInstance web = kit_->WriteApacheInstance(id, port);
    if (c.server == Server::kStoppedFilesOnAnotherPort) web.ports.http = testing::FreeWebPort();
    ASSERT_TRUE(store_->Mutate([&](config::Config& doc) -> Status {
      doc.web_servers.push_back(web);
      return {};
    }));
    if (c.server == Server::kRunsAsLaunchedHere) {
      ASSERT_TRUE(webengine::StartForRestore(*store_, web_, id, router_.get()));
    }

    FileWrites writes(dir_->path(), "Zentrova.yaml");
    const int reloads_before = router_->reloads();
    const std::string domain = "cost-" + std::to_string(n) + ".test";
    auto w = Post("/v1/sites/add-new", R"({"domain":")" + domain + R"(","webServerID":")" + id +
                                           R"(","siteRoot":")" +
                                           (dir_->path() / "sites" / domain).string() + "\"}");
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(writes.Take(), c.writes);
    EXPECT_EQ(router_->reloads() - reloads_before, 1);
    EXPECT_TRUE(testing::WaitForPort(port, std::chrono::seconds(10))) << "the site is served";

    auto stop = Post("/v1/webengine/stop?webId=" + id);
    EXPECT_EQ(stop.status, 200) << stop.body;
  }
}

// nginx and a site's own rules file: one that owns `location /` serves
// through it; one nginx refuses is left out of its own site's block alone,
// named with nginx's message in the site change's answer and the status,
// while the server's other sites are served.
using NginxSiteRulesTest = SiteAddCostTest;

TEST_F(NginxSiteRulesTest, ARulesFileOwnsItsRootOrFailsOnlyItsSite) {
  const std::string id = "web-rules";
  const int port = testing::FreeWebPort();
  config::WebServerInstance web = kit_->WriteNginxInstance(id, port);
  ASSERT_TRUE(webfiles::EnsureNginxForwardedHTTPSMap(web.config_path));
  ASSERT_TRUE(store_->Mutate([&](config::Config& doc) -> Status {
    doc.web_servers.push_back(web);
    return {};
  }));
  const fs::path rules = fs::path(web.config_path).parent_path() / "site-rules";
  testing::WriteText(
      rules / "front.test.conf",
      "# the front controller\nlocation / {\n    return 200 \"front of $host\";\n}\n");
  testing::WriteText(rules / "broken.test.conf", "location /x {\n    no_such_directive on;\n}\n");
  auto add = [&](const std::string& domain) {
    testing::WriteText(dir_->path() / "sites" / domain / "index.html", "page of " + domain);
    return Post("/v1/sites/add-new", R"({"domain":")" + domain + R"(","webServerID":")" + id +
                                         R"(","siteRoot":")" +
                                         (dir_->path() / "sites" / domain).string() + "\"}");
  };
  for (const std::string domain : {"front.test", "plain.test"}) {
    auto w = add(domain);
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(w.body.find("siteRulesError"), std::string::npos) << w.body;
  }
  auto broken = add("broken.test");
  ASSERT_EQ(broken.status, 200) << broken.body;
  const std::string file = (rules / "broken.test.conf").string();
  EXPECT_NE(broken.body.find("\"siteRulesError\":\"the site's nginx rules file " + file +
                             " is left out of its server block, nginx refused it: nginx: [emerg] "
                             "unknown directive \\\"no_such_directive\\\" in " +
                             file + ":2"),
            std::string::npos)
      << broken.body;

  ASSERT_TRUE(testing::WaitForPort(port, std::chrono::seconds(10)));
  auto page = [&](const std::string& host) {
    return testing::Http(port, "GET", "/", {{"Host", host}}).body;
  };
  EXPECT_EQ(page("front.test"), "front of front.test");
  EXPECT_EQ(page("plain.test"), "page of plain.test");
  EXPECT_EQ(page("broken.test"), "page of broken.test");

  // The status names the file and nginx's message.
  const config::Config doc = store_->Snapshot();
  std::string left_out;
  for (const auto& row : webengine::StatusRows().rows(doc, [](const std::string&) { return ""; })) {
    if (row.fields.at("id").as_string() != id) continue;
    const auto& errors = row.fields.at("siteRulesErrors").as_array();
    ASSERT_EQ(errors.size(), 1u) << boost::json::serialize(row.fields);
    EXPECT_EQ(errors[0].at("file").as_string(), file);
    EXPECT_NE(std::string(errors[0].at("message").as_string()).find("no_such_directive"),
              std::string::npos);
    left_out = errors[0].at("siteId").as_string();
  }
  EXPECT_NE(left_out, "");

  auto stop = Post("/v1/webengine/stop?webId=" + id);
  EXPECT_EQ(stop.status, 200) << stop.body;
}

}  // namespace
}  // namespace zentrova::sites
