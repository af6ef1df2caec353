#pragma once

// Dispatch by exact path and the frame that every API request passes through.

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpx/message.h"

namespace zentrova::httpx {

// The method a route takes, compared exactly ("post" is not POST).
enum class Method { kAny, kGet, kPost };

// What a route answers to a method it does not take. Both are 405.
enum class WrongMethod {
  kNone,        // for Method::kAny only: every method reaches the handler
  kNotAllowed,  // "method not allowed" in the error form
  kUsePost,     // the 8-byte body "use POST": no line feed, no nosniff header
};

// A route as registered: the exact path and its method rule, both declared
// by the registering package. A route that takes one method must say what it
// answers to another; the pages rely on each route's answer as it is.
struct Route {
  Route(std::string path, Method method, WrongMethod wrong_method = WrongMethod::kNone)
      : path(std::move(path)), method(method), wrong_method(wrong_method) {}

  std::string path;
  Method method;
  WrongMethod wrong_method;

  friend bool operator==(const Route&, const Route&) = default;
};

// "any", "GET" or "POST".
std::string_view MethodName(Method method);

// Exact-path request router: no prefix matching, no trailing-slash variant,
// no decoding (Request::path as sent: "/v1%2Fhealth" is not "/v1/health").
// Filled during start-up, read-only while serving.
class Mux {
 public:
  // Registering a path twice, a one-method route without its wrong-method
  // answer, a wrong-method answer on a route of any method, or "use POST" on
  // a route that takes GET is a programming error and aborts.
  void Handle(Route route, Handler handler);
  // Answers a method the path's route does not take as the route declares;
  // otherwise calls its handler. An unknown path is answered 404 "404 page
  // not found" in the error form.
  void Serve(const Request& r, Response& w) const;
  bool Has(std::string_view path) const { return index_.contains(path); }
  // Every route in registration order.
  std::vector<Route> Routes() const;

 private:
  struct Entry {
    Route route;
    Handler handler;
  };
  std::vector<Entry> entries_;                        // in registration order
  std::map<std::string, size_t, std::less<>> index_;  // path -> entries_ index
};

struct TokenPolicy {
  bool required = false;
  std::string token;  // an empty token matches no request
};

struct FrameOptions {
  // The origin of the desktop program's pages: the only value sent in
  // Access-Control-Allow-Origin and the only Origin a request may carry.
  std::string allowed_origin;
  // Read for every request, so a configuration reload takes effect at once.
  std::function<TokenPolicy()> token_policy;
  // The accounts that may use the API, asked with the account that owns the
  // client's socket (Request::client_account). When set, a request from any
  // other account, or whose account is unknown, is refused; unset (requests
  // served in process, without a connection), no account is checked.
  std::function<bool(unsigned account)> account_allowed;
};

// For every request, in this order:
//  1. sets the four cross-origin headers;
//  2. with account_allowed set, refuses (403 "Forbidden: another account") a
//     client of another account or of an unknown one, whatever it asks
//     (a preflight included);
//  3. refuses (403) a Host that is not the loopback address with the API port,
//     an Origin other than the allowed one, more than one Host or Origin, and
//     a request a browser sent on behalf of another site (Sec-Fetch-Site
//     other than none/same-origin) without the allowed Origin — native
//     clients send no Origin and pass;
//  4. answers OPTIONS 204 with no body;
//  5. with the token required, answers 401 "Unauthorized" unless the
//     Authorization header is "Bearer <token>" (compared in constant time);
//  6. dispatches through the mux.
// Thread-safe.
class Frame {
 public:
  Frame(FrameOptions options, const Mux& mux);
  // The port the API listens on; until it is set no Host passes.
  void SetPort(int port) { port_.store(port); }
  void operator()(const Request& r, Response& w) const;

 private:
  bool HostAllowed(std::string_view host) const;
  bool OriginAllowed(const Request& r) const;

  FrameOptions options_;
  const Mux& mux_;
  std::atomic<int> port_{0};
};

}  // namespace zentrova::httpx
