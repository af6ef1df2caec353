#pragma once

// Edits of a web server instance's main configuration file (httpd.conf or
// nginx.conf) applied whenever a server is laid out or changed: the address
// and port it listens on, and the forwarded scheme of the agent's reverse
// proxy, which PHP behind the server sees as HTTPS.
//
// Each edit reads the whole file, changes it and replaces it atomically
// through platform::EditFile (the file keeps its owner and mode; its lock is
// held from the read to the write), so edits of one file inside the agent
// never lose each other's changes. A missing file is an error; a read or
// write error of the file is returned as platform reports it. Safe to call
// from any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/reach.h"

namespace zentrova::webfiles {

// The nginx variables the forwarded-scheme maps define; server blocks pass
// them to PHP as the FastCGI parameters HTTPS ("on"/"off"), SERVER_PORT
// (443 or 80 for a forwarded request, the server's own port for one sent to
// it directly) and REQUEST_SCHEME (https for a forwarded HTTPS request, else
// the request's own).
inline constexpr char kNginxHttpsVariable[] = "$zentrova_https";
inline constexpr char kNginxServerPortVariable[] = "$zentrova_server_port";
inline constexpr char kNginxRequestSchemeVariable[] = "$zentrova_request_scheme";

// Makes Apache listen on 0.0.0.0:<port> for Reach::kLan, else on
// 127.0.0.1:<port>, and names the server "127.0.0.1:<port>". The first
// Listen directive of the form "Listen [a.b.c.d:]<digits>" becomes the new
// one and the later ones are commented out ("# " before the directive), since
// Apache refuses two listeners on one address; without any, the line is put
// at the top. Every "ServerName" line becomes the new one; without any, it is
// appended. Other Listen forms (host names, IPv6, a protocol after the port)
// are left alone. An empty path or a port <= 0 does nothing.
Status ApplyApacheBindAddress(const std::filesystem::path& path, int64_t port, Reach reach);

// Makes every nginx "listen [a.b.c.d:]<digits>;" read
// "    listen <0.0.0.0 or 127.0.0.1>:<port>;" (appended when there is none)
// and sets server_names_hash_bucket_size to 128 (inserted right after the
// opening brace of the http block when missing). An empty path or a port <= 0
// does nothing.
Status ApplyNginxBindAddress(const std::filesystem::path& path, int64_t port, Reach reach);

// Appends, unless a "SetEnvIf X-Forwarded-Proto" line is present, a comment,
// the LoadModule of mod_setenvif when no module of that name is loaded yet,
// and SetEnvIf X-Forwarded-Proto "^https$" HTTPS=on. Writes nothing when the
// line is present. An empty path does nothing.
Status EnsureApacheForwardedHTTPS(const std::filesystem::path& path);

// The three maps below as EnsureNginxForwardedHTTPSMap inserts them (a
// blank line, a comment, the maps indented for the http block).
std::string_view NginxForwardedMaps();

// Inserts right after the opening brace of the http block, unless a map of
// $http_x_forwarded_proto to $zentrova_https is present, the three maps that
// define the variables above. A file whose maps an earlier release wrote is
// brought in line instead: the port map's "default 80;" becomes the server's
// own port with 80 kept for forwarded plain HTTP, and the scheme's map is
// inserted after the http block's brace when missing. Writes nothing when
// nothing changes. A file without an http block is an error
// ("EnsureNginxForwardedHTTPSMap: no http block found in <path>") and is left
// unchanged. An empty path does nothing.
Status EnsureNginxForwardedHTTPSMap(const std::filesystem::path& path);

// The port change's text edits of the files in an instance's sites-enabled
// folder (pure functions: the caller reads and writes the file).
//
// Apache: every opening tag "<VirtualHost *:<digits>>" (case ignored, any
// blank space after the name) becomes "<VirtualHost *:<port>>", one on the
// forwarded-HTTPS address "<VirtualHost 127.0.0.2:<port>>", and its line
// "Listen 127.0.0.2:<digits>" names the port.
std::string MoveApacheVhostPort(std::string_view text, int64_t port);

// nginx: every "listen [a.b.c.d:]<digits>;" line, with the blank space before
// it, becomes "    listen <0.0.0.0 or 127.0.0.1>:<port>;"; without one, that
// line goes right after the first "server {". PHP's address (the FastCGI
// socket) does not depend on the port and is left as it is.
std::string MoveNginxVhostPort(std::string_view text, int64_t port, Reach reach);

// The value of nginx's fastcgi_pass for php-cgi's socket: "unix:<socket>" in
// double quotes, as nginx takes a path with blanks (the path follows the
// configuration's rule for server paths: no double quote, "$" or control
// character).
std::string NginxFastCgiAddress(std::string_view socket);

// php-cgi listened on TCP port `tcp_port` (FastCgiPort) before it
// listened on its socket: every "fastcgi_pass 127.0.0.1:<tcp_port>;" (case
// ignored, any blanks) gets NginxFastCgiAddress(socket) in place of the
// address; the directive's word and the blanks around it stay. A
// fastcgi_pass to any other address (another port, a socket, a host) is
// somebody's own edit and stays as it is.
std::string MoveNginxFastCgiToSocket(std::string_view text, int64_t tcp_port,
                                     std::string_view socket);

// MoveNginxFastCgiToSocket on a main or vhost file. Writes nothing when no
// such directive is there. An empty path, a port <= 0 or an empty socket
// does nothing.
Status ApplyNginxFastCgiSocket(const std::filesystem::path& path, int64_t tcp_port,
                               std::string_view socket);

}  // namespace zentrova::webfiles
