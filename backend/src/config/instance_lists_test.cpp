/*
 * Checks the derived instance table and the typed lookups against one document that holds a single
 * record of each kind. OneOfEach builds that document, and the tests compare what the generic and
 * typed readers return with the values set there. Because those values differ between fields, a
 * schema that maps a wrong member shows up as a mismatch.
 */
#include "config/instance_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/by_id.h"

namespace zentrova::config {
namespace {

// A document with one instance of each kind, every field a reader looks at
// set to a value no other field has.
Config OneOfEach() {
  // Database and mail keep last_running at its default of false, while web and cache set it, so
  // both values are covered.
  Config doc;
  WebServerInstance w;
  w.id = "web-1";
  w.name = "Web";
  w.last_running = true;
  w.ports = {8080, 8443};
  w.php.binary_id = "php-8.2";
  w.bin_path = "/w/bin";
  w.config_path = "/w/conf";
  w.php.bin_path = "/w/php";
  w.php.ini_path = "/w/php.ini";
  doc.web_servers = {w};
  DatabaseInstance d;
  d.id = "db-1";
  d.name = "Db";
  d.port = 3306;
  d.bin_path = "/d/bin";
  d.data_dir = "/d/data";
  d.ini_path = "/d/my.ini";
  doc.databases = {d};
  MailServerInstance m;
  m.id = "mail-1";
  m.name = "Mail";
  m.smtp_port = 1025;
  m.http_port = 1080;
  m.bin_path = "/m/bin";
  doc.mail_servers = {m};
  CacheServerInstance c;
  c.id = "cache-1";
  c.name = "Cache";
  c.last_running = true;
  c.port = 6379;
  c.bin_path = "/c/bin";
  c.conf_path = "/c/redis.conf";
  doc.cache_servers = {c};
  return doc;
}

TEST(InstanceListsTest, EveryKindInFileOrderWithItsWordNounAndFields) {
  struct Case {
    std::string_view word;
    std::string_view noun;
    InstanceRef ref;
  };
  // The rows follow the field order of Schema<Config>, since the loop below pairs them with the
  // table by index. Only the web row has different assigned and listen ports: 8080 alone is
  // assigned, but 8443 is listened on too.
  const std::vector<Case> want{
      {"web",
       "web server",
       {"web-1",
        "Web",
        true,
        {8080},
        {8080, 8443},
        {"php-8.2"},
        {"/w/bin", "/w/conf", "/w/php", "/w/php.ini"}}},
      {"db",
       "database",
       {"db-1", "Db", false, {3306}, {3306}, {}, {"/d/bin", "/d/data", "/d/my.ini"}}},
      {"mail",
       "mail server",
       {"mail-1", "Mail", false, {1025, 1080}, {1025, 1080}, {}, {"/m/bin"}}},
      {"cache",
       "cache server",
       {"cache-1", "Cache", true, {6379}, {6379}, {}, {"/c/bin", "/c/redis.conf"}}},
  };
  const Config doc = OneOfEach();
  const auto& lists = InstanceLists();
  // Stops the test here on a size mismatch, as the loop would otherwise index past the end of
  // lists.
  ASSERT_EQ(lists.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Case& c = want[i];
    EXPECT_EQ(lists[i].word, c.word);
    EXPECT_EQ(lists[i].noun, c.noun);
    // Comparing addresses shows that ListOf returns the table's own entry and not an equal copy.
    EXPECT_EQ(&ListOf(c.word), &lists[i]);
    const auto refs = lists[i].refs(doc);
    ASSERT_EQ(refs.size(), 1u) << c.word;
    const InstanceRef& got = refs[0];
    EXPECT_EQ(got.id, c.ref.id);
    EXPECT_EQ(got.name, c.ref.name);
    EXPECT_EQ(got.last_running, c.ref.last_running) << c.word;
    EXPECT_EQ(got.assigned_ports, c.ref.assigned_ports) << c.word;
    EXPECT_EQ(got.listen_ports, c.ref.listen_ports) << c.word;
    EXPECT_EQ(got.binary_ids, c.ref.binary_ids) << c.word;
    EXPECT_EQ(got.paths, c.ref.paths) << c.word;
  }
}

TEST(InstanceListsTest, AssignedPortSkipsTheGivenIdAndReadsEveryList) {
  const Config doc = OneOfEach();
  // 1080 is the mail server's second port, so a hit needs the search to pass the web and database
  // lists and to look beyond the first assigned port.
  auto hit = AssignedPort(doc, 1080, "");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->list->word, "mail");
  EXPECT_EQ(hit->instance.id, "mail-1");
  // With its only holder skipped, the port counts as free.
  EXPECT_FALSE(AssignedPort(doc, 1080, "mail-1"));
  EXPECT_FALSE(AssignedPort(doc, 8443, ""));  // a web server's https port is the router's
  EXPECT_FALSE(AssignedPort(doc, 0, ""));
}

// The typed lookups find each kind in its own list of the document.
template <class Instance>
void ExpectTypedLookups(Config doc, std::string_view id, std::string_view noun) {
  // The document was taken by value, so the rename below stays within this call.
  EXPECT_EQ(NounOf<Instance>(), noun);
  const Instance* found = FindIn<Instance>(doc, id);
  ASSERT_NE(found, nullptr) << id;
  // Pointer equality proves that the lookup yields the record inside the document.
  EXPECT_EQ(found, &InstancesOf<Instance>(std::as_const(doc)).front());
  InstancesOf<Instance>(doc).front().name = "changed";
  // The change made through the mutable list is visible to a new lookup, so both reach the same
  // record.
  EXPECT_EQ(FindIn<Instance>(doc, id)->name, "changed");
  EXPECT_EQ(FindIn<Instance>(doc, "other"), nullptr);
}

TEST(InstanceListsTest, TypedLookupsUseTheKindsList) {
  ExpectTypedLookups<WebServerInstance>(OneOfEach(), "web-1", "web server");
  ExpectTypedLookups<DatabaseInstance>(OneOfEach(), "db-1", "database");
  ExpectTypedLookups<MailServerInstance>(OneOfEach(), "mail-1", "mail server");
  ExpectTypedLookups<CacheServerInstance>(OneOfEach(), "cache-1", "cache server");
}

}  // namespace
}  // namespace zentrova::config
