#pragma once

// The proxy's message heads, without any I/O: where a head's fields live
// (FieldArena), the parsers that read heads into them, and every rule that
// turns a client's request head into the one sent to a backend, or a
// backend's response head into the one sent to the client (hop-by-hop
// fields, the target's form, the forwarded fields, framing, Location), and
// the writing of a head as it goes on the wire.
//
// For the router's own files and its tests: it shows Beast's types, which no
// other package sees. Everything here is single-threaded: a head and its
// arena belong to one connection.

#include <algorithm>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "router/proxy.h"

namespace zentrova::router {

namespace http = boost::beast::http;

// A client's request head, and the memory its parsed fields may take. A
// connection's read buffer holds no more either.
inline constexpr std::size_t kRequestHeadLimit = 64 * 1024;
inline constexpr std::uint32_t kResponseHeadLimit = 1 << 20;  // a backend's response head

// Memory for the header fields of one exchange on a connection: handed out
// in order from blocks, never given back one by one, and all taken back at
// once when the exchange is over. The first block stays for the next
// exchange, so a usual exchange allocates nothing; larger ones are freed.
class FieldArena {
 public:
  // Inline: the parser calls it for every field it keeps.
  void* Allocate(std::size_t size, std::size_t align) {
    std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (blocks_.empty() || at + size > capacity_) {
      std::size_t capacity = std::max(kFirstBlock, size + align);
      if (blocks_.empty() && capacity > kFirstBlock) blocks_.push_back(NewBlock(kFirstBlock));
      blocks_.push_back(NewBlock(capacity));
      capacity_ = capacity;
      at = 0;
    }
    used_ = at + size;
    return blocks_.back().get() + at;
  }

  // Every field handed out is gone.
  void Reset() {
    if (blocks_.size() > 1) blocks_.resize(1);
    used_ = 0;
    capacity_ = blocks_.empty() ? 0 : kFirstBlock;
  }

 private:
  static constexpr std::size_t kFirstBlock = 4096;
  static std::unique_ptr<std::byte[]> NewBlock(std::size_t size) {
    // operator new[] aligns for any fundamental type.
    return std::unique_ptr<std::byte[]>(new std::byte[size]);
  }
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::size_t used_ = 0;      // in the last block
  std::size_t capacity_ = 0;  // of the last block
};

template <class T>
class ArenaAllocator {
 public:
  using value_type = T;
  explicit ArenaAllocator(FieldArena& arena) : arena_(&arena) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) : arena_(other.arena()) {}
  T* allocate(std::size_t n) {
    return static_cast<T*>(arena_->Allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T*, std::size_t) {}
  FieldArena* arena() const { return arena_; }
  template <class U>
  bool operator==(const ArenaAllocator<U>& other) const {
    return arena_ == other.arena();
  }
  template <class U>
  bool operator!=(const ArenaAllocator<U>& other) const {
    return arena_ != other.arena();
  }

 private:
  FieldArena* arena_;
};

using Fields = http::basic_fields<ArenaAllocator<char>>;
using RequestFields = http::request_header<Fields>;
using ResponseFields = http::response_header<Fields>;

// A head parser whose fields live in an arena until it is reset; bodies
// pass through a caller's buffer (buffer_body) and are never limited here.
// A request head may take kRequestHeadLimit on the wire and as much in
// parsed fields (a head of many short fields takes far more memory parsed
// than on the wire); a response head kResponseHeadLimit on the wire.
//
// Beast keeps a field's name and value with 16-bit offsets and throws from
// inside a read when one is longer. This parser reports such a field as an
// over-long head instead, so nothing escapes into the event loop.
template <bool isRequest>
class Parser final : public http::parser<isRequest, http::buffer_body, ArenaAllocator<char>> {
 public:
  static constexpr std::size_t kMaxField = std::numeric_limits<std::uint16_t>::max() - 2;
  // What Beast allocates per field beside its name and value: its element
  // (two intrusive hooks, five pointers, and the offsets), ": " and "\r\n".
  static constexpr std::size_t kFieldOverhead = 5 * sizeof(void*) + 8 + 4;

  explicit Parser(FieldArena& arena)
      : http::parser<isRequest, http::buffer_body, ArenaAllocator<char>>(
            std::piecewise_construct, std::make_tuple(),
            std::make_tuple(ArenaAllocator<char>(arena))),
        field_memory_(isRequest ? kRequestHeadLimit : std::numeric_limits<std::size_t>::max()) {
    this->header_limit(isRequest ? static_cast<std::uint32_t>(kRequestHeadLimit)
                                 : kResponseHeadLimit);
    this->body_limit(std::numeric_limits<std::uint64_t>::max());
  }

 private:
  void on_field_impl(http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::system::error_code& ec) override {
    if (name_string.size() > kMaxField || value.size() > kMaxField) {
      ec = http::error::header_limit;
      return;
    }
    std::size_t cost = kFieldOverhead + name_string.size() + value.size();
    if (cost > field_memory_) {
      ec = http::error::header_limit;
      return;
    }
    field_memory_ -= cost;
    this->get().insert(name, name_string, value);
  }

  std::size_t field_memory_;
};
using RequestParser = Parser<true>;
using ResponseParser = Parser<false>;

// ---- refusals ----

// The answer to a request head its parser failed on: 431 for one over the
// limits (on the wire, in parsed fields, or in the connection's buffer),
// else 400.
int HeadRefusal(const boost::system::error_code& ec);

// The answer to a parsed request head whose body's end could not be found
// safely (see TransferCodingRefusal): 400 or 501; 0 when the body may be
// read.
int FramingRefusal(const RequestFields& req);

// The body of a refusal answer: "400 Bad Request", "431 Request Header
// Fields Too Large", ...
const char* RefusalText(int status);

// ---- forwarding ----

// Whether a response with this status has no body.
bool HasNoBody(unsigned status);

// What the rewrite needs besides the head: where the request came from and
// where it goes.
struct ForwardInputs {
  std::string_view client_ip;  // "" when unknown: X-Forwarded-For and X-Real-IP are left alone
  bool tls = false;            // arrived over TLS: https, port 443
  const Forward* forward = nullptr;
};

// What the client's head said, read before the rewrite removes it.
struct ForwardedRequest {
  unsigned version = 11;         // the client's HTTP version
  bool keep_alive = false;       // the client's head lets the connection stay open
  bool head = false;             // a HEAD request: the response brings no body
  bool expect_continue = false;  // the client waits for 100 Continue before its body
  bool retryable = false;        // idempotent and bodiless: may go again on a fresh connection
  std::string host;              // the client's Host, "" when none
  std::string upgrade;           // the protocol the client asks to switch to, "" when none
};

// Turns a parsed client request head into the one sent to the backend, in
// place. Hop-by-hop fields go (Connection and every field it names but the
// framing and Host, Keep-Alive, Proxy-Connection, Proxy-Authenticate,
// Proxy-Authorization, TE, Trailer, Transfer-Encoding, Upgrade), with them
// the client's framing, Host and forwarding claims (Forwarded,
// X-Forwarded-Ssl, -Host, -Proto, -Port; X-Forwarded-For and X-Real-IP when
// the client's address is known) and an Expect: 100-continue whose body is
// still to come. Then the framing the parser found, Host (the forward's
// upstream Host, else the client's, else 127.0.0.1:<port>), X-Forwarded-Host,
// -Proto, -Port, -For (the client's first value, then its address) and
// X-Real-IP are set, an upgrade asked for again; an absolute-form target
// loses its scheme and host, and the version becomes HTTP/1.1.
ForwardedRequest RewriteRequestHead(RequestParser& parser, const ForwardInputs& in);

// How a response is relayed to the client.
struct ResponseFraming {
  bool has_body = false;    // a body follows the head
  bool chunked = false;     // the body goes to the client as chunks
  bool keep_alive = false;  // the client connection stays open after it
  bool reusable = false;    // the backend connection may be reused once the body is read
};

// Turns a parsed backend response head (not a 101) into the one sent to
// the client, in place: hop-by-hop fields go, Location is rewritten for a
// forward that asks for it (RewriteLocation), a body without a length is
// chunked for an HTTP/1.1 client and ends the connection of an HTTP/1.0
// one, and Connection says what the client connection does next.
ResponseFraming RewriteResponseHead(ResponseParser& parser, const ForwardedRequest& req,
                                    const ForwardInputs& in);

// Turns a 101 response head into the one sent to the client: hop-by-hop
// fields go, Connection: Upgrade and Upgrade: `protocol` are set.
void RewriteSwitchHead(ResponseFields& res, std::string_view protocol);

// The protocol a request or 101 response asks to switch to, "" when none.
std::string UpgradeType(const Fields& f);

// ---- writing ----

// The head as it goes on the wire, appended to `out`: the start line, every
// field in order, the empty line.
void AppendHead(std::string& out, const RequestFields& h);
void AppendHead(std::string& out, const ResponseFields& h);

}  // namespace zentrova::router
