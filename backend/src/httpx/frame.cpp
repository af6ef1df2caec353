/*
 * Routes each request by its exact path, behind a fixed chain of checks. Mux keeps its routes in a
 * vector and a map from path to vector position; Handle fills both and Serve reads them, neither
 * under a lock, so registration has to end before requests are served. Frame runs the account,
 * Host, Origin and token checks in turn and calls the mux only when none of them has answered. A
 * check that refuses writes the whole reply and returns, so later ones never run.
 */
#include "httpx/frame.h"

#include <cstdio>
#include <cstdlib>

#include "base/strings.h"
#include "httpx/reply.h"

namespace zentrova::httpx {

// Takes compares requests with these texts, so their spelling and upper case decide routing, not
// only display.
std::string_view MethodName(Method method) {
  switch (method) {
    case Method::kAny:
      return "any";
    case Method::kGet:
      return "GET";
    case Method::kPost:
      return "POST";
  }
  return "any";
}

namespace {

// Never returns, so the code after a failed check in Handle can rely on the rule it tested.
[[noreturn]] void BadRoute(const std::string& path, const char* what) {
  std::fprintf(stderr, "httpx: route %s %s\n", path.c_str(), what);
  std::abort();
}

bool Takes(Method method, std::string_view request_method) {
  return method == Method::kAny || request_method == MethodName(method);
}

void AnswerWrongMethod(WrongMethod answer, Response& w) {
  if (answer == WrongMethod::kUsePost) {
    w.status = 405;
    w.headers.Set("Content-Type", "text/plain; charset=utf-8");
    w.body = "use POST";
    return;
  }
  Error(w, 405, "method not allowed");
}

}  // namespace

void Mux::Handle(Route route, Handler handler) {
  if (route.method == Method::kAny && route.wrong_method != WrongMethod::kNone) {
    BadRoute(route.path, "takes any method but declares a wrong-method answer");
  }
  if (route.method != Method::kAny && route.wrong_method == WrongMethod::kNone) {
    BadRoute(route.path, "takes one method but declares no answer to another");
  }
  if (route.method == Method::kGet && route.wrong_method == WrongMethod::kUsePost) {
    BadRoute(route.path, "takes GET but answers another method with \"use POST\"");
  }
  // The size before the push is the index the new entry will get: 0 for the first route. emplace
  // copies the path, which leaves `route` whole for the move below.
  if (!index_.emplace(route.path, entries_.size()).second) BadRoute(route.path, "registered twice");
  entries_.push_back({std::move(route), std::move(handler)});
}

// The path is looked up before the method, so DELETE on an unknown path is a 404, not a 405.
void Mux::Serve(const Request& r, Response& w) const {
  auto it = index_.find(r.path);
  if (it == index_.end()) {
    Error(w, 404, "404 page not found");
    return;
  }
  const Entry& entry = entries_[it->second];
  if (!Takes(entry.route.method, r.method)) {
    AnswerWrongMethod(entry.route.wrong_method, w);
    return;
  }
  entry.handler(r, w);
}

std::vector<Route> Mux::Routes() const {
  std::vector<Route> routes;
  routes.reserve(entries_.size());
  for (const auto& entry : entries_) routes.push_back(entry.route);
  return routes;
}

// The mux is held by reference and must outlive the frame.
Frame::Frame(FrameOptions options, const Mux& mux) : options_(std::move(options)), mux_(mux) {}

bool Frame::HostAllowed(std::string_view host) const {
  // A browser tricked into sending requests to a name that resolves to
  // 127.0.0.1 (DNS rebinding) carries that name here.
  std::string port = std::to_string(port_.load());
  for (std::string_view name : {"127.0.0.1", "localhost"}) {
    // The length is compared first, which keeps the substr and index calls in range: for port
    // 39055, "localhost:39055" must be 9 + 1 + 5 = 15 characters.
    if (host.size() == name.size() + 1 + port.size() &&
        EqualFold(host.substr(0, name.size()), name) && host[name.size()] == ':' &&
        host.substr(name.size() + 1) == port) {
      return true;
    }
  }
  return false;
}

bool Frame::OriginAllowed(const Request& r) const {
  if (r.headers.Count("Origin") > 1) return false;
  if (r.headers.Has("Origin")) {
    // Without the emptiness test, an empty Origin field would match an unset allowed_origin.
    return !options_.allowed_origin.empty() && r.headers.Get("Origin") == options_.allowed_origin;
  }
  if (r.headers.Has("Sec-Fetch-Site")) {
    std::string_view site = r.headers.Get("Sec-Fetch-Site");
    return site == "none" || site == "same-origin";
  }
  return true;
}

void Frame::operator()(const Request& r, Response& w) const {
  // Set before any check, so that refusals carry them too and the page can read why it was
  // refused.
  w.headers.Set("Access-Control-Allow-Origin", options_.allowed_origin);
  w.headers.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  w.headers.Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
  w.headers.Set("Access-Control-Max-Age", "86400");

  if (options_.account_allowed &&
      !(r.client_account && options_.account_allowed(*r.client_account))) {
    Error(w, 403, "Forbidden: another account");
    return;
  }
  // Of two Host or two Origin fields the checks would read the first, while
  // whatever sent or passed on the request may have gone by the other.
  if (r.headers.Count("Host") > 1 || !HostAllowed(r.headers.Get("Host"))) {
    Error(w, 403, "Forbidden: unexpected Host");
    return;
  }
  if (!OriginAllowed(r)) {
    Error(w, 403, "Forbidden: origin not allowed");
    return;
  }
  // Comes before the token check because a browser's preflight carries no Authorization header.
  if (r.method == "OPTIONS") {
    w.status = 204;
    return;
  }
  if (options_.token_policy) {
    TokenPolicy policy = options_.token_policy();
    if (policy.required) {
      std::string_view auth = r.headers.Get("Authorization");
      constexpr std::string_view kScheme = "Bearer ";
      // The empty token is ruled out first: "Bearer " alone would leave an empty rest that equals
      // it. The prefix test also guarantees the 7 characters that substr skips.
      bool ok = !policy.token.empty() && StartsWithFold(auth, kScheme) &&
                ConstantTimeEqual(auth.substr(kScheme.size()), policy.token);
      if (!ok) {
        Error(w, 401, "Unauthorized");
        return;
      }
    }
  }
  mux_.Serve(r, w);
}

}  // namespace zentrova::httpx
