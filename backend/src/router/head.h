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
#include <cstring>
#include <iterator>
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
// A backend's response heads: the final one and the interim (1xx) ones
// before it together, on the wire; each one's parsed fields take no more
// either.
inline constexpr std::uint32_t kResponseHeadLimit = 1 << 20;
// The interim heads one response may bring before its final head.
inline constexpr int kMaxInterimHeads = 32;

// Memory for the header fields of one exchange on a connection: handed out
// in order from blocks, never given back one by one, and all taken back at
// once when the exchange is over, or back to a mark (the request's fields
// stay while each interim response head before the final one is dropped).
// The first block stays for the next exchange, so a usual exchange
// allocates nothing; larger ones are freed.
class FieldArena {
 public:
  // Where the arena stands: Rewind gives back what was handed out after.
  struct Mark {
    std::size_t blocks = 0;
    std::size_t used = 0;
  };

  // Inline: the parser calls it for every field it keeps.
  void* Allocate(std::size_t size, std::size_t align) {
    std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (blocks_.empty() || at + size > blocks_.back().capacity) {
      std::size_t capacity = std::max(kFirstBlock, size + align);
      if (blocks_.empty() && capacity > kFirstBlock) blocks_.push_back(NewBlock(kFirstBlock));
      blocks_.push_back(NewBlock(capacity));
      at = 0;
    }
    used_ = at + size;
    return blocks_.back().data.get() + at;
  }

  Mark Position() const { return {blocks_.size(), used_}; }
  // Every field handed out since `mark` is gone; the blocks taken for them
  // are freed.
  void Rewind(Mark mark) {
    if (blocks_.size() > std::max<std::size_t>(mark.blocks, 1)) {
      blocks_.resize(std::max<std::size_t>(mark.blocks, 1));
    }
    used_ = mark.blocks == 0 ? 0 : mark.used;
  }
  // Every field handed out is gone.
  void Reset() { Rewind({}); }

 private:
  static constexpr std::size_t kFirstBlock = 4096;
  struct Block {
    std::unique_ptr<std::byte[]> data;
    std::size_t capacity = 0;
  };
  static Block NewBlock(std::size_t size) {
    // operator new[] aligns for any fundamental type.
    return {std::unique_ptr<std::byte[]>(new std::byte[size]), size};
  }
  std::vector<Block> blocks_;
  std::size_t used_ = 0;  // in the last block
};

// One header field of a head, its name and value copied into the
// exchange's arena.
struct Field {
  http::field name;              // http::field::unknown for a name Beast has no constant for
  std::string_view name_string;  // as received, or as set
  std::string_view value;
  Field* next = nullptr;
};

// A head's fields in the order they came or were added, as a list in the
// exchange's arena. A head has a few fields: a walk finds one sooner than a
// search tree would be built, and nothing is freed one by one.
class Fields {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    using pointer = const Field*;
    using reference = const Field&;
    const_iterator() = default;
    explicit const_iterator(const Field* f) : f_(f) {}
    reference operator*() const { return *f_; }
    pointer operator->() const { return f_; }
    const_iterator& operator++() {
      f_ = f_->next;
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      f_ = f_->next;
      return old;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    const Field* f_ = nullptr;
  };

  explicit Fields(FieldArena& arena) : arena_(&arena) {}
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;

  const_iterator begin() const { return const_iterator(first_); }
  const_iterator end() const { return const_iterator(); }

  // Appends a copy of the field. Without a constant, the name is looked up.
  void Append(http::field name, std::string_view name_string, std::string_view value);
  void Append(http::field name, std::string_view value);
  void Append(std::string_view name, std::string_view value);

  // The first field of the name (case-insensitive), null when none.
  const Field* Find(http::field name) const;
  const Field* Find(std::string_view name) const;
  // The first value of the field, "" when there is none.
  std::string_view Value(http::field name) const {
    const Field* f = Find(name);
    return f ? f->value : std::string_view();
  }
  bool Has(http::field name) const { return Find(name) != nullptr; }

  // Removes every field for which `drop(field)` is true, in one walk.
  template <class Drop>
  void EraseIf(Drop&& drop) {
    Field** link = &first_;
    last_ = nullptr;
    while (Field* f = *link) {
      if (drop(static_cast<const Field&>(*f))) {
        *link = f->next;
      } else {
        last_ = f;
        link = &f->next;
      }
    }
  }
  void Erase(http::field name) {
    EraseIf([name](const Field& f) { return f.name == name; });
  }
  // Removes every field of the name, then appends it with `value`.
  void Set(http::field name, std::string_view value) {
    Erase(name);
    Append(name, value);
  }

  // A copy of `text` in the arena.
  std::string_view Keep(std::string_view text);

 private:
  FieldArena* arena_;
  Field* first_ = nullptr;
  Field* last_ = nullptr;
};

struct RequestHeader {
  explicit RequestHeader(FieldArena& arena) : fields(arena) {}
  http::verb method = http::verb::unknown;
  std::string_view method_string;
  std::string_view target;
  unsigned version = 11;  // 10 or 11
  Fields fields;
};

struct ResponseHeader {
  explicit ResponseHeader(FieldArena& arena) : fields(arena) {}
  unsigned status = 0;
  std::string_view reason;  // as received; may be empty
  unsigned version = 11;
  Fields fields;
};

// Where a parser puts body bytes: the free part of a caller's buffer,
// advanced past each byte it puts there. Parsing stops (need_buffer) when
// it is full, and before any body byte while `data` is null.
struct BodyBuffer {
  char* data = nullptr;
  std::size_t size = 0;
};

// A head parser whose fields live in an arena until it is reset; bodies
// pass through a caller's buffer (body()) and are never limited here. A
// request head may take kRequestHeadLimit on the wire and as much in parsed
// fields (a head of many short fields takes far more memory parsed than on
// the wire); a response head kResponseHeadLimit on the wire (less when the
// caller lowers header_limit) and as much in parsed fields. Trailer fields
// of a chunked body are parsed and dropped.
template <bool isRequest>
class Parser final : public http::basic_parser<isRequest> {
 public:
  using Header = std::conditional_t<isRequest, RequestHeader, ResponseHeader>;
  // What a field takes beside its name and value.
  static constexpr std::size_t kFieldOverhead = sizeof(Field);
  // The longest name or value a field may have, in either direction; a
  // longer one makes the head over-long.
  static constexpr std::size_t kMaxField = std::numeric_limits<std::uint16_t>::max() - 2;

  explicit Parser(FieldArena& arena)
      : header_(arena), field_memory_(isRequest ? kRequestHeadLimit : kResponseHeadLimit) {
    this->header_limit(isRequest ? static_cast<std::uint32_t>(kRequestHeadLimit)
                                 : kResponseHeadLimit);
    this->body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  Header& get() { return header_; }
  const Header& get() const { return header_; }
  BodyBuffer& body() { return body_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::system::error_code;

  void on_request_impl(http::verb method, string_view method_string, string_view target,
                       int version, error_code&) override {
    if constexpr (isRequest) {
      header_.method = method;
      header_.method_string = header_.fields.Keep(method_string);
      header_.target = header_.fields.Keep(target);
      header_.version = static_cast<unsigned>(version);
    }
  }
  void on_response_impl(int status, string_view reason, int version, error_code&) override {
    if constexpr (!isRequest) {
      header_.status = static_cast<unsigned>(status);
      header_.reason = header_.fields.Keep(reason);
      header_.version = static_cast<unsigned>(version);
    }
  }
  void on_field_impl(http::field name, string_view name_string, string_view value,
                     error_code& ec) override {
    if (this->is_header_done()) return;  // a trailer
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
    header_.fields.Append(name, name_string, value);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return Put(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return Put(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t Put(string_view bytes, error_code& ec) {
    std::size_t n = std::min(bytes.size(), body_.size);
    if (n > 0) {
      std::memcpy(body_.data, bytes.data(), n);
      body_.data += n;
      body_.size -= n;
    }
    if (n < bytes.size() || !body_.data) ec = http::error::need_buffer;
    return n;
  }

  Header header_;
  BodyBuffer body_;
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
// safely (see TransferCodingRefusal): 400 or 501; or that names more than one
// Host (400); 0 when the body may be read.
int FramingRefusal(const RequestHeader& req);

// The body of a refusal answer: "400 Bad Request", "431 Request Header
// Fields Too Large", ...
const char* RefusalText(int status);

// ---- the target ----

// An absolute-form target ("http://blog.test/p?q") names the host the
// request is for: its authority wins over the Host field (RFC 9112 3.2.2),
// which it replaces, and the target becomes its origin form ("/p?q"), so
// that routing, forwarding and the logs all see that host. Returns 400 for
// an absolute-form target that cannot be served so: a scheme other than
// http or https, no host, or user information before the host; 0 for any
// other target, which stays as it is.
int TakeTargetAuthority(RequestHeader& req);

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
// upstream Host, else the client's — with ":443" over TLS for a forward
// that asks for it and a Host without a port —, else 127.0.0.1:<port>),
// X-Forwarded-Host,
// -Proto, -Port, -For and X-Real-IP (the client's address alone: what the
// client sent in them is never passed on) are set, an upgrade asked for again; an absolute-form
// target loses its scheme and host, and the version becomes HTTP/1.1.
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
// forward that asks for it (RewriteLocation: to the client's host for an
// upstream Host, to https://<the client's Host> over TLS for one whose Host
// names port 443), a body without a length is
// chunked for an HTTP/1.1 client and ends the connection of an HTTP/1.0
// one, and Connection says what the client connection does next.
ResponseFraming RewriteResponseHead(ResponseParser& parser, const ForwardedRequest& req,
                                    const ForwardInputs& in);

// Whether an interim (1xx) response head goes on to the client: not to an
// HTTP/1.0 client, which knows none, and not a 100 Continue, which the
// router answers itself for the client (the Expect it removed). 101 is no
// interim head.
bool RelaysInterimHead(unsigned status, unsigned client_version);

// Turns an interim response head into the one sent to the client, in
// place: hop-by-hop fields go.
void RewriteInterimHead(ResponseHeader& res);

// Turns a 101 response head into the one sent to the client: hop-by-hop
// fields go, Connection: Upgrade and Upgrade: `protocol` are set.
void RewriteSwitchHead(ResponseHeader& res, std::string_view protocol);

// The protocol a request or 101 response asks to switch to, "" when none.
std::string UpgradeType(const Fields& f);

// ---- writing ----

// The head as it goes on the wire, appended to `out`: the start line, every
// field in order, the empty line.
void AppendHead(std::string& out, const RequestHeader& h);
void AppendHead(std::string& out, const ResponseHeader& h);

}  // namespace zentrova::router
