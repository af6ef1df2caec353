#include "router/head.h"

#include <algorithm>
#include <cctype>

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
  auto range = f.equal_range(http::field::connection);
  for (auto it = range.first; it != range.second; ++it) {
    for (auto t : http::token_list(it->value())) {
      if (beast::iequals(t, token)) return true;
    }
  }
  return false;
}

// What a request's Connection values say, read in one pass.
struct ConnectionOptions {
  bool keep_alive;  // as Beast's keep_alive(): HTTP/1.1 unless "close", 1.0 only with "keep-alive"
  std::string upgrade;  // as UpgradeType
};

ConnectionOptions ReadConnection(const RequestFields& h) {
  bool close = false, keep_alive = false, upgrade = false;
  auto range = h.equal_range(http::field::connection);
  for (auto it = range.first; it != range.second; ++it) {
    for (auto t : http::token_list(it->value())) {
      close = close || beast::iequals(t, "close");
      keep_alive = keep_alive || beast::iequals(t, "keep-alive");
      upgrade = upgrade || beast::iequals(t, "upgrade");
    }
  }
  ConnectionOptions out{h.version() >= 11 ? !close : keep_alive, {}};
  if (upgrade) out.upgrade = std::string(h[http::field::upgrade]);
  return out;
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
// removed in the same pass. One walk over the fields: erasing by name would
// search the whole set once for each name.
template <class Also>
void RemoveHopByHop(Fields& f, Also&& also) {
  std::vector<std::string_view> named;
  bool has_connection = false;
  for (const auto& field : f) {
    if (field.name() != http::field::connection) continue;
    has_connection = true;
    for (auto token : http::token_list(field.value())) {
      if (beast::iequals(token, "keep-alive") || beast::iequals(token, "close") ||
          IsProtectedField(token)) {
        continue;
      }
      named.emplace_back(token);
    }
  }
  // The names point into the Connection values, which are erased last.
  std::vector<Fields::const_iterator> connection;
  for (auto it = f.begin(); it != f.end();) {
    bool drop = false;
    if (it->name() == http::field::connection) {
      connection.push_back(it);
      ++it;
      continue;
    }
    if (IsHopByHopField(it->name())) {
      drop = true;
    } else if (has_connection) {
      std::string_view name = it->name_string();
      drop = std::any_of(named.begin(), named.end(),
                         [&](std::string_view n) { return beast::iequals(n, name); });
    }
    // A field a Connection value named is gone before `also` sees any.
    drop = drop || also(*it);
    it = drop ? f.erase(it) : std::next(it);
  }
  for (auto it : connection) f.erase(it);
}

void RemoveHopByHop(Fields& f) {
  RemoveHopByHop(f, [](const Fields::value_type&) { return false; });
}

// The origin-form target: an absolute-form target loses its scheme and host.
void NormalizeTarget(RequestFields& req) {
  std::string_view target = req.target();
  if (target.empty() || target[0] == '/' || target == "*") return;
  auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return;
  auto path = target.find_first_of("/?", scheme + 3);
  std::string origin = path == std::string_view::npos ? "/" : std::string(target.substr(path));
  if (!origin.empty() && origin[0] == '?') origin.insert(0, "/");
  req.target(origin);
}

void AppendFields(std::string& out, const Fields& f) {
  for (const auto& field : f) {
    out.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
  }
  out.append("\r\n");
}

}  // namespace

// ---- refusals ----

int HeadRefusal(const boost::system::error_code& ec) {
  return ec == http::error::header_limit || ec == http::error::buffer_overflow ? 431 : 400;
}

int FramingRefusal(const RequestFields& req) {
  std::vector<std::string_view> values;
  auto range = req.equal_range(http::field::transfer_encoding);
  for (auto it = range.first; it != range.second; ++it) values.push_back(it->value());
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
    default:
      return "400 Bad Request";
  }
}

// ---- forwarding ----

bool HasNoBody(unsigned status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

std::string UpgradeType(const Fields& f) {
  if (!ConnectionHas(f, "upgrade")) return {};
  return std::string(f[http::field::upgrade]);
}

ForwardedRequest RewriteRequestHead(RequestParser& parser, const ForwardInputs& in) {
  auto& req = parser.get();
  const Forward& fwd = *in.forward;
  ConnectionOptions connection = ReadConnection(req);
  ForwardedRequest out;
  out.version = req.version();
  out.keep_alive = connection.keep_alive;
  out.head = req.method() == http::verb::head;
  out.host = std::string(req[http::field::host]);
  out.upgrade = std::move(connection.upgrade);
  out.expect_continue =
      !parser.is_done() && beast::iequals(req[http::field::expect], "100-continue");
  if (out.expect_continue) req.erase(http::field::expect);
  out.retryable = IsIdempotent(req.method()) && parser.is_done();

  // Removed with the hop-by-hop fields in one pass: the framing (the body
  // is forwarded exactly as it was framed when read here, whatever the
  // client's own fields said), the client's forwarding claims (ours to
  // make) and the fields set below.
  const bool set_client_ip = !in.client_ip.empty();
  std::string xff;
  RemoveHopByHop(req, [&](const Fields::value_type& field) {
    switch (field.name()) {
      case http::field::content_length:
      case http::field::forwarded:
      case http::field::host:
        return true;
      case http::field::unknown:
        break;
      default:
        return false;
    }
    std::string_view name = field.name_string();
    if (set_client_ip && beast::iequals(name, "X-Forwarded-For")) {
      if (xff.empty()) xff.append(field.value()).append(", ");
      return true;
    }
    return beast::iequals(name, "X-Forwarded-Ssl") || beast::iequals(name, "X-Forwarded-Host") ||
           beast::iequals(name, "X-Forwarded-Proto") || beast::iequals(name, "X-Forwarded-Port") ||
           (set_client_ip && beast::iequals(name, "X-Real-IP"));
  });
  if (parser.chunked()) {
    req.insert(http::field::transfer_encoding, "chunked");
  } else if (auto length = parser.content_length()) {
    req.insert(http::field::content_length, std::to_string(*length));
  }
  if (!TrimSpace(fwd.upstream_host).empty()) {
    req.insert(http::field::host, fwd.upstream_host);
  } else if (!out.host.empty()) {
    req.insert(http::field::host, out.host);
  } else {
    req.insert(http::field::host, "127.0.0.1:" + std::to_string(fwd.port));
  }
  req.insert("X-Forwarded-Host", out.host);
  req.insert("X-Forwarded-Proto", in.tls ? "https" : "http");
  req.insert("X-Forwarded-Port", in.tls ? "443" : "80");
  if (set_client_ip) {
    xff.append(in.client_ip);
    req.insert("X-Forwarded-For", xff);
    req.insert("X-Real-IP", in.client_ip);
  }
  if (!out.upgrade.empty()) {
    req.insert(http::field::connection, "Upgrade");
    req.insert(http::field::upgrade, out.upgrade);
  }
  NormalizeTarget(req);
  // HTTP/1.1 without a Connection field: the backend connection stays open.
  req.version(11);
  return out;
}

ResponseFraming RewriteResponseHead(ResponseParser& parser, const ForwardedRequest& req,
                                    const ForwardInputs& in) {
  auto& res = parser.get();
  const Forward& fwd = *in.forward;
  ResponseFraming out;
  // A response whose end is only the end of the connection leaves nothing
  // to reuse.
  out.reusable = res.keep_alive() && (req.head || HasNoBody(res.result_int()) || parser.chunked() ||
                                      parser.content_length().has_value());
  RemoveHopByHop(res);
  if (fwd.rewrite_location && !TrimSpace(fwd.upstream_host).empty()) {
    if (auto it = res.find(http::field::location); it != res.end()) {
      if (auto loc = RewriteLocation(it->value(), fwd.upstream_host, req.host,
                                     in.tls ? "https" : "http")) {
        res.set(http::field::location, *loc);
      }
    }
  }
  out.keep_alive = req.keep_alive;
  out.has_body = !req.head && !HasNoBody(res.result_int());
  if (out.has_body && !res.has_content_length()) {
    if (req.version >= 11) {
      res.insert(http::field::transfer_encoding, "chunked");  // removed as hop-by-hop
      out.chunked = true;
    } else {
      out.keep_alive = false;  // an HTTP/1.0 client reads to the end of the connection
    }
  }
  res.version(11);
  // The Connection fields are gone with the hop-by-hop ones.
  if (!out.keep_alive) {
    res.insert(http::field::connection, "close");
  } else if (req.version < 11) {
    res.insert(http::field::connection, "keep-alive");
  }
  return out;
}

void RewriteSwitchHead(ResponseFields& res, std::string_view protocol) {
  RemoveHopByHop(res);
  res.set(http::field::connection, "Upgrade");
  res.set(http::field::upgrade, protocol);
}

// ---- writing ----

void AppendHead(std::string& out, const RequestFields& h) {
  out.append(h.method_string()).append(" ").append(h.target());
  out.append(h.version() == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  AppendFields(out, h);
}

void AppendHead(std::string& out, const ResponseFields& h) {
  char status[4];
  unsigned code = h.result_int() % 1000;
  status[0] = static_cast<char>('0' + code / 100);
  status[1] = static_cast<char>('0' + code / 10 % 10);
  status[2] = static_cast<char>('0' + code % 10);
  status[3] = ' ';
  out.append(h.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ").append(status, 4);
  out.append(h.reason()).append("\r\n");
  AppendFields(out, h);
}

// ---- RequestHead ----

std::optional<std::string_view> RequestHead::Header(std::string_view name) const {
  if (!fields_) return std::nullopt;
  const auto& f = *static_cast<const Fields*>(fields_);
  auto it = f.find(name);
  if (it == f.end()) return std::nullopt;
  return std::string_view(it->value());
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
