// Instance creation without servers: identifiers, ports and colour defaults
// of new records, the port search and its bound, the lookups' texts and a
// database runtime whose paths my.ini refuses.

#include "instances/create.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/store.h"
#include "instances/test_creation.h"
#include "runtimes/registry.h"
#include "testing/route_fixture.h"
#include "testing/test_support.h"

namespace zentrova::instances {
namespace {
using namespace zentrova::instances::test;
namespace fs = std::filesystem;

// Checks how new instance records are chosen and how whole creations behave, without running a
// server. Before each test the fixture saves a list of runtimes under root(), and the choosers
// find the one a form names there by its id. A chooser only returns a record, so a test that wants
// the next choice to see it appends it to its own config::Config. Tests that go through store()
// check the saved document and the folders instead. The fixture's reserved_ is handed to each
// choice, so what a test adds to it counts as taken until dropped.
runtimes::Binary Runtime(std::string id, std::string kind, std::string engine,
                         std::string version) {
  runtimes::Binary b;
  b.id = std::move(id);
  b.kind = std::move(kind);
  b.engine = std::move(engine);
  b.version = std::move(version);
  // Read from b.id because id has been moved from by now. Runtime("db", ...) gets
  // /opt/db/bin/program, and nothing is put at that path.
  b.executable = "/opt/" + b.id + "/bin/program";
  return b;
}

class CreateTest : public testing::RouteFixture {
 protected:
  void SetUp() override {
    RouteFixture::SetUp();
    // The kinds are spelled in mixed case on purpose: both "cacheServer" and "cacheserver" must be
    // accepted as cache runtimes. The blanks in " 7.2 " and the capital in "Redis" also feed the
    // identifiers expected below.
    const runtimes::Binaries list = {
        Runtime("apache", "webserver", "apache", "2.4.62"),
        Runtime("nginx", "webServer", "nginx", "1.27.1"),
        Runtime("php", "PHP", "php", "8.3.10"),
        Runtime("mail", "mailserver", "mailpit", "1.21.0-beta"),
        Runtime("redis", "cacheServer", "Redis", " 7.2 "),
        Runtime("memcached", "cacheserver", "memcached", "1.6.29"),
        Runtime("db", "database", "mariadb", "11.4.2"),
    };
    ASSERT_TRUE(runtimes::SaveBinariesFile(runtimes::BinariesPath(root()), list));
  }

  // The reservations of running database creations these creations consult.
  CreationReservations reserved_;
};

// One creation of each kind in a row on one document; the first port each
// search may give (a port something on the machine listens on is skipped).
TEST_F(CreateTest, IdentifiersPortsAndColourDefaults) {
  // kind is web, mail or cache and picks the branch in the loop. An empty name or color stands for
  // a field left blank in the request. Web servers then get engine-version and #64748b, while mail
  // and cache records keep the empty text. first_port is a lower bound, not the exact port.
  struct Case {
    std::string kind;  // web-apache, web-nginx, mail, cache
    std::string runtime, name, color;
    std::string want_id, want_name, want_color;
    int64_t first_port;
    std::string want_engine_or_conf;  // cache: engine and whether confPath is set
  };
  // The order matters, since each record stays in doc for the later cases. The second apache finds
  // web-apache-2-4-62 taken and gets the suffix -1, while mail numbers from the start, -i1 then
  // -i2.
  const std::vector<Case> cases = {
      {"web", "apache", "", "", "web-apache-2-4-62", "apache-2.4.62", "#64748b", 8080, ""},
      {"web", "apache", "Second", "#ff0000", "web-apache-2-4-62-1", "Second", "#ff0000", 8080, ""},
      {"web", "nginx", "", "", "web-nginx-1-27-1", "nginx-1.27.1", "#64748b", 8080, ""},
      {"mail", "mail", "Mail", "", "mail-mailpit-1-21-0-beta-i1", "Mail", "", 1025, ""},
      {"mail", "mail", "", "#00ff00", "mail-mailpit-1-21-0-beta-i2", "", "#00ff00", 1025, ""},
      {"cache", "redis", "R", "", "cache-Redis-7-2-i1", "R", "", 6379, "redis conf"},
      {"cache", "memcached", "M", "", "cache-memcached-1-6-29-i1", "M", "", 11211, "memcached"},
  };
  config::Config doc;
  const runtimes::Binary php = Runtime("php", "php", "php", "8.3.10");
  // Ports handed out so far, across all kinds.
  std::vector<int64_t> given;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_id);
    std::string id, name, color, engine_or_conf;
    int64_t port = 0;
    if (c.kind == "web") {
      // WebServerRecord takes the runtimes themselves and looks nothing up, so the versions are
      // repeated here and must match the identifiers in the table.
      auto w = WebServerRecord(
          doc, reserved_, root(), c.name, c.color,
          Runtime(c.runtime, "webserver", c.runtime, c.runtime == "apache" ? "2.4.62" : "1.27.1"),
          php);
      ASSERT_TRUE(w.has_value()) << w.error().message();
      doc.web_servers.push_back(*w);
      // Apache loads PHP as a module; the nginx record uses FastCGI.
      EXPECT_EQ(w->php.mode, c.runtime == "apache" ? "module" : "fastcgi");
      EXPECT_EQ(w->php.binary_id, "php");
      EXPECT_EQ(fs::path(w->config_path).parent_path(), root() / "instances/web" / w->id / "conf");
      id = w->id, name = w->name, color = w->color, port = w->ports.http;
    } else if (c.kind == "mail") {
      auto m = ChooseMailServerInstance(
          doc, reserved_, root(),
          {.name = c.name, .color = c.color, .form = {{"selectedMailServer", c.runtime}}});
      ASSERT_TRUE(m.has_value()) << m.error().message();
      doc.mail_servers.push_back(*m);
      // The web interface port is searched from 8025 up, apart from the SMTP port, which starts at
      // 1025.
      EXPECT_GT(m->http_port, 8024);
      EXPECT_NE(m->http_port, m->smtp_port);
      EXPECT_EQ(m->logs_dir, (root() / "instances/mail" / m->id / "logs").string());
      id = m->id, name = m->name, color = m->color, port = m->smtp_port;
      // Added before the loop below runs, so this record's own SMTP port is compared with it too,
      // as are the ports of later records.
      given.push_back(m->http_port);
    } else {
      auto k = ChooseCacheServerInstance(
          doc, reserved_, root(),
          {.name = c.name, .color = c.color, .form = {{"selectedCacheServer", c.runtime}}});
      ASSERT_TRUE(k.has_value()) << k.error().message();
      doc.cache_servers.push_back(*k);
      // Gives "redis conf" for Redis and "memcached" for memcached, which has no configuration
      // file. The record's engine is lower case although the runtime says "Redis"; the identifier
      // cache-Redis-7-2-i1 keeps the capital.
      engine_or_conf = k->engine + (k->conf_path.empty() ? "" : " conf");
      if (!k->conf_path.empty()) {
        EXPECT_EQ(k->conf_path, (root() / "instances/cache" / k->id / "redis.conf").string());
      }
      id = k->id, name = k->name, color = k->color, port = k->port;
    }
    EXPECT_EQ(id, c.want_id);
    EXPECT_EQ(name, c.want_name);
    EXPECT_EQ(color, c.want_color);
    EXPECT_EQ(engine_or_conf, c.want_engine_or_conf);
    EXPECT_GE(port, c.first_port);
    for (int64_t other : given) EXPECT_NE(port, other);  // no two records share a port
    given.push_back(port);
  }
  // Three appends gave three records, so the choosers add nothing to doc themselves.
  EXPECT_EQ(doc.web_servers.size(), 3u);
  EXPECT_EQ(doc.mail_servers.size(), 2u);
  EXPECT_EQ(doc.cache_servers.size(), 2u);
}

// A whole creation in its one shape: reserved and marked, prepared, then
// recorded with the caller's follow-up in the same change; a failed
// preparation leaves no record, folder, mark or reservation.
TEST_F(CreateTest, MailCreationReservesPreparesAndRecords) {
  const AddNewInstanceInput in{
      .name = "Mail", .kind = "mailServer", .form = {{"selectedMailServer", "mail"}}};
  const std::string id = "mail-mailpit-1-21-0-beta-i1";
  const fs::path folder = root() / "instances/mail";
  std::vector<std::string> seen;
  // The callback may capture seen by reference because CreateInstance returns only after the
  // creation is over. It works on the doc it is given and must not call store(), as it runs inside
  // the Mutate.
  auto made =
      CreateInstance(store(), reserved_, in, [&](config::Config& doc, const std::string& got) {
        seen.push_back(got + " " + std::to_string(doc.mail_servers.size()));
      });
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(*made, id);
  EXPECT_EQ(seen, std::vector<std::string>{id + " 1"}) << "called with the record added";
  const config::Config doc = store().Snapshot();
  ASSERT_EQ(doc.mail_servers.size(), 1u);
  EXPECT_TRUE(fs::is_directory(doc.mail_servers[0].logs_dir));
  // The mark lies beside the instance folder, named .creating- plus the identifier, and must be
  // gone after success as well as after failure.
  EXPECT_FALSE(fs::exists(folder / (".creating-" + id)));
  EXPECT_TRUE(reserved_.Ports().empty());

  // The next one's logs folder cannot be made: a file holds its place.
  const std::string next = "mail-mailpit-1-21-0-beta-i2";
  testing::WriteText(folder / next, "in the way");
  // The same request now chooses -i2, because -i1 is in the document. The file in the way does not
  // change that choice; it only makes the preparation fail, after the reservation was made.
  auto failed = CreateInstance(store(), reserved_, in);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().source(), CreationError::Source::kCreation);
  EXPECT_TRUE(failed.error().message().starts_with("create mail server logs dir: "))
      << failed.error().message();
  // The one record is that of the first creation.
  EXPECT_EQ(store().Snapshot().mail_servers.size(), 1u);
  EXPECT_FALSE(fs::exists(folder / (".creating-" + next)));
  EXPECT_TRUE(reserved_.Ports().empty());
}

TEST_F(CreateTest, SanitizedVersionsAndNumberedIds) {
  // Outer blanks are trimmed and dots become dashes, while a dash already present stays. A version
  // of blanks alone becomes "unknown", so an identifier never has an empty version part.
  EXPECT_EQ(SanitizeVersionForId(" 8.0.36 "), "8-0-36");
  EXPECT_EQ(SanitizeVersionForId("1.21.0-beta"), "1-21-0-beta");
  EXPECT_EQ(SanitizeVersionForId("  "), "unknown");
  config::Config doc;
  doc.databases.push_back({.id = "db-mysql-unknown-i1"});
  doc.cache_servers.push_back({.id = "db-mysql-unknown-i2"});  // another kind: not counted
  // The blanks around the base are trimmed as well. -i1 is in doc.databases, so the next number is
  // 2.
  EXPECT_EQ(GenerateUniqueDatabaseInstanceId(doc, reserved_, " db-mysql-unknown "),
            "db-mysql-unknown-i2");
  // An identifier a running database creation reserved is taken too.
  reserved_.Add("db-mysql-unknown-i2", 3306);
  EXPECT_EQ(GenerateUniqueDatabaseInstanceId(doc, reserved_, "db-mysql-unknown"),
            "db-mysql-unknown-i3");
  // Once dropped, the number is free again and is given out next.
  reserved_.Drop("db-mysql-unknown-i2");
  EXPECT_EQ(GenerateUniqueDatabaseInstanceId(doc, reserved_, "db-mysql-unknown"),
            "db-mysql-unknown-i2");
  // The lowest free number is taken, not the highest plus one: only -i2 exists among the cache
  // servers, so the answer is -i1.
  EXPECT_EQ(GenerateUniqueCacheServerInstanceId(doc, reserved_, "db-mysql-unknown"),
            "db-mysql-unknown-i1");
  // The other kinds' identifiers skip reserved ones as well.
  reserved_.Add("web-x", {8080});
  reserved_.Add("mail-x-i1", {1025, 8025});
  // Web identifiers try the bare base first and then -1, whereas the other kinds number from -i1.
  EXPECT_EQ(GenerateUniqueWebServerInstanceId(doc, reserved_, "web-x"), "web-x-1");
  EXPECT_EQ(GenerateUniqueMailServerInstanceId(doc, reserved_, "mail-x"), "mail-x-i2");
}

// The search's rules on ports around one that was free: taken by the
// configuration, by a listening process, by the extra port, and the bound.
TEST_F(CreateTest, PortSearch) {
  // The socket must stay open for the whole test, since it is what keeps port p busy.
  testing::LoopbackSocket foreign = testing::LoopbackSocket::Listening();
  const int64_t p = foreign.port();
  config::Config doc;
  doc.web_servers.push_back({.id = "w", .ports = {.http = p + 1, .https = p + 2}});
  doc.databases.push_back({.id = "d", .port = p + 3});
  // extra is one more port to avoid, for a caller that has already picked it for the same record.
  struct Case {
    int64_t first, last;
    std::optional<int64_t> extra;
    int64_t want;  // 0: the search fails
  };
  // Here p is listening, p+1 is a web server's http port and p+3 a database's. From p the search
  // passes p and p+1 and gives p+2. From p+2, with p+2 as the extra port, it passes p+2 and p+3
  // and gives p+4. Between p and p+1 nothing is left.
  const std::vector<Case> cases = {
      {p, 65535, std::nullopt, p + 2},  // https ports are not counted
      {p + 2, 65535, p + 2, p + 4},
      {p, p + 1, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    auto port = FindNextFreePort(doc, reserved_, c.first, c.last, c.extra);
    if (c.want == 0) {
      ASSERT_FALSE(port.has_value());
      // The text is built from p and p+1 because the third case is the only one that fails;
      // another failing case would need its own bounds here.
      EXPECT_EQ(port.error().message(), fmt::format("no free port from {} to {}", p, p + 1));
      EXPECT_EQ(port.error().kind(), ErrorKind::kConflict);
    } else {
      ASSERT_TRUE(port.has_value()) << port.error().message();
      EXPECT_EQ(*port, c.want);
    }
  }
  // A port a running database creation reserved is taken too.
  reserved_.Add("db-new", p + 2);
  // Without a last port the search runs to 65535. p+2, the answer of the first case, is now
  // reserved, and p+3 is the database's, which leaves p+4.
  auto port = FindNextFreePort(doc, reserved_, p);
  ASSERT_TRUE(port.has_value()) << port.error().message();
  EXPECT_EQ(*port, p + 4);
}

// At the top of the range the search ends instead of going past 65535.
TEST_F(CreateTest, PortSearchEndsAtTheTopOfTheRange) {
  config::Config doc;
  // The two ports belong to different kinds, so the search has to look at all of them together to
  // find the range full.
  doc.web_servers.push_back({.id = "a", .ports = {.http = 65534}});
  doc.cache_servers.push_back({.id = "b", .port = 65535});
  auto port = FindNextFreePort(doc, reserved_, 65534);
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().message(), "no free port from 65534 to 65535");
}

TEST_F(CreateTest, LookupFailures) {
  struct Case {
    AddNewInstanceInput in;
    std::string want;
  };
  // A selection of blanks counts as missing, but " apache" is looked up as written and not found.
  // The messages quote the runtime's kind as stored, hence "PHP" in capitals.
  const std::vector<Case> cases = {
      {{.form = {{"selectedBackendLanguage", "php"}}},
       "selectedWebServer is required for kind=webServer"},
      {{.form = {{"selectedWebServer", "apache"}}},
       "selectedBackendLanguage is required for kind=webServer"},
      {{.form = {{"selectedWebServer", " apache"}, {"selectedBackendLanguage", "php"}}},
       "web server binary \" apache\" not found"},
      {{.form = {{"selectedWebServer", "php"}, {"selectedBackendLanguage", "php"}}},
       "binary \"php\" is kind \"PHP\", not webServer"},
      {{.form = {{"selectedWebServer", "apache"}, {"selectedBackendLanguage", "nginx"}}},
       "binary \"nginx\" is kind \"webServer\", not php"},
      {{.form = {{"selectedWebServer", "apache"}, {"selectedBackendLanguage", "none"}}},
       "backend language binary \"none\" not found"},
      {{.form = {{"selectedMailServer", "redis"}}},
       "selected binary \"redis\" is not a mail server runtime"},
      {{.form = {{"selectedCacheServer", " "}}},
       "selectedCacheServer is required for kind=cacheServer"},
      {{.form = {{"selectedCacheServer", "x"}}}, "cache server binary \"x\" not found"},
  };
  config::Config doc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The choosers return different record types; this keeps only the error, so one variable can
    // hold any of the results.
    auto status_of = [](const auto& r) -> Status {
      if (r) return {};
      return Fail(r.error());
    };
    // The filled field picks the chooser, and a form with neither a mail nor a cache selection
    // goes to the web server one. The " " selection still reaches the cache chooser, as Text
    // returns it non-empty.
    Status got = !c.in.Text("selectedMailServer").empty()
                     ? status_of(ChooseMailServerInstance(doc, reserved_, root(), c.in))
                 : !c.in.Text("selectedCacheServer").empty()
                     ? status_of(ChooseCacheServerInstance(doc, reserved_, root(), c.in))
                     : status_of(ChooseWebServerInstance(doc, reserved_, root(), c.in));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
  // A failed choice leaves the document as it was.
  EXPECT_EQ(doc, config::Config{});

  auto db =
      CreateDatabaseInstance(store(), reserved_, {.form = {{"selectedDatabase", "memcached"}}});
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().message(), "selected binary \"memcached\" is not a database runtime");

  // The kind is right here, so it is the engine that is refused, quoted with its capital.
  auto engine = WebServerRecord(doc, reserved_, root(), "", "",
                                Runtime("lighttpd", "webserver", "Lighttpd", "1"),
                                Runtime("php", "php", "php", "8"));
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().message(), "unsupported web server engine \"Lighttpd\"");
}

// A database runtime whose root folder a server file could not hold is
// refused before anything is made or reserved.
TEST_F(CreateTest, DatabaseWithUnusablePathsMakesNothing) {
  runtimes::Binary bad = Runtime("bad", "database", "mariadb", "11.4.2");
  bad.root_dir = "/opt/maria;db";
  // Runtime sets no root_dir, so with the executable cleared too there is nothing to derive the
  // vendor root from.
  runtimes::Binary none = Runtime("none", "database", "mariadb", "11.4.2");
  none.executable.clear();
  ASSERT_TRUE(runtimes::SaveBinariesFile(runtimes::BinariesPath(root()), {bad, none}));
  const std::string before = testing::ReadText(store().Path());

  auto got = CreateDatabaseInstance(store(), reserved_, {.form = {{"selectedDatabase", "bad"}}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ErrorKind::kBadInput);
  auto vendor =
      CreateDatabaseInstance(store(), reserved_, {.form = {{"selectedDatabase", "none"}}});
  ASSERT_FALSE(vendor.has_value());
  EXPECT_EQ(vendor.error().message(), "vendor root not set for binary \"none\"");
  // Marks are made under instances as well, so a missing folder also shows that no creation got as
  // far as its mark.
  EXPECT_FALSE(fs::exists(root() / "instances"));
  EXPECT_EQ(testing::ReadText(store().Path()), before);
}

}  // namespace
}  // namespace zentrova::instances
