#include "router/proxy.h"

#include <malloc.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "platform/fd.h"
#include "platform/limits.h"
#include "platform/sockets.h"
#include "router/head.h"

namespace zentrova::router {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
template <class T>
using awaitable = asio::awaitable<T>;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBodyBuffer = 32 * 1024;    // one piece of a relayed body
constexpr std::size_t kTunnelBuffer = 16 * 1024;  // one direction of an upgraded connection
constexpr int kAcceptBatch = 64;
// After an error answer, what the client still sends is read and dropped
// for this long, so that closing does not reset the connection before the
// client has read the answer.
constexpr std::chrono::milliseconds kLingerTime{2000};
// Freed memory goes back to the system after at least this many client
// connections closed...
constexpr std::size_t kTrimAfterClosed = 256;

// Go's net error form: "connection refused".
std::string SysText(const error_code& ec) {
  std::string msg = ec.message();
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return msg;
}

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kHttp11, sizeof kHttp11, in, inlen) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;  // no common protocol: go on without ALPN
}

class SessionBase;

// Client sessions of one worker, linked through the sessions themselves.
class SessionList {
 public:
  void Add(SessionBase* s);
  void Remove(SessionBase* s);
  template <class F>
  void ForEach(F&& f);

 private:
  SessionBase* head_ = nullptr;
};

struct IdleConn {
  tcp::socket socket;
  Clock::time_point since;
};

// A client connection counted against the engine's cap, given back when
// destroyed (and counted as closed).
class ClientSlot {
 public:
  ClientSlot(std::atomic<std::size_t>& count, std::atomic<std::size_t>& closed)
      : count_(&count), closed_(&closed) {}
  ClientSlot(ClientSlot&& o) noexcept
      : count_(std::exchange(o.count_, nullptr)), closed_(o.closed_) {}
  ClientSlot& operator=(ClientSlot&&) = delete;
  ~ClientSlot() {
    if (!count_) return;
    count_->fetch_sub(1, std::memory_order_relaxed);
    closed_->fetch_add(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::size_t>* count_;
  std::atomic<std::size_t>* closed_;
};

std::size_t DefaultMaxClients(std::size_t open_files) {
  std::size_t reserve = std::max<std::size_t>(64, open_files / 4);
  return open_files > reserve + 32 ? (open_files - reserve) / 2 : 16;
}

}  // namespace

// One event loop on one thread, with the backend pool of that thread. Every
// member below `io` is touched only on `thread`.
struct Worker {
  SessionList sessions;  // outlives io: sessions destroyed with io unlink here
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::unordered_map<int, std::deque<IdleConn>> pool;  // by backend port, newest last
  asio::steady_timer sweep{io};
  asio::steady_timer trim{io};  // the first worker's only
  bool stopping = false;
  std::atomic<bool> shed_pending{false};  // a shedding pass is posted and not run yet
  std::thread thread;
};

struct ProxyEngine::Impl {
  explicit Impl(ProxyOptions o)
      : options(o),
        max_clients(o.max_clients > 0 ? o.max_clients
                                      : DefaultMaxClients(platform::OpenFileLimit())),
        shed_mark(max_clients - max_clients / 8),
        shed_target(max_clients - max_clients / 4) {}
  const ProxyOptions options;
  const std::size_t max_clients;  // at this many, new connections are closed at once
  const std::size_t shed_mark;    // from this many on, waiting connections are shed...
  const std::size_t shed_target;  // ...until this many remain
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> clients{0};  // open client connections
  std::atomic<std::size_t> closed{0};   // client connections closed since the last trim
  std::atomic<std::size_t> peak{0};     // most open at once since the last trim
  std::mutex mu;
  std::vector<std::weak_ptr<ProxyServer::State>> servers GUARDED_BY(mu);

  Worker& Pick() { return *workers[next.fetch_add(1, std::memory_order_relaxed) % workers.size()]; }

  // Counts a new client connection, or says no when the cap is reached.
  // Near the cap, asks every worker to shed waiting connections.
  std::optional<ClientSlot> Admit();
};

struct ProxyServer::State : std::enable_shared_from_this<ProxyServer::State> {
  State(std::shared_ptr<ProxyEngine::Impl> e, Worker& h, ServeOptions o, std::string addr)
      : engine(std::move(e)),
        home(h),
        options(std::move(o)),
        address(std::move(addr)),
        acceptor(h.io) {}

  // Constant after construction.
  const std::shared_ptr<ProxyEngine::Impl> engine;
  Worker& home;
  const ServeOptions options;
  const std::string address;

  tcp::acceptor acceptor;  // home thread only
  std::atomic<bool> closed{false};

  std::mutex mu;
  std::condition_variable cv;
  bool ended GUARDED_BY(mu) = false;
  std::optional<Error> failure GUARDED_BY(mu);

  void Close();
  void End(Status status);
};

namespace {

// What a client connection is doing, as far as shedding is concerned.
enum class Waiting {
  kNo,         // in an exchange (its head complete) or upgraded: never shed
  kIdle,       // for the next request after one was served: shed first
  kHandshake,  // in its TLS handshake
  kFirstByte,  // for the first byte of its first request
  kHead,       // for the rest of a head begun, or lingering after an error answer
};

class SessionBase {
 public:
  explicit SessionBase(ProxyServer::State* server) : server_(server) {}
  virtual ~SessionBase() = default;
  virtual void Abort() = 0;
  ProxyServer::State* server() const { return server_; }

  Waiting waiting() const { return waiting_; }
  Clock::time_point waiting_since() const { return waiting_since_; }

 protected:
  // A connection keeps its age from the accept, or from the end of its
  // last exchange, while it goes from one waiting state to the next.
  void SetWaiting(Waiting w) {
    if (waiting_ == Waiting::kNo && w != Waiting::kNo) waiting_since_ = Clock::now();
    waiting_ = w;
  }

 private:
  Waiting waiting_ = Waiting::kNo;
  Clock::time_point waiting_since_;

  friend class SessionList;
  ProxyServer::State* server_;
  SessionBase* prev_ = nullptr;
  SessionBase* next_ = nullptr;
};

void SessionList::Add(SessionBase* s) {
  s->next_ = head_;
  if (head_) head_->prev_ = s;
  head_ = s;
}

void SessionList::Remove(SessionBase* s) {
  if (s->prev_) s->prev_->next_ = s->next_;
  if (s->next_) s->next_->prev_ = s->prev_;
  if (head_ == s) head_ = s->next_;
  s->prev_ = s->next_ = nullptr;
}

template <class F>
void SessionList::ForEach(F&& f) {
  for (SessionBase* s = head_; s;) {
    SessionBase* next = s->next_;
    f(s);
    s = next;
  }
}

bool StillOpen(tcp::socket& socket) { return platform::IdleAndOpen(socket.native_handle()); }

// Whom a running deadline ends when it passes: the client connection or the
// backend connection closed, or the client's pending read cancelled (the
// connection stays open for an answer).
enum class Watch { kClient, kBackend, kClientRead };

// Outcome of one step of a forwarded exchange.
enum class Step {
  kOk,
  kClientGone,
  kClientTooSlow,    // a request body below the minimum rate
  kClientMalformed,  // a malformed request body
  kBackendFailed
};

// A parse error of the client's message, as opposed to a failed or closed
// connection.
bool IsMalformed(const error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_chunk).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  Session(Worker& worker, std::shared_ptr<ProxyServer::State> state, ClientSlot slot, Stream stream,
          std::string client_address)
      : SessionBase(state.get()),
        w_(worker),
        state_(std::move(state)),
        slot_(std::move(slot)),
        opt_(state_->engine->options),
        client_(std::move(stream)),
        client_address_(std::move(client_address)),
        timer_(worker.io) {
    client_ip_ = std::string_view(client_address_).substr(0, client_address_.rfind(':'));
    w_.sessions.Add(this);
  }
  ~Session() override { w_.sessions.Remove(this); }

  static awaitable<void> Run(std::shared_ptr<Session> self) {
    asio::co_spawn(self->w_.io, Watchdog(self), asio::detached);
    if (co_await self->Handshake()) {
      for (bool first = true; co_await self->ServeOne(first); first = false) {
      }
    }
    self->Abort();
  }

  void Abort() override {
    done_ = true;
    timer_.cancel();
    CloseClient();
    CloseBackend();
  }

 private:
  // ---- deadlines ----

  static awaitable<void> Watchdog(std::shared_ptr<Session> self) {
    while (!self->done_) {
      self->armed_ = self->deadline_;
      self->timer_.expires_at(self->armed_);
      co_await self->timer_.async_wait(kNoThrow);
      if (self->done_) break;
      if (self->deadline_ <= Clock::now()) {
        self->deadline_ = Clock::time_point::max();
        self->timed_out_ = true;
        if (self->watch_ == Watch::kClient) {
          self->CloseClient();
        } else if (self->watch_ == Watch::kClientRead) {
          error_code ignored;
          beast::get_lowest_layer(self->client_).cancel(ignored);
        } else {
          self->CloseBackend();
        }
      }
    }
  }

  void SetDeadline(std::chrono::milliseconds d, Watch watch) {
    SetDeadlineAt(Clock::now() + d, watch);
  }
  void SetDeadlineAt(Clock::time_point at, Watch watch) {
    deadline_ = at;
    watch_ = watch;
    timed_out_ = false;
    if (deadline_ < armed_) timer_.cancel();  // the watchdog re-arms earlier
  }
  void ClearDeadline() { deadline_ = Clock::time_point::max(); }

  void CloseClient() {
    error_code ignored;
    beast::get_lowest_layer(client_).close(ignored);
  }
  void CloseBackend() {
    error_code ignored;
    if (backend_) backend_->close(ignored);
  }

  // ---- writing ----

  // Writes what the serializer has ready — the head only when `head_only` —
  // until it is done or waits for more of the body (not an error). A head
  // and the body bytes ready with it leave in one write: gathered on a plain
  // socket, tried at once and waited for only when the socket cannot take
  // them; copied into one buffer for TLS, whose stream would write each
  // buffer of a sequence as a record and a write of its own.
  template <class S, class Serializer>
  awaitable<error_code> Send(S& s, Serializer& sr, bool head_only) {
    sr.split(head_only);
    for (;;) {
      if (head_only ? sr.is_header_done() : sr.is_done()) co_return error_code();
      error_code ec;
      std::size_t size = 0;
      asio::const_buffer rest;
      sr.next(ec, [&](error_code& visit_ec, const auto& buffers) {
        size = beast::buffer_bytes(buffers);
        std::size_t sent = 0;
        if constexpr (std::is_same_v<S, tcp::socket>) {
          sent = s.write_some(buffers, visit_ec);  // the socket does not block
          if (visit_ec == asio::error::would_block || visit_ec == asio::error::try_again) {
            visit_ec = {};
          }
          if (visit_ec) return;
        } else if (std::next(beast::net::buffer_sequence_begin(buffers)) ==
                   beast::net::buffer_sequence_end(buffers)) {
          rest = *beast::net::buffer_sequence_begin(buffers);
          return;
        }
        if (sent < size) {
          beast::buffers_suffix<std::decay_t<decltype(buffers)>> tail(buffers);
          tail.consume(sent);
          out_.resize(size - sent);
          asio::buffer_copy(asio::buffer(out_), tail);
          rest = asio::buffer(out_);
        }
      });
      if (ec == http::error::need_buffer) co_return error_code();
      if (ec) co_return ec;
      if (rest.size() > 0) {
        std::tie(ec, std::ignore) = co_await asio::async_write(s, rest, kNoThrow);
        if (ec) co_return ec;
      }
      sr.consume(size);
    }
  }

  // Writes out_ (a head, or nothing), then `size` body bytes — as a chunk
  // when `chunked`, followed by the last chunk when `last` — and empties
  // out_. On a plain socket the pieces are gathered into one write, tried at
  // once and waited for only when the socket cannot take them all; for TLS
  // they are copied into one buffer: one record, one write.
  template <class S>
  awaitable<error_code> Flush(S& s, const char* data, std::size_t size, bool chunked, bool last) {
    static constexpr std::string_view kCrlf = "\r\n";
    static constexpr std::string_view kCrlfLast = "\r\n0\r\n\r\n";
    static constexpr std::string_view kLast = "0\r\n\r\n";
    std::string_view tail;
    if (chunked && size > 0) {
      char hex[2 * sizeof(std::size_t)];
      auto end = std::to_chars(hex, hex + sizeof hex, size, 16).ptr;
      out_.append(hex, end).append(kCrlf);
      tail = last ? kCrlfLast : kCrlf;
    } else if (chunked && last) {
      tail = kLast;
    }
    std::array<asio::const_buffer, 3> pieces{asio::buffer(out_), asio::const_buffer(data, size),
                                             asio::buffer(tail)};
    if constexpr (!std::is_same_v<S, tcp::socket>) {
      if (!out_.empty() || !tail.empty()) {
        out_.append(data, size).append(tail);
        pieces = {asio::buffer(out_), asio::const_buffer(), asio::const_buffer()};
      }
    }
    error_code ec;
    const std::size_t total = asio::buffer_size(pieces);
    std::size_t sent = 0;
    if constexpr (std::is_same_v<S, tcp::socket>) {
      if (total > 0) sent = s.write_some(pieces, ec);  // the socket does not block
      if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    }
    if (!ec && sent < total) {
      beast::buffers_suffix<std::array<asio::const_buffer, 3>> rest(pieces);
      rest.consume(sent);
      std::tie(ec, std::ignore) = co_await asio::async_write(s, rest, kNoThrow);
    }
    out_.clear();
    co_return ec;
  }

  // ---- client side ----

  awaitable<bool> Handshake() {
    if constexpr (kTls) {
      SetWaiting(Waiting::kHandshake);
      SetDeadline(opt_.handshake_timeout, Watch::kClient);
      auto [ec] = co_await client_.async_handshake(ssl::stream_base::server, kNoThrow);
      if (ec) {
        if (ec != asio::error::eof && ec != asio::error::connection_reset && !done_) {
          log::Printf("router: TLS handshake error from {}: {}", client_address_,
                      timed_out_ ? std::string("i/o timeout") : SysText(ec));
        }
        co_return false;
      }
    }
    co_return true;
  }

  // Serves one request; false when the connection should end.
  awaitable<bool> ServeOne(bool first) {
    if (cbuf_.size() == 0) {
      // A large head's buffer is not kept while the connection waits.
      if (cbuf_.capacity() > kBodyBuffer) cbuf_.shrink_to_fit();
      // Between requests the idle time-out applies; once a byte arrived, the
      // head has the header time-out to arrive whole.
      SetDeadline(first ? opt_.header_timeout : opt_.idle_timeout, Watch::kClient);
      SetWaiting(first ? Waiting::kFirstByte : Waiting::kIdle);
      auto [ec, n] = co_await client_.async_read_some(cbuf_.prepare(4096), kNoThrow);
      if (ec) co_return false;
      cbuf_.commit(n);
    }
    SetWaiting(Waiting::kHead);
    // The last exchange's parsers are gone with its coroutine frames.
    arena_.Reset();
    RequestParser parser(arena_);
    SetDeadline(opt_.header_timeout, Watch::kClient);
    auto [ec, n] = co_await http::async_read_header(client_, cbuf_, parser, kNoThrow);
    if (ec) {
      const int status = HeadRefusal(ec);
      if (status == 431 ||
          (!timed_out_ && ec != http::error::end_of_stream && ec != asio::error::eof &&
           ec != asio::error::connection_reset && ec != ssl::error::stream_truncated &&
           ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor)) {
        co_await Refuse(status);
      }
      co_return false;
    }
    SetWaiting(Waiting::kNo);

    auto& req = parser.get();
    if (int status = FramingRefusal(req); status != 0) {
      co_await Refuse(status);
      co_return false;
    }
    Decision decision;
    try {
      RequestHead head(req.method_string(), req.target(), req[http::field::host], client_address_,
                       kTls, static_cast<const Fields*>(&req), ServerName());
      decision = state_->options.dispatch(head);
    } catch (const std::exception& e) {
      log::Printf("router: dispatch failed: {}", e.what());
      decision = LocalResponse{500, {}, ""};
    }
    if (auto* fwd = std::get_if<Forward>(&decision)) co_return co_await DoForward(parser, *fwd);

    auto& local = std::get<LocalResponse>(decision);
    // An unread request body would be taken for the next request: close.
    bool keep_alive = req.keep_alive() && parser.is_done();
    bool written =
        co_await WriteLocal(local, req.method() == http::verb::head, req.version(), keep_alive);
    co_return written&& keep_alive;
  }

  // The server name of the TLS client's hello, "" when none.
  std::string_view ServerName() {
    if constexpr (kTls) {
      const char* name = SSL_get_servername(client_.native_handle(), TLSEXT_NAMETYPE_host_name);
      if (name) return name;
    }
    return {};
  }

  // Answers an error and ends the connection: the answer is written, the
  // sending side shut, and what the client still sends read and dropped
  // until it closes or kLingerTime has passed, so that the close does not
  // reset the connection before the client has read the answer. A
  // lingering connection may be shed.
  awaitable<void> Refuse(int status) {
    LocalResponse res{status, {}, RefusalText(status)};
    if (!co_await WriteLocal(res, false, 11, false)) co_return;
    SetWaiting(Waiting::kHead);
    auto& socket = beast::get_lowest_layer(client_);
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    SetDeadline(kLingerTime, Watch::kClient);
    cbuf_.clear();
    std::array<char, 4096> drop;
    for (;;) {
      std::tie(ec, std::ignore) = co_await socket.async_read_some(asio::buffer(drop), kNoThrow);
      if (ec) break;
    }
  }

  // `local` is taken by reference: g++ 12 mishandles class temporaries passed
  // by value to coroutines.
  awaitable<bool> WriteLocal(LocalResponse& local, bool head, unsigned version, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(local.status), 11};
    for (auto& [name, value] : local.headers) res.insert(name, value);
    if (!HasNoBody(local.status)) res.body() = std::move(local.body);
    res.prepare_payload();
    res.keep_alive(keep_alive);
    if (keep_alive && version < 11) res.set(http::field::connection, "keep-alive");
    SetDeadline(opt_.client_write_timeout, Watch::kClient);
    http::response_serializer<http::string_body> sr{res};
    error_code ec = co_await Send(client_, sr, head);
    co_return !ec;
  }

  // ---- forwarding ----

  awaitable<bool> DoForward(RequestParser& parser, Forward& fwd) {
    const ForwardInputs inputs{client_ip_, kTls, &fwd};
    const ForwardedRequest sent = RewriteRequestHead(parser, inputs);
    const std::string& client_host = sent.host;

    std::optional<ResponseParser> rp;
    std::string failure;
    bool continue_sent = false;
    for (int attempt = 0;; ++attempt) {
      bool reused = false;
      failure = co_await ConnectBackend(fwd.port, /*use_pool=*/attempt == 0, reused);
      if (!failure.empty()) break;
      bool may_retry = reused && sent.retryable && attempt == 0;

      Step step = co_await SendRequest(parser, sent.expect_continue && !continue_sent, failure);
      continue_sent = continue_sent || sent.expect_continue;
      if (step == Step::kClientGone) co_return false;
      if (step == Step::kClientTooSlow || step == Step::kClientMalformed) {
        // The backend has part of a body it will never get whole.
        CloseBackend();
        backend_.reset();
        if (step == Step::kClientTooSlow) {
          log::Printf("router: request body from {} for {} too slow, connection closed",
                      client_address_, client_host);
          co_await Refuse(408);
        } else {
          co_await Refuse(400);
        }
        co_return false;
      }
      if (step == Step::kBackendFailed) {
        if (may_retry) continue;
        break;
      }
      std::size_t got = 0;
      failure = co_await ReadResponseHead(rp, sent.head, got);
      if (failure.empty()) break;
      if (may_retry && got == 0 && !timed_out_) continue;
      break;
    }
    if (!failure.empty()) {
      log::Printf("router: proxy error for {}: {}", client_host, failure);
      CloseBackend();
      backend_.reset();
      bool keep_alive = sent.keep_alive && parser.is_done();
      LocalResponse bad_gateway{502, {}, ""};
      bool written = co_await WriteLocal(bad_gateway, false, sent.version, keep_alive);
      co_return written&& keep_alive;
    }

    auto& res = rp->get();
    if (res.result() == http::status::switching_protocols) {
      co_return co_await Tunnel(*rp, sent.upgrade, client_host);
    }
    const ResponseFraming framing = RewriteResponseHead(*rp, sent, inputs);
    Step step = co_await RelayResponse(*rp, framing.has_body, framing.chunked, failure);
    if (step == Step::kBackendFailed) {
      log::Printf("router: proxy error for {}: {}", client_host, failure);
    }
    if (step == Step::kOk && framing.reusable && rp->is_done() && parser.is_done() &&
        bbuf_.size() == 0) {
      ReleaseBackend(fwd.port);
    } else {
      CloseBackend();
      backend_.reset();
    }
    co_return step == Step::kOk&& framing.keep_alive&& parser.is_done();
  }

  // Takes a pooled connection to the backend or connects a new one; returns
  // the error text, empty on success.
  awaitable<std::string> ConnectBackend(int port, bool use_pool, bool& reused) {
    if (backend_) {
      CloseBackend();
      backend_.reset();
    }
    bbuf_.clear();
    // Beast reads no more than the free capacity: keep room for a whole piece.
    bbuf_.reserve(kBodyBuffer);
    auto now = Clock::now();
    if (auto it = w_.pool.find(port); use_pool && it != w_.pool.end()) {
      auto& idle = it->second;
      while (!idle.empty()) {
        IdleConn conn = std::move(idle.back());
        idle.pop_back();
        if (now - conn.since < opt_.pool_idle_timeout && StillOpen(conn.socket)) {
          backend_.emplace(std::move(conn.socket));
          reused = true;
          co_return std::string();
        }
        error_code ignored;
        conn.socket.close(ignored);
      }
    }
    std::string where = "dial tcp 127.0.0.1:" + std::to_string(port);
    auto fd = platform::NewTcp4Socket();
    if (!fd) co_return where + ": " + fd.error().message();
    backend_.emplace(w_.io);
    error_code ec;
    backend_->assign(tcp::v4(), fd->get(), ec);
    if (ec) {
      backend_.reset();
      co_return where + ": " + SysText(ec);
    }
    fd->release();
    SetDeadline(opt_.connect_timeout, Watch::kBackend);
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    std::tie(ec) = co_await backend_->async_connect(endpoint, kNoThrow);
    if (ec) {
      std::string text = timed_out_ ? "i/o timeout" : "connect: " + SysText(ec);
      CloseBackend();
      backend_.reset();
      co_return where + ": " + text;
    }
    backend_->set_option(tcp::no_delay(true), ec);
    backend_->non_blocking(true, ec);  // Flush writes what the socket takes at once
    co_return std::string();
  }

  void ReleaseBackend(int port) {
    if (w_.stopping) {
      CloseBackend();
      backend_.reset();
      return;
    }
    auto& idle = w_.pool[port];
    if (idle.size() >= opt_.pool_max_idle_per_backend) {
      error_code ignored;
      idle.front().socket.close(ignored);
      idle.pop_front();
    }
    idle.push_back({std::move(*backend_), Clock::now()});
    backend_.reset();
  }

  char* BodyBuffer() {
    if (!body_buf_) body_buf_ = std::make_unique<char[]>(kBodyBuffer);
    return body_buf_.get();
  }

  // Writes the request head and streams its body from the client.
  awaitable<Step> SendRequest(RequestParser& parser, bool send_continue, std::string& failure) {
    auto& req = parser.get();
    auto& body = req.body();
    const bool chunked = parser.chunked();
    out_.clear();
    AppendHead(out_, req);
    SetDeadline(opt_.response_timeout, Watch::kBackend);
    error_code ec = co_await Flush(*backend_, nullptr, 0, false, true);
    if (ec) {
      failure = "write request: " + SysText(ec);
      co_return Step::kBackendFailed;
    }
    if (parser.is_done()) co_return Step::kOk;

    if (send_continue) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      SetDeadline(opt_.client_write_timeout, Watch::kClient);
      std::tie(ec, std::ignore) =
          co_await asio::async_write(client_, asio::buffer(kContinue), kNoThrow);
      if (ec) co_return Step::kClientGone;
    }
    cbuf_.reserve(kBodyBuffer);
    char* buf = BodyBuffer();
    // The minimum rate: each window must bring body_min_bytes (or the rest).
    Clock::time_point window_end = Clock::now() + opt_.body_window;
    std::size_t window_bytes = 0;
    while (!parser.is_done()) {
      body.data = buf;
      body.size = kBodyBuffer;
      SetDeadlineAt(std::min(window_end, Clock::now() + opt_.idle_timeout), Watch::kClientRead);
      std::tie(ec, std::ignore) = co_await http::async_read_some(client_, cbuf_, parser, kNoThrow);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        if (timed_out_) co_return Step::kClientTooSlow;
        co_return IsMalformed(ec) ? Step::kClientMalformed : Step::kClientGone;
      }
      std::size_t got = kBodyBuffer - body.size;
      if (got == 0 && !parser.is_done()) continue;
      window_bytes += got;
      auto flush_start = Clock::now();
      if (window_bytes >= opt_.body_min_bytes) {
        window_end = flush_start + opt_.body_window;
        window_bytes = 0;
      }
      SetDeadline(opt_.response_timeout, Watch::kBackend);
      ec = co_await Flush(*backend_, buf, got, chunked, parser.is_done());
      if (ec) {
        failure = "write request body: " + SysText(ec);
        co_return Step::kBackendFailed;
      }
      // Waiting for the backend is not the client's time.
      window_end += Clock::now() - flush_start;
    }
    co_return Step::kOk;
  }

  // Reads the response head, skipping interim 1xx responses other than 101.
  // `got` is the number of response bytes received.
  awaitable<std::string> ReadResponseHead(std::optional<ResponseParser>& rp, bool head,
                                          std::size_t& got) {
    for (;;) {
      rp.emplace(arena_);
      if (head) rp->skip(true);
      SetDeadline(opt_.response_timeout, Watch::kBackend);
      auto [ec, n] = co_await http::async_read_header(*backend_, bbuf_, *rp, kNoThrow);
      got += n + bbuf_.size();
      if (ec) {
        if (timed_out_) co_return "timeout awaiting response headers";
        co_return "read response: " + SysText(ec);
      }
      unsigned status = rp->get().result_int();
      if (status >= 200 || status == 101) co_return std::string();
      if (status < 100) co_return "malformed response: status " + std::to_string(status);
    }
  }

  // Writes the response head to the client and streams the body from the
  // backend, as chunks when `chunked`.
  awaitable<Step> RelayResponse(ResponseParser& rp, bool has_body, bool chunked,
                                std::string& failure) {
    auto& res = rp.get();
    auto& body = res.body();
    out_.clear();
    AppendHead(out_, res);
    SetDeadline(opt_.client_write_timeout, Watch::kClient);
    error_code ec;
    if (!has_body || rp.is_done()) {
      ec = co_await Flush(client_, nullptr, 0, has_body && chunked, true);
      co_return ec ? Step::kClientGone : Step::kOk;
    }
    // Body bytes that arrived with the head leave in the same write as the
    // head; a body that is not there yet does not hold the head back.
    char* buf = BodyBuffer();
    body.data = buf;
    body.size = kBodyBuffer;
    error_code parse_ec;
    while (!rp.is_done() && bbuf_.size() > 0 && body.size > 0) {
      std::size_t used = rp.put(bbuf_.data(), parse_ec);
      bbuf_.consume(used);
      if (parse_ec == http::error::need_more || parse_ec == http::error::need_buffer) {
        parse_ec = {};
        break;
      }
      if (parse_ec || used == 0) break;
    }
    ec = co_await Flush(client_, buf, kBodyBuffer - body.size, chunked, rp.is_done());
    if (ec) co_return Step::kClientGone;
    if (parse_ec) {
      failure = "read response body: " + SysText(parse_ec);
      co_return Step::kBackendFailed;
    }
    while (!rp.is_done()) {
      body.data = buf;
      body.size = kBodyBuffer;
      SetDeadline(opt_.response_timeout, Watch::kBackend);
      std::tie(ec, std::ignore) = co_await http::async_read_some(*backend_, bbuf_, rp, kNoThrow);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        failure =
            timed_out_ ? "read response body: i/o timeout" : "read response body: " + SysText(ec);
        co_return Step::kBackendFailed;
      }
      std::size_t got = kBodyBuffer - body.size;
      if (got == 0 && !rp.is_done()) continue;
      SetDeadline(opt_.client_write_timeout, Watch::kClient);
      ec = co_await Flush(client_, buf, got, chunked, rp.is_done());
      if (ec) co_return Step::kClientGone;
    }
    co_return Step::kOk;
  }

  // Relays a 101 and then raw bytes both ways until either side closes.
  awaitable<bool> Tunnel(ResponseParser& rp, const std::string& upgrade,
                         const std::string& client_host) {
    auto& res = rp.get();
    std::string res_upgrade = UpgradeType(res);
    if (upgrade.empty() || !beast::iequals(res_upgrade, upgrade)) {
      log::Printf(
          "router: proxy error for {}: backend tried to switch protocol \"{}\" when \"{}\" "
          "was requested",
          client_host, res_upgrade, upgrade);
      CloseBackend();
      LocalResponse bad_gateway{502, {}, ""};
      co_await WriteLocal(bad_gateway, false, 11, false);
      co_return false;
    }
    RewriteSwitchHead(res, res_upgrade);
    out_.clear();
    AppendHead(out_, res);
    SetDeadline(opt_.client_write_timeout, Watch::kClient);
    error_code ec = co_await Flush(client_, nullptr, 0, false, true);
    if (ec) co_return false;
    std::size_t n = 0;
    // Bytes that arrived together with the heads belong to the new protocol.
    if (bbuf_.size() > 0) {
      std::tie(ec, n) = co_await asio::async_write(client_, bbuf_.data(), kNoThrow);
      if (ec) co_return false;
      bbuf_.clear();
    }
    if (cbuf_.size() > 0) {
      SetDeadline(opt_.response_timeout, Watch::kBackend);
      std::tie(ec, n) = co_await asio::async_write(*backend_, cbuf_.data(), kNoThrow);
      if (ec) co_return false;
      cbuf_.clear();
    }
    ClearDeadline();
    auto self = this->shared_from_this();
    asio::co_spawn(w_.io, Pump(self, *backend_, client_), asio::detached);
    co_await Pump(self, client_, *backend_);
    co_return false;
  }

  template <class From, class To>
  static awaitable<void> Pump(std::shared_ptr<Session> self, From& from, To& to) {
    auto buf = std::make_unique<char[]>(kTunnelBuffer);
    for (;;) {
      auto [ec, n] =
          co_await from.async_read_some(asio::buffer(buf.get(), kTunnelBuffer), kNoThrow);
      if (ec) break;
      std::tie(ec, n) = co_await asio::async_write(to, asio::buffer(buf.get(), n), kNoThrow);
      if (ec) break;
    }
    self->CloseClient();
    self->CloseBackend();
  }

  Worker& w_;
  const std::shared_ptr<ProxyServer::State> state_;
  const ClientSlot slot_;
  const ProxyOptions& opt_;
  Stream client_;
  const std::string client_address_;            // "ip:port"
  std::string_view client_ip_;                  // its ip part
  beast::flat_buffer cbuf_{kRequestHeadLimit};  // client bytes read and not yet parsed
  beast::flat_buffer bbuf_;                     // backend bytes read and not yet parsed
  FieldArena arena_;                            // the fields of this exchange's heads
  std::unique_ptr<char[]> body_buf_;            // one body piece on its way through
  std::string out_;  // a head on its way out, or what Send could not write
  std::optional<tcp::socket> backend_;

  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
  Watch watch_ = Watch::kClient;
  bool timed_out_ = false;
  bool done_ = false;
};

void StartSession(Worker& w, std::shared_ptr<ProxyServer::State> state, ClientSlot slot,
                  platform::UniqueFd fd, std::string client_address) {
  if (w.stopping || state->closed) return;
  tcp::socket socket(w.io);
  error_code ec;
  socket.assign(tcp::v4(), fd.get(), ec);
  if (ec) return;
  fd.release();  // the socket owns it now
  socket.set_option(tcp::no_delay(true), ec);
  socket.non_blocking(true, ec);  // Flush writes what the socket takes at once
  if (state->options.tls) {
    using TlsStream = ssl::stream<tcp::socket>;
    auto& ctx = *state->options.tls;
    TlsStream stream(std::move(socket), ctx);
    // Asio releases OpenSSL's record buffers whenever they run empty, which
    // costs an allocation and a free per record; a connection keeps them
    // (about 34 KiB) instead.
    SSL_clear_mode(stream.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    auto session = std::make_shared<Session<TlsStream>>(
        w, std::move(state), std::move(slot), std::move(stream), std::move(client_address));
    asio::co_spawn(w.io, Session<TlsStream>::Run(std::move(session)), asio::detached);
  } else {
    auto session = std::make_shared<Session<tcp::socket>>(
        w, std::move(state), std::move(slot), std::move(socket), std::move(client_address));
    asio::co_spawn(w.io, Session<tcp::socket>::Run(std::move(session)), asio::detached);
  }
}

awaitable<void> AcceptLoop(std::shared_ptr<ProxyServer::State> s) {
  auto& engine = *s->engine;
  asio::steady_timer backoff(s->home.io);
  std::optional<Error> failure;
  while (!s->closed && !failure) {
    auto [ec] = co_await s->acceptor.async_wait(tcp::acceptor::wait_read, kNoThrow);
    if (s->closed) break;
    if (ec) {
      failure = Error(ErrorKind::kInternal, "accept tcp " + s->address + ": " + SysText(ec));
      break;
    }
    for (int i = 0; i < kAcceptBatch; ++i) {
      auto accepted = platform::AcceptTcp(s->acceptor.native_handle());
      using platform::AcceptOutcome;
      if (accepted.outcome == AcceptOutcome::kNoneWaiting) break;
      if (accepted.outcome == AcceptOutcome::kPassing) continue;
      if (accepted.outcome == AcceptOutcome::kOutOfResources) {
        // Out of descriptors or memory: wait a little, then accept again.
        backoff.expires_after(std::chrono::milliseconds(50));
        co_await backoff.async_wait(kNoThrow);
        break;
      }
      if (accepted.outcome == AcceptOutcome::kFailed) {
        failure = Error(ErrorKind::kInternal, "accept tcp " + s->address + ": " + accepted.error);
        break;
      }
      auto slot = engine.Admit();
      if (!slot) continue;  // the connection closes with `accepted`
      Worker& w = engine.Pick();
      asio::post(w.io, [&w, s, slot = std::move(*slot), fd = std::move(accepted.fd),
                        addr = std::move(accepted.peer)]() mutable {
        StartSession(w, std::move(s), std::move(slot), std::move(fd), std::move(addr));
      });
    }
  }
  error_code ignored;
  s->acceptor.close(ignored);
  s->End(failure ? Status(Fail(std::move(*failure))) : Status());
}

// Closes up to `count` connections of this worker that have not brought a
// whole request head: those idle after a request first, then those in a
// handshake, waiting for a first byte or in the middle of a head; the longest
// waiting first in each kind.
void ShedWaiting(Worker& w, std::size_t count) {
  if (count == 0) return;
  std::vector<SessionBase*> waiting;
  w.sessions.ForEach([&](SessionBase* s) {
    if (s->waiting() != Waiting::kNo) waiting.push_back(s);
  });
  auto order = [](const SessionBase* a, const SessionBase* b) {
    bool a_idle = a->waiting() == Waiting::kIdle, b_idle = b->waiting() == Waiting::kIdle;
    if (a_idle != b_idle) return a_idle;
    return a->waiting_since() < b->waiting_since();
  };
  count = std::min(count, waiting.size());
  std::partial_sort(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(count),
                    waiting.end(), order);
  for (std::size_t i = 0; i < count; ++i) waiting[i]->Abort();
}

// Gives freed heap memory back to the system once a flood of connections
// has ended: after many connections closed, when those open have fallen to
// half of their peak. glibc keeps what a thread's heap freed (the buffers of
// thousands of connections) until a trim; a steady load never triggers it.
awaitable<void> TrimMemory(Worker& w, ProxyEngine::Impl& engine) {
  const auto period = engine.options.trim_interval;
  while (!w.stopping) {
    w.trim.expires_after(period);
    co_await w.trim.async_wait(kNoThrow);
    if (w.stopping) break;
    if (engine.closed.load(std::memory_order_relaxed) < kTrimAfterClosed) continue;
    std::size_t open = engine.clients.load(std::memory_order_relaxed);
    if (open > engine.peak.load(std::memory_order_relaxed) / 2) continue;
    engine.closed.store(0, std::memory_order_relaxed);
    engine.peak.store(open, std::memory_order_relaxed);
    malloc_trim(0);
  }
}

awaitable<void> SweepPool(Worker& w, std::chrono::milliseconds idle_timeout) {
  auto period = std::max<std::chrono::milliseconds>(idle_timeout / 2, std::chrono::seconds(1));
  while (!w.stopping) {
    w.sweep.expires_after(period);
    co_await w.sweep.async_wait(kNoThrow);
    if (w.stopping) break;
    auto now = Clock::now();
    for (auto it = w.pool.begin(); it != w.pool.end();) {
      auto& idle = it->second;
      std::erase_if(idle, [&](IdleConn& c) {
        if (now - c.since < idle_timeout && StillOpen(c.socket)) return false;
        error_code ignored;
        c.socket.close(ignored);
        return true;
      });
      it = idle.empty() ? w.pool.erase(it) : std::next(it);
    }
  }
}

}  // namespace

// ---- admission ----

std::optional<ClientSlot> ProxyEngine::Impl::Admit() {
  std::size_t open = clients.load(std::memory_order_relaxed);
  do {
    if (open >= max_clients) break;
  } while (!clients.compare_exchange_weak(open, open + 1, std::memory_order_relaxed));
  if (open + 1 >= shed_mark) {
    // Each thread closes an equal share of what is over the target.
    std::size_t over = std::min(open + 1, max_clients) - shed_target;
    std::size_t share = (over + workers.size() - 1) / workers.size();
    for (auto& worker : workers) {
      Worker* w = worker.get();
      if (w->shed_pending.exchange(true)) continue;
      asio::post(w->io, [w, share] {
        w->shed_pending = false;
        if (!w->stopping) ShedWaiting(*w, share);
      });
    }
  }
  if (open >= max_clients) return std::nullopt;
  if (open + 1 > peak.load(std::memory_order_relaxed)) {
    peak.store(open + 1, std::memory_order_relaxed);
  }
  return ClientSlot(clients, closed);
}

// ---- ListenSocket ----

ListenSocket::ListenSocket(platform::UniqueFd fd, int port, std::string address)
    : fd_(std::move(fd)), port_(port), address_(std::move(address)) {}

ListenSocket::ListenSocket(ListenSocket&&) noexcept = default;
ListenSocket& ListenSocket::operator=(ListenSocket&&) noexcept = default;
ListenSocket::~ListenSocket() = default;

int ListenSocket::Release() { return fd_.release(); }

Result<ListenSocket> ListenSocket::Open(std::string_view ipv4, int port) {
  auto socket = platform::ListenTcp4(ipv4, port);
  if (!socket) return Fail(std::move(socket.error()));
  return ListenSocket(std::move(socket->fd), socket->port,
                      std::string(ipv4) + ":" + std::to_string(socket->port));
}

// ---- ProxyEngine ----

ProxyEngine::ProxyEngine(ProxyOptions options) : impl_(std::make_shared<Impl>(options)) {
  int n = options.threads > 0 ? options.threads
                              : std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  for (int i = 0; i < n; ++i) {
    auto w = std::make_unique<Worker>();
    w->guard.emplace(w->io.get_executor());
    asio::co_spawn(w->io, SweepPool(*w, options.pool_idle_timeout), asio::detached);
    Worker* raw = w.get();
    w->thread = std::thread([raw] {
      for (;;) {
        try {
          raw->io.run();
          return;
        } catch (const std::exception& e) {
          log::Printf("router: proxy thread: {}", e.what());
        }
      }
    });
    impl_->workers.push_back(std::move(w));
  }
  if (options.trim_interval.count() > 0) {
    Worker& first = *impl_->workers.front();
    asio::co_spawn(first.io, TrimMemory(first, *impl_), asio::detached);
  }
}

ProxyEngine::~ProxyEngine() {
  std::vector<std::shared_ptr<ProxyServer::State>> servers;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& weak : impl_->servers) {
      if (auto s = weak.lock()) servers.push_back(std::move(s));
    }
  }
  for (auto& s : servers) s->Close();
  for (auto& w : impl_->workers) {
    Worker* raw = w.get();
    asio::post(raw->io, [raw] {
      raw->stopping = true;
      raw->sweep.cancel();
      raw->trim.cancel();
      raw->pool.clear();
      raw->sessions.ForEach([](SessionBase* s) { s->Abort(); });
    });
  }
  for (auto& w : impl_->workers) w->guard.reset();
  for (auto& w : impl_->workers) w->thread.join();
}

int ProxyEngine::threads() const { return static_cast<int>(impl_->workers.size()); }

std::size_t ProxyEngine::max_clients() const { return impl_->max_clients; }

// ---- ProxyServer ----

void ProxyServer::State::Close() {
  if (closed.exchange(true)) return;
  auto self = shared_from_this();
  asio::post(home.io, [self] {
    error_code ignored;
    self->acceptor.close(ignored);
  });
  for (auto& w : engine->workers) {
    Worker* raw = w.get();
    asio::post(raw->io, [raw, self] {
      raw->sessions.ForEach([&](SessionBase* s) {
        if (s->server() == self.get()) s->Abort();
      });
    });
  }
}

void ProxyServer::State::End(Status status) {
  if (options.on_end) options.on_end(status);
  std::lock_guard lock(mu);
  ended = true;
  if (!status) failure = status.error();
  cv.notify_all();
}

ProxyServer::ProxyServer(ProxyEngine& engine, ListenSocket socket, ServeOptions options)
    : port_(socket.port()), address_(socket.address()) {
  auto& impl = engine.impl_;
  if (options.tls) {
    SSL_CTX_set_alpn_select_cb(options.tls->native_handle(), SelectAlpn, nullptr);
  }
  state_ = std::make_shared<State>(impl, impl->Pick(), std::move(options), address_);
  {
    std::lock_guard lock(impl->mu);
    std::erase_if(impl->servers, [](const auto& weak) { return weak.expired(); });
    impl->servers.push_back(state_);
  }
  error_code ec;
  platform::UniqueFd fd(socket.Release());
  state_->acceptor.assign(tcp::v4(), fd.get(), ec);
  if (!ec) fd.release();  // the acceptor owns it now
  if (ec) {
    state_->closed = true;
    state_->End(Fail(ErrorKind::kInternal, "serve " + address_ + ": " + SysText(ec)));
    return;
  }
  asio::co_spawn(state_->home.io, AcceptLoop(state_), asio::detached);
}

ProxyServer::~ProxyServer() {
  Close();
  // Only waits for the end: how the server ended went to on_end already.
  (void)Wait();
}

void ProxyServer::Close() { state_->Close(); }

Status ProxyServer::Wait() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->ended; });
  if (state_->failure) return Fail(*state_->failure);
  return {};
}

}  // namespace zentrova::router
