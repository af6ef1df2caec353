/*
 * Tests the frame, the mux and the reply helpers in process, without a socket. The fixture builds
 * a mux with two routes and a frame over it; its tests set the token policy, send a request and
 * compare status, body and headers. The mux tests call Serve directly, so no frame check can
 * answer in its place. Most tests are tables run in a loop, where a new case is one more row.
 */
#include "httpx/frame.h"

#include <gtest/gtest.h>

#include <optional>

#include "httpx/reply.h"

namespace zentrova::httpx {
namespace {

// Serves both as the frame's allowed origin and as the Origin header of the cases that must pass.
constexpr char kOrigin[] = "zentrova://app";

// GoogleTest builds a new fixture for each test, so routes or policies set by one test don't reach
// another.
struct FrameFixture : ::testing::Test {
  FrameFixture() {
    mux.Handle({"/v1/health", Method::kAny}, [](const Request&, Response& w) {
      Json(w, 200, {{"ok", true}});
    });
    // The route for the "use POST" answer: a GET to it must get the 405 without reaching the
    // handler.
    mux.Handle({"/v1/agent/exit", Method::kPost, WrongMethod::kUsePost},
               [](const Request&, Response& w) {
                 Json(w, 200, {{"ok", true}});
               });
    // Must agree with the port in Send's default Host, or every request sent with that Host would
    // be answered 403.
    frame.SetPort(39055);
  }

  // Runs one request through the frame and returns the reply. client_account stays unset, which
  // passes because the fixture's frame has no account rule. Pass false for `default_host` when a
  // case brings its own Host; otherwise the request carries two and is refused.
  Response Send(std::string method, std::string path,
                std::vector<std::pair<std::string, std::string>> headers = {},
                bool default_host = true) {
    Request r;
    r.method = std::move(method);
    r.path = path;
    r.target = path;
    // Added before the case's own headers, so the "two Hosts" case only has to add one more. Its
    // lower-case "host" also shows that the count ignores case.
    if (default_host) r.headers.Add("Host", "127.0.0.1:39055");
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    Response w;
    frame(r, w);
    return w;
  }

  // The frame refers to the mux and its lambda reads `policy` through `this`, so both are declared
  // before it and destroyed after it. Because the lambda reads the member at each request, a test
  // changes the token rule by assigning `policy`.
  Mux mux;
  TokenPolicy policy;
  Frame frame{FrameOptions{kOrigin, [this] { return policy; }}, mux};
};

// The three requests end in different places: a handler's 200, the mux's 404 and the frame's own
// 204 for OPTIONS. Headers set any later than the start of the frame would be missing from at
// least one of them.
TEST_F(FrameFixture, CrossOriginHeadersOnEveryReply) {
  for (const auto& w :
       {Send("GET", "/v1/health"), Send("GET", "/nope"), Send("OPTIONS", "/nope")}) {
    EXPECT_EQ(w.headers.Get("Access-Control-Allow-Origin"), kOrigin);
    EXPECT_EQ(w.headers.Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(w.headers.Get("Access-Control-Allow-Headers"), "Content-Type, Authorization");
    EXPECT_EQ(w.headers.Get("Access-Control-Max-Age"), "86400");
  }
}

// One row per outcome of the frame and the mux. The bodies tell apart refusals that share a
// status: both Host and Origin failures are 403, but with different texts. The preflight row
// requires a token and sends none, which shows that OPTIONS is answered before the token check.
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
      {"two Hosts",
       "GET",
       "/v1/health",
       {{"host", "127.0.0.1:39055"}},
       false,
       "",
       403,
       "Forbidden: unexpected Host\n"},
      {"two allowed Origins",
       "GET",
       "/v1/health",
       {{"Origin", kOrigin}, {"Origin", kOrigin}},
       false,
       "",
       403,
       "Forbidden: origin not allowed\n"},
      {"allowed Origin, then a foreign one",
       "OPTIONS",
       "/v1/health",
       {{"Origin", kOrigin}, {"origin", "http://evil.test"}},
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
    // Takes effect at the next Send, since the frame asks for the policy on every request.
    policy = {c.required, c.token};
    Response w = Send(c.method, c.path, c.headers);
    // The row's name is printed on failure, because the loop gives every row the same source line.
    EXPECT_EQ(w.status, c.want) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
  }
}

// The last row is the port with one digit more, "390550" for "39055": a check that only compared
// the beginning would let it through. The row without a port and the one with an empty Host fail
// on length alone.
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
    // The default Host is left out here; with it, each row would have two Host fields and even the
    // good ones would be refused.
    Response w = Send("GET", "/v1/health", {{"Host", c.host}}, false);
    EXPECT_EQ(w.status, c.want) << c.host;
  }
}

// Only the accounts the rule accepts are served; anyone else gets the one
// refusal before any other check and reaches no handler, preflight included.
TEST_F(FrameFixture, OnlyAllowedAccountsAreServed) {
  int calls = 0;
  // Registered after the fixture's frame was built, which works because frames refer to the mux
  // instead of copying it. The count shows whether a request got through, which a status alone
  // would not prove.
  mux.Handle({"/v1/count", Method::kAny}, [&calls](const Request&, Response& w) {
    ++calls;
    Json(w, 200, {{"ok", true}});
  });
  // A second frame over the same mux, this one with an account rule. The fixture's own frame has
  // none, so Send can't be used in this test.
  Frame guarded{{.allowed_origin = kOrigin,
                 .token_policy = [this] { return policy; },
                 .account_allowed = [](unsigned uid) { return uid == 0 || uid == 1000; }},
                mux};
  guarded.SetPort(39055);
  // Ends in a line feed because the error form adds one to the message.
  constexpr char kRefused[] = "Forbidden: another account\n";
  // The refused rows vary what else is right or wrong: a valid token doesn't help, and a foreign
  // Host still gets the account text, so the account check must come first. The allowed account
  // without a token gets 401, so passing that check doesn't replace the others.
  struct Case {
    const char* name;
    std::optional<unsigned> account;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool required;
    int want;
    std::string body;
  } cases[] = {
      {"root", 0, "GET", {}, false, 200, "{\"ok\":true}\n"},
      {"allowed account", 1000, "POST", {{"Origin", kOrigin}}, false, 200, "{\"ok\":true}\n"},
      {"allowed account, token still checked", 1000, "GET", {}, true, 401, "Unauthorized\n"},
      {"another account", 33, "GET", {}, false, 403, kRefused},
      {"unknown account", std::nullopt, "GET", {}, false, 403, kRefused},
      {"another account's preflight", 33, "OPTIONS", {{"Origin", kOrigin}}, false, 403, kRefused},
      {"another account with the token",
       33,
       "GET",
       {{"Authorization", "Bearer s3cret"}},
       true,
       403,
       kRefused},
      {"another account, foreign Host", 33, "GET", {{"Host", "evil.test"}}, false, 403, kRefused},
  };
  int want_calls = 0;
  for (const auto& c : cases) {
    // The token is the same for all rows; `required` alone turns the check on.
    policy = {c.required, "s3cret"};
    Request r;
    r.method = c.method;
    r.path = r.target = "/v1/count";
    r.client_account = c.account;
    for (auto& [k, v] : c.headers) r.headers.Add(k, v);
    // Added only when the row has no Host of its own, so that the foreign Host stays the single
    // one in its row.
    if (!r.headers.Has("Host")) r.headers.Add("Host", "127.0.0.1:39055");
    Response w;
    guarded(r, w);
    EXPECT_EQ(w.status, c.want) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
    // The header is set by Error, so its presence shows that the refusal used the error form.
    if (c.want == 403) {
      EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff") << c.name;
    }
    // Derived from the table, so new rows need no change here; with these eight rows it ends at 2.
    if (c.want == 200) ++want_calls;
  }
  EXPECT_EQ(calls, want_calls) << "a refused account never reaches a handler";
}

// Covers each allowed pairing of method rule and wrong-method answer. One handler serves all four
// routes, so a single counter catches any refused request that slips through.
TEST(MuxTest, EachRouteAnswersAnotherMethodAsDeclared) {
  Mux mux;
  int calls = 0;
  auto handler = [&calls](const Request&, Response& w) {
    ++calls;
    w.body = "handled";
  };
  mux.Handle({"/any", Method::kAny}, handler);
  mux.Handle({"/get", Method::kGet, WrongMethod::kNotAllowed}, handler);
  mux.Handle({"/post", Method::kPost, WrongMethod::kNotAllowed}, handler);
  mux.Handle({"/use-post", Method::kPost, WrongMethod::kUsePost}, handler);

  // `nosniff` separates the two kinds of 405: the error form sets that header, the bare "use POST"
  // body does not. The "post" rows are refused even on POST routes because methods are compared
  // with their case.
  struct Case {
    std::string method, path;
    int want;
    std::string body;
    bool nosniff;
  } cases[] = {
      {"DELETE", "/any", 200, "handled", false},
      {"GET", "/get", 200, "handled", false},
      {"HEAD", "/get", 405, "method not allowed\n", true},
      {"POST", "/get", 405, "method not allowed\n", true},
      {"POST", "/post", 200, "handled", false},
      {"GET", "/post", 405, "method not allowed\n", true},
      {"post", "/post", 405, "method not allowed\n", true},  // compared exactly
      {"POST", "/use-post", 200, "handled", false},
      {"GET", "/use-post", 405, "use POST", false},
      {"post", "/use-post", 405, "use POST", false},
      {"GET", "/nope", 404, "404 page not found\n", true},
  };
  int want_calls = 0;
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.path = c.path;
    Response w;
    mux.Serve(r, w);
    EXPECT_EQ(w.status, c.want) << c.method << " " << c.path;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(w.headers.Has("X-Content-Type-Options"), c.nosniff) << c.method << " " << c.path;
    // Both 405 forms and the 404 declare plain text. The handler here sets no Content-Type, so
    // rows with 200 aren't checked for one.
    if (c.want != 200) {
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8") << c.path;
    } else {
      ++want_calls;
    }
  }
  EXPECT_EQ(calls, want_calls) << "a refused method never reaches the handler";
}

// The paths are registered as b, a, c on purpose: the mux's map would list them as a, b, c, so
// only the vector's order can satisfy the comparison.
TEST(MuxTest, RoutesInRegistrationOrder) {
  Mux mux;
  auto handler = [](const Request&, Response&) {};
  mux.Handle({"/v1/b", Method::kPost, WrongMethod::kUsePost}, handler);
  mux.Handle({"/v1/a", Method::kAny}, handler);
  mux.Handle({"/v1/c", Method::kGet, WrongMethod::kNotAllowed}, handler);
  std::vector<Route> want = {{"/v1/b", Method::kPost, WrongMethod::kUsePost},
                             {"/v1/a", Method::kAny},
                             {"/v1/c", Method::kGet, WrongMethod::kNotAllowed}};
  EXPECT_EQ(mux.Routes(), want);
  EXPECT_TRUE(mux.Has("/v1/a"));
  EXPECT_FALSE(mux.Has("/v1/d"));
  EXPECT_EQ(MethodName(Method::kAny), "any");
  EXPECT_EQ(MethodName(Method::kGet), "GET");
  EXPECT_EQ(MethodName(Method::kPost), "POST");
}

// EXPECT_DEATH runs its statement in a child process and matches the text against what that wrote
// to stderr, so the abort doesn't end the test program. The texts are parts of the messages given
// to BadRoute; rewording those means changing them here.
TEST(MuxDeathTest, UndeclaredOrContradictoryMethodRulesAbort) {
  auto handler = [](const Request&, Response&) {};
  EXPECT_DEATH(Mux().Handle({"/x", Method::kPost}, handler), "declares no answer");
  EXPECT_DEATH(Mux().Handle({"/x", Method::kGet}, handler), "declares no answer");
  EXPECT_DEATH(Mux().Handle({"/x", Method::kAny, WrongMethod::kNotAllowed}, handler),
               "takes any method");
  EXPECT_DEATH(Mux().Handle({"/x", Method::kGet, WrongMethod::kUsePost}, handler), "use POST");
  // Both calls need the same mux, since a duplicate exists only within one; hence the block
  // instead of a temporary. Each rule is valid alone, so only the repeated path can abort.
  EXPECT_DEATH(
      {
        Mux mux;
        mux.Handle({"/x", Method::kAny}, handler);
        mux.Handle({"/x", Method::kAny}, handler);
      },
      "registered twice");
}

// The helper adds the line feed itself, so callers pass messages without one.
TEST(ReplyTest, ErrorForm) {
  Response w;
  Error(w, 409, "port in use");
  EXPECT_EQ(w.body, "port in use\n");
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
}

// All rows share one message, which mentions a time-out, to show that the status follows the kind
// and not the text. Internal and cancelled errors both become 500.
TEST(ReplyTest, ReplyErrorTakesTheStatusFromTheKind) {
  struct Case {
    ErrorKind kind;
    int want;
  } cases[] = {
      {ErrorKind::kBadInput, 400},      {ErrorKind::kNotFound, 404}, {ErrorKind::kConflict, 409},
      {ErrorKind::kUnprocessable, 422}, {ErrorKind::kDenied, 403},   {ErrorKind::kTimeout, 504},
      {ErrorKind::kUnavailable, 502},   {ErrorKind::kInternal, 500}, {ErrorKind::kCancelled, 500},
  };
  for (const auto& c : cases) {
    Response w;
    // Qualified because inside httpx plain `Error` names the reply function, not the error type.
    ReplyError(w, zentrova::Error(c.kind, "start nginx: port 8080 not open after 10s"));
    EXPECT_EQ(w.status, c.want);
    EXPECT_EQ(w.body, "start nginx: port 8080 not open after 10s\n");
    EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
  }
}

// JSON has no form for infinity, so encoding fails. The 200 passed in must not survive: the reply
// becomes a 500 in the error form.
TEST(ReplyTest, JSONEncodeFailureAnswers500) {
  Response w;
  Json(w, 200, boost::json::value(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "failed to encode JSON\n");
}

}  // namespace
}  // namespace zentrova::httpx
