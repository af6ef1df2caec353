#include "httpx/frame.h"

#include <gtest/gtest.h>

#include "httpx/reply.h"

namespace zentrova::httpx {
namespace {

constexpr char kOrigin[] = "zentrova://app";

struct FrameFixture : ::testing::Test {
  FrameFixture() {
    mux.Handle("/v1/health", [](const Request&, Response& w) { JSON(w, 200, {{"ok", true}}); });
    mux.Handle("/v1/agent/exit", [](const Request& r, Response& w) {
      if (!MustPost(r, w)) return;
      JSON(w, 200, {{"ok", true}});
    });
    frame.SetPort(39055);
  }

  Response Send(std::string method, std::string path,
                std::vector<std::pair<std::string, std::string>> headers = {},
                bool default_host = true) {
    Request r;
    r.method = std::move(method);
    r.path = path;
    r.target = path;
    if (default_host) r.headers.Add("Host", "127.0.0.1:39055");
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    Response w;
    frame(r, w);
    return w;
  }

  Mux mux;
  TokenPolicy policy;
  Frame frame{FrameOptions{kOrigin, [this] { return policy; }}, mux};
};

TEST_F(FrameFixture, CrossOriginHeadersOnEveryReply) {
  for (const auto& w :
       {Send("GET", "/v1/health"), Send("GET", "/nope"), Send("OPTIONS", "/nope")}) {
    EXPECT_EQ(w.headers.Get("Access-Control-Allow-Origin"), kOrigin);
    EXPECT_EQ(w.headers.Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(w.headers.Get("Access-Control-Allow-Headers"), "Content-Type, Authorization");
    EXPECT_EQ(w.headers.Get("Access-Control-Max-Age"), "86400");
  }
}

TEST_F(FrameFixture, StatusTable) {
  struct Case {
    const char* name;
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    bool required;
    std::string token;
    int want;
    std::string body;
  } cases[] = {
      {"health", "GET", "/v1/health", {}, false, "", 200, "{\"ok\":true}\n"},
      {"unknown path", "GET", "/v1/healthz", {}, false, "", 404, "404 page not found\n"},
      {"trailing slash", "GET", "/v1/health/", {}, false, "", 404, "404 page not found\n"},
      {"preflight", "OPTIONS", "/anything", {{"Origin", kOrigin}}, true, "t", 204, ""},
      {"use POST", "GET", "/v1/agent/exit", {}, false, "", 405, "use POST"},
      {"page origin",
       "GET",
       "/v1/health",
       {{"Origin", kOrigin}},
       false,
       "",
       200,
       "{\"ok\":true}\n"},
      {"foreign origin",
       "GET",
       "/v1/health",
       {{"Origin", "http://evil.test"}},
       false,
       "",
       403,
       "Forbidden: origin not allowed\n"},
      {"foreign preflight",
       "OPTIONS",
       "/v1/health",
       {{"Origin", "http://evil.test"}},
       false,
       "",
       403,
       "Forbidden: origin not allowed\n"},
      {"cross-site no origin",
       "GET",
       "/v1/health",
       {{"Sec-Fetch-Site", "cross-site"}},
       false,
       "",
       403,
       "Forbidden: origin not allowed\n"},
      {"typed into address bar",
       "GET",
       "/v1/health",
       {{"Sec-Fetch-Site", "none"}},
       false,
       "",
       200,
       "{\"ok\":true}\n"},
      {"token ok",
       "GET",
       "/v1/health",
       {{"Authorization", "Bearer s3cret"}},
       true,
       "s3cret",
       200,
       "{\"ok\":true}\n"},
      {"token scheme any case",
       "GET",
       "/v1/health",
       {{"Authorization", "bearer s3cret"}},
       true,
       "s3cret",
       200,
       "{\"ok\":true}\n"},
      {"token missing", "GET", "/v1/health", {}, true, "s3cret", 401, "Unauthorized\n"},
      {"token wrong",
       "GET",
       "/v1/health",
       {{"Authorization", "Bearer s3cre"}},
       true,
       "s3cret",
       401,
       "Unauthorized\n"},
      {"token two blanks",
       "GET",
       "/v1/health",
       {{"Authorization", "Bearer  s3cret"}},
       true,
       "s3cret",
       401,
       "Unauthorized\n"},
      {"empty token matches nothing",
       "GET",
       "/v1/health",
       {{"Authorization", "Bearer "}},
       true,
       "",
       401,
       "Unauthorized\n"},
      {"token off ignores header",
       "GET",
       "/v1/health",
       {{"Authorization", "Bearer x"}},
       false,
       "y",
       200,
       "{\"ok\":true}\n"},
  };
  for (const auto& c : cases) {
    policy = {c.required, c.token};
    Response w = Send(c.method, c.path, c.headers);
    EXPECT_EQ(w.status, c.want) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
  }
}

TEST_F(FrameFixture, HostMustBeLoopbackWithApiPort) {
  struct Case {
    std::string host;
    int want;
  } cases[] = {{"127.0.0.1:39055", 200},
               {"localhost:39055", 200},
               {"LOCALHOST:39055", 200},
               {"127.0.0.1:39056", 403},
               {"127.0.0.1", 403},
               {"evil.test:39055", 403},
               {"", 403},
               {"127.0.0.1:390550", 403}};
  for (const auto& c : cases) {
    Response w = Send("GET", "/v1/health", {{"Host", c.host}}, false);
    EXPECT_EQ(w.status, c.want) << c.host;
  }
}

TEST(ReplyTest, ErrorFormAndMustPostForm) {
  Response w;
  Error(w, 409, "port in use");
  EXPECT_EQ(w.body, "port in use\n");
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");

  Request r;
  r.method = "post";  // the method check is case-sensitive
  Response m;
  EXPECT_FALSE(MustPost(r, m));
  EXPECT_EQ(m.status, 405);
  EXPECT_EQ(m.body, "use POST");
  EXPECT_FALSE(m.headers.Has("X-Content-Type-Options"));
}

TEST(ReplyTest, JSONEncodeFailureAnswers500) {
  Response w;
  JSON(w, 200, boost::json::value(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "failed to encode JSON\n");
}

}  // namespace
}  // namespace zentrova::httpx
