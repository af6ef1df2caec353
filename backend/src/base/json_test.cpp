/*
 * Pins the exact text the encoder writes and the way request bodies decode, by comparing whole
 * strings and messages. The encoding tests build values in memory; the decoding tests feed literal
 * bodies to DecodeBody through the small structs Inner and Request, whose Members() cover the
 * supported field types, nesting included.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zentrova::json {
namespace {

TEST(JsonEncodeTest, WireForm) {
  boost::json::object o;
  o["z"] = "<a href=\"x\">&</a>";
  // The last element holds the UTF-8 bytes of U+2028 and U+2029, which must come out escaped
  // although they are valid text.
  o["a"] = boost::json::array{1, -2, true, nullptr, "\xE2\x80\xA8\xE2\x80\xA9"};
  o["n"] = "line\nfeed\ttab\x01\b\f";
  // 0xFF can never occur in UTF-8, so it must become the replacement escape while its neighbours
  // survive.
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
  // The note holds commas, colons, quotes and brackets, so the layout breaks if the indenter takes
  // characters inside a string for structure.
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

// 1e21 is the first value written with an exponent at the upper end, and 1e-7 checks that the
// exponent's leading zero is dropped. Whole doubles such as 123456.0 carry no decimal point.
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
  // "WebServerID" comes first and also matches without regard to case, so "b" proves that the
  // exact key wins over position.
  EXPECT_EQ(Find(*o, "webServerId")->as_string(), "b");
  EXPECT_EQ(Find(*o, "domain")->as_string(), "x");
  EXPECT_EQ(Find(*o, "missing"), nullptr);
  EXPECT_FALSE(ParseObject("[1]"));
  EXPECT_FALSE(ParseObject("{"));
}

struct Inner {
  bool on = false;
  static constexpr auto Members() { return std::tuple{Member{"on", &Inner::on}}; }
};

struct Request {
  // A default other than the empty string lets the test tell a field that was left alone from one
  // that was overwritten.
  std::string name = "default";
  bool flag = false;
  int64_t port = 0;
  std::optional<bool> maybe;
  Inner inner;
  // The order here is the order of reading, which decides the member a failure names when several
  // are wrong.
  static constexpr auto Members() {
    return std::tuple{Member{"name", &Request::name}, Member{"flag", &Request::flag},
                      Member{"port", &Request::port}, Member{"maybe", &Request::maybe},
                      Member{"inner", &Request::inner}};
  }
};

TEST(JsonDecodeBodyTest, Decodes) {
  // Keys in another case still match, the blanks around "a" are kept, and the unknown "x" is
  // ignored even though no field could hold its array.
  auto got = DecodeBody<Request>(
      R"({"NAME":" a ","Flag":true,"port":8080,"maybe":false,"inner":{"ON":true},"x":[1]})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, " a ");
  EXPECT_TRUE(got->flag);
  EXPECT_EQ(got->port, 8080);
  // An explicit false must give a set optional holding false, unlike the null below, which leaves
  // it unset.
  EXPECT_EQ(got->maybe, std::optional<bool>(false));
  EXPECT_TRUE(got->inner.on);

  auto defaults = DecodeBody<Request>(R"({"name":null,"maybe":null,"inner":null})");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->name, "default");
  EXPECT_FALSE(defaults->maybe);
  EXPECT_FALSE(defaults->inner.on);

  // The same body is refused under the default NullBody, as the failure table shows.
  EXPECT_TRUE(DecodeBody<Request>("null", NullBody::kEmpty));

  // Members given by the caller, where a key differs between routes.
  auto named = DecodeBody<Inner>(R"({"enabled":true})", std::tuple{Member{"enabled", &Inner::on}});
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->on);
}

// Each row checks the reason, the full message and the key. Syntax and not-an-object failures
// leave the key empty because no member was reached, while a nested mismatch joins the outer and
// inner keys with a dot, as in "inner.on".
TEST(JsonDecodeBodyTest, Failures) {
  using R = BodyError::Reason;
  struct Case {
    std::string_view body;
    R reason;
    std::string_view message;
    std::string_view key;
  } cases[] = {
      {"", R::kSyntax, "incomplete JSON", ""},
      {"{", R::kSyntax, "incomplete JSON", ""},
      {"[1]", R::kNotObject, "cannot unmarshal array into an object", ""},
      {"null", R::kNotObject, "cannot unmarshal null into an object", ""},
      {R"({"name":1})", R::kMismatch, "cannot unmarshal number into field name of type string",
       "name"},
      {R"({"flag":"yes"})", R::kMismatch, "cannot unmarshal string into field flag of type bool",
       "flag"},
      {R"({"port":80.5})", R::kMismatch, "cannot unmarshal number into field port of type int64",
       "port"},
      {R"({"port":18446744073709551615})", R::kMismatch,
       "cannot unmarshal number into field port of type int64", "port"},
      {R"({"maybe":1})", R::kMismatch, "cannot unmarshal number into field maybe of type bool",
       "maybe"},
      {R"({"inner":[]})", R::kMismatch, "cannot unmarshal array into field inner of type object",
       "inner"},
      {R"({"inner":{"on":"x"}})", R::kMismatch,
       "cannot unmarshal string into field inner.on of type bool", "inner.on"},
      // The first member of another type in the struct's order is the one named.
      {R"({"port":"x","name":2})", R::kMismatch,
       "cannot unmarshal number into field name of type string", "name"},
  };
  for (const auto& c : cases) {
    auto got = DecodeBody<Request>(c.body);
    // Stops the test when a body decodes after all, because the lines below read the error, which
    // exists only on failure.
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().reason, c.reason) << c.body;
    EXPECT_EQ(got.error().message, c.message) << c.body;
    EXPECT_EQ(got.error().key, c.key) << c.body;
  }
}

}  // namespace
}  // namespace zentrova::json
