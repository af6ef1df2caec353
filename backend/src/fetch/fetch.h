#pragma once

// Outbound HTTP GET (catalogues, archive downloads, the update feed) and
// POST (usage snapshots) on libcurl. Only http and https are spoken, on redirects too; TLS peers
// are always verified (certificate chain and host name). Safe to call from any thread; each call
// has its own connection state.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zentrova::fetch {

// Where an address lies, as the rule on connections below sees it.
enum class AddressScope {
  kLoopback,   // 127.0.0.0/8, 0.0.0.0/8, ::1, :: (all reach this machine)
  kLinkLocal,  // 169.254.0.0/16, fe80::/10
  kOther,
};

// The scope of a numeric IPv4 or IPv6 address; an IPv4-mapped IPv6 address
// ("::ffff:127.0.0.1") counts as the IPv4 address it carries, a zone
// ("fe80::1%eth0") and brackets are ignored. kOther for anything else.
AddressScope ScopeOf(std::string_view address);

// The port of the agent's own API, which no fetch given it may reach. The
// agent's entry owns the one it hands to every package that fetches (the
// runtimes' catalogues and installations, the update feed and download, the
// usage snapshots) and sets it once the API listens. 0, the start value,
// names none. Thread-safe.
class OwnApiPort {
 public:
  void Set(int port) { port_.store(port); }
  int Get() const { return port_.load(); }

 private:
  std::atomic<int> port_{0};
};

struct FetchOptions {
  // Bound of the whole exchange: connection, headers and body. 0: none.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{10000};
  // Redirects followed before the fetch fails.
  int max_redirects = 10;
  // Stops the transfer at once, while connecting or in the middle of a body.
  std::stop_token stop;
  // Receives the body of a 2xx final response piece by piece as it arrives;
  // a failed Status aborts the transfer and Get returns that error. Without
  // it the body is collected into FetchResult::body.
  std::function<Status(std::string_view)> on_body;
  // Called after each piece of a 2xx body: bytes received so far and the
  // announced length, -1 when the peer gave none.
  std::function<void(int64_t received, int64_t total)> on_progress;
  // A collected 2xx body larger than this fails the fetch; a collected
  // non-2xx body is cut at this size.
  size_t max_body = 64 << 20;
  // A 2xx body handed to on_body that grows beyond this fails the fetch
  // (kInternal) before on_body sees the excess. 0: no limit.
  int64_t max_streamed = 0;
  // Once connected, a transfer that receives nothing for this long fails
  // (kTimeout "stalled: nothing received for 30s"). 0: no bound.
  std::chrono::milliseconds stall_timeout{0};
  // Connect directly, whatever proxy the environment names.
  bool direct = false;
  // Extra request header lines, "Name: value".
  std::vector<std::string> headers;
  // Trust these certificates (PEM) instead of the system's authorities; for
  // tests that talk to a local TLS peer. Verification stays on.
  std::filesystem::path ca_file;
  std::string user_agent = "Zentrova";
  // For tests that play remote hosts on loopback: host names resolved to
  // fixed addresses ("name:port:address", as curl's --resolve takes them),
  // and the scope a connected address counts as in place of ScopeOf's.
  std::vector<std::string> resolve;
  std::function<AddressScope(std::string_view address, int port)> scope_of;
  // The agent's own API, refused below; none when null. Every fetch of the
  // agent is given the entry's.
  const OwnApiPort* own_api = nullptr;
};

struct FetchResult {
  int status = 0;
  // The final response's status as its status line gives it after the
  // version, "404 Not Found" (for HTTP/2, which sends no reason phrase, the
  // standard one).
  std::string status_text;
  // The collected body (empty when FetchOptions::on_body took it).
  std::string body;
};

// Sends GET to the address and follows redirects. A response of any status is
// a result; the caller decides what a status outside 2xx means (on_body is
// not called for it).
//
// Each request is checked against the address it is about to be sent to,
// after name resolution (a name that resolves to 127.0.0.1 is loopback), and
// refused before it is sent when that address
//   - is a loopback address on the agent's own API port (options.own_api), or
//   - is a loopback or link-local address and an earlier request of the same
//     fetch went to an address of another scope: a fetch that starts on
//     loopback may stay there, but no redirect leads onto either from a
//     remote host.
// Through a proxy from the environment the address seen is the proxy's.
//
// Errors, each reading `Get "<url>": <reason>`:
//   kBadInput     not an http or https address, a redirect to another scheme,
//                 a request refused by the rule above ("refused: 127.0.0.1
//                 port 8765 is the agent's own API", or `redirect to "<url>"
//                 refused: ...` naming the address and why)
//   kCancelled    `options.stop` was requested
//   kTimeout      the exchange or the connection bound ran out
//   kUnavailable  the peer could not be reached or its certificate was not
//                 trusted, the transfer broke off, too many redirects
//   kInternal     a 2xx body larger than max_body
// and on_body's own error as it returned it.
Result<FetchResult> Get(std::string_view url, const FetchOptions& options = {});

// Sends POST with `body` (give its Content-Type in options.headers) under the
// same rules; errors read `Post "<url>": <reason>`. A redirect is followed
// with GET, as browsers do.
Result<FetchResult> Post(std::string_view url, std::string_view body,
                         const FetchOptions& options = {});

}  // namespace zentrova::fetch
