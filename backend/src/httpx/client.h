#pragma once

// The agent's client for loopback servers: the servers it runs (a health
// probe). The agent never calls its own API with it: a handler that did
// would hold a second API thread while waiting for the first.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zentrova::httpx {

struct ClientResponse {
  int status = 0;
  std::string body;
  std::string location;  // the Location header, "" when none
};

// POSTs an empty body to http://127.0.0.1:<port><target>, with
// "Authorization: Bearer <token>" when `bearer_token` is not empty. Each
// read and write is bounded by `timeout`. Transport errors read like
// `Post "http://127.0.0.1:39055/v1/x": dial tcp 127.0.0.1:39055: connect:
// connection refused`; any reply, whatever its status, is a result.
Result<ClientResponse> PostLoopback(int port, std::string_view target,
                                    std::string_view bearer_token,
                                    std::chrono::milliseconds timeout);

// GETs http://127.0.0.1:<port><target> the same way ("Get ..." in errors);
// a redirect is a result, not followed.
Result<ClientResponse> GetLoopback(int port, std::string_view target,
                                   std::chrono::milliseconds timeout);

}  // namespace zentrova::httpx
