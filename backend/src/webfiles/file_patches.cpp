#include "webfiles/file_patches.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex_splice.h"
#include "platform/files.h"

namespace zentrova::webfiles {
namespace fs = std::filesystem;

namespace {

using regex::AllMatches;
using regex::FirstMatch;
using regex::Splice;

// The patterns keep their leading and trailing \s runs, which also take line
// breaks: a match may start on a blank line above the directive and take the
// carriage return at its end, and the replacement stands for all of it.
const RE2& ApacheListen() {
  static const RE2 re(R"((?im)^\s*Listen\s+(?:(?:\d{1,3}\.){3}\d{1,3}:)?\d+\s*$)");
  return re;
}
const RE2& ApacheServerName() {
  static const RE2 re(R"((?im)^\s*ServerName\s+\S+(:\d+)?\s*$)");
  return re;
}
const RE2& ApacheForwardedProto() {
  static const RE2 re(R"((?im)^\s*SetEnvIf\s+X-Forwarded-Proto\b)");
  return re;
}
const RE2& NginxListen() {
  static const RE2 re(R"((?im)^\s*listen\s+(?:(?:\d{1,3}\.){3}\d{1,3}:)?\d+\s*;)");
  return re;
}
const RE2& NginxBucketSize() {
  static const RE2 re(R"((?im)^\s*server_names_hash_bucket_size\s+\d+\s*;)");
  return re;
}
// Case-sensitive, unlike the others.
const RE2& NginxHttpBlock() {
  static const RE2 re(R"((?m)^\s*http\s*\{)");
  return re;
}
const RE2& NginxForwardedMap() {
  static const RE2 re(R"((?im)^\s*map\s+\$http_x_forwarded_proto\s+\$zentrova_https\b)");
  return re;
}

// Group 1: the address, "*" or the forwarded-HTTPS address.
const RE2& ApacheVhostOpening() {
  static const RE2 re(R"((?i)<VirtualHost\s+(\*|127\.0\.0\.2):\d+>)");
  return re;
}
const RE2& ApacheForwardedHttpsListen() {
  static const RE2 re(R"((?im)^[ \t]*Listen[ \t]+127\.0\.0\.2:\d+[ \t]*$)");
  return re;
}
const RE2& NginxFastCgiPass() {
  static const RE2 re(R"((?i)fastcgi_pass\s+127\.0\.0\.1:(\d+)\s*;)");
  return re;
}

constexpr std::string_view kBucketSizeLine = "server_names_hash_bucket_size 128;";

// SetEnvIf needs mod_setenvif, which a server configuration need not load
// (the first-run httpd.conf does not): without it Apache would refuse the
// file.
constexpr std::string_view kApacheForwardedText =
    "\n"
    "# Zentrova: trust the router's forwarded scheme (see EnsureApacheForwardedHTTPS)\n"
    "<IfModule !setenvif_module>\n"
    "    LoadModule setenvif_module modules/mod_setenvif.so\n"
    "</IfModule>\n"
    "SetEnvIf X-Forwarded-Proto \"^https$\" HTTPS=on\n";

// Forwarded requests get the client's port and scheme; a request to the
// server's own port its own.
constexpr std::string_view kNginxForwardedMap =
    "\n"
    "    # Zentrova: trust the router's forwarded scheme (see EnsureNginxForwardedHTTPSMap)\n"
    "    map $http_x_forwarded_proto $zentrova_https {\n"
    "        default off;\n"
    "        https   on;\n"
    "    }\n"
    "    map $http_x_forwarded_proto $zentrova_server_port {\n"
    "        default $server_port;\n"
    "        http    80;\n"
    "        https   443;\n"
    "    }\n"
    "    map $http_x_forwarded_proto $zentrova_request_scheme {\n"
    "        default $scheme;\n"
    "        https   https;\n"
    "    }\n";

// The scheme's map alone, for a file whose maps came before it.
constexpr std::string_view kNginxSchemeMap =
    "\n"
    "    # Zentrova: the request's scheme as the client used it\n"
    "    map $http_x_forwarded_proto $zentrova_request_scheme {\n"
    "        default $scheme;\n"
    "        https   https;\n"
    "    }\n";

const RE2& NginxSchemeMap() {
  static const RE2 re(R"((?im)^\s*map\s+\$http_x_forwarded_proto\s+\$zentrova_request_scheme\b)");
  return re;
}
const RE2& NginxServerPortMap() {
  static const RE2 re(R"((?im)^\s*map\s+\$http_x_forwarded_proto\s+\$zentrova_server_port\s*\{)");
  return re;
}
// The port map's default of earlier files: every request not forwarded as
// HTTPS got port 80, also one sent to the server's own port.
const RE2& NginxPortDefault80() {
  static const RE2 re(R"((?m)^([ \t]*)default[ \t]+80[ \t]*;)");
  return re;
}

// The port map of an earlier file brought in line: its "default 80;" line
// becomes the server's own port, with 80 kept for forwarded plain HTTP.
std::string FixServerPortDefault(std::string text) {
  auto map = FirstMatch(NginxServerPortMap(), text);
  if (!map) return text;
  const size_t close = text.find('}', map->end);
  if (close == std::string::npos) return text;
  auto line = FirstMatch(NginxPortDefault80(), text, map->end, close);
  if (!line) return text;
  const std::string_view matched =
      std::string_view(text).substr(line->begin, line->end - line->begin);
  const std::string indent(matched.substr(0, matched.find('d')));
  text.replace(line->begin, line->end - line->begin,
               indent + "default $server_port;\n" + indent + "http    80;");
  return text;
}

// The blank space of \s: tab, line feed, form feed, carriage return, space.
bool IsBlank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// A matched directive made a comment: "# " before each of its lines, the
// blank space around it kept as it was. The pattern needs the directive at
// the start of a line, so the comment no longer matches and a second run
// leaves it alone.
std::string CommentOut(std::string_view match) {
  size_t first = 0;
  while (first < match.size() && IsBlank(match[first])) ++first;
  size_t last = match.size();
  while (last > first && IsBlank(match[last - 1])) --last;
  std::string out(match.substr(0, first));
  out += "# ";
  for (char c : match.substr(first, last - first)) {
    out += c;
    if (c == '\n') out += "# ";
  }
  out.append(match.substr(last));
  return out;
}

// The edits work on a main file that exists: a missing one is an error.
Status EditMainFile(const fs::path& path, const platform::TextEdit& edit) {
  return platform::EditFile(path, platform::MissingFile::kFail, edit);
}

std::string EnsureNginxServerNamesHashBucketSize(const std::string& text) {
  if (auto spans = AllMatches(NginxBucketSize(), text); !spans.empty()) {
    return Splice(text, spans,
                  [](size_t, std::string_view) { return std::string(kBucketSizeLine); });
  }
  if (auto http = FirstMatch(NginxHttpBlock(), text)) {
    std::string out = text;
    out.insert(http->end, "\n    " + std::string(kBucketSizeLine));
    return out;
  }
  return text;
}

}  // namespace

Status ApplyApacheBindAddress(const fs::path& path, int64_t port, Reach reach) {
  if (path.empty() || port <= 0) return {};
  return EditMainFile(path, [&](std::string_view text) -> Result<std::optional<std::string>> {
    const std::string listen = "Listen " + BindAddress(reach) + ":" + std::to_string(port);
    std::string out;
    if (auto spans = AllMatches(ApacheListen(), text); !spans.empty()) {
      out = Splice(text, spans, [&](size_t i, std::string_view match) {
        return i == 0 ? listen : CommentOut(match);
      });
    } else {
      out = listen + "\n";
      out += text;
    }

    const std::string server_name = "ServerName 127.0.0.1:" + std::to_string(port);
    if (auto spans = AllMatches(ApacheServerName(), out); !spans.empty()) {
      out = Splice(out, spans, [&](size_t, std::string_view) { return server_name; });
    } else {
      out += "\n" + server_name + "\n";
    }
    return out;
  });
}

Status ApplyNginxBindAddress(const fs::path& path, int64_t port, Reach reach) {
  if (path.empty() || port <= 0) return {};
  return EditMainFile(path, [&](std::string_view text) -> Result<std::optional<std::string>> {
    const std::string listen =
        "    listen " + BindAddress(reach) + ":" + std::to_string(port) + ";";
    std::string out;
    if (auto spans = AllMatches(NginxListen(), text); !spans.empty()) {
      out = Splice(text, spans, [&](size_t, std::string_view) { return listen; });
    } else {
      out = std::string(text) + "\n" + listen + "\n";
    }
    return EnsureNginxServerNamesHashBucketSize(out);
  });
}

std::string MoveApacheVhostPort(std::string_view text, int64_t port) {
  static_assert(kForwardedHttpsAddress == "127.0.0.2", "the patterns above name it");
  const std::string https_address(kForwardedHttpsAddress);
  std::string out =
      Splice(text, AllMatches(ApacheVhostOpening(), text), [&](size_t, std::string_view match) {
        const bool https = match.find(https_address) != std::string::npos;
        return fmt::format("<VirtualHost {}:{}>", https ? https_address : "*", port);
      });
  return Splice(out, AllMatches(ApacheForwardedHttpsListen(), out), [&](size_t, std::string_view) {
    return fmt::format("Listen {}:{}", https_address, port);
  });
}

std::string MoveNginxVhostPort(std::string_view text, int64_t port, Reach reach) {
  const std::string listen = "    listen " + BindAddress(reach) + ":" + std::to_string(port) + ";";
  if (auto spans = AllMatches(NginxListen(), text); !spans.empty()) {
    return Splice(text, spans, [&](size_t, std::string_view) { return listen; });
  }
  std::string out(text);
  constexpr std::string_view kServer = "server {";
  if (size_t at = out.find(kServer); at != std::string::npos) {
    out.insert(at + kServer.size(), "\n" + listen);
  }
  return out;
}

std::string NginxFastCgiAddress(std::string_view socket) {
  return "\"unix:" + std::string(socket) + "\"";
}

std::string MoveNginxFastCgiToSocket(std::string_view text, int64_t tcp_port,
                                     std::string_view socket) {
  const std::string port = std::to_string(tcp_port);
  const std::string address = NginxFastCgiAddress(socket);
  std::vector<regex::Span> ours;
  for (const regex::Span& span : AllMatches(NginxFastCgiPass(), text)) {
    const std::string_view match = text.substr(span.begin, span.end - span.begin);
    re2::StringPiece digits;
    if (RE2::PartialMatch(re2::StringPiece(match.data(), match.size()), NginxFastCgiPass(),
                          &digits) &&
        std::string_view(digits.data(), digits.size()) == port) {
      ours.push_back(span);
    }
  }
  return Splice(text, ours, [&](size_t, std::string_view match) {
    // "fastcgi_pass<blanks>127.0.0.1:<port><blanks>;": the address and the
    // blanks after it give way to the socket's address.
    const size_t at = match.find("127.0.0.1:");
    return std::string(match.substr(0, at)) + address + ";";
  });
}

Status ApplyNginxFastCgiSocket(const fs::path& path, int64_t tcp_port, std::string_view socket) {
  if (path.empty() || tcp_port <= 0 || socket.empty()) return {};
  return EditMainFile(path, [&](std::string_view text) -> Result<std::optional<std::string>> {
    std::string out = MoveNginxFastCgiToSocket(text, tcp_port, socket);
    if (out == text) return std::nullopt;
    return out;
  });
}

Status EnsureApacheForwardedHTTPS(const fs::path& path) {
  if (path.empty()) return {};
  return EditMainFile(path, [](std::string_view text) -> Result<std::optional<std::string>> {
    if (FirstMatch(ApacheForwardedProto(), text)) return std::nullopt;
    return std::string(text) + std::string(kApacheForwardedText);
  });
}

std::string_view NginxForwardedMaps() { return kNginxForwardedMap; }

Status EnsureNginxForwardedHTTPSMap(const fs::path& path) {
  if (path.empty()) return {};
  return EditMainFile(path, [&](std::string_view text) -> Result<std::optional<std::string>> {
    std::string out(text);
    if (FirstMatch(NginxForwardedMap(), out)) {
      out = FixServerPortDefault(std::move(out));
      if (!FirstMatch(NginxSchemeMap(), out)) {
        if (auto http = FirstMatch(NginxHttpBlock(), out)) out.insert(http->end, kNginxSchemeMap);
      }
      if (out == text) return std::nullopt;
      return out;
    }
    auto http = FirstMatch(NginxHttpBlock(), out);
    if (!http) {
      return Fail(ErrorKind::kInternal,
                  "EnsureNginxForwardedHTTPSMap: no http block found in " + path.string());
    }
    out.insert(http->end, kNginxForwardedMap);
    return out;
  });
}

}  // namespace zentrova::webfiles
