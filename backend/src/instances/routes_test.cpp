/*
 * Drives the instance routes through an in-process mux against a configuration store and folders
 * under a test root, and checks reply, saved records and disk after the calls. A test seeds
 * records with Change and runtimes with SaveBinaries, sends a request with Call, then looks at
 * store().Snapshot(), Zentrova.yaml and the folders. Restarts and database follow-ups go to fakes
 * that note their calls and return a result the test picks, so the order of save, follow-up and
 * deletion can be read from what was left behind. The running state of a server is played by a
 * listening loopback socket on a recorded port. Several tests loop over tables, and their passes
 * share one root and store, so state left by a pass matters to the next.
 */
#include "instances/routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/store.h"
#include "instances/test_creation.h"
#include "platform/process.h"
#include "ports/probe.h"
#include "proc/job_object.h"
#include "runtimes/detect.h"
#include "runtimes/registry.h"
#include "serverctl/creation.h"
#include "testing/route_fixture.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"

namespace zentrova::instances {
namespace {
namespace fs = std::filesystem;
using testing::ReadText;
using testing::WriteText;

// The newline belongs to the body, and tests compare the whole string, so a reply without it
// fails.
constexpr char kOk[] = "{\"ok\":true}\n";

// Registers the routes on the inherited mux_ with fakes that capture this. GoogleTest builds a new
// fixture for each test, so the recorded calls start empty and the results start as success.
// Within one test they add up: a test that checks a second step on its own has to clear the vector
// first.
class InstanceRoutesTest : public testing::RouteFixture {
 protected:
  phpmyadmin::Service phpmyadmin_{store()};
  CreationReservations reserved_;

  InstanceRoutesTest() {
    InstanceSteps steps;
    // The id is noted before the result is returned, so a failed restart is recorded too.
    // restart_result_ is read at the call, which lets a test turn restarts into failures between
    // two requests.
    steps.restart = [this](const std::string& id) -> Status {
      restarts_.push_back(id);
      return restart_result_;
    };
    // Id and name are joined as they arrive, "db-1=New" for a name "New", so spaces around the
    // name stay visible to the test.
    steps.on_database_renamed = [this](const std::string& id, const std::string& name) -> Status {
      renamed_.push_back(id + "=" + name);
      return {};
    };
    // Runs inside the store's Mutate, so it may only touch the fixture's own members; a Snapshot
    // or Mutate from here breaks the rule set for this step.
    steps.on_database_removed = [this](const config::DatabaseInstance& db) -> Status {
      removed_.push_back(db.id);
      return removed_result_;
    };
    // All three steps are filled in, so none of the defaults takes part in the tests that use
    // mux_.
    Register(mux_, store(), test::EnginesFor(store()), phpmyadmin_, reserved_, steps);
  }

  // The inner function returns success, so whatever fn did to the document is saved. ASSERT_TRUE
  // in a helper leaves only the helper: after a failed save the calling test goes on, already
  // marked as failed.
  static void Change(const std::function<void(config::Config&)>& fn) {
    ASSERT_TRUE(store().Mutate([&](config::Config& doc) -> Status {
      fn(doc);
      return {};
    }));
  }

  // Writes the list of runtimes at the path derived from the root. Creation and PHP switch
  // requests name a runtime by its id, so a test has to save one here before it can expect
  // success.
  static void SaveBinaries(const runtimes::Binaries& list) {
    ASSERT_TRUE(runtimes::SaveBinariesFile(runtimes::BinariesPath(root()), list));
  }

  // <root>/instances/<sub>/<id>, made with a file inside.
  static fs::path MakeFolder(const std::string& sub, const std::string& id) {
    // The file inside makes the folder non-empty, so its removal has to be recursive, and gives
    // the refusal tests something whose survival they can check.
    const fs::path dir = root() / "instances" / sub / id;
    WriteText(dir / "logs/keep.txt", "x");
    return dir;
  }

  // Builds the record only; nothing is made on disk. A web server's folder is not recorded by
  // itself but follows from config_path, two levels up: <root>/instances/web/web-1/conf/httpd.conf
  // stands for <root>/instances/web/web-1. Tests about folders therefore change config_path.
  static config::WebServerInstance Web(const std::string& id, const std::string& type) {
    config::WebServerInstance web;
    web.id = id;
    web.name = id;
    web.type = type;
    web.config_path = (root() / "instances/web" / id / "conf/httpd.conf").string();
    web.logs_dir = (root() / "instances/web" / id / "logs").string();
    web.ports.http = 1;  // nothing listens there
    return web;
  }

  // Web server ids in the order of the restarts. Comparing the whole vector also catches a restart
  // too many.
  std::vector<std::string> restarts_;
  Status restart_result_;
  std::vector<std::string> renamed_;
  std::vector<std::string> removed_;
  // What the removal step returns; a failure here has to stop the removal while the record is
  // still in place.
  Status removed_result_;
};

// One request with its exact answer. The reply is compared whole, including whether it ends in a
// newline.
struct Case {
  std::string path;
  std::string method;
  std::string body;
  int status;
  std::string reply;
};

// The rows fix how strictly each field is read. Keys match in any case ("POSTDATA",
// "SELECTEDMAILSERVER"), while kind words do not ("webserver" is refused) and neither does the
// method ("post" gets 405). Spaces around the kind are refused by add-new and edit-metadata but
// trimmed by remove-webserver, where " database " gets as far as the 404.
TEST_F(InstanceRoutesTest, RequestChecks) {
  // One web server exists, so web-1 is a real id asked for under the wrong kind: the database rows
  // naming it must answer 404, because an id is looked up among its own kind only.
  Change([](config::Config& doc) { doc.web_servers.push_back(Web("web-1", "apache")); });
  // Taken after the seeding and before the first request, so the comparison at the end shows any
  // write a refused request made.
  const std::string yaml = ReadText(root() / "Zentrova.yaml");
  const Case cases[] = {
      {"/v1/instances/edit-metadata", "GET", "", 405, "method not allowed\n"},
      {"/v1/instances/add-new", "PUT", "", 405, "method not allowed\n"},
      {"/v1/instances/remove-webserver", "GET", "", 405, "method not allowed\n"},
      {"/v1/instances/php/switch", "GET", "", 405, "use POST"},
      {"/v1/instances/mail/assign", "post", "", 405, "use POST"},

      {"/v1/instances/add-new", "POST", "", 400, "invalid json body\n"},
      {"/v1/instances/add-new", "POST", R"({"postData":[]})", 400, "invalid json body\n"},
      {"/v1/instances/add-new", "POST", R"({"postData":{"kind":"mailServer","name":5}})", 400,
       "invalid json body\n"},
      // Every engine's form texts are texts, whatever the kind.
      {"/v1/instances/add-new", "POST",
       R"({"postData":{"kind":"mailServer","name":"m","selectedDatabase":5}})", 400,
       "invalid json body\n"},
      {"/v1/instances/add-new", "POST", "{}", 400, "invalid instance kind\n"},
      {"/v1/instances/add-new", "POST", R"({"postData":{"kind":"webserver","name":"a"}})", 400,
       "invalid instance kind\n"},
      {"/v1/instances/add-new", "POST", R"({"postData":{"kind":" mailServer","name":"a"}})", 400,
       "invalid instance kind\n"},
      {"/v1/instances/add-new", "POST", R"({"POSTDATA":{"KIND":"mailServer","name":"   "}})", 400,
       "name is required\n"},
      {"/v1/instances/add-new", "POST",
       R"({"postData":{"kind":"database","name":"db","selectedDatabase":"nope"}})", 400,
       "database binary \"nope\" not found\n"},
      {"/v1/instances/add-new", "POST",
       R"({"postData":{"kind":"mailServer","name":"m","selectedMailServer":"nope"}})", 400,
       "mail server binary \"nope\" not found\n"},
      {"/v1/instances/add-new", "POST",
       R"({"postData":{"kind":"mailServer","name":"m","SELECTEDMAILSERVER":"nope"}})", 400,
       "mail server binary \"nope\" not found\n"},

      {"/v1/instances/edit-metadata", "POST", "[]", 400, "invalid json body\n"},
      {"/v1/instances/edit-metadata", "POST", R"({"kind":" webServer","id":"web-1","name":"n"})",
       400, "invalid instance kind\n"},
      {"/v1/instances/edit-metadata", "POST", R"({"kind":"webServer","name":"n"})", 400,
       "instance id is required\n"},
      {"/v1/instances/edit-metadata", "POST", R"({"kind":"webServer","id":"web-1","name":" "})",
       400, "instance name is required\n"},
      {"/v1/instances/edit-metadata", "POST", R"({"kind":"database","id":"web-1","name":"n"})", 404,
       "instance not found\n"},

      {"/v1/instances/remove-webserver", "POST", "nope", 400, "invalid json body\n"},
      {"/v1/instances/remove-webserver", "POST", R"({"kind":"webServer","id":"  "})", 400,
       "id is required\n"},
      {"/v1/instances/remove-webserver", "POST", R"({"kind":"web","id":"web-1"})", 400,
       "invalid instance kind\n"},
      {"/v1/instances/remove-webserver", "POST", R"({"kind":" database ","id":" web-1 "})", 404,
       "database instance not found\n"},
      {"/v1/instances/remove-webserver", "POST", R"({"kind":"mailServer","id":"x"})", 404,
       "mail server instance not found\n"},
      {"/v1/instances/remove-webserver", "POST", R"({"kind":"cacheServer","id":"x"})", 404,
       "cache server instance not found\n"},
      {"/v1/instances/remove-webserver", "POST", R"({"kind":"webServer","id":"web-2"})", 404,
       "web server instance not found\n"},

      {"/v1/instances/php/switch", "POST", "", 400, "invalid json body\n"},
      {"/v1/instances/php/switch", "POST", R"({"webId":"web-1","phpBinaryId":" "})", 400,
       "webId and phpBinaryId are required\n"},
      {"/v1/instances/php/switch", "POST", R"({"webId":"nope","phpBinaryId":"php"})", 404,
       "web server instance not found\n"},

      {"/v1/instances/mail/assign", "POST", "", 400, "invalid json body\n"},
      {"/v1/instances/mail/assign", "POST", R"({"mailServerId":"m"})", 400, "webId is required\n"},
      {"/v1/instances/mail/assign", "POST", R"({"webId":"nope"})", 404, "web server not found\n"},
      {"/v1/instances/mail/assign", "POST", R"({"webId":"web-1","mailServerId":"nope"})", 404,
       "mail server not found\n"},
  };
  // An empty list of runtimes makes "nope" and "php" unknown ids. In the row with web server
  // "nope" both ids are unknown, and the answer is about the web server.
  SaveBinaries({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.method + " " + c.body);
    const auto w = Call(c.path, c.method, c.body);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.reply);
    // The 405 replies differ between routes, some with a final newline and some without, and their
    // content type is left out of this check.
    if (c.status != 405) {
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  EXPECT_EQ(ReadText(root() / "Zentrova.yaml"), yaml) << "no request changed the file";
  EXPECT_TRUE(restarts_.empty());
}

// Every kind, the database's own operation too, tells a configuration file
// it cannot read from a failed creation.
TEST_F(InstanceRoutesTest, AddNewWithABrokenConfigurationFile) {
  // Only the database's runtime is saved. The other three bodies name runtimes the list lacks, and
  // the answer is still about Zentrova.yaml: the unreadable file is reported ahead of an unknown
  // runtime.
  runtimes::Binary db{.id = "maria", .kind = "database", .engine = "mariadb", .version = "10.11"};
  db.root_dir = (root() / "bin/mariadb-10.11").string();
  db.executable = (root() / "bin/mariadb-10.11/bin/mysqld").string();
  SaveBinaries({db});
  const std::string bodies[] = {
      R"({"postData":{"kind":"mailServer","name":"m","selectedMailServer":"mp"}})",
      R"({"postData":{"kind":"cacheServer","name":"c","selectedCacheServer":"redis"}})",
      R"({"postData":{"kind":"webServer","name":"w","selectedWebServer":"apache"}})",
      R"({"postData":{"kind":"database","name":"d","selectedDatabase":"maria"}})",
  };
  // An opened list that is not closed is invalid YAML, so loading fails. The text is written past
  // the store, as a hand edit would be.
  WriteText(root() / "Zentrova.yaml", "webServers: [\n");
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    const auto w = Call("/v1/instances/add-new", "POST", body);
    EXPECT_EQ(w.status, 500);
    EXPECT_TRUE(w.body.starts_with("failed to write Zentrova.yaml: ")) << w.body;
    // The broken text has to stay byte for byte; replacing it with a fresh document would lose
    // whatever a user could still repair.
    EXPECT_EQ(ReadText(root() / "Zentrova.yaml"), "webServers: [\n");
  }
  EXPECT_FALSE(fs::exists(root() / "instances/databases")) << "nothing made";
}

// A creation whose record cannot be written (the root folder takes no new
// file: chattr +i) leaves neither its instance folder nor its mark.
TEST_F(InstanceRoutesTest, AddNewWhoseRecordCannotBeWrittenLeavesNothing) {
  runtimes::Binary mail{.id = "mp", .kind = "mailServer", .engine = "mailpit", .version = "1.2"};
  mail.executable = (root() / "bin/mailpit-1.2/mailpit").string();
  SaveBinaries({mail});
  // Made before the lock: an immutable folder takes no new entries, but its existing subfolders
  // still do. The instance folder can thus be created in instances/mail while writing the
  // configuration into the root fails, which is the failure wanted here.
  fs::create_directories(root() / "instances/mail");
  auto chattr = [&](const char* flag) {
    return platform::RunCommand({.program = "/usr/bin/chattr", .args = {flag, root().string()}},
                                std::chrono::seconds(5));
  };
  auto locked = chattr("+i");
  // Setting the attribute needs privileges and a file system that supports it, so a chattr that
  // cannot run or exits with another code than 0 skips the test.
  if (!locked || locked->status.code != 0) GTEST_SKIP() << "no chattr +i here";
  // The attribute is taken off straight after this request and before any check. Were it left on,
  // nothing directly in the root could be deleted or renamed any more.
  const auto w = Call("/v1/instances/add-new", "POST",
                      R"({"postData":{"kind":"mailServer","name":"m","selectedMailServer":"mp"}})");
  (void)chattr("-i");
  EXPECT_EQ(w.status, 500) << w.body;
  // The mark of a creation under way lies next to the instance folder, as .creating-<id>, so one
  // check for an empty parent covers both.
  EXPECT_TRUE(fs::is_empty(root() / "instances/mail"));
}

// The runtime's executable does not exist on disk, and the creation still succeeds: adding a mail
// server records it and makes its folders without starting the program.
TEST_F(InstanceRoutesTest, AddNewMailServer) {
  runtimes::Binary mail{.id = "mp", .kind = "mailServer", .engine = "mailpit", .version = "1.2"};
  mail.executable = (root() / "bin/mailpit-1.2/mailpit").string();
  SaveBinaries({mail});
  const auto w = Call("/v1/instances/add-new", "POST",
                      R"({"postData":{"kind":"mailServer","name":" Mail ","color":"#123456",)"
                      R"("selectedMailServer":"mp"}})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, kOk);
  // Creating and renaming answer the short ok without a content type, whereas a removal sends
  // application/json with the same body. Clients see both forms, so both are fixed here.
  EXPECT_FALSE(w.headers.Has("Content-Type"));
  const auto doc = store().Snapshot();
  ASSERT_EQ(doc.mail_servers.size(), 1u);
  // The id is put together from the kind's prefix, the engine, the version with its dot turned
  // into a dash, and a running number: mail, mailpit, 1.2 and the first instance give
  // mail-mailpit-1-2-i1.
  EXPECT_EQ(doc.mail_servers[0].id, "mail-mailpit-1-2-i1");
  EXPECT_EQ(doc.mail_servers[0].color, "#123456");
  EXPECT_TRUE(fs::is_directory(doc.mail_servers[0].logs_dir));
}

// Uses a real Redis, since creating a cache server includes a trial start. Missing programs fail
// the test rather than skip it.
TEST_F(InstanceRoutesTest, AddNewRedisCacheServerVerified) {
  ASSERT_EQ(testing::MissingServerPrograms(), "");
  // Has to come before the request, which starts a child process.
  ASSERT_TRUE(proc::InitJobObject());
  testing::ServerKit kit(root());
  const fs::path dir = kit.RedisRuntime();
  auto found =
      runtimes::DetectBinaryFromDir(dir.filename().string(), dir, runtimes::PhpIniEdit::kNone);
  ASSERT_TRUE(found.has_value());
  // Detection picks an id of its own; it is replaced so that the request below can name the
  // runtime by a fixed word.
  found->id = "redis";
  SaveBinaries({*found});

  const auto w = Call("/v1/instances/add-new", "POST",
                      R"({"postData":{"kind":"cacheServer","name":"Cache",)"
                      R"("selectedCacheServer":"redis"}})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, kOk);
  const auto doc = store().Snapshot();
  ASSERT_EQ(doc.cache_servers.size(), 1u);
  EXPECT_EQ(doc.cache_servers[0].engine, "redis");
  EXPECT_TRUE(fs::is_regular_file(doc.cache_servers[0].conf_path));
  // The reply comes after the trial server has been stopped, so the recorded port is free again by
  // now.
  EXPECT_FALSE(ports::PortOpen(doc.cache_servers[0].port)) << "stopped after the trial";
}

// The kinds the routes take are the registry's: an engine's entry alone
// brings its kind word, its creation, renaming and removal; a kind the
// registry lacks is refused.
TEST_F(InstanceRoutesTest, AnEntrysKindIsTheRoutesKind) {
  // A queue server kept in the cache servers' list, in instances/queue.
  serverctl::EngineEntry queue{.kind = serverctl::Kind{"cache"},
                               .records = &config::ListOf("cache")};
  // Everything the routes need to know about the kind is in this entry: its word, the form key
  // they hand on, its folder below instances and its reply texts. The edit and take_out helpers
  // are those for cache server records, because that is the record type the list holds.
  queue.instances = {
      .kind = "queueServer",
      .form_keys = {"selectedCacheServer"},
      .folder = "queue",
      .not_found = "queue server instance not found",
      .running = "This queue server is currently running. Stop it before removing.",
      .removal_failed = "failed to remove queue server instance directories",
      .create = [](config::Store& config, const serverctl::CreationReservations& reserved,
                   const serverctl::CreationInput& in) -> Result<serverctl::ChooseInstance> {
        // The outer function judges the request alone. Its kBadInput becomes a 400 with this text,
        // before an id or port has been chosen.
        if (in.Text("selectedCacheServer") != "q")
          return Fail(ErrorKind::kBadInput, "no such queue");
        // The choice is returned as a function of the configuration instead of being made here, so
        // it can be run against the document current at that moment. It holds config, reserved and
        // in by reference and must not outlive them.
        return serverctl::ChooseInstance(
            [&config, &reserved,
             &in](const config::Config& doc) -> Result<serverctl::ChosenInstance> {
              // The search starts at 5672 and gets the reservations as well as the records, so
              // that a creation not yet saved keeps its port to itself.
              auto port = serverctl::FindNextFreePort(doc, reserved, 5672);
              if (!port) return Fail(std::move(port.error()));
              // With an empty list and no reservations the number is 1, giving queue-i1. Passing
              // the reservations keeps two creations at the same time from choosing one id.
              config::CacheServerInstance q{
                  .id = serverctl::NumberedId(config::ListOf("cache"), doc, reserved, "queue"),
                  .name = in.name};
              // Set after the id, which is the last part of the path.
              q.instance_dir = serverctl::InstanceDir(config.AppRoot(), "queue", q.id).string();
              q.port = *port;
              // Both functions hold a copy of q, because they run after this function has
              // returned. The id and ports are given separately so that the caller can reserve
              // them without knowing the record type.
              return serverctl::ChosenInstance{
                  .id = q.id,
                  .ports = {q.port},
                  .prepare = [q] { return serverctl::MakeFolder(q.instance_dir, "queue dir"); },
                  .record = [q](config::Config& d) { d.cache_servers.push_back(q); }};
            });
      },
      .edit = serverctl::EditRecord<config::CacheServerInstance>,
      .take_out = serverctl::TakeOutRecord<config::CacheServerInstance>};
  // Declared before the mux and so destroyed after it, as the routes keep referring to the
  // registry.
  const serverctl::Registry engines({queue});
  httpx::Mux mux;
  // A second mux over the same store and reservations. Only the restart is faked; the database
  // steps keep their defaults, which do not matter here because the test has no database.
  Register(mux, store(), engines, phpmyadmin_, reserved_,
           {.restart = [](const std::string&) -> Status { return {}; }});
  auto call = [&](const std::string& path, const std::string& body) {
    return testing::ServeOne(mux, path, "POST", body);
  };

  auto w = call("/v1/instances/add-new",
                R"({"postData":{"kind":"queueServer","name":"Q","selectedCacheServer":"q"}})");
  ASSERT_EQ(w.status, 200) << w.body;
  auto doc = store().Snapshot();
  ASSERT_EQ(doc.cache_servers.size(), 1u);
  EXPECT_EQ(doc.cache_servers[0].id, "queue-i1");
  EXPECT_TRUE(fs::is_directory(root() / "instances/queue/queue-i1"));
  // A finished creation takes its mark away; a mark left behind would mean one that was cut short.
  EXPECT_FALSE(fs::exists(root() / "instances/queue/.creating-queue-i1"));
  w = call("/v1/instances/add-new",
           R"({"postData":{"kind":"queueServer","name":"Q","selectedCacheServer":"x"}})");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "no such queue\n");

  w = call("/v1/instances/edit-metadata", R"({"kind":"queueServer","id":"queue-i1","name":"R"})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(store().Snapshot().cache_servers[0].name, "R");
  w = call("/v1/instances/remove-webserver", R"({"kind":"queueServer","id":"queue-i9"})");
  EXPECT_EQ(w.status, 404);
  EXPECT_NE(w.body.find("queue server instance not found"), std::string::npos) << w.body;

  // The four kinds of the agent's registry are not this registry's.
  for (const char* kind : {"cacheServer", "webServer"}) {
    // The record does sit in the cache servers' list under this id, so a route that went by the
    // list instead of the registry's kind words would find it and remove it.
    w = call("/v1/instances/remove-webserver",
             std::string(R"({"kind":")") + kind + R"(","id":"queue-i1"})");
    EXPECT_EQ(w.status, 400) << kind;
    EXPECT_NE(w.body.find("invalid instance kind"), std::string::npos) << w.body;
  }
  w = call("/v1/instances/remove-webserver", R"({"kind":"queueServer","id":"queue-i1"})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_TRUE(store().Snapshot().cache_servers.empty());
  EXPECT_FALSE(fs::exists(root() / "instances/queue/queue-i1"));
}

// Id, name and colour are trimmed before use. A colour that is blank after trimming means no
// change, so "#111111" stays, whereas a blank name is refused with a 400.
TEST_F(InstanceRoutesTest, EditMetadataTrimsAndKeepsABlankColour) {
  Change([](config::Config& doc) {
    doc.databases.push_back({.id = "db-1", .name = "Old", .color = "#111111"});
  });
  auto w = Call("/v1/instances/edit-metadata", "POST",
                R"({"KIND":"database","id":" db-1 ","name":"  New  ","color":"   "})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, kOk);
  EXPECT_FALSE(w.headers.Has("Content-Type"));
  auto doc = store().Snapshot();
  EXPECT_EQ(doc.databases[0].name, "New");
  EXPECT_EQ(doc.databases[0].color, "#111111");
  // The record holds the trimmed name, but the follow-up step gets the name as the request spelled
  // it. A default or fake that needs the trimmed form has to account for that.
  EXPECT_EQ(renamed_, std::vector<std::string>{"db-1=  New  "});

  w = Call("/v1/instances/edit-metadata", "POST",
           R"({"kind":"database","id":"db-1","name":"N","color":" #222222 "})");
  ASSERT_EQ(w.status, 200) << w.body;
  doc = store().Snapshot();
  EXPECT_EQ(doc.databases[0].name, "N");
  EXPECT_EQ(doc.databases[0].color, "#222222");
}

// One removal: the kind on the wire and how a record of it is seeded.
struct RemovalCase {
  std::string kind;
  // The folder name below instances, which differs from the kind word: "databases" for database,
  // "mail" for mailServer.
  std::string sub;
  std::string id;
  // Adds the record on `port` (0: none held) with its folder `dir`.
  std::function<void(config::Config&, int64_t port, const fs::path& dir)> seed;
  // True while the kind's list holds any record at all, which is enough because a test seeds one
  // record of each kind.
  std::function<bool(const config::Config&)> present;
  // The refusal text without the newline that the reply adds.
  std::string running;
};

// The four kinds in one table, so that each removal rule below is checked for all of them. The ids
// follow the folders: <root>/instances/<sub>/<id> is the one place a removal accepts for these
// records.
std::vector<RemovalCase> RemovalCases() {
  return {
      {"webServer", "web", "web-1",
       [](config::Config& doc, int64_t port, const fs::path& dir) {
         config::WebServerInstance web;
         web.id = "web-1";
         // An empty folder has to give an empty path. Joining it anyway would give the relative
         // path conf/httpd.conf, which is a different case from a record naming no folder.
         web.config_path = dir.empty() ? "" : (dir / "conf/httpd.conf").string();
         web.ports.http = port;
         doc.web_servers.push_back(web);
       },
       [](const config::Config& doc) { return !doc.web_servers.empty(); },
       "This web server is currently running. Stop it before removing."},
      {"database", "databases", "db-1",
       [](config::Config& doc, int64_t port, const fs::path& dir) {
         doc.databases.push_back({.id = "db-1", .port = port, .instance_dir = dir.string()});
       },
       [](const config::Config& doc) { return !doc.databases.empty(); },
       "This database is currently running. Stop it before removing."},
      {"mailServer", "mail", "mail-1",
       [](config::Config& doc, int64_t port, const fs::path& dir) {
         // The HTTP port is the one held: either port counts.
         doc.mail_servers.push_back(
             {.id = "mail-1", .instance_dir = dir.string(), .smtp_port = 1, .http_port = port});
       },
       [](const config::Config& doc) { return !doc.mail_servers.empty(); },
       "This mail server is currently running. Stop it before removing."},
      {"cacheServer", "cache", "cache-1",
       [](config::Config& doc, int64_t port, const fs::path& dir) {
         doc.cache_servers.push_back({.id = "cache-1", .instance_dir = dir.string(), .port = port});
       },
       [](const config::Config& doc) { return !doc.cache_servers.empty(); },
       "This cache server is currently running. Stop it before removing."},
  };
}

// Spaces are put around both values, as in {"kind":" database ","id":" db-1 "}, so each removal
// also shows that the route trims them.
std::string RemoveBody(const RemovalCase& c) {
  return R"({"kind":" )" + c.kind + R"( ","id":" )" + c.id + R"( "})";
}

TEST_F(InstanceRoutesTest, RemovalOfEachKindDeletesItsFolder) {
  for (const auto& c : RemovalCases()) {
    SCOPED_TRACE(c.kind);
    const fs::path dir = MakeFolder(c.sub, c.id);
    // Port 1 stands for a stopped server: the removal probes the recorded port, and nothing
    // answers there.
    Change([&](config::Config& doc) { c.seed(doc, 1, dir); });
    const auto w = Call("/v1/instances/remove-webserver", "POST", RemoveBody(c));
    EXPECT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(w.body, kOk);
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
    EXPECT_FALSE(c.present(store().Snapshot()));
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(fs::is_directory(root() / "instances" / c.sub)) << "only the instance's folder";
  }
  // Compared after all four kinds have been removed: the phpMyAdmin step ran once, for the
  // database alone.
  EXPECT_EQ(removed_, std::vector<std::string>{"db-1"});
}

TEST_F(InstanceRoutesTest, ARunningInstanceIsNotRemoved) {
  for (const auto& c : RemovalCases()) {
    SCOPED_TRACE(c.kind);
    // The socket has to stay open during the request, because a listener on the recorded port is
    // what counts as running. It is closed at the end of each pass.
    auto held = testing::LoopbackSocket::Listening();
    const fs::path dir = MakeFolder(c.sub, c.id);
    Change([&](config::Config& doc) { c.seed(doc, held.port(), dir); });
    const std::string yaml = ReadText(root() / "Zentrova.yaml");
    const auto w = Call("/v1/instances/remove-webserver", "POST", RemoveBody(c));
    EXPECT_EQ(w.status, 409);
    EXPECT_EQ(w.body, c.running + "\n");
    EXPECT_EQ(ReadText(root() / "Zentrova.yaml"), yaml);
    EXPECT_TRUE(fs::exists(dir / "logs/keep.txt"));
  }
  // The running check comes ahead of the phpMyAdmin step; otherwise a refused removal would
  // already have dropped the database's server entry.
  EXPECT_TRUE(removed_.empty());
}

TEST_F(InstanceRoutesTest, AnEmptyFolderPathRemovesNoFolder) {
  for (const auto& c : RemovalCases()) {
    SCOPED_TRACE(c.kind);
    const fs::path dir = MakeFolder(c.sub, c.id);
    // The folder exists at the canonical place, but the record does not name it. Deletion goes by
    // what the record says and is not guessed from the id, so the record goes and the folder
    // stays.
    Change([&](config::Config& doc) { c.seed(doc, 1, fs::path()); });
    const auto w = Call("/v1/instances/remove-webserver", "POST", RemoveBody(c));
    EXPECT_EQ(w.status, 200) << w.body;
    EXPECT_FALSE(c.present(store().Snapshot()));
    EXPECT_TRUE(fs::exists(dir / "logs/keep.txt"));
  }
}

TEST_F(InstanceRoutesTest, RemovalClearsReferences) {
  MakeFolder("web", "web-1");
  MakeFolder("mail", "mail-1");
  // web-1 and web-2 use mail-1, while web-3 names mail-9, which does not exist. Only references to
  // the removed id may be cleared, so web-3 shows that others are left alone even when they lead
  // nowhere.
  Change([](config::Config& doc) {
    doc.web_servers.push_back(Web("web-1", "apache"));
    doc.web_servers.back().mail_server_id = "mail-1";
    doc.web_servers.push_back(Web("web-2", "nginx"));
    doc.web_servers.back().mail_server_id = "mail-1";
    doc.web_servers.push_back(Web("web-3", "nginx"));
    doc.web_servers.back().mail_server_id = "mail-9";
    doc.mail_servers.push_back({.id = "mail-1",
                                .instance_dir = (root() / "instances/mail/mail-1").string(),
                                .smtp_port = 1,
                                .http_port = 1});
    for (const char* id : {"a", "b", "c"}) {
      // Sites a and b belong to web-1, c to web-2, so the removal of web-1 has two sites to detach
      // and one to leave.
      doc.sites.push_back({.id = id, .web_server_id = std::string(id) == "c" ? "web-2" : "web-1"});
    }
    doc.sites[0].name = "Blog";
    // This site has no name, so the reply has to call it by its domain, "shop.test".
    doc.sites[1].domains = {"shop.test"};
  });
  auto w = Call("/v1/instances/remove-webserver", "POST", R"({"kind":"mailServer","id":"mail-1"})");
  ASSERT_EQ(w.status, 200) << w.body;
  auto doc = store().Snapshot();
  ASSERT_EQ(doc.web_servers.size(), 3u);
  EXPECT_EQ(doc.web_servers[0].mail_server_id, "");
  EXPECT_EQ(doc.web_servers[1].mail_server_id, "");
  EXPECT_EQ(doc.web_servers[2].mail_server_id, "mail-9");

  // Two web servers lost their mail server, yet the reply is the plain one; only a web server's
  // removal lists what it detached.
  EXPECT_EQ(w.body, kOk);
  w = Call("/v1/instances/remove-webserver", "POST", R"({"kind":"webServer","id":"web-1"})");
  ASSERT_EQ(w.status, 200) << w.body;
  // The reply names the sites left without a web server.
  EXPECT_EQ(w.body, R"({"detachedSites":["Blog","shop.test"],"ok":true})"
                    "\n");
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  doc = store().Snapshot();
  // Detached sites stay in the configuration; only their web server id is emptied.
  ASSERT_EQ(doc.sites.size(), 3u);
  EXPECT_EQ(doc.sites[0].web_server_id, "");
  EXPECT_EQ(doc.sites[1].web_server_id, "");
  EXPECT_EQ(doc.sites[2].web_server_id, "web-2");
  EXPECT_FALSE(fs::exists(root() / "instances/web/web-1"));
  EXPECT_FALSE(fs::exists(root() / "instances/mail/mail-1"));
}

TEST_F(InstanceRoutesTest, OnlyTheCanonicalFolderIsRemoved) {
  // The id is part of the case because the accepted path is built from it, so an odd id can be as
  // harmful as an odd folder.
  struct FolderCase {
    std::string id;
    std::string dir;  // the recorded instanceDir, relative to the root
  };
  // The first two paths climb out to <root>/victim. The next three name another instance's folder,
  // the right ending under a wrong parent, and the parent of all database folders. In the last two
  // the id itself holds dots: path and id agree, and both come down to <root>/instances, so
  // comparing them is not enough and the id must be a plain folder name.
  const FolderCase cases[] = {
      {"db-1", "instances/databases/db-1/../../../victim"},
      {"db-1", "instances/databases/../../victim"},
      {"db-1", "instances/databases/db-2"},
      {"db-1", "victim/instances/databases/db-1"},
      {"db-1", "instances/databases"},
      {"..", "instances/databases/.."},
      {"db-1/../..", "instances/databases/db-1/../.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.dir);
    // Written again in each pass, so a row that wrongly deletes something does not make the
    // following rows fail as well.
    WriteText(root() / "victim/keep.txt", "x");
    WriteText(root() / "instances/databases/db-2/keep.txt", "x");
    WriteText(root() / "instances/databases/db-1/keep.txt", "x");
    const std::string recorded = (root() / c.dir).string();
    Change([&](config::Config& doc) {
      // A refusal keeps its record, so the one from the previous pass has to go before the next is
      // added.
      doc.databases.clear();
      doc.databases.push_back({.id = c.id, .port = 1, .instance_dir = recorded});
    });
    const auto w = Call("/v1/instances/remove-webserver", "POST",
                        R"({"kind":"database","id":")" + c.id + R"("})");
    EXPECT_EQ(w.status, 500);
    // The reply shows the path as recorded, dots included, not its normalised form.
    EXPECT_EQ(w.body,
              "failed to remove database instance directories: refusing to remove unexpected "
              "path: " +
                  recorded + "\n");
    EXPECT_EQ(store().Snapshot().databases.size(), 1u) << "the record stays";
    EXPECT_TRUE(fs::exists(root() / "victim/keep.txt"));
    EXPECT_TRUE(fs::exists(root() / "instances/databases/db-1/keep.txt"));
    EXPECT_TRUE(fs::exists(root() / "instances/databases/db-2/keep.txt"));
  }
  // The folder is checked before the phpMyAdmin step, so none of the refused removals reached it.
  EXPECT_TRUE(removed_.empty());
}

TEST_F(InstanceRoutesTest, AWebServerConfigPathOutsideItsFolderIsRefused) {
  WriteText(root() / "victim/conf/httpd.conf", "x");
  // Normalised, this is <root>/victim/conf/httpd.conf. It starts with web-1's own folder, so a
  // check that only compared beginnings would let it pass.
  const fs::path config_path = root() / "instances/web/web-1/../../../victim/conf/httpd.conf";
  Change([&](config::Config& doc) {
    doc.web_servers.push_back(Web("web-1", "apache"));
    doc.web_servers.back().config_path = config_path.string();
  });
  const auto w =
      Call("/v1/instances/remove-webserver", "POST", R"({"kind":"webServer","id":"web-1"})");
  EXPECT_EQ(w.status, 500);
  // The path told is the folder worked out from config_path, normalised and two levels up:
  // <root>/victim.
  EXPECT_EQ(w.body, "failed to remove instance directories: refusing to remove unexpected path: " +
                        (root() / "victim").string() + "\n");
  EXPECT_EQ(store().Snapshot().web_servers.size(), 1u);
  EXPECT_TRUE(fs::exists(root() / "victim/conf/httpd.conf"));
}

TEST_F(InstanceRoutesTest, ANormalisedFormOfTheCanonicalFolderIsRemoved) {
  const fs::path dir = MakeFolder("cache", "cache-1");
  Change([&](config::Config& doc) {
    // instances/cache/x is not there on disk, so the path only comes right when it is normalised
    // as text: x/.. drops out and the final slash is ignored, leaving instances/cache/cache-1.
    doc.cache_servers.push_back(
        {.id = "cache-1",
         .instance_dir = (root() / "instances/cache/x/../cache-1/").string(),
         .port = 1});
  });
  const auto w =
      Call("/v1/instances/remove-webserver", "POST", R"({"kind":"cacheServer","id":"cache-1"})");
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_FALSE(fs::exists(dir));
}

// The recorded path is exactly the canonical one, so the comparison of names passes and the link
// is met only at deletion. By then the configuration is saved, which is why the record is gone
// here although the answer is a 500.
TEST_F(InstanceRoutesTest, AFolderThatIsALinkIsNotFollowed) {
  WriteText(root() / "victim/keep.txt", "x");
  // The parent has to exist before a link can be made in it.
  fs::create_directories(root() / "instances/mail");
  fs::create_directory_symlink(root() / "victim", root() / "instances/mail/mail-1");
  Change([&](config::Config& doc) {
    doc.mail_servers.push_back({.id = "mail-1",
                                .instance_dir = (root() / "instances/mail/mail-1").string(),
                                .smtp_port = 1,
                                .http_port = 1});
  });
  const auto w =
      Call("/v1/instances/remove-webserver", "POST", R"({"kind":"mailServer","id":"mail-1"})");
  EXPECT_EQ(w.status, 500);
  EXPECT_TRUE(
      w.body.starts_with("instance removed from the configuration, but its folder could "
                         "not be removed: "))
      << w.body;
  EXPECT_TRUE(store().Snapshot().mail_servers.empty()) << "the record is gone";
  EXPECT_TRUE(fs::exists(root() / "victim/keep.txt"));
}

// Installations whose first run wrote web-default's files into
// instances/web/web-default/apache and db-default's folder into
// databases/db-default: those instances are removed with those folders (a
// folder never made counts as removed), and those places are no one else's.
TEST_F(InstanceRoutesTest, TheFirstRunsEarlierFoldersAreRemovedOnlyAsTheirs) {
  struct EarlierCase {
    std::string kind, id;
    std::string recorded;  // the folder the record names, relative to the root
    std::string made;      // made with a file inside ("": nothing made)
    std::string link;      // made as a link to <root>/victim instead ("": none)
    int status;
    std::string gone;  // relative to the root, after a 200
  };
  // The first three rows succeed: web-default loses its whole folder and not just apache, and a
  // database folder that was not made counts as removed. The refused rows each break one
  // condition: the place is a link, db-1 names db-default's folder, web-1 uses the apache layout
  // reserved for web-default, and the record names a folder below the accepted one.
  const EarlierCase cases[] = {
      {"webServer", "web-default", "instances/web/web-default/apache",
       "instances/web/web-default/apache", "", 200, "instances/web/web-default"},
      {"database", "db-default", "databases/db-default", "databases/db-default", "", 200,
       "databases/db-default"},
      {"database", "db-default", "databases/db-default", "", "", 200, "databases/db-default"},
      {"database", "db-default", "databases/db-default", "", "databases/db-default", 500, ""},
      {"database", "db-1", "databases/db-default", "databases/db-default", "", 500, ""},
      {"webServer", "web-1", "instances/web/web-1/apache", "instances/web/web-1/apache", "", 500,
       ""},
      {"database", "db-default", "databases/db-default/data", "databases/db-default", "", 500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.id + " " + c.recorded + " link=" + c.link);
    // Deleting a tree removes a link itself without entering it, so the link row's target, victim,
    // is untouched by this clean-up.
    fs::remove_all(root() / "instances");
    fs::remove_all(root() / "databases");
    WriteText(root() / "victim/keep.txt", "x");
    if (!c.made.empty()) WriteText(root() / c.made / "keep.txt", "x");
    if (!c.link.empty()) {
      fs::create_directories((root() / c.link).parent_path());
      fs::create_directory_symlink(root() / "victim", root() / c.link);
    }
    const fs::path recorded = root() / c.recorded;
    Change([&](config::Config& doc) {
      doc.web_servers.clear();
      doc.databases.clear();
      if (c.kind == "webServer") {
        doc.web_servers.push_back(Web(c.id, "apache"));
        // Two levels below the recorded folder, so that the folder worked out from config_path is
        // exactly `recorded`.
        doc.web_servers.back().config_path = (recorded / "conf/httpd.conf").string();
      } else {
        doc.databases.push_back({.id = c.id, .port = 1, .instance_dir = recorded.string()});
      }
    });
    const auto w = Call("/v1/instances/remove-webserver", "POST",
                        R"({"kind":")" + c.kind + R"(","id":")" + c.id + "\"}");
    EXPECT_EQ(w.status, c.status) << w.body;
    EXPECT_TRUE(fs::exists(root() / "victim/keep.txt"));
    if (c.status == 200) {
      EXPECT_EQ(w.body, kOk);
      EXPECT_FALSE(fs::exists(root() / c.gone));
      EXPECT_TRUE(store().Snapshot().web_servers.empty());
      EXPECT_TRUE(store().Snapshot().databases.empty());
    } else if (!c.made.empty()) {
      // The link row makes no folder of its own; for it the check of victim above says whether the
      // link was followed.
      EXPECT_TRUE(fs::exists(root() / c.made / "keep.txt"));
    }
  }
}

TEST_F(InstanceRoutesTest, TheFolderIsDeletedOnlyOnceTheRecordIsSaved) {
  // Fails the step that runs inside the Mutate. The save is then given up, and since the folder
  // goes only after a save, both the record and the folder must still be there.
  removed_result_ = Fail(ErrorKind::kInternal, "boom");
  const fs::path dir = MakeFolder("databases", "db-1");
  Change([&](config::Config& doc) {
    doc.databases.push_back({.id = "db-1", .port = 1, .instance_dir = dir.string()});
  });
  const auto w =
      Call("/v1/instances/remove-webserver", "POST", R"({"kind":"database","id":"db-1"})");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "failed to remove phpMyAdmin server config: boom\n");
  EXPECT_EQ(store().Snapshot().databases.size(), 1u);
  EXPECT_TRUE(fs::exists(dir / "logs/keep.txt"));
}

TEST_F(InstanceRoutesTest, PhpSwitch) {
  runtimes::Binary node{.id = "node-20", .kind = "node", .engine = "node", .version = "20"};
  // The odd spelling is intended: kind "PHP" must still count as php, and the version " 8.2.7 "
  // must come back as "8.2.7".
  runtimes::Binary php{.id = "php-8", .kind = "PHP", .engine = "php", .version = " 8.2.7 "};
  php.executable = (root() / "bin/php-8.2.7/php-cgi").string();
  SaveBinaries({node, php});
  Change([](config::Config& doc) { doc.web_servers.push_back(Web("web-n", "NGINX")); });

  // The id exists but belongs to another kind, which gets its own text, different from that of an
  // unknown id, under the same 404.
  auto w = Call("/v1/instances/php/switch", "POST", R"({"webId":"web-n","phpBinaryId":"node-20"})");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "binary \"node-20\" is kind \"node\", not php\n");
  w = Call("/v1/instances/php/switch", "POST", R"({"webId":"web-n","phpBinaryId":"zzz"})");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "php binary \"zzz\" not found\n");
  EXPECT_TRUE(restarts_.empty());

  w = Call("/v1/instances/php/switch", "POST", R"({"webId":" web-n ","phpBinaryId":" php-8 "})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, R"({"ok":true,"phpBinaryId":"php-8","phpVersion":"8.2.7","webId":"web-n"})"
                    "\n");
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  const auto saved = store().Snapshot().web_servers[0].php;
  EXPECT_TRUE(saved.enabled);
  EXPECT_EQ(saved.mode, "fastcgi");
  EXPECT_EQ(saved.bin_path, php.executable);
  EXPECT_EQ(saved.binary_id, "php-8");
  // The server's type is NGINX, and php.conf is written for Apache alone.
  EXPECT_FALSE(fs::exists(root() / "instances/web/web-n/conf/php.conf"));
  EXPECT_EQ(restarts_, std::vector<std::string>{"web-n"}) << "restarted although stopped";

  // The same runtime is asked for again, and the restart is still tried: choosing the current PHP
  // is not taken as nothing to do.
  restart_result_ = Fail(ErrorKind::kInternal, "no");
  w = Call("/v1/instances/php/switch", "POST", R"({"webId":"web-n","phpBinaryId":"php-8"})");
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.body, "change saved but apache restart failed: no\n");
}

// Adds two stopped web servers that the tests reach by position: web_servers[0] is web-a, Apache
// with PHP as a module, and web_servers[1] is web-n, nginx without PHP. Changing their order
// breaks the index uses below.
class MailAssignTest : public InstanceRoutesTest {
 protected:
  void SetUp() override {
    InstanceRoutesTest::SetUp();
    const fs::path php = root() / "bin/php-8.3.14";
    WriteText(php / "php.ini-development", "dev\n");
    fs::create_directories(root() / "instances/web/web-a/conf");
    Change([&](config::Config& doc) {
      auto web = Web("web-a", "apache");
      web.php = {.enabled = true,
                 .mode = "module",
                 .bin_path = (php / "php").string(),
                 .version = "8.3.14"};
      doc.web_servers.push_back(web);
      doc.web_servers.push_back(Web("web-n", "nginx"));
      // The two ports differ so that the check of php.conf can tell the SMTP port, 1025, from the
      // HTTP port, 8025.
      doc.mail_servers.push_back({.id = "mail-1", .smtp_port = 1025, .http_port = 8025});
    });
  }
  static fs::path PhpConf() { return root() / "instances/web/web-a/conf/php.conf"; }
};

TEST_F(MailAssignTest, ApachePhpConfGetsTheSmtpLinesAndAStoppedServerStaysStopped) {
  auto w =
      Call("/v1/instances/mail/assign", "POST", R"({"webId":" web-a ","mailServerId":"mail-1"})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, R"({"mailServerId":"mail-1","ok":true,"webId":"web-a"})"
                    "\n");
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(store().Snapshot().web_servers[0].mail_server_id, "mail-1");
  // The indentation and the newline are part of the search, so the directive must stand on a line
  // of its own with exactly this port.
  EXPECT_NE(ReadText(PhpConf()).find("  php_admin_value smtp_port \"1025\"\n"), std::string::npos)
      << ReadText(PhpConf());
  EXPECT_TRUE(restarts_.empty());

  // A blank id takes the assignment away. It is saved and answered as an empty string, and
  // php.conf is written again without the SMTP lines.
  w = Call("/v1/instances/mail/assign", "POST", R"({"webId":"web-a","mailServerId":"  "})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, R"({"mailServerId":"","ok":true,"webId":"web-a"})"
                    "\n");
  EXPECT_EQ(store().Snapshot().web_servers[0].mail_server_id, "");
  EXPECT_EQ(ReadText(PhpConf()).find("smtp_port"), std::string::npos);
  EXPECT_TRUE(restarts_.empty());
}

TEST_F(MailAssignTest, ARunningServerIsRestarted) {
  auto held = testing::LoopbackSocket::Listening();
  // web-n now has a listener on its HTTP port and counts as running. Unlike a PHP switch, an
  // assignment restarts only a server in that state.
  Change([&](config::Config& doc) { doc.web_servers[1].ports.http = held.port(); });
  auto w =
      Call("/v1/instances/mail/assign", "POST", R"({"webId":"web-n","mailServerId":"mail-1"})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(restarts_, std::vector<std::string>{"web-n"});
  EXPECT_FALSE(fs::exists(root() / "instances/web/web-n/conf/php.conf")) << "nginx: no php.conf";

  restart_result_ = Fail(ErrorKind::kInternal, "down");
  w = Call("/v1/instances/mail/assign", "POST", R"({"webId":"web-n","mailServerId":""})");
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.body, "change saved but web server restart failed: down\n");
  // The restart comes after the save and its failure takes nothing back, so a client that gets the
  // 502 must not assume the old assignment still holds.
  EXPECT_EQ(store().Snapshot().web_servers[1].mail_server_id, "") << "the change stays saved";
}

// The first mail server made catches every web server's mail, as an
// assignment would: Apache's PHP files name it, a running server restarts.
// A later one changes no assignment.
TEST_F(MailAssignTest, TheFirstMailServerIsAssignedToTheWebServers) {
  runtimes::Binary mail{.id = "mp", .kind = "mailServer", .engine = "mailpit", .version = "1.2"};
  mail.executable = (root() / "bin/mailpit-1.2/mailpit").string();
  SaveBinaries({mail});
  auto held = testing::LoopbackSocket::Listening();
  Change([&](config::Config& doc) {
    // Without any mail server record, the next one created counts as the first. What the web
    // servers still refer to plays no part in that, as the dangling reference set next shows: it
    // is replaced too.
    doc.mail_servers.clear();
    doc.web_servers[0].mail_server_id = "mail-gone";  // a reference left behind
    doc.web_servers[1].ports.http = held.port();
  });
  const std::string add =
      R"({"postData":{"kind":"mailServer","name":"Mail","selectedMailServer":"mp"}})";
  auto w = Call("/v1/instances/add-new", "POST", add);
  ASSERT_EQ(w.status, 200) << w.body;
  auto doc = store().Snapshot();
  ASSERT_EQ(doc.mail_servers.size(), 1u);
  const std::string first = doc.mail_servers[0].id;
  EXPECT_EQ(doc.web_servers[0].mail_server_id, first);
  EXPECT_EQ(doc.web_servers[1].mail_server_id, first);
  // The creation picks the SMTP port itself, so the expected line is built from the saved record.
  EXPECT_NE(ReadText(PhpConf()).find("  php_admin_value smtp_port \"" +
                                     std::to_string(doc.mail_servers[0].smtp_port) + "\"\n"),
            std::string::npos)
      << ReadText(PhpConf());
  EXPECT_EQ(restarts_, std::vector<std::string>{"web-n"}) << "only the running one";

  restarts_.clear();
  // Leaving mailServerId out clears the assignment as a blank one does. web-a is then without a
  // mail server, so an assignment wrongly made by the second creation would show.
  ASSERT_EQ(Call("/v1/instances/mail/assign", "POST", R"({"webId":"web-a"})").status, 200);
  w = Call("/v1/instances/add-new", "POST", add);
  ASSERT_EQ(w.status, 200) << w.body;
  doc = store().Snapshot();
  ASSERT_EQ(doc.mail_servers.size(), 2u);
  EXPECT_EQ(doc.web_servers[0].mail_server_id, "") << "a later mail server changes nothing";
  EXPECT_EQ(doc.web_servers[1].mail_server_id, first);
  EXPECT_TRUE(restarts_.empty());

  // A failed restart after the first one's assignment says what was saved.
  Change([](config::Config& doc) { doc.mail_servers.clear(); });
  restart_result_ = Fail(ErrorKind::kInternal, "down");
  w = Call("/v1/instances/add-new", "POST", add);
  EXPECT_EQ(w.status, 502);
  // web-n is named because it is the running server whose restart failed; web-a is stopped and
  // needs no restart. The new mail server stays saved despite the 502, so repeating the request
  // would add another.
  EXPECT_EQ(w.body,
            "mail server created and assigned to web-n but web server restart failed: down\n");
  EXPECT_EQ(store().Snapshot().mail_servers.size(), 1u);
}

}  // namespace
}  // namespace zentrova::instances
