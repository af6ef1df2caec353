#pragma once

// Dispatch by exact path and the frame that every API request passes through.

#include <atomic>
#include <functional>
#include <map>
#include <string>

#include "httpx/message.h"

namespace zentrova::httpx {

// Exact-path request router: no prefix matching, no trailing-slash variant.
// Filled during start-up, read-only while serving.
class Mux {
 public:
  // Registering a path twice is a programming error and aborts.
  void Handle(const std::string& path, Handler handler);
  // Calls the path's handler; an unknown path is answered 404 "404 page not
  // found" in the error form.
  void Serve(const Request& r, Response& w) const;
  bool Has(const std::string& path) const { return handlers_.count(path) > 0; }

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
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
};

// For every request, in this order:
//  1. sets the four cross-origin headers;
//  2. refuses (403) a Host that is not the loopback address with the API port,
//     an Origin other than the allowed one, and a request a browser sent on
//     behalf of another site (Sec-Fetch-Site other than none/same-origin)
//     without the allowed Origin — native clients send no Origin and pass;
//  3. answers OPTIONS 204 with no body;
//  4. with the token required, answers 401 "Unauthorized" unless the
//     Authorization header is "Bearer <token>" (compared in constant time);
//  5. dispatches through the mux.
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
