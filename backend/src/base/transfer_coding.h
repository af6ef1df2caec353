#pragma once

// What an HTTP/1.1 server of ours does with a request's Transfer-Encoding,
// shared by the API server and the router so that both draw the body's end
// where the other would.

#include <span>
#include <string_view>

namespace zentrova {

// The request's transfer codings, given as the values of every
// Transfer-Encoding field in arrival order (comma-separated lists, empty
// elements skipped, codings compared without regard to case): 0 when the body
// may be read (no field, or exactly one coding, "chunked"); 501 when codings
// the server does not implement come before a final chunked; 400 when chunked
// is not the one final coding, so the body's end could not be found.
int TransferCodingRefusal(std::span<const std::string_view> field_values);

}  // namespace zentrova
