/*
 * Checks how HTTP heads are parsed, refused and rewritten between a client and a backend,
 * comparing whole heads byte for byte. A client's head goes through ForwardRequest, which gives a
 * refusal status or the rewritten text with facts about the request; the response table hands
 * those facts on to the rewriting of the backend's head. Parsers and field lists are built on a
 * FieldArena, so an arena is reset or rewound only once nothing built after that point is in use.
 * The other tests check refusal texts, protocol switches, arena reuse and the Location rule by
 * itself.
 */
#include "router/head.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

namespace zentrova::router {
namespace {

// What the session does with a client's head up to the moment it is sent:
// parse it (the whole head at once), refuse it or rewrite it, write it.
// The answer is the refusal's status or the head text sent to the backend,
// with the facts the rewrite read from the client's head.
struct RequestOut {
  // Stays 0 for a request that goes on. Otherwise it holds the HTTP status, and the other two
  // members are left empty.
  int refusal = 0;
  std::string head;
  ForwardedRequest facts;
};

// The first step that refuses ends the call, so a request with several faults gets the status of
// the earliest check. All steps work on the one message held by the parser, which is rewritten in
// place and only then turned into text.
RequestOut ForwardRequest(FieldArena& arena, std::string_view text, const ForwardInputs& in) {
  RequestParser parser(arena);
  boost::system::error_code ec;
  // Only a head is passed in. A request with Content-Length: 5 brings no body bytes here, and that
  // is no error: a finished header is enough.
  parser.put(boost::asio::buffer(text.data(), text.size()), ec);
  // Text that ends before the blank line must not count as a request. Without an error of its own
  // it gets need_more, so it is refused below instead of being rewritten half read.
  if (!ec && !parser.is_header_done()) ec = http::error::need_more;
  if (ec) return {HeadRefusal(ec), "", {}};
  // Framing is judged on the fields as the client sent them, before the rewrite drops or replaces
  // some. With both Content-Length and Transfer-Encoding, for example, the request ends here with
  // 400.
  if (int status = FramingRefusal(parser.get()); status != 0) return {status, "", {}};
  if (int status = TakeTargetAuthority(parser.get()); status != 0) return {status, "", {}};
  RequestOut out;
  out.facts = RewriteRequestHead(parser, in);
  // The text is written into a string of its own, so it stays valid when the parser goes at the
  // end of this call and when the caller resets the arena.
  AppendHead(out.head, parser.get());
  return out;
}

// The facts as one line: "v10 keep-alive head expect retryable host=<h> upgrade=<u>".
std::string Describe(const ForwardedRequest& f) {
  // The version is a two-digit number, 11 for HTTP/1.1. The words follow in a fixed order and a
  // fact that does not hold adds nothing, so one exact comparison also proves which facts are
  // absent.
  std::string out = "v" + std::to_string(f.version);
  if (f.keep_alive) out += " keep-alive";
  if (f.head) out += " head";
  if (f.expect_continue) out += " expect";
  if (f.retryable) out += " retryable";
  if (!f.host.empty()) out += " host=" + f.host;
  if (!f.upgrade.empty()) out += " upgrade=" + f.upgrade;
  return out;
}

// The head a plain request gets: the client's fields, then the forwarded ones.
std::string Forwarded(std::string_view start, std::string_view kept, std::string_view host,
                      std::string_view sent_host, std::string_view proto = "http",
                      std::string_view port = "80") {
  return std::string(start) + "\r\n" + std::string(kept) + "Host: " + std::string(sent_host) +
         "\r\nX-Forwarded-Host: " + std::string(host) +
         "\r\nX-Forwarded-Proto: " + std::string(proto) +
         "\r\nX-Forwarded-Port: " + std::string(port) +
         "\r\nX-Forwarded-For: 127.0.0.1\r\nX-Real-IP: 127.0.0.1\r\n\r\n";
}

// Used for a head that is small on the wire but has very many fields: 8000 times the four bytes of
// "a:\r\n" is 32000 bytes, fewer than the single 60 KiB field that is accepted, yet it is refused
// with 431.
std::string Repeat(int n, std::string_view line) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(line);
  return out;
}

// No field here is large; their sum is. A line has 42 bytes plus the digits of its number, so the
// 2000 lines come to 90890 bytes, more than the 70 KiB that are refused as one field.
std::string ManySmallFields() {
  std::string out;
  for (int i = 0; i < 2000; ++i) {
    out += "X-Field-" + std::to_string(i) + ": " + std::string(30, 'v') + "\r\n";
  }
  return out;
}

const Forward kToBackend{.port = 8080};
// The backend sees localhost-zv as Host, while X-Forwarded-Host still carries what the client
// asked for. rewrite_location is not set, so a Location naming the upstream passes through
// unchanged.
const Forward kToUpstreamHost{.port = 8080, .upstream_host = "localhost-zv"};
// Over TLS a Host without a port gets one, app.test becoming app.test:443. A Host with its own
// port, such as app.test:8443, stays as it is, and so does any Host over plain HTTP.
const Forward kPortInHost{.port = 8080, .tls_port_in_host = true};

struct RequestCase {
  const char* name;
  std::string in;
  // The alternative held selects the checks. A number is compared with the refusal alone; a string
  // requires refusal 0 and exactly this head.
  std::variant<std::string, int> want;  // the head sent, or the refusal
  const char* facts = nullptr;          // Describe(facts), when checked
  // Points at a constant of namespace scope, which outlives the table. A case that names other
  // settings has to give an object that lives as long.
  const Forward* forward = &kToBackend;
  // Replaces whatever the client put into X-Forwarded-For and X-Real-IP. Empty means the address
  // is unknown: the client's two fields are then kept and none are added.
  std::string_view client_ip = "127.0.0.1";
  // Decides the forwarded scheme and port: https and 443 when set, http and 80 otherwise, whatever
  // port the Host names.
  bool tls = false;
};

TEST(RequestHeadTest, Table) {
  // The line has 61449 bytes: 7 for the name and separator, 61440 for the value and 2 for the line
  // end. It must pass unchanged, while a value of 70 KiB is refused, so the two cases hold the
  // bound between them.
  const std::string big_field = "X-Big: " + std::string(60 * 1024, 'x') + "\r\n";
  const RequestCase cases[] = {
      // The forwarded fields.
      {"plain request keeps the client's Host",
       "GET /echo HTTP/1.1\r\nHost: App.Test:8080\r\nAccept: */*\r\n\r\n",
       Forwarded("GET /echo HTTP/1.1", "Accept: */*\r\n", "App.Test:8080", "App.Test:8080"),
       "v11 keep-alive retryable host=App.Test:8080"},
      {"two Hosts are refused", "GET / HTTP/1.1\r\nHost: app.test\r\nhost: other.test\r\n\r\n",
       400},
      {"over TLS", "GET / HTTP/1.1\r\nHost: app.test\r\n\r\n",
       Forwarded("GET / HTTP/1.1", "", "app.test", "app.test", "https", "443"), nullptr,
       &kToBackend, "127.0.0.1", true},
      // A server that takes the port from the Host learns 443 over TLS.
      {"over TLS to a server taking its port from the Host",
       "GET / HTTP/1.1\r\nHost: app.test\r\n\r\n",
       Forwarded("GET / HTTP/1.1", "", "app.test", "app.test:443", "https", "443"), nullptr,
       &kPortInHost, "127.0.0.1", true},
      {"... a Host with its own port kept", "GET / HTTP/1.1\r\nHost: app.test:8443\r\n\r\n",
       Forwarded("GET / HTTP/1.1", "", "app.test:8443", "app.test:8443", "https", "443"), nullptr,
       &kPortInHost, "127.0.0.1", true},
      {"... not over plain HTTP", "GET / HTTP/1.1\r\nHost: app.test\r\n\r\n",
       Forwarded("GET / HTTP/1.1", "", "app.test", "app.test"), nullptr, &kPortInHost},
      {"forwarded-for and real IP: the client's values replaced by its address",
       "GET / HTTP/1.1\r\nHost: a.test\r\nX-Forwarded-For: 10.0.0.1\r\nX-Real-IP: 6.6.6.6\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: a.test\r\nX-Forwarded-Host: a.test\r\nX-Forwarded-Proto: "
       "http\r\nX-Forwarded-Port: 80\r\nX-Forwarded-For: 192.168.1.20\r\nX-Real-IP: "
       "192.168.1.20\r\n\r\n",
       nullptr, &kToBackend, "192.168.1.20"},
      {"forwarded-for: a list replaced whole",
       "GET / HTTP/1.1\r\nHost: a.test\r\nX-Forwarded-For: 10.0.0.1, 10.0.0.2\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: a.test\r\nX-Forwarded-Host: a.test\r\nX-Forwarded-Proto: "
       "http\r\nX-Forwarded-Port: 80\r\nX-Forwarded-For: 127.0.0.1\r\nX-Real-IP: "
       "127.0.0.1\r\n\r\n"},
      {"forwarded-for: every field replaced",
       "GET / HTTP/1.1\r\nHost: a.test\r\nX-Forwarded-For: 1.1.1.1\r\nx-forwarded-for: "
       "2.2.2.2\r\nX-REAL-IP: 3.3.3.3\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: a.test\r\nX-Forwarded-Host: a.test\r\nX-Forwarded-Proto: "
       "http\r\nX-Forwarded-Port: 80\r\nX-Forwarded-For: 127.0.0.1\r\nX-Real-IP: "
       "127.0.0.1\r\n\r\n"},
      {"client address unknown: its forwarded-for and real IP stay",
       "GET / HTTP/1.1\r\nHost: a.test\r\nX-Forwarded-For: 10.0.0.1\r\nX-Real-IP: 6.6.6.6\r\n\r\n",
       "GET / HTTP/1.1\r\nX-Forwarded-For: 10.0.0.1\r\nX-Real-IP: 6.6.6.6\r\nHost: "
       "a.test\r\nX-Forwarded-Host: a.test\r\nX-Forwarded-Proto: http\r\nX-Forwarded-Port: "
       "80\r\n\r\n",
       nullptr, &kToBackend, ""},
      {"the client's forwarding claims go",
       "GET / HTTP/1.1\r\nHost: app.test\r\nForwarded: for=6.6.6.6;proto=https\r\n"
       "X-Forwarded-Ssl: on\r\nX-Forwarded-Host: evil.test\r\nX-Forwarded-Proto: https\r\n"
       "X-Forwarded-Port: 8443\r\n\r\n",
       Forwarded("GET / HTTP/1.1", "", "app.test", "app.test")},
      {"hop-by-hop fields and those Connection names go",
       "GET /echo HTTP/1.1\r\nHost: app.test\r\nConnection: keep-alive, X-Real-IP, X-Custom\r\n"
       "X-Custom: secret\r\nX-Real-IP: 6.6.6.6\r\nKeep-Alive: timeout=5\r\n"
       "Proxy-Connection: keep-alive\r\nProxy-Authorization: Basic eDp5\r\nTE: trailers\r\n"
       "Trailer: X-Foo\r\nUpgrade: h2c\r\nX-Kept: yes\r\n\r\n",
       Forwarded("GET /echo HTTP/1.1", "X-Kept: yes\r\n", "app.test", "app.test"),
       "v11 keep-alive retryable host=app.test"},
      // Connection cannot remove the framing or Host: the body reaches the
      // backend framed as it was read.
      {"Connection naming Content-Length",
       "POST /echo HTTP/1.1\r\nHost: app.test\r\nConnection: keep-alive, Content-Length\r\n"
       "Content-Length: 12\r\n\r\n",
       Forwarded("POST /echo HTTP/1.1", "Content-Length: 12\r\n", "app.test", "app.test"),
       "v11 keep-alive host=app.test"},
      {"Connection naming Content-Length and Host",
       "POST /echo HTTP/1.1\r\nHost: app.test\r\nConnection: Content-Length, Host\r\n"
       "Content-Length: 12\r\n\r\n",
       Forwarded("POST /echo HTTP/1.1", "Content-Length: 12\r\n", "app.test", "app.test")},
      {"Connection naming Transfer-Encoding",
       "POST /echo HTTP/1.1\r\nHost: app.test\r\nConnection: Transfer-Encoding\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       Forwarded("POST /echo HTTP/1.1", "Transfer-Encoding: chunked\r\n", "app.test", "app.test")},
      {"Content-Length written as parsed",
       "POST / HTTP/1.1\r\nContent-Length: 007\r\nHost: app.test\r\n\r\n",
       Forwarded("POST / HTTP/1.1", "Content-Length: 7\r\n", "app.test", "app.test")},
      // Host.
      {"upstream Host replaces the client's", "GET /echo HTTP/1.1\r\nHost: localhost:8080\r\n\r\n",
       Forwarded("GET /echo HTTP/1.1", "", "localhost:8080", "localhost-zv"), nullptr,
       &kToUpstreamHost},
      {"no Host: the upstream Host, an empty forwarded host", "GET / HTTP/1.1\r\n\r\n",
       Forwarded("GET / HTTP/1.1", "", "", "localhost-zv"), "v11 keep-alive retryable",
       &kToUpstreamHost},
      {"no Host and no upstream Host: the backend's address", "GET / HTTP/1.1\r\n\r\n",
       Forwarded("GET / HTTP/1.1", "", "", "127.0.0.1:8080")},
      // The target and the version.
      // An absolute-form target's authority is the Host (RFC 9112 3.2.2).
      {"absolute-form target", "GET http://app.test:80/p?q=1 HTTP/1.1\r\nHost: app.test\r\n\r\n",
       Forwarded("GET /p?q=1 HTTP/1.1", "", "app.test:80", "app.test:80")},
      {"absolute-form target with another Host",
       "GET https://other.test/p#frag HTTP/1.1\r\nHost: app.test\r\n\r\n",
       Forwarded("GET /p HTTP/1.1", "", "other.test", "other.test"),
       "v11 keep-alive retryable host=other.test"},
      {"absolute-form target without a Host", "GET http://app.test/p HTTP/1.0\r\n\r\n",
       Forwarded("GET /p HTTP/1.1", "", "app.test", "app.test")},
      {"absolute-form target with a query only",
       "GET http://app.test?q=1 HTTP/1.1\r\nHost: app.test\r\n\r\n",
       Forwarded("GET /?q=1 HTTP/1.1", "", "app.test", "app.test")},
      {"absolute-form target without a path",
       "GET http://app.test HTTP/1.1\r\nHost: app.test\r\n\r\n",
       Forwarded("GET / HTTP/1.1", "", "app.test", "app.test")},
      {"absolute-form target of another scheme", "GET ftp://app.test/ HTTP/1.1\r\nHost: a\r\n\r\n",
       400},
      {"absolute-form target without a host", "GET http:///p HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"absolute-form target with user information",
       "GET http://me@app.test/ HTTP/1.1\r\nHost: app.test\r\n\r\n", 400},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\nHost: app.test\r\n\r\n",
       Forwarded("OPTIONS * HTTP/1.1", "", "app.test", "app.test")},
      {"HTTP/1.0 goes as HTTP/1.1", "GET / HTTP/1.0\r\nHost: app.test\r\n\r\n",
       Forwarded("GET / HTTP/1.1", "", "app.test", "app.test"), "v10 retryable host=app.test"},
      {"HTTP/1.0 asking to keep the connection",
       "HEAD / HTTP/1.0\r\nHost: app.test\r\nConnection: keep-alive\r\n\r\n",
       Forwarded("HEAD / HTTP/1.1", "", "app.test", "app.test"),
       "v10 keep-alive head retryable host=app.test"},
      {"close", "GET / HTTP/1.1\r\nHost: app.test\r\nConnection: close\r\n\r\n",
       Forwarded("GET / HTTP/1.1", "", "app.test", "app.test"), "v11 retryable host=app.test"},
      // Expect and upgrades.
      {"100-continue for a body to come is answered here",
       "POST / HTTP/1.1\r\nHost: app.test\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       Forwarded("POST / HTTP/1.1", "Content-Length: 5\r\n", "app.test", "app.test"),
       "v11 keep-alive expect host=app.test"},
      {"100-continue without a body goes on",
       "GET / HTTP/1.1\r\nHost: app.test\r\nExpect: 100-continue\r\n\r\n",
       Forwarded("GET / HTTP/1.1", "Expect: 100-continue\r\n", "app.test", "app.test"),
       "v11 keep-alive retryable host=app.test"},
      {"upgrade asked for again",
       "GET /ws HTTP/1.1\r\nHost: app.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "GET /ws HTTP/1.1\r\nHost: app.test\r\nX-Forwarded-Host: app.test\r\nX-Forwarded-Proto: "
       "http\r\nX-Forwarded-Port: 80\r\nX-Forwarded-For: 127.0.0.1\r\nX-Real-IP: "
       "127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "v11 keep-alive retryable host=app.test upgrade=websocket"},
      {"Upgrade without Connection naming it",
       "GET / HTTP/1.1\r\nHost: app.test\r\nUpgrade: h2c\r\n\r\n",
       Forwarded("GET / HTTP/1.1", "", "app.test", "app.test"),
       "v11 keep-alive retryable host=app.test"},
      // Heads over the bound, on the wire or parsed (431).
      {"one long field", "GET / HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'x') + "\r\n\r\n",
       431},
      {"one long line", "GET /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\n\r\n", 431},
      {"many small fields", "GET / HTTP/1.1\r\nHost: a.test\r\n" + ManySmallFields() + "\r\n", 431},
      {"many short lines (32 KiB on the wire)",
       "GET / HTTP/1.1\r\nHost: a.test\r\n" + Repeat(8000, "a:\r\n") + "\r\n", 431},
      {"just under the bound", "GET / HTTP/1.1\r\n" + big_field + "Host: a.test\r\n\r\n",
       Forwarded("GET / HTTP/1.1", big_field, "a.test", "a.test")},
      // Malformed heads and framing the body's end cannot be found by (400, 501).
      {"a line without a colon", "GET / HTTP/1.1\r\nHost: x\r\nBad header\r\n\r\n", 400},
      {"unknown coding", "POST / HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n", 400},
      {"identity", "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", 400},
      {"chunked not last", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"chunked twice in one field",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 400},
      {"chunked in two fields",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"chunked with a length",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"a coding before chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       501},
  };
  FieldArena arena;  // one for every case, as on a connection
  for (const auto& tc : cases) {
    // The last case's parser was local to ForwardRequest and is gone by now, so nothing still uses
    // the memory given back here. Reusing one arena also shows whether a refused or very large
    // head disturbs the case after it.
    arena.Reset();
    const ForwardInputs in{tc.client_ip, tc.tls, tc.forward};
    RequestOut out = ForwardRequest(arena, tc.in, in);
    if (const int* refusal = std::get_if<int>(&tc.want)) {
      EXPECT_EQ(out.refusal, *refusal) << tc.name;
      // A refused request has no head to compare, and std::get<std::string> below would throw for
      // a case that holds a number.
      continue;
    }
    // A mismatch is recorded and the loop goes on, so one run reports all failing cases by name.
    EXPECT_EQ(out.refusal, 0) << tc.name;
    EXPECT_EQ(out.head, std::get<std::string>(tc.want)) << tc.name;
    // Cases that are only about the text leave the facts null and are not checked for them.
    if (tc.facts) {
      EXPECT_EQ(Describe(out.facts), tc.facts) << tc.name;
    }
  }
}

TEST(RequestHeadTest, RefusalTexts) {
  // The texts are C strings, so they are compared by content and not by pointer. The request table
  // reaches 400, 431 and 501; 408 and 503 are checked only here.
  EXPECT_STREQ(RefusalText(400), "400 Bad Request");
  EXPECT_STREQ(RefusalText(408), "408 Request Timeout");
  EXPECT_STREQ(RefusalText(431), "431 Request Header Fields Too Large");
  EXPECT_STREQ(RefusalText(501), "501 Not Implemented");
  EXPECT_STREQ(RefusalText(503), "503 Service Unavailable");
}

// The response side: a backend's head for a client's request, rewritten.
struct ResponseCase {
  const char* name;
  // Must be a request that is accepted. Its version, method, Host and Connection field shape the
  // answer: the same 200 without a length goes out chunked to an HTTP/1.1 client and unframed to
  // an HTTP/1.0 one.
  std::string request;   // the client's head
  std::string response;  // the backend's head
  std::string want;      // the head sent to the client
  const char* framing;   // "body chunked keep-alive reusable", those that hold
  // Decides whether a Location is rewritten and which host names count as the backend's own.
  const Forward* forward = &kToBackend;
  bool tls = false;
};

// The words concern two connections. "chunked" and "keep-alive" are about the client's, "reusable"
// about the backend's. A chunked answer to an HTTP/1.0 client gives "body reusable": the client's
// connection has to close to end the body, while the backend's can serve another request.
std::string Describe(const ResponseFraming& f) {
  std::string out;
  // The order of the pairs fixes the order of the words in the tables' expected texts.
  for (auto [on, word] :
       {std::pair{f.has_body, "body"}, std::pair{f.chunked, "chunked"},
        std::pair{f.keep_alive, "keep-alive"}, std::pair{f.reusable, "reusable"}}) {
    if (!on) continue;
    // The space goes only between words, so a single word has none around it and no word at all
    // gives an empty string.
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::string Redirect(std::string_view location) {
  // Location stands before Content-Length here and after it in Rewritten, so a comparison also
  // tells a Location that was left alone from one that was set again.
  return "HTTP/1.1 302 Found\r\nLocation: " + std::string(location) +
         "\r\nContent-Length: 0\r\n\r\n";
}

// A rewritten Location is set anew: it goes last.
std::string Rewritten(std::string_view location) {
  return "HTTP/1.1 302 Found\r\nContent-Length: 0\r\nLocation: " + std::string(location) +
         "\r\n\r\n";
}

TEST(ResponseHeadTest, Table) {
  // Rewriting takes both the flag and an upstream Host. The `no_upstream` settings below have only
  // the flag, and a Location at localhost:8080 then stays as the backend wrote it.
  const Forward rewrite{.port = 8080, .upstream_host = "localhost-zv", .rewrite_location = true};
  const Forward no_upstream{.port = 8080, .rewrite_location = true};
  const std::string get = "GET / HTTP/1.1\r\nHost: localhost:8080\r\n\r\n";
  const std::string site = "GET /dir HTTP/1.1\r\nHost: app.test\r\n\r\n";
  const ResponseCase cases[] = {
      // Location.
      {"Location at the upstream's other name", get, Redirect("http://zv-local/next?x=1#top"),
       Rewritten("http://localhost:8080/next?x=1#top"), "body keep-alive reusable", &rewrite},
      {"Location at the upstream Host, any case and port", get,
       Redirect("http://LOCALHOST-ZV:8081/a"), Rewritten("http://localhost:8080/a"),
       "body keep-alive reusable", &rewrite},
      {"Location over TLS", get, Redirect("http://zv-local/x?y=1"),
       Rewritten("https://localhost:8080/x?y=1"), "body keep-alive reusable", &rewrite, true},
      {"Location at another host", get, Redirect("http://other.test/a"),
       Redirect("http://other.test/a"), "body keep-alive reusable", &rewrite},
      {"relative Location", get, Redirect("/relative"), Redirect("/relative"),
       "body keep-alive reusable", &rewrite},
      {"no rewrite asked for", get, Redirect("http://zv-local/next"),
       Redirect("http://zv-local/next"), "body keep-alive reusable", &kToUpstreamHost},
      {"no upstream Host", get, Redirect("http://localhost:8080/next"),
       Redirect("http://localhost:8080/next"), "body keep-alive reusable", &no_upstream},
      // A server that took its port from the Host builds http://<name>:443/.
      {"Location of a server taking its port from the Host, over TLS", site,
       Redirect("http://app.test:443/dir/?a=1"), Rewritten("https://app.test/dir/?a=1"),
       "body keep-alive reusable", &kPortInHost, true},
      {"... another host's Location kept", site, Redirect("http://other.test:443/"),
       Redirect("http://other.test:443/"), "body keep-alive reusable", &kPortInHost, true},
      {"... not over plain HTTP", site, Redirect("http://app.test/dir/"),
       Redirect("http://app.test/dir/"), "body keep-alive reusable", &kPortInHost},
      // Framing and the client connection.
      {"a length is kept", get, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "body keep-alive reusable"},
      {"a body to the end of the connection goes chunked", get,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n",
       "body chunked keep-alive"},
      {"a chunked body is chunked again", get,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "body chunked keep-alive reusable"},
      {"HTTP/1.0 client, body without a length: closed", "GET / HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "body reusable"},
      {"HTTP/1.0 client keeping its connection", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\n",
       "body keep-alive reusable"},
      {"client asked to close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n", "body reusable"},
      {"backend closing its connection", get,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "body keep-alive"},
      {"HTTP/1.0 backend", get, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "body keep-alive"},
      {"hop-by-hop fields go", get,
       "HTTP/1.1 200 OK\r\nConnection: keep-alive, X-Secret\r\nX-Secret: 1\r\nKeep-Alive: "
       "timeout=5\r\nProxy-Authenticate: Basic\r\nTrailer: X-T\r\nUpgrade: h2c\r\nContent-Length: "
       "0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "body keep-alive reusable"},
      {"no body for HEAD", "HEAD / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\n", "keep-alive reusable"},
      {"no body for 204", get, "HTTP/1.1 204 No Content\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n",
       "keep-alive reusable"},
      {"no body for 304", get, "HTTP/1.1 304 Not Modified\r\nETag: \"a\"\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\nETag: \"a\"\r\n\r\n", "keep-alive reusable"},
  };
  for (const auto& tc : cases) {
    // The request and its response share this arena, and it is not reset between them, as the
    // request's facts are still needed for the response.
    FieldArena arena;
    const ForwardInputs in{"127.0.0.1", tc.tls, tc.forward};
    // The facts come from a real client head instead of being filled in by hand, so the table also
    // covers how the two rewrites fit together.
    RequestOut request = ForwardRequest(arena, tc.request, in);
    // Without valid facts the rest of the case means nothing. Unlike the EXPECT checks, this one
    // ends the whole test, so later cases do not run.
    ASSERT_EQ(request.refusal, 0) << tc.name;
    ResponseParser parser(arena);
    // The answer to HEAD has the fields of a GET answer but no body, which the parser cannot tell
    // from the response alone. It has to be told before it is given any bytes.
    if (request.facts.head) parser.skip(true);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(tc.response.data(), tc.response.size()), ec);
    ASSERT_FALSE(ec) << tc.name << ": " << ec.message();
    // This changes the parsed message in place, so the text is written only afterwards. The
    // framing it returns has to agree with that text: a body that ran to the end of the backend's
    // connection is "chunked" here and gets Transfer-Encoding there.
    ResponseFraming framing = RewriteResponseHead(parser, request.facts, in);
    std::string head;
    AppendHead(head, parser.get());
    EXPECT_EQ(head, tc.want) << tc.name;
    EXPECT_EQ(Describe(framing), tc.framing) << tc.name;
  }
}

TEST(ResponseHeadTest, SwitchingProtocols) {
  FieldArena arena;
  ResponseParser parser(arena);
  // The field names are in lower case and Connection also names X-A, so the test shows that names
  // match in any case and that a field Connection names is dropped in a 101 too.
  std::string text =
      "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade, X-A\r\nX-A: 1\r\nupgrade: "
      "WebSocket\r\nSec-WebSocket-Accept: abc\r\n\r\n";
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(text.data(), text.size()), ec);
  ASSERT_FALSE(ec) << ec.message();
  // The type is read before the rewrite, which takes Upgrade out and sets it again. The value
  // keeps the backend's spelling, WebSocket.
  EXPECT_EQ(UpgradeType(parser.get().fields), "WebSocket");
  // An ordinary response loses Connection and Upgrade as hop-by-hop fields. In a 101 the client
  // needs both to see the switch, so they are put back, at the end and with "Upgrade" as the one
  // Connection option.
  RewriteSwitchHead(parser.get(), "WebSocket");
  std::string head;
  AppendHead(head, parser.get());
  EXPECT_EQ(head,
            "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: abc\r\nConnection: "
            "Upgrade\r\nUpgrade: WebSocket\r\n\r\n");
}

// Fields larger than the first block, and many exchanges on one arena.
TEST(FieldArenaTest, LargeAndSmallExchangesAlternate) {
  FieldArena arena;
  // The counts go up and down so that a large head follows a small one and the reverse, on memory
  // used before. Eighty fields make 5910 bytes of lines, and 0 leaves only the Host.
  for (int fields : {2, 80, 1, 80, 0}) {
    // The parser of the previous round ended with the loop body, so the reset takes no memory from
    // a live object.
    arena.Reset();
    std::string text = "GET / HTTP/1.1\r\nHost: a.test\r\n";
    for (int i = 0; i < fields; ++i) {
      // Neighbouring fields have different letters and each has its own number, so a value written
      // over another one, or left from an earlier round, shows in the comparison.
      text += "X-Field-" + std::to_string(i) + ": " + std::string(60, 'a' + i % 26) + "\r\n";
    }
    text += "\r\n";
    RequestParser parser(arena);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(text.data(), text.size()), ec);
    ASSERT_FALSE(ec) << ec.message();
    std::string head;
    AppendHead(head, parser.get());
    // Nothing is rewritten here: writing the parsed head must give the input back exactly, with
    // the same order, case and spacing.
    EXPECT_EQ(head, text) << fields;
  }
}

// Interim response heads are dropped one after the other while the
// request's fields, handed out before them, stay.
TEST(FieldArenaTest, RewindKeepsWhatCameBeforeTheMark) {
  FieldArena arena;
  Fields request(arena);
  request.Append("X-Request", "kept");
  // Taken after the request's field is stored, so that field lies before the mark and the rewinds
  // must leave it alone.
  const FieldArena::Mark mark = arena.Position();
  for (int i = 0; i < 6; ++i) {
    // The previous round's `interim` is destroyed by now. The new one must be built after the
    // rewind, since the rewind gives up everything handed out since the mark.
    arena.Rewind(mark);
    Fields interim(arena);
    // Values of 8192 and 10 bytes alternate, each round with its own letter from a to f, so both
    // large and small pieces are given back and handed out again.
    const std::string value(i % 2 == 0 ? 8192 : 10, static_cast<char>('a' + i));
    interim.Append("X-Interim", value);
    // Find returns null for a missing field, so this stops the test before the next line would
    // dereference it. The request is checked after the new field is appended: had the rewind gone
    // back too far, that write could have landed on it.
    ASSERT_NE(request.Find("X-Request"), nullptr);
    EXPECT_EQ(request.Find("X-Request")->value, "kept");
    EXPECT_EQ(interim.Find("X-Interim")->value, value);
  }
}

TEST(RewriteLocationTest, Table) {
  struct Case {
    const char* location;
    const char* upstream;
    // Replaces the Location's host together with its port: localhost-zv:8080 with "localhost:81"
    // gives localhost:81. When it is empty there is nothing to point at, and the Location is left
    // alone.
    const char* host;
    // The scheme of the result. When empty, the Location's own scheme stays.
    const char* proto;
    // Empty means the Location is to be left as it is, which is also the answer for a relative
    // path, an empty value, a port that is not a number and an address without "//".
    std::optional<std::string> want;
  };
  // The matching cases also show what survives: path, query, fragment and the user part before "@"
  // are kept, while spaces around the value are dropped.
  const Case cases[] = {
      {"http://zv-local/p?q=1#f", "localhost-zv", "localhost", "https",
       "https://localhost/p?q=1#f"},
      {" http://localhost-zv:8080/p ", "localhost-zv", "localhost:81", "", "http://localhost:81/p"},
      {"http://user@zv-local", "localhost-zv", "192.168.1.5", "http", "http://user@192.168.1.5"},
      {"http://zv-local/p", "other-up", "localhost", "http", std::nullopt},
      {"http://Up.Test/p", "up.test", "site.test", "http", "http://site.test/p"},
      {"http://zv-local/p", "localhost-zv", "", "http", std::nullopt},
      {"/p", "localhost-zv", "localhost", "http", std::nullopt},
      {"", "localhost-zv", "localhost", "http", std::nullopt},
      {"http://zv-local:x/p", "localhost-zv", "localhost", "http", std::nullopt},
      {"mailto:zv-local", "localhost-zv", "localhost", "http", std::nullopt},
  };
  for (const auto& tc : cases) {
    // Two optionals are equal when both are empty or both hold the same text, so a rewrite where
    // none is wanted fails just as a missing one does.
    EXPECT_EQ(RewriteLocation(tc.location, tc.upstream, tc.host, tc.proto), tc.want) << tc.location;
  }
}

}  // namespace
}  // namespace zentrova::router
