#pragma once

// The reverse-proxy engine behind the router's ports 80 and 443: an
// asynchronous HTTP/1.1 server that asks a Dispatch callback what to do with
// each request and either answers it locally or forwards it to a web server
// on 127.0.0.1, streaming bodies both ways.
//
// Threads: a ProxyEngine runs its own I/O threads, each with its own event
// loop, its own pool of idle backend connections and its own OpenSSL library
// context, in which its TLS handshakes run; a client connection and the
// backend connections it uses stay on one thread. Dispatch and on_end run on
// those threads and must not block for long. The engine starts its first
// thread when made and the others at the first client connection, a
// server's close, or 250 ms after its first server started serving,
// whichever comes first; its destructor ends and joins them all. Every thread
// accepts from every listener (listener_watch.h; where the event loop cannot
// share a listener, one thread accepts for all) and keeps a new connection
// unless it holds many more than the least loaded thread, which then gets
// it; out of descriptors, a thread stops accepting for 50 ms. The engine
// sets glibc's heap top pad (1 MiB), so that the threads' heaps do not
// shrink and grow with every few connections.
//
// Time-outs (ProxyOptions): the TLS handshake 5 s; reading a request head
// 10 s; an idle keep-alive client connection 60 s; a stalled write to a
// client 60 s; connecting to a backend 5 s; waiting for the backend's
// response head, and for each later piece of its body, 300 s (PHP scripts may
// run long, event streams stay quiet); interim (1xx) heads before the
// response head do not renew that wait. Upgraded connections (WebSocket) have
// no time-out; they end when either side closes.
//
// Request bodies have a minimum rate: from the first body byte on, every
// window of 30 s (body_window) must bring at least 64 KiB of the body
// (body_min_bytes) or the rest of it; no piece may take longer than the idle
// time-out either. Time the engine spends waiting for the backend to take a
// piece does not count against the client. A client below the rate gets 408
// (no response has started while the body is read) and its connection is
// closed; the backend connection is closed too, which frees the web server's
// worker. The first window is the grace period; the rule asks for about
// 2 KiB/s on average, which any upload from the LAN keeps.
//
// Client heads: the whole request head (start line and fields) is limited to
// 64 KiB, and so is the memory its parsed fields take, however the bytes
// arrive (431, then the connection is closed). A connection's read buffer
// never holds more than that limit either, chunk size lines and trailers of
// a chunked body included (a longer one is a malformed body). Error answers
// (400, 408, 421, 431, 501) close the connection; the engine reads and drops
// what the client still sends for up to 2 s first, so that the answer is not
// lost to a reset.
//
// Backend heads: a response's heads, its interim (1xx) ones and the final
// one together, are limited to 1 MiB on the wire and each one's parsed
// fields to as much; at most 32 interim heads may come before the final
// one. Interim heads go on to HTTP/1.1 clients as they come (100 Continue
// only from the engine itself, for the client's Expect), each one's memory
// given back once it is written. Beyond a limit the request gets 502.
//
// After many client connections closed, once the number open has stayed at
// or below half of its peak for a whole trim_interval (checked every
// trim_interval), freed heap memory is given back to the system
// (malloc_trim): a flood's buffers, not what a steady load reuses.
//
// Transfer codings: a request may only be framed by Content-Length or by
// "Transfer-Encoding: chunked" (chunked once, as the only coding). A request
// whose codings end with chunked but name others too gets 501 Not
// Implemented; any other Transfer-Encoding (chunked not last, missing or
// repeated, or with Content-Length) gets 400; a malformed chunked body gets
// 400. Each closes the connection.
//
// An absolute-form target ("http://blog.test/x") names the host the request
// is for: its authority replaces the Host field before Dispatch sees the
// head, and the target becomes "/x"; another scheme than http or https, no
// host or user information gets 400.
//
// Forwarding (see Forward): hop-by-hop headers are removed first (Connection
// and every header it names, Keep-Alive, Proxy-Connection,
// Proxy-Authenticate, Proxy-Authorization, TE, Trailer, Transfer-Encoding,
// Upgrade unless the request asks to upgrade), then Host, X-Forwarded-Host,
// X-Forwarded-Proto, X-Forwarded-Port, X-Forwarded-For and X-Real-IP are
// set (the last two to the client's address alone, replacing whatever the
// client sent: the web servers trust them from the router's connection). A
// backend that cannot be reached or fails before its response head
// gives 502 with an empty body (the Forward's refused_page, as text/html,
// when the port refused the connection) and the log line
// "router: proxy error for <Host>: <error>". A pooled backend connection that
// fails before any response byte is retried once on a fresh connection when
// the request is idempotent and has no body.
//
// Failures that may come once a request or a connection (proxy errors, failed
// TLS handshakes, bodies too slow, connections refused or shed) are logged
// through one base/rate_limited_log.h per engine: the first of a kind in
// full, then "router: <N> requests to <Host> failed: <error>" (and the like)
// once per log_interval while more come. A server down under load then
// costs a line a minute, not one a request.
//
// Inside, by responsibility: head.h (the heads: parsing limits, refusals,
// the request and response rewrites, writing), session.cpp (a client
// connection's coroutines), upstream_pool.h (idle backend connections),
// admission.h/admission.cpp (admission against the cap and shedding),
// engine.h/engine.cpp (threads, accept loops).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "platform/fd.h"

namespace boost::asio::ssl {
class context;
}
struct ossl_lib_ctx_st;  // OpenSSL's OSSL_LIB_CTX

namespace zentrova::router {

// A listening IPv4 TCP socket: close-on-exec, SO_REUSEADDR (never
// SO_REUSEPORT), non-blocking. Closed when destroyed unless handed to a
// ProxyServer.
class ListenSocket {
 public:
  // Binds and listens on ipv4:port (port 0: the system picks one). Errors read
  // like "listen tcp 127.0.0.1:80: bind: address already in use" (kind
  // kConflict for a port in use).
  static Result<ListenSocket> Open(std::string_view ipv4, int port);

  ListenSocket(ListenSocket&& other) noexcept;
  ListenSocket& operator=(ListenSocket&& other) noexcept;
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;
  ~ListenSocket();

  int port() const { return port_; }
  // "127.0.0.1:80", the bound address.
  const std::string& address() const { return address_; }
  // Gives up ownership of the descriptor.
  int Release();

 private:
  ListenSocket(platform::UniqueFd fd, int port, std::string address);
  platform::UniqueFd fd_;
  int port_ = 0;
  std::string address_;
};

// The head of a client request as Dispatch sees it. Views are valid only
// during the Dispatch call.
class RequestHead {
 public:
  std::string_view method() const { return method_; }
  // As sent: path and query (of an absolute-form target, its origin form).
  std::string_view target() const { return target_; }
  // The Host value as sent (an absolute-form target's authority instead),
  // "" when none.
  std::string_view host() const { return host_; }
  std::string_view client_address() const { return client_address_; }  // "ip:port"
  bool tls() const { return tls_; }                                    // arrived over TLS
  // The server name the TLS client sent in its hello, as sent; "" for none
  // and for plain connections.
  std::string_view server_name() const { return server_name_; }
  // The first value of the named field (case-insensitive), nullopt when absent.
  std::optional<std::string_view> Header(std::string_view name) const;

  // Built by the engine (or a test) from its parts; `fields` is the engine's
  // parsed header, null for none.
  RequestHead(std::string_view method, std::string_view target, std::string_view host,
              std::string_view client_address, bool tls, const void* fields = nullptr,
              std::string_view server_name = {})
      : method_(method),
        target_(target),
        host_(host),
        client_address_(client_address),
        server_name_(server_name),
        tls_(tls),
        fields_(fields) {}

 private:
  std::string_view method_, target_, host_, client_address_, server_name_;
  bool tls_;
  const void* fields_;
};

// A complete answer written by the engine itself. Content-Length is set from
// the body; a HEAD request gets the head only.
struct LocalResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Forward the request to the web server on 127.0.0.1:port.
struct Forward {
  int port = 0;
  // The Host sent to the backend; blank keeps the client's Host value.
  std::string upstream_host;
  // Rewrite a response Location that points at upstream_host (or "zv-local"
  // when it is "localhost-zv") to the scheme and host the client used (see
  // RewriteLocation). Has no effect when upstream_host is blank.
  bool rewrite_location = false;
  // For a request that came over TLS: the Host sent names port 443 when the
  // client's names none, and a response Location on the client's host name
  // is turned back to https://<the client's Host>/... (a server that takes
  // its port from the Host builds its own URLs as http://<name>:443/...).
  bool tls_port_in_host = false;
  // The HTML page answered with the 502 when the port refuses the connection
  // (nothing listens: the server is stopped); null: an empty 502. Shared,
  // so that forwarding a request copies no page.
  std::shared_ptr<const std::string> refused_page;
  // Connect to the port on the forwarded-HTTPS address
  // (kForwardedHttpsAddress), not on 127.0.0.1: a request that came over
  // TLS, to a server that tells the schemes apart so (HostRoute).
  bool https_address = false;
  // The server is moving to another port (ProxyControl::HoldPort): the
  // request waits, at most kMoveWait, and is dispatched again.
  bool moving = false;
};

// How long a request waits for a server moving to another port.
inline constexpr std::chrono::seconds kMoveWait{30};

using Decision = std::variant<LocalResponse, Forward>;
using Dispatch = std::function<Decision(const RequestHead&)>;

struct ProxyOptions {
  int threads = 0;  // I/O threads; 0: the hardware threads, at least 2
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds client_write_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds response_timeout{std::chrono::seconds(300)};
  std::chrono::milliseconds pool_idle_timeout{std::chrono::seconds(30)};
  std::size_t pool_max_idle_per_backend = 32;  // per I/O thread
  // The request body's minimum rate: this many bytes (or the rest of the
  // body) in every window.
  std::size_t body_min_bytes = 64 * 1024;
  std::chrono::milliseconds body_window{std::chrono::seconds(30)};
  // How often to check whether freed memory should go back to the system; 0:
  // never.
  std::chrono::milliseconds trim_interval{std::chrono::seconds(1)};
  // Client connections open at once, over every server of the engine; 0: a
  // share of the open-file limit (see ProxyEngine).
  std::size_t max_clients = 0;
  // Near the cap, a connection is shed only once it has waited this long
  // (see ProxyEngine).
  std::chrono::milliseconds shed_min_wait{std::chrono::seconds(1)};
  // Repeated failures are logged once per interval (see above).
  std::chrono::milliseconds log_interval{std::chrono::minutes(1)};
  // Out of descriptors for this long, the engine closes waiting
  // connections unanswered instead of leaving them to wait (see
  // ProxyEngine).
  std::chrono::milliseconds descriptor_grace{std::chrono::seconds(1)};
  // The accounts a backend's listener may belong to (the servers' own, see
  // platform::ServingAccounts): a new backend connection to a port where
  // another account listens (any local account may take a stopped server's
  // port) is closed before anything is sent, and the request answered 502.
  // Empty: no check.
  std::vector<unsigned> backend_accounts;
  // Whether the sockets listening on a web server's port (`listeners`,
  // their inodes, ascending) are held by the server Zentrova runs there.
  // Asked for each new backend connection of a route with a stopped
  // server's page (Forward::refused_page) once the accounts pass: the
  // engine reads which sockets listen on the port the connection reached
  // and asks about them only when it has not been told yes for the same
  // sockets before (a yes holds while they listen; a no is asked again).
  // It may read the system's process tables, so it is called on a thread of
  // the engine's own, never on an I/O thread, one question at a time, and
  // the connection waits for the answer. No: the connection is closed
  // before anything is sent and the request gets that page, as when the
  // port refuses. Null: no check.
  std::function<bool(int port, const std::vector<std::uint64_t>& listeners)> web_server_holds;
};

// The I/O threads and the backend connection pools shared by ProxyServers.
// Destroying it closes every server still open and ends every connection; it
// must not be destroyed on one of its own threads.
//
// Client connections are capped so that they cannot take every descriptor
// the process has (the agent's API, backend connections and files share
// them). The default cap is half of what is left of the open-file limit
// after a reserve of a quarter (at least 64): each client may hold a backend
// connection too. From seven eighths of the cap on, connections that have
// not brought a whole request head are closed until three quarters remain:
// those idle after a request first, the longest idle first; then those in
// their TLS handshake, waiting for a first byte or with a head begun, the
// oldest first (a connection's age counts from its accept, or from the end
// of its last request). None younger than shed_min_wait is shed: a client
// that has just come, or is between two requests of a keep-alive load,
// gets its answer (or the 503 below) instead of a close a moment later
// that it would only answer by connecting again. Only connections in an
// exchange (head complete) or upgraded are never shed. Each I/O thread sheds its share among its
// own connections; a shed connection's place is free as it is closed.
//
// At the cap a new connection asks for that shedding too and, as long as
// fewer than a sixteenth of the cap (at least 4) came over it and wait so,
// waits for its request head (2 s at most, the TLS handshake included).
// With its head read, it takes a place the shedding freed, once the passes
// its arrival asked for have run (200 ms at most), and is served as any
// other: waiting connections never keep a request out. When none was freed
// (every connection is in an exchange, upgraded, or has waited less than
// shed_min_wait) it is answered "503 Service Unavailable", "Retry-After: 2"
// and a close. While they wait, these connections are not shed. Beyond
// them, a new plain connection gets the same answer at once,
// before its request (what it sent by then is read and dropped), and is
// closed; a new TLS connection is closed at once, unanswered. Out of
// descriptors (the process's limit or the system's), a thread stops
// accepting for 50 ms at a time; when that has lasted descriptor_grace, it
// takes each waiting connection with a descriptor kept in reserve and closes
// it unanswered. Connections answered 503, closed unanswered and shed are
// logged, counted per log_interval.
class ProxyEngine {
 public:
  explicit ProxyEngine(ProxyOptions options = {});
  ~ProxyEngine();
  ProxyEngine(const ProxyEngine&) = delete;
  ProxyEngine& operator=(const ProxyEngine&) = delete;

  int threads() const;
  std::size_t max_clients() const;

  // Every thread's idle backend connections are no longer taken (each
  // thread closes them when it next looks at them): UpstreamPool::Forget.
  // Safe from any thread.
  void ForgetIdleConnections();

  // Asks who holds each of these web servers' ports
  // (ProxyOptions::web_server_holds) on the engine's thread for it, so that
  // the first request after a server's start finds the answer given;
  // returns at once. Nothing without web_server_holds. Safe from any thread.
  void CheckWebServers(std::vector<int> ports);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  friend class ProxyServer;
};

// Makes the TLS context of one of the engine's I/O threads in that thread's
// OpenSSL library context (SSL_CTX_new_ex with `libctx`), with the
// certificates, server name handling and protocol versions the caller wants.
using TlsContextMaker =
    std::function<Result<std::shared_ptr<boost::asio::ssl::context>>(ossl_lib_ctx_st* libctx)>;

struct ServeOptions {
  Dispatch dispatch;
  // Serve HTTPS; null serves plain HTTP. Called on each of the engine's I/O
  // threads once the server has started, before that thread takes the
  // server's first connection: a thread's handshakes use only its own
  // context and share no OpenSSL state with other threads'. The engine makes
  // every context offer only "http/1.1" through ALPN (replacing any ALPN
  // select callback) and gives them all one set of session ticket keys, new
  // for each server, so that a session resumes on any thread. While a
  // thread's context cannot be made, each connection given to that thread
  // tries again, and is closed at once when that fails too (logged "router:
  // TLS context for <address>: <error>"). Failed handshakes are logged
  // "router: TLS handshake error from <ip:port>: <error>".
  TlsContextMaker tls;
  // Called once, on an engine thread, when serving ended: success when Close
  // ended it, the error (e.g. "accept tcp 127.0.0.1:80: ...") when the
  // listener failed.
  std::function<void(const Status&)> on_end;
};

// Serves one listening socket on an engine until closed or failed. The engine
// must outlive the server.
class ProxyServer {
 public:
  // Starts accepting at once.
  ProxyServer(ProxyEngine& engine, ListenSocket socket, ServeOptions options);
  // Close(), then waits until serving ended.
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // Stops accepting, frees the port and ends this server's client connections
  // (upgraded ones included). Thread-safe; returns before serving has ended.
  void Close();
  // Blocks until serving ended; success when it was closed, else the error.
  Status Wait();

  int port() const { return port_; }
  const std::string& address() const { return address_; }

  struct State;

 private:
  std::shared_ptr<State> state_;
  int port_;
  std::string address_;
};

// The Location rewrite for a forward with an upstream Host: when `location`
// (trimmed) is an absolute URL whose host name equals `upstream_host`
// ignoring case (or "zv-local" when the upstream Host is "localhost-zv") and
// `forwarded_host` is not empty, returns it with the scheme replaced by
// `forwarded_proto` ("http" when empty) and the host and port by
// `forwarded_host`; otherwise nullopt (leave the header alone).
std::optional<std::string> RewriteLocation(std::string_view location,
                                           std::string_view upstream_host,
                                           std::string_view forwarded_host,
                                           std::string_view forwarded_proto);

}  // namespace zentrova::router
