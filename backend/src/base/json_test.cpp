#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zentrova::json {
namespace {

TEST(JsonEncodeTest, WireForm) {
  boost::json::object o;
  o["z"] = "<a href=\"x\">&</a>";
  o["a"] = boost::json::array{1, -2, true, nullptr, "\xE2\x80\xA8\xE2\x80\xA9"};
  o["n"] = "line\nfeed\ttab\x01\b\f";
  o["bad"] = "x\xFFy";
  auto got = Encode(o);
  ASSERT_TRUE(got);
  EXPECT_EQ(
      *got,
      R"({"z":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","a":[1,-2,true,null,"\u2028\u2029"],)"
      R"("n":"line\nfeed\ttab\u0001\b\f","bad":"x\ufffdy"})"
      "\n");
}

TEST(JsonEncodeTest, IndentedForm) {
  boost::json::object o;
  o["runtime"] = boost::json::object{{"port", 41873}, {"note", "a, \"b\": {c} [d]"}};
  o["servers"] = boost::json::array{};
  o["empty"] = boost::json::object{};
  o["list"] = boost::json::array{1, boost::json::object{{"k", "<v>"}}};
  EXPECT_EQ(*EncodeIndented(o),
            "{\n"
            "  \"runtime\": {\n"
            "    \"port\": 41873,\n"
            "    \"note\": \"a, \\\"b\\\": {c} [d]\"\n"
            "  },\n"
            "  \"servers\": [],\n"
            "  \"empty\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": \"\\u003cv\\u003e\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(JsonEncodeTest, SortedOrdersKeysLikeAMap) {
  boost::json::object o;
  o["webServers"] = 1;
  o["build"] = 2;
  o["daemon"] = 3;
  EXPECT_EQ(*Encode(Sorted(o)), "{\"build\":2,\"daemon\":3,\"webServers\":1}\n");
}

TEST(JsonEncodeTest, Floats) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {1.5, "1.5\n"}, {0, "0\n"}, {1e21, "1e+21\n"}, {1e-7, "1e-7\n"}, {123456.0, "123456\n"}};
  for (const auto& c : cases) EXPECT_EQ(*Encode(boost::json::value(c.in)), c.want);
  EXPECT_FALSE(Encode(boost::json::value(std::nan(""))));
}

TEST(JsonFindTest, ExactKeyFirstThenCaseInsensitive) {
  auto o = ParseObject(R"({"WebServerID":"a","webServerId":"b","Domain":"x"})");
  ASSERT_TRUE(o);
  EXPECT_EQ(Find(*o, "webServerId")->as_string(), "b");
  EXPECT_EQ(Find(*o, "domain")->as_string(), "x");
  EXPECT_EQ(Find(*o, "missing"), nullptr);
  EXPECT_FALSE(ParseObject("[1]"));
  EXPECT_FALSE(ParseObject("{"));
}

}  // namespace
}  // namespace zentrova::json
