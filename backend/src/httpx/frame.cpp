#include "httpx/frame.h"

#include <cstdio>
#include <cstdlib>

#include "base/strings.h"
#include "httpx/reply.h"

namespace zentrova::httpx {

void Mux::Handle(const std::string& path, Handler handler) {
  if (!handlers_.emplace(path, std::move(handler)).second) {
    std::fprintf(stderr, "httpx: route %s registered twice\n", path.c_str());
    std::abort();
  }
}

void Mux::Serve(const Request& r, Response& w) const {
  auto it = handlers_.find(r.path);
  if (it == handlers_.end()) {
    Error(w, 404, "404 page not found");
    return;
  }
  it->second(r, w);
}

Frame::Frame(FrameOptions options, const Mux& mux) : options_(std::move(options)), mux_(mux) {}

bool Frame::HostAllowed(std::string_view host) const {
  // A browser tricked into sending requests to a name that resolves to
  // 127.0.0.1 (DNS rebinding) carries that name here.
  std::string port = std::to_string(port_.load());
  for (std::string_view name : {"127.0.0.1", "localhost"}) {
    if (host.size() == name.size() + 1 + port.size() &&
        EqualFold(host.substr(0, name.size()), name) && host[name.size()] == ':' &&
        host.substr(name.size() + 1) == port) {
      return true;
    }
  }
  return false;
}

bool Frame::OriginAllowed(const Request& r) const {
  if (r.headers.Has("Origin")) {
    return !options_.allowed_origin.empty() && r.headers.Get("Origin") == options_.allowed_origin;
  }
  if (r.headers.Has("Sec-Fetch-Site")) {
    std::string_view site = r.headers.Get("Sec-Fetch-Site");
    return site == "none" || site == "same-origin";
  }
  return true;
}

void Frame::operator()(const Request& r, Response& w) const {
  w.headers.Set("Access-Control-Allow-Origin", options_.allowed_origin);
  w.headers.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  w.headers.Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
  w.headers.Set("Access-Control-Max-Age", "86400");

  if (!HostAllowed(r.headers.Get("Host"))) {
    Error(w, 403, "Forbidden: unexpected Host");
    return;
  }
  if (!OriginAllowed(r)) {
    Error(w, 403, "Forbidden: origin not allowed");
    return;
  }
  if (r.method == "OPTIONS") {
    w.status = 204;
    return;
  }
  if (options_.token_policy) {
    TokenPolicy policy = options_.token_policy();
    if (policy.required) {
      std::string_view auth = r.headers.Get("Authorization");
      constexpr std::string_view kScheme = "Bearer ";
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
