#include "router/head.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <new>

#include "base/gcc12_string_copies.h"
#include "base/strings.h"
#include "base/transfer_coding.h"

namespace zentrova::router {
namespace beast = boost::beast;

namespace {

bool IsIdempotent(http::verb method) {
  switch (method) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::options:
    case http::verb::trace:
    case http::verb::put:
    case http::verb::delete_:
      return true;
    default:
      return false;
  }
}

// Whether any Connection value lists the token.
bool ConnectionHas(const Fields& f, std::string_view token) {
  for (const Field& field : f) {
    if (field.name != http::field::connection) continue;
    for (auto t : http::token_list(field.value)) {
      if (beast::iequals(t, token)) return true;
    }
  }
  return false;
}

// Fields a Connection value may never remove: the message's framing, which
// the engine sets itself from what it parsed, and Host.
bool IsProtectedField(std::string_view name) {
  return beast::iequals(name, "content-length") || beast::iequals(name, "transfer-encoding") ||
         beast::iequals(name, "host");
}

bool IsHopByHopField(http::field name) {
  switch (name) {
    case http::field::connection:
    case http::field::keep_alive:
    case http::field::proxy_connection:
    case http::field::proxy_authenticate:
    case http::field::proxy_authorization:
    case http::field::te:
    case http::field::trailer:
    case http::field::transfer_encoding:
    case http::field::upgrade:
      return true;
    default:
      return false;
  }
}

// Removes the hop-by-hop fields: every field the Connection values name (but
// the protected ones), then the fixed set. Transfer-Encoding goes too: the
// caller frames the body again. Fields for which `also(field)` is true are
// removed in the same walk.
template <class Also>
void RemoveHopByHop(Fields& f, Also&& also) {
  std::vector<std::string_view> named;
  for (const Field& field : f) {
    if (field.name != http::field::connection || beast::iequals(field.value, "keep-alive") ||
        beast::iequals(field.value, "close")) {
      continue;
    }
    for (auto token : http::token_list(field.value)) {
      if (beast::iequals(token, "keep-alive") || beast::iequals(token, "close") ||
          IsProtectedField(token)) {
        continue;
      }
      named.emplace_back(token);
    }
  }
  // The names point into the Connection values, which stay in the arena.
  f.EraseIf([&](const Field& field) {
    if (IsHopByHopField(field.name)) return true;
    if (!named.empty() && std::any_of(named.begin(), named.end(), [&](std::string_view n) {
          return beast::iequals(n, field.name_string);
        })) {
      return true;
    }
    // A field a Connection value named is gone before `also` sees any.
    return also(field);
  });
}

void RemoveHopByHop(Fields& f) {
  RemoveHopByHop(f, [](const Field&) { return false; });
}

// The origin-form target: an absolute-form target loses its scheme and host.
void NormalizeTarget(RequestHeader& req) {
  std::string_view target = req.target;
  if (target.empty() || target[0] == '/' || target == "*") return;
  auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return;
  auto path = target.find_first_of("/?", scheme + 3);
  std::string origin = path == std::string_view::npos ? "/" : std::string(target.substr(path));
  if (!origin.empty() && origin[0] == '?') origin.insert(0, "/");
  req.target = req.fields.Keep(origin);
}

// The fields and the empty line, sized first and copied in place.
void AppendFields(std::string& out, const Fields& f) {
  std::size_t size = 2;
  for (const Field& field : f) size += field.name_string.size() + field.value.size() + 4;
  std::size_t at = out.size();
  out.resize(at + size);
  char* p = out.data() + at;
  for (const Field& field : f) {
    std::memcpy(p, field.name_string.data(), field.name_string.size());
    p += field.name_string.size();
    *p++ = ':';
    *p++ = ' ';
    std::memcpy(p, field.value.data(), field.value.size());
    p += field.value.size();
    *p++ = '\r';
    *p++ = '\n';
  }
  *p++ = '\r';
  *p = '\n';
}

}  // namespace

// ---- Fields ----

std::string_view Fields::Keep(std::string_view text) {
  if (text.empty()) return {};
  auto* at = static_cast<char*>(arena_->Allocate(text.size(), 1));
  std::memcpy(at, text.data(), text.size());
  return {at, text.size()};
}

void Fields::Append(http::field name, std::string_view name_string, std::string_view value) {
  // The field, then its name and value, in one piece of the arena.
  void* at = arena_->Allocate(sizeof(Field) + name_string.size() + value.size(), alignof(Field));
  auto* f = static_cast<Field*>(at);
  char* text = static_cast<char*>(at) + sizeof(Field);
  std::memcpy(text, name_string.data(), name_string.size());
  std::memcpy(text + name_string.size(), value.data(), value.size());
  new (f) Field{name, {text, name_string.size()}, {text + name_string.size(), value.size()}};
  if (last_) {
    last_->next = f;
  } else {
    first_ = f;
  }
  last_ = f;
}

void Fields::Append(http::field name, std::string_view value) {
  auto name_string = http::to_string(name);
  Append(name, {name_string.data(), name_string.size()}, value);
}

void Fields::Append(std::string_view name, std::string_view value) {
  Append(http::string_to_field(name), name, value);
}

const Field* Fields::Find(http::field name) const {
  for (const Field* f = first_; f; f = f->next) {
    if (f->name == name) return f;
  }
  return nullptr;
}

const Field* Fields::Find(std::string_view name) const {
  http::field known = http::string_to_field(name);
  if (known != http::field::unknown) return Find(known);
  for (const Field* f = first_; f; f = f->next) {
    if (f->name == http::field::unknown && beast::iequals(f->name_string, name)) return f;
  }
  return nullptr;
}

// ---- refusals ----

int HeadRefusal(const boost::system::error_code& ec) {
  return ec == http::error::header_limit || ec == http::error::buffer_overflow ? 431 : 400;
}

int FramingRefusal(const RequestHeader& req) {
  std::vector<std::string_view> values;
  int hosts = 0;
  for (const Field& f : req.fields) {
    if (f.name == http::field::transfer_encoding) values.push_back(f.value);
    if (f.name == http::field::host) ++hosts;
  }
  // Two Hosts: the router and a backend could each take another one.
  if (hosts > 1) return 400;
  return TransferCodingRefusal(values);
}

const char* RefusalText(int status) {
  switch (status) {
    case 408:
      return "408 Request Timeout";
    case 431:
      return "431 Request Header Fields Too Large";
    case 501:
      return "501 Not Implemented";
    case 503:
      return "503 Service Unavailable";
    default:
      return "400 Bad Request";
  }
}

// ---- the target ----

int TakeTargetAuthority(RequestHeader& req) {
  const std::string_view target = req.target;
  if (target.empty() || target[0] == '/' || target == "*") return 0;
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return 0;
  const std::string_view scheme = target.substr(0, scheme_end);
  if (!EqualFold(scheme, "http") && !EqualFold(scheme, "https")) return 400;
  std::string_view rest = target.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find('#'));
  const auto authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return 400;
  std::string_view path =
      authority_end == std::string_view::npos ? std::string_view("/") : rest.substr(authority_end);
  // Both views point into the arena: the field and the target are copied
  // there before the old target is dropped.
  req.fields.Set(http::field::host, authority);
  req.target =
      path.starts_with('?') ? req.fields.Keep("/" + std::string(path)) : req.fields.Keep(path);
  return 0;
}

// ---- forwarding ----

bool HasNoBody(unsigned status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

std::string UpgradeType(const Fields& f) {
  if (!ConnectionHas(f, "upgrade")) return {};
  return std::string(f.Value(http::field::upgrade));
}

ZENTROVA_GCC12_STRING_COPIES_BEGIN
ForwardedRequest RewriteRequestHead(RequestParser& parser, const ForwardInputs& in) {
  auto& req = parser.get();
  auto& fields = req.fields;
  const Forward& fwd = *in.forward;
  ForwardedRequest out;
  out.version = req.version;
  // The parser read the Connection values: HTTP/1.1 stays open unless one
  // says "close", 1.0 only with "keep-alive"; "upgrade" asks to switch.
  out.keep_alive = parser.keep_alive();
  out.head = req.method == http::verb::head;
  out.host = std::string(fields.Value(http::field::host));
  if (parser.upgrade()) out.upgrade = std::string(fields.Value(http::field::upgrade));
  out.expect_continue =
      !parser.is_done() && beast::iequals(fields.Value(http::field::expect), "100-continue");
  if (out.expect_continue) fields.Erase(http::field::expect);
  out.retryable = IsIdempotent(req.method) && parser.is_done();

  // Removed with the hop-by-hop fields in one walk: the framing (the body
  // is forwarded exactly as it was framed when read here, whatever the
  // client's own fields said), the client's forwarding claims (ours to
  // make: the web servers take the client's address from them) and the
  // fields set below.
  const bool set_client_ip = !in.client_ip.empty();
  RemoveHopByHop(fields, [&](const Field& field) {
    switch (field.name) {
      case http::field::content_length:
      case http::field::forwarded:
      case http::field::host:
        return true;
      case http::field::unknown:
        break;
      default:
        return false;
    }
    std::string_view name = field.name_string;
    return (set_client_ip && beast::iequals(name, "X-Forwarded-For")) ||
           beast::iequals(name, "X-Forwarded-Ssl") || beast::iequals(name, "X-Forwarded-Host") ||
           beast::iequals(name, "X-Forwarded-Proto") || beast::iequals(name, "X-Forwarded-Port") ||
           (set_client_ip && beast::iequals(name, "X-Real-IP"));
  });
  if (parser.chunked()) {
    fields.Append(http::field::transfer_encoding, "chunked");
  } else if (auto length = parser.content_length()) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, *length).ptr;
    fields.Append(http::field::content_length, std::string_view(digits, end - digits));
  }
  if (!TrimSpace(fwd.upstream_host).empty()) {
    fields.Append(http::field::host, fwd.upstream_host);
  } else if (!out.host.empty()) {
    if (in.tls && fwd.tls_port_in_host && out.host.find(':') == std::string::npos) {
      fields.Append(http::field::host, out.host + ":443");
    } else {
      fields.Append(http::field::host, out.host);
    }
  } else {
    fields.Append(http::field::host, "127.0.0.1:" + std::to_string(fwd.port));
  }
  fields.Append(http::field::unknown, "X-Forwarded-Host", out.host);
  fields.Append(http::field::unknown, "X-Forwarded-Proto", in.tls ? "https" : "http");
  fields.Append(http::field::unknown, "X-Forwarded-Port", in.tls ? "443" : "80");
  if (set_client_ip) {
    fields.Append(http::field::unknown, "X-Forwarded-For", in.client_ip);
    fields.Append(http::field::unknown, "X-Real-IP", in.client_ip);
  }
  if (!out.upgrade.empty()) {
    fields.Append(http::field::connection, "Upgrade");
    fields.Append(http::field::upgrade, out.upgrade);
  }
  NormalizeTarget(req);
  // HTTP/1.1 without a Connection field: the backend connection stays open.
  req.version = 11;
  return out;
}
ZENTROVA_GCC12_STRING_COPIES_END

ResponseFraming RewriteResponseHead(ResponseParser& parser, const ForwardedRequest& req,
                                    const ForwardInputs& in) {
  auto& res = parser.get();
  auto& fields = res.fields;
  const Forward& fwd = *in.forward;
  ResponseFraming out;
  // A response whose end is only the end of the connection leaves nothing
  // to reuse.
  // The parser's keep_alive() is false for one (its Connection values as a
  // request's, and a body that is neither chunked nor of a known length).
  out.reusable = parser.keep_alive();
  RemoveHopByHop(fields);
  if (fwd.rewrite_location && !TrimSpace(fwd.upstream_host).empty()) {
    if (const Field* location = fields.Find(http::field::location)) {
      if (auto loc = RewriteLocation(location->value, fwd.upstream_host, req.host,
                                     in.tls ? "https" : "http")) {
        fields.Set(http::field::location, *loc);
      }
    }
  } else if (in.tls && fwd.tls_port_in_host && !req.host.empty()) {
    if (const Field* location = fields.Find(http::field::location)) {
      const std::string_view name = std::string_view(req.host).substr(0, req.host.find(':'));
      if (auto loc = RewriteLocation(location->value, name, req.host, "https")) {
        fields.Set(http::field::location, *loc);
      }
    }
  }
  out.keep_alive = req.keep_alive;
  out.has_body = !req.head && !HasNoBody(res.status);
  if (out.has_body && !fields.Has(http::field::content_length)) {
    if (req.version >= 11) {
      fields.Append(http::field::transfer_encoding, "chunked");  // removed as hop-by-hop
      out.chunked = true;
    } else {
      out.keep_alive = false;  // an HTTP/1.0 client reads to the end of the connection
    }
  }
  res.version = 11;
  // The Connection fields are gone with the hop-by-hop ones.
  if (!out.keep_alive) {
    fields.Append(http::field::connection, "close");
  } else if (req.version < 11) {
    fields.Append(http::field::connection, "keep-alive");
  }
  return out;
}

bool RelaysInterimHead(unsigned status, unsigned client_version) {
  return status >= 102 && status < 200 && client_version >= 11;
}

void RewriteInterimHead(ResponseHeader& res) {
  RemoveHopByHop(res.fields);
  res.version = 11;
}

void RewriteSwitchHead(ResponseHeader& res, std::string_view protocol) {
  RemoveHopByHop(res.fields);
  res.fields.Set(http::field::connection, "Upgrade");
  res.fields.Set(http::field::upgrade, protocol);
}

// ---- writing ----

void AppendHead(std::string& out, const RequestHeader& h) {
  out.append(h.method_string).append(" ", 1).append(h.target);
  out.append(h.version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  AppendFields(out, h.fields);
}

void AppendHead(std::string& out, const ResponseHeader& h) {
  char status[4];
  unsigned code = h.status % 1000;
  status[0] = static_cast<char>('0' + code / 100);
  status[1] = static_cast<char>('0' + code / 10 % 10);
  status[2] = static_cast<char>('0' + code % 10);
  status[3] = ' ';
  out.append(h.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ").append(status, 4);
  if (h.reason.empty()) {
    auto reason = http::obsolete_reason(static_cast<http::status>(h.status));
    out.append(reason.data(), reason.size());
  } else {
    out.append(h.reason);
  }
  out.append("\r\n", 2);
  AppendFields(out, h.fields);
}

// ---- RequestHead ----

std::optional<std::string_view> RequestHead::Header(std::string_view name) const {
  if (!fields_) return std::nullopt;
  const Field* f = static_cast<const Fields*>(fields_)->Find(name);
  if (!f) return std::nullopt;
  return f->value;
}

// ---- Location rewrite ----

std::optional<std::string> RewriteLocation(std::string_view location,
                                           std::string_view upstream_host,
                                           std::string_view forwarded_host,
                                           std::string_view forwarded_proto) {
  std::string_view loc = TrimSpace(location);
  // An absolute URL: scheme ":" "//" authority, then path, query, fragment.
  auto colon = loc.find(':');
  if (loc.empty() || colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(loc[0]))) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(loc[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = loc.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  auto at = authority.rfind('@');
  std::string_view userinfo = at == std::string_view::npos ? "" : authority.substr(0, at + 1);
  std::string_view hostport = authority.substr(userinfo.size());
  std::string_view name;
  std::string_view port_part;
  if (hostport.starts_with('[')) {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = hostport.substr(1, close - 1);
    port_part = hostport.substr(close + 1);
  } else {
    auto c = hostport.rfind(':');
    name = hostport.substr(0, c);
    port_part = c == std::string_view::npos ? "" : hostport.substr(c);
  }
  if (!port_part.empty()) {
    if (port_part[0] != ':') return std::nullopt;
    for (char c : port_part.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  bool matches = EqualFold(name, upstream_host) ||
                 (EqualFold(upstream_host, "localhost-zv") && EqualFold(name, "zv-local"));
  if (!matches || forwarded_host.empty()) return std::nullopt;
  std::string out(forwarded_proto.empty() ? std::string_view("http") : forwarded_proto);
  out.append("://").append(userinfo).append(forwarded_host).append(tail);
  return out;
}

}  // namespace zentrova::router
