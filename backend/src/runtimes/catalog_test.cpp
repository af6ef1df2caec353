// Catalogue documents, folder names of custom installs and the merged list
// of installed and offered runtimes: pure functions.

#include "runtimes/catalog.h"

#include <gtest/gtest.h>

#include <regex>

namespace zentrova::runtimes {
namespace {

TEST(CatalogDocument, ParsingRules) {
  // The keys vary in case and "other" is no known field, so the first entry comes out complete
  // only if keys match in any case and unknown ones are passed over.
  auto list = ParseCatalog(
      R"([{"ID":"php-8.3","Kind":"php","engine":"php","version":"8.3.14",)"
      R"("sourceURL":"http://h/p.zip","CHECKSUM":"AB","sizeBytes":12,"other":[1]},null])");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0],
            (RemoteBinary{"php-8.3", "php", "php", "8.3.14", "http://h/p.zip", "AB", 12}));
  // A null element still counts as an entry, with every field at its default. Only a null document
  // gives an empty list.
  EXPECT_EQ((*list)[1], RemoteBinary{});

  struct Case {
    std::string text;
    CatalogText form;
    bool ok;
    size_t entries;
  };
  // A value of the wrong type fails the whole document, and nothing is converted: "5" is not taken
  // as a number for sizeBytes. Text after the array fails under kWhole but passes under
  // kFirstValue.
  const Case cases[] = {
      {"null", CatalogText::kWhole, true, 0},
      {"[]", CatalogText::kWhole, true, 0},
      {"[] trailing", CatalogText::kWhole, false, 0},
      {"[{\"id\":\"a\"}] trailing", CatalogText::kFirstValue, true, 1},
      {"{\"id\":\"a\"}", CatalogText::kWhole, false, 0},
      {"[{\"id\":5}]", CatalogText::kWhole, false, 0},
      {"[{\"sizeBytes\":\"5\"}]", CatalogText::kWhole, false, 0},
      {"[1]", CatalogText::kWhole, false, 0},
      {"", CatalogText::kWhole, false, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseCatalog(c.text, c.form);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // The size is read only on success, because a failed result holds no list.
    if (r) {
      EXPECT_EQ(r->size(), c.entries) << c.text;
    }
  }
  EXPECT_EQ(ParseCatalog("[{\"id\":5}]").error().message(),
            "json: cannot unmarshal number into Go struct field RemoteBinary.id of type string");
}

TEST(CatalogNames, CustomFolderNames) {
  EXPECT_EQ(CustomBinaryBaseName("php-8.3-custom"), "php-8.3");
  EXPECT_EQ(CustomBinaryBaseName("php-8.3-official"), "php-8.3");
  // "-official" goes first, which bares "-custom": x-custom-official becomes x-custom, then x. In
  // the opposite order the result would stay x-custom.
  EXPECT_EQ(CustomBinaryBaseName("x-custom-official"), "x");
  EXPECT_EQ(CustomBinaryBaseName("-custom"), "");
  // The suffix is matched with its exact case, so this id stays whole.
  EXPECT_EQ(CustomBinaryBaseName("php-CUSTOM"), "php-CUSTOM");
  std::string a = RandomCustomBinaryID("php-8.3-custom");
  EXPECT_TRUE(std::regex_match(a, std::regex("php-8\\.3-[0-9a-f]{6}-custom"))) << a;
  EXPECT_NE(a, RandomCustomBinaryID("php-8.3-custom"));
}

// The origin flags and source_url stay unset, so any value they have after a merge was put there
// by the merge or by the test itself. The root_dir marks the record as installed.
Binary Installed(std::string id, std::string kind = "php") {
  Binary b;
  b.id = std::move(id);
  b.kind = std::move(kind);
  b.root_dir = "/r/bin/" + b.id;
  b.status = "installed";
  return b;
}

// The address is built from the id, so source_url in the merged list shows which entry a record
// was matched to.
RemoteBinary Offered(std::string id, std::string kind = "php") {
  return RemoteBinary{id, kind, kind, "1.0", "http://h/" + id + ".zip", "ff", 10};
}

std::vector<std::string> Ids(const Binaries& list) {
  std::vector<std::string> ids;
  for (const auto& b : list) ids.push_back(b.id);
  return ids;
}

TEST(CatalogMerge, OfficialEntriesFirstThenCustomThenTheRest) {
  Binary official_installed = Installed("php-8.3");
  Binary custom_same_id = Installed("nginx-1");
  // This flag keeps the record from matching the official nginx-1 entry. That entry gets no row of
  // its own either, since its id is already taken.
  custom_same_id.is_custom = true;
  Binary from_url = Installed("php-x-abc123-custom");
  // The record's id differs from the entry's, so the match with php-x rests on external_id
  // together with catalog_source.
  from_url.external_id = "php-x";
  from_url.catalog_source = "http://cat/list.json";
  Binary local_match = Installed("redis-7", "cacheServer");
  Binary by_hand = Installed("memcached", "cacheServer");
  Binary old_official_folder = Installed("php-7-official");

  Binaries installed = {official_installed, custom_same_id, from_url,
                        local_match,        by_hand,        old_official_folder};
  // php-8.4 is in both catalogues, so the custom one must be hidden and reported in `skipped`.
  Catalog official = {Offered("php-8.3"), Offered("nginx-1", "webserver"), Offered("php-8.4")};
  Catalog custom = {Offered("php-x"), Offered("redis-7", "cacheServer"), Offered("php-8.4"),
                    Offered("new")};

  // Custom entries from the address the records came from.
  std::vector<std::string> skipped;
  Binaries out =
      MergeLocalAndRemote(installed, official, custom, "http://cat/list.json", "", &skipped);
  // The custom redis-7 entry matches nothing from this source: offered
  // beside the installed record of the same id.
  EXPECT_EQ(Ids(out),
            (std::vector<std::string>{"php-8.3", "php-8.4", "php-x-abc123-custom", "redis-7", "new",
                                      "nginx-1", "redis-7", "memcached", "php-7-official"}));
  EXPECT_EQ(skipped, std::vector<std::string>{"php-8.4"});
  EXPECT_TRUE(out[0].managed_by_zentrova);
  EXPECT_EQ(out[0].source_url, "http://h/php-8.3.zip");
  EXPECT_EQ(out[0].root_dir, "/r/bin/php-8.3");
  EXPECT_TRUE(out[1].root_dir.empty());  // offered, not installed
  // The record came in without this flag; matching the custom entry set it.
  EXPECT_TRUE(out[2].is_custom);
  EXPECT_EQ(out[2].source_url, "http://h/php-x.zip");
  EXPECT_TRUE(out[3].root_dir.empty());
  EXPECT_EQ(out[4].catalog_source, "http://cat/list.json");
  EXPECT_TRUE(out[4].is_custom);
  EXPECT_TRUE(out[5].is_custom);  // the custom record kept its id from the official entry
  EXPECT_TRUE(out[5].source_url.empty());
  EXPECT_FALSE(out[6].root_dir.empty());
  EXPECT_TRUE(out[8].managed_by_zentrova);  // folder convention

  // The local catalogue also matches an installed record by its id.
  out = MergeLocalAndRemote(installed, {}, custom, "local", "cacheServer");
  // The kind filter applies to installed records too, so the four of kind php are gone. redis-7
  // appears once, because entry and record now form one row.
  EXPECT_EQ(Ids(out), (std::vector<std::string>{"redis-7", "memcached"}));
  EXPECT_TRUE(out[0].is_custom);
  EXPECT_EQ(out[0].catalog_source, "local");
  EXPECT_EQ(out[0].source_url, "http://h/redis-7.zip");
}

}  // namespace
}  // namespace zentrova::runtimes
