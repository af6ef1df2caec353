// One client connection: its TLS handshake, its requests one after the
// other (answered here or forwarded to a backend, bodies streamed both
// ways), an upgraded connection's raw bytes, and the deadlines of each step.

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cstdint>
#include <utility>

#include "base/log.h"
#include "base/reach.h"
#include "platform/peer_account.h"
#include "platform/sockets.h"
#include "router/adopt_socket.h"
#include "router/engine.h"
#include "router/head.h"
#include "router/socket_read.h"
#include "router/tls_socket.h"

namespace zentrova::router {
namespace beast = boost::beast;
namespace ssl = asio::ssl;

namespace {

constexpr std::size_t kBodyBuffer = 32 * 1024;    // one piece of a relayed body
constexpr std::size_t kHeadBuffer = 4 * 1024;     // a backend's usual head and a small body
constexpr std::size_t kTunnelBuffer = 16 * 1024;  // one direction of an upgraded connection
// After an error answer, what the client still sends is read and dropped
// for this long, so that closing does not reset the connection before the
// client has read the answer.
constexpr std::chrono::milliseconds kLingerTime{2000};
// A connection over the cap has this long for its TLS handshake and its
// request head before it is answered 503 and closed.
constexpr std::chrono::milliseconds kRefusedHeadTime{2000};
// A connection over the cap whose head has come waits at most this long
// for the shedding passes its arrival asked for (each a turn of a worker's
// event loop), checking every kFreedPlacePoll.
constexpr std::chrono::milliseconds kFreedPlaceWait{200};
constexpr std::chrono::milliseconds kFreedPlacePoll{1};
// How often a request waiting for a server's move asks the routes again.
constexpr std::chrono::milliseconds kMovePoll{10};
// Retry-After of the 503 over the cap, in seconds.
constexpr std::string_view kRetryAfter = "2";

// kForwardedHttpsAddress, as the backend connections name it.
const asio::ip::address_v4 kHttpsAddress = asio::ip::make_address_v4(kForwardedHttpsAddress);
// The bound for sending TLS's closing alert: a client that reads nothing
// more does not keep its connection for a full write time-out.
constexpr std::chrono::milliseconds kCloseNotifyTime{2000};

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
  static constexpr bool kTls = std::is_same_v<Stream, TlsSocket>;

  // `stream` makes the client's stream in place (a TlsSocket does not move).
  template <class... StreamArgs>
  Session(Worker& worker, std::shared_ptr<ProxyServer::State> state, ClientSlot slot,
          Admission admission, std::string client_address, StreamArgs&&... stream)
      : SessionBase(state.get(), std::move(slot), admission),
        w_(worker),
        state_(std::move(state)),
        opt_(state_->engine->options),
        client_(std::forward<StreamArgs>(stream)...),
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
      if constexpr (kTls) {
        if (self->close_with_alert_) co_await self->SendCloseNotify();
      }
    }
    self->Abort();
  }

  // False when the client's stream could not be made (TLS without memory).
  bool Valid() {
    if constexpr (kTls) return client_.valid();
    return true;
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

  // ---- the streams' operations ----

  // One read of what is there, and a write of all of `buffers` (for TLS a
  // single buffer: one record, one write), whichever the stream. Not
  // coroutines of their own: each gives its stream's awaitable.
  template <class S>
  static awaitable<std::tuple<error_code, std::size_t>> ReadSome(S& s, asio::mutable_buffer b) {
    if constexpr (std::is_same_v<S, TlsSocket>) {
      return s.ReadSome(b);
    } else {
      return ReadSocket(s, b);
    }
  }
  template <class S, class Buffers>
  static awaitable<std::tuple<error_code, std::size_t>> WriteAll(S& s, const Buffers& buffers) {
    if constexpr (std::is_same_v<S, TlsSocket>) {
      static_assert(std::is_convertible_v<Buffers, asio::const_buffer>);
      return s.Write(buffers);
    } else {
      return asio::async_write(s, buffers, kNoThrow);
    }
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
        std::tie(ec, std::ignore) = co_await WriteAll(s, rest);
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
    if constexpr (std::is_same_v<S, tcp::socket>) {
      if (!ec && sent < total) {
        beast::buffers_suffix<std::array<asio::const_buffer, 3>> rest(pieces);
        rest.consume(sent);
        std::tie(ec, std::ignore) = co_await asio::async_write(s, rest, kNoThrow);
      }
    } else {
      // One of the pieces holds it all.
      std::tie(ec, std::ignore) =
          co_await WriteAll(s, pieces[0].size() > 0 ? pieces[0] : pieces[1]);
    }
    out_.clear();
    co_return ec;
  }

  // ---- reading ----

  // Parses what `buf` holds into `p`, reading more from `s` whenever the
  // parser needs more, until the head is whole (`head`) or a piece of the
  // body was given (or the body buffer is full: need_buffer). Beast's
  // async_read_header and async_read_some, without their composed
  // operation's extra turn of the event loop when the buffer already holds
  // enough. The same errors: end_of_stream when the peer closed before the
  // message's first byte, partial_message when it closed inside a head,
  // buffer_overflow when the buffer is full and the parser needs more, the
  // parser's and the stream's own. The count is of the bytes parsed.
  template <class S, bool isRequest>
  static awaitable<std::tuple<error_code, std::size_t>> Read(S& s, beast::flat_buffer& buf,
                                                             Parser<isRequest>& p, bool head) {
    std::size_t parsed = 0;
    error_code ec;
    for (;;) {
      if (buf.size() > 0) {
        std::size_t used = p.put(buf.data(), ec);
        parsed += used;
        buf.consume(used);
        if (ec != http::error::need_more && (ec || !head || p.is_header_done())) {
          co_return std::tuple{ec, parsed};
        }
        ec = {};
      }
      // As Beast sizes a read: the buffer's free capacity, at least 512
      // bytes, at most 64 KiB, never beyond the buffer's limit.
      const std::size_t room = buf.max_size() - buf.size();
      if (room == 0) co_return std::tuple{error_code(http::error::buffer_overflow), parsed};
      const std::size_t size = std::min(std::max<std::size_t>(512, buf.capacity() - buf.size()),
                                        std::min<std::size_t>(room, 65536));
      auto [read_ec, n] = co_await ReadSome(s, buf.prepare(size));
      buf.commit(n);
      if (read_ec == asio::error::eof) {
        if (!p.got_some()) co_return std::tuple{error_code(http::error::end_of_stream), parsed};
        // A body that ends with the connection ends here; a head does not.
        p.put_eof(ec);
        co_return std::tuple{ec, parsed};
      }
      if (read_ec) co_return std::tuple{read_ec, parsed};
    }
  }

  // ---- client side ----

  awaitable<bool> Handshake() {
    if constexpr (kTls) {
      SetWaiting(Waiting::kHandshake);
      SetDeadline(
          refused() ? std::min(opt_.handshake_timeout, kRefusedHeadTime) : opt_.handshake_timeout,
          Watch::kClient);
      const error_code ec = co_await client_.Handshake();
      if (ec) {
        if (ec != asio::error::eof && ec != asio::error::connection_reset && !done_) {
          const std::string error = timed_out_ ? std::string("i/o timeout") : SysText(ec);
          Failures().Note(fmt::format("TLS handshakes from {} failed: {}", client_ip_, error), [&] {
            return fmt::format("router: TLS handshake error from {}: {}", client_address_, error);
          });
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
      // An idle connection's time-out cancels the read: TLS then ends with
      // its alert (Run), as after a last answer.
      SetDeadline(first ? HeadTime() : opt_.idle_timeout,
                  first ? Watch::kClient : Watch::kClientRead);
      SetWaiting(first ? Waiting::kFirstByte : Waiting::kIdle);
      auto [ec, n] = co_await ReadSome(client_, cbuf_.prepare(4096));
      if (ec) {
        close_with_alert_ = !first && timed_out_;
        co_return false;
      }
      cbuf_.commit(n);
    }
    SetWaiting(Waiting::kHead);
    // The last exchange's parsers are gone with its coroutine frames.
    arena_.Reset();
    RequestParser parser(arena_);
    SetDeadline(HeadTime(), Watch::kClient);
    auto [ec, n] = co_await Read(client_, cbuf_, parser, true);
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
    if (refused() && !co_await TakeFreedPlace()) {
      co_await Refuse(503);
      co_return false;
    }

    auto& req = parser.get();
    if (int status = FramingRefusal(req); status != 0) {
      co_await Refuse(status);
      co_return false;
    }
    if (int status = TakeTargetAuthority(req); status != 0) {
      co_await Refuse(status);
      co_return false;
    }
    auto dispatch = [&]() -> Decision {
      try {
        RequestHead head(req.method_string, req.target, req.fields.Value(http::field::host),
                         client_address_, kTls, &req.fields, ServerName());
        return state_->options.dispatch(head);
      } catch (const std::exception& e) {
        log::Printf("router: dispatch failed: {}", e.what());
        return LocalResponse{500, {}, ""};
      }
    };
    Decision decision = dispatch();
    if (auto* fwd = std::get_if<Forward>(&decision); fwd && fwd->moving) {
      decision = co_await AwaitMove(dispatch);
    }
    if (auto* fwd = std::get_if<Forward>(&decision)) {
      co_return co_await DoForward(parser, *fwd, dispatch);
    }

    auto& local = std::get<LocalResponse>(decision);
    // An unread request body would be taken for the next request: close.
    bool keep_alive = parser.keep_alive() && parser.is_done();
    bool written =
        co_await WriteLocal(local, req.method == http::verb::head, req.version, keep_alive);
    close_with_alert_ = written && !keep_alive;
    co_return written&& keep_alive;
  }

  // A connection that came over the cap, its head read: the shedding its
  // arrival asked for may have closed waiting connections meanwhile. Takes
  // a freed place once the passes asked by now have run (kFreedPlaceWait at
  // most; later ones, which a flood of newcomers keeps asking for, are not
  // waited for), and is then served as any other; false when none was
  // freed, as when every connection is in an exchange.
  awaitable<bool> TakeFreedPlace() {
    ProxyEngine::Impl& engine = *state_->engine;
    const Clock::time_point until = Clock::now() + kFreedPlaceWait;
    const std::vector<std::uint64_t> asked = engine.ShedPassesAsked();
    std::optional<asio::steady_timer> pause;
    for (;;) {
      // Read before the look at the cap: a pass seen run has freed its places.
      const bool passes_left = engine.ShedPassesLeft(asked);
      if (auto slot = engine.AdmitFreed()) {
        slot->AssignTo(w_.clients);
        Admitted(std::move(*slot));
        co_return true;
      }
      if (!passes_left || done_ || Clock::now() >= until) co_return false;
      if (!pause) pause.emplace(w_.io);
      pause->expires_after(kFreedPlacePoll);
      co_await pause->async_wait(kNoThrow);
    }
  }

  // A request for a server moving to another port: dispatched again every
  // kMovePoll until the move has ended (at most kMoveWait), then forwarded
  // where the routes say.
  template <class Dispatch>
  awaitable<Decision> AwaitMove(const Dispatch& dispatch) {
    ClearDeadline();  // the wait is bounded here
    const Clock::time_point until = Clock::now() + kMoveWait;
    asio::steady_timer pause(w_.io);
    for (;;) {
      pause.expires_after(kMovePoll);
      co_await pause.async_wait(kNoThrow);
      Decision decision = dispatch();
      auto* fwd = std::get_if<Forward>(&decision);
      if (fwd == nullptr || !fwd->moving || done_ || Clock::now() >= until) {
        if (fwd != nullptr) fwd->moving = false;
        co_return decision;
      }
    }
  }

  // How long a request head may take to arrive.
  std::chrono::milliseconds HeadTime() const {
    return refused() ? std::min(opt_.header_timeout, kRefusedHeadTime) : opt_.header_timeout;
  }

  log::RateLimitedLog& Failures() { return state_->engine->failures; }

  void NoteProxyError(std::string_view host, std::string_view failure) {
    Failures().Note(fmt::format("requests to {} failed: {}", host, failure),
                    [&] { return fmt::format("router: proxy error for {}: {}", host, failure); });
  }

  // The server name of the TLS client's hello, "" when none.
  std::string_view ServerName() {
    if constexpr (kTls) {
      const char* name = SSL_get_servername(client_.native_handle(), TLSEXT_NAMETYPE_host_name);
      if (name) return name;
    }
    return {};
  }

  // Ends TLS after the connection's last answer with a close_notify alert,
  // without waiting for the client's: a client that reads to the end tells
  // the end of the answer from a cut only by it, and an OpenSSL client drops
  // the session it would resume on the next connection when the connection
  // ends without one.
  awaitable<void> SendCloseNotify() {
    SetDeadline(std::min(opt_.client_write_timeout, kCloseNotifyTime), Watch::kClient);
    // Counted as received, so that the shutdown ends once the alert is sent.
    SSL_set_shutdown(client_.native_handle(), SSL_RECEIVED_SHUTDOWN);
    co_await client_.Shutdown();
  }

  // Answers an error and ends the connection: the answer is written (over
  // TLS with the closing alert after it), the
  // sending side shut, and what the client still sends read and dropped
  // until it closes or kLingerTime has passed, so that the close does not
  // reset the connection before the client has read the answer. A
  // lingering connection may be shed, unless it came over the cap.
  awaitable<void> Refuse(int status) {
    LocalResponse res{status, {}, RefusalText(status)};
    if (status == 503) res.headers.emplace_back("Retry-After", kRetryAfter);
    if (!co_await WriteLocal(res, false, 11, false)) co_return;
    SetWaiting(Waiting::kLinger);
    if constexpr (kTls) co_await SendCloseNotify();
    auto& socket = beast::get_lowest_layer(client_);
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    SetDeadline(kLingerTime, Watch::kClient);
    cbuf_.clear();
    std::array<char, 4096> drop;
    for (;;) {
      std::tie(ec, std::ignore) = co_await ReadSocket(socket, asio::buffer(drop));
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

  template <class Dispatch>
  awaitable<bool> DoForward(RequestParser& parser, Forward& fwd, const Dispatch& dispatch) {
    const ForwardInputs inputs{client_ip_, kTls, &fwd};
    const ForwardedRequest sent = RewriteRequestHead(parser, inputs);
    const std::string& client_host = sent.host;

    std::optional<ResponseParser> rp;
    std::string failure;
    bool continue_sent = false;
    // Nothing accepts connections on the port (or not the web server that
    // should): the stopped server's page.
    bool port_refused = false;
    bool answered = false;  // some of a response came
    bool retried = false;   // went once more without a move
    const Clock::time_point give_up = Clock::now() + kMoveWait;
    for (;;) {
      for (int attempt = 0;; ++attempt) {
        bool reused = false;
        failure = co_await ConnectBackend({fwd.port, fwd.https_address},
                                          /*use_pool=*/attempt == 0, sent.retryable,
                                          /*web_server=*/fwd.refused_page != nullptr, reused,
                                          port_refused);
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
            Failures().Note(
                fmt::format("request bodies for {} too slow, connections closed", client_host),
                [&] {
                  return fmt::format(
                      "router: request body from {} for {} too slow, connection closed",
                      client_address_, client_host);
                });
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
        step = co_await ReadResponseHead(rp, sent, got, failure);
        if (step == Step::kClientGone) co_return false;
        if (step == Step::kOk) break;
        if (may_retry && got == 0 && !timed_out_) continue;
        answered = got > 0;
        break;
      }
      // An idempotent request without a body that got nothing back goes
      // again: once when the server's connection was cut under it (a worker
      // its master ended), and after each move of the server to another port
      // that stopped it, to where it answers now. Nothing listening is no
      // cut: the stopped page.
      if (failure.empty() || answered || !sent.retryable || timed_out_ || done_ ||
          Clock::now() >= give_up) {
        break;
      }
      Decision again = dispatch();
      auto* next = std::get_if<Forward>(&again);
      if (next != nullptr && next->moving) {
        // As often as the server moves on (changes in quick succession),
        // within kMoveWait.
        again = co_await AwaitMove(dispatch);
        next = std::get_if<Forward>(&again);
      } else if (port_refused || std::exchange(retried, true)) {
        break;
      }
      if (next == nullptr) break;
      CloseBackend();
      backend_.reset();
      fwd = std::move(*next);
      port_refused = false;
    }
    if (!failure.empty()) {
      NoteProxyError(client_host, failure);
      CloseBackend();
      backend_.reset();
      bool keep_alive = sent.keep_alive && parser.is_done();
      LocalResponse bad_gateway{502, {}, ""};
      if (port_refused && fwd.refused_page) {
        bad_gateway.headers = {{"Content-Type", "text/html; charset=utf-8"},
                               {"Cache-Control", "no-store"},
                               {"X-Content-Type-Options", "nosniff"}};
        bad_gateway.body = *fwd.refused_page;
      }
      bool written = co_await WriteLocal(bad_gateway, sent.head, sent.version, keep_alive);
      close_with_alert_ = written && !keep_alive;
      co_return written&& keep_alive;
    }

    if (rp->get().status == 101) {
      co_return co_await Tunnel(*rp, sent.upgrade, client_host);
    }
    const ResponseFraming framing = RewriteResponseHead(*rp, sent, inputs);
    Step step = co_await RelayResponse(*rp, framing.has_body, framing.chunked, failure);
    if (step == Step::kBackendFailed) {
      NoteProxyError(client_host, failure);
    }
    if (step == Step::kOk && framing.reusable && rp->is_done() && parser.is_done() &&
        bbuf_.size() == 0) {
      ReleaseBackend({fwd.port, fwd.https_address});
    } else {
      CloseBackend();
      backend_.reset();
    }
    // A large head's buffer is not kept for the next exchange.
    if (bbuf_.size() == 0 && bbuf_.capacity() > kBodyBuffer) bbuf_.shrink_to_fit();
    const bool keep_alive = framing.keep_alive && parser.is_done();
    close_with_alert_ = step == Step::kOk && !keep_alive;
    co_return step == Step::kOk&& keep_alive;
  }

  // Takes a pooled connection to the backend or connects a new one; returns
  // the error text, empty on success. `port_refused`: the port refused a new
  // connection (nothing listens there), or, for a `web_server`'s port, what
  // accepted it is not the server Zentrova runs there. `may_resend`: the
  // request may go again on another connection when a kept one turns out
  // closed, so a kept one is taken on what the event loop has seen of it
  // (UpstreamPool::Take).
  awaitable<std::string> ConnectBackend(BackendAddress to, bool use_pool, bool may_resend,
                                        bool web_server, bool& reused, bool& port_refused) {
    const int port = to.port;
    port_refused = false;
    if (backend_) {
      CloseBackend();
      backend_.reset();
    }
    bbuf_.clear();
    // Room for a usual response head and a small body; a body read in pieces
    // gets more (RelayResponse). A read takes no more than the free capacity.
    bbuf_.reserve(kHeadBuffer);
    backend_generation_ = w_.pool.generation();
    if (use_pool) {
      if (auto pooled = w_.pool.Take(to, Clock::now(), /*ask_socket=*/!may_resend)) {
        backend_.emplace(std::move(*pooled));
        reused = true;
        co_return std::string();
      }
    }
    const asio::ip::address_v4 address =
        to.https_address ? kHttpsAddress : asio::ip::address_v4::loopback();
    std::string where = "dial tcp " + address.to_string() + ":" + std::to_string(port);
    auto fd = platform::NewTcp4Socket();
    if (!fd) co_return where + ": " + fd.error().message();
    backend_.emplace(w_.io);
    error_code ec;
    // Non-blocking: Flush writes what the socket takes at once.
    AdoptConnected(*backend_, std::move(*fd), ec);
    if (ec) {
      backend_.reset();
      co_return where + ": " + SysText(ec);
    }
    SetDeadline(opt_.connect_timeout, Watch::kBackend);
    tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    std::tie(ec) = co_await backend_->async_connect(endpoint, kNoThrow);
    if (ec) {
      port_refused = !timed_out_ && ec == asio::error::connection_refused;
      std::string text = timed_out_ ? "i/o timeout" : "connect: " + SysText(ec);
      CloseBackend();
      backend_.reset();
      co_return where + ": " + text;
    }
    if (std::string foreign = ForeignBackend(backend_->native_handle(), port); !foreign.empty()) {
      CloseBackend();
      backend_.reset();
      port_refused = web_server;
      co_return where + ": " + foreign;
    }
    // The forwarded-HTTPS address is checked by the port's listeners on
    // 127.0.0.1: the server that listens there binds both or does not start.
    if (web_server && state_->engine->web_server_check) {
      std::string foreign = co_await ForeignWebServer(port);
      if (!foreign.empty()) {
        CloseBackend();
        backend_.reset();
        port_refused = !timed_out_ && !done_;
        co_return where + ": " + foreign;
      }
    }
    backend_->set_option(tcp::no_delay(true), ec);
    platform::ReportUnread(backend_->native_handle());  // for ReadSocket
    co_return std::string();
  }

  // Why the new backend connection `fd` to `port` must not be used: the
  // socket that accepted it belongs to an account not among the backends'
  // own; empty when it may. Asked of the connection itself first: another
  // account's server may accept once and close its listener before the
  // question. A connection not accepted yet has no socket of its own: it
  // waits in the queue of a listener, whose accounts are asked, and there
  // must be one.
  std::string ForeignBackend(int fd, int port) const {
    const std::vector<unsigned>& allowed = opt_.backend_accounts;
    if (allowed.empty()) return {};
    auto foreign = [&](unsigned account) {
      return "the port is held by the account " + platform::AccountName(account) +
             ", not by a server of Zentrova";
    };
    auto owner = platform::LoopbackPeerAccount(fd);
    if (owner) {
      if (std::ranges::find(allowed, *owner) == allowed.end()) return foreign(*owner);
      return {};
    }
    if (owner.error().kind() != ErrorKind::kNotFound) {
      return "cannot tell who answers: " + owner.error().message();
    }
    auto holders = platform::LoopbackListenerAccounts(port);
    if (!holders) return "cannot tell who listens: " + holders.error().message();
    if (holders->empty()) return "nothing listens there any more";
    for (unsigned account : *holders) {
      if (std::ranges::find(allowed, account) == allowed.end()) return foreign(account);
    }
    return {};
  }

  // Why the new backend connection to a web server's `port` must not be
  // used: the sockets listening there are not the server's Zentrova runs
  // (WebServerCheck, whose question runs off this thread while the session
  // waits); empty when they are.
  awaitable<std::string> ForeignWebServer(int port) {
    auto listeners = platform::LoopbackListenerInodes(port);
    if (!listeners) co_return "cannot tell who listens: " + listeners.error().message();
    if (listeners->empty()) co_return "nothing listens there any more";
    WebServerCheck& check = *state_->engine->web_server_check;
    std::optional<bool> ours = check.Known(port, *listeners);
    if (!ours) {
      ours = co_await asio::co_spawn(check.executor(), check.Ask(port, std::move(*listeners)),
                                     asio::use_awaitable);
      // The connect's deadline ran on meanwhile.
      if (done_ || timed_out_) co_return "i/o timeout";
    }
    if (*ours) co_return std::string();
    co_return "the port is not held by the web server Zentrova runs there";
  }

  void ReleaseBackend(BackendAddress to) {
    if (w_.stopping) {
      CloseBackend();
      backend_.reset();
      return;
    }
    w_.pool.Put(to, std::move(*backend_), Clock::now(), backend_generation_);
    backend_.reset();
  }

  char* BodyBuffer() {
    if (!body_buf_) body_buf_ = std::make_unique<char[]>(kBodyBuffer);
    return body_buf_.get();
  }

  // Writes the request head and streams its body from the client.
  awaitable<Step> SendRequest(RequestParser& parser, bool send_continue, std::string& failure) {
    auto& body = parser.body();
    const bool chunked = parser.chunked();
    out_.clear();
    AppendHead(out_, parser.get());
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
      std::tie(ec, std::ignore) = co_await WriteAll(client_, asio::buffer(kContinue));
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
      std::tie(ec, std::ignore) = co_await Read(client_, cbuf_, parser, false);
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

  // Reads the final response head (or a 101), relaying the interim heads
  // before it to the client (RelaysInterimHead) and dropping each one's
  // fields once it is handled. The heads together may take
  // kResponseHeadLimit bytes, with at most kMaxInterimHeads interim ones,
  // and the response time-out runs from the request's end over all of them:
  // a backend that keeps sending interim heads is cut off as one that sends
  // nothing. `got` is the number of response bytes received; kOk,
  // kClientGone or kBackendFailed (with `failure`).
  awaitable<Step> ReadResponseHead(std::optional<ResponseParser>& rp, const ForwardedRequest& sent,
                                   std::size_t& got, std::string& failure) {
    const FieldArena::Mark request_fields = arena_.Position();
    const Clock::time_point deadline = Clock::now() + opt_.response_timeout;
    std::uint32_t head_bytes = 0;
    for (int interim = 0;; ++interim) {
      rp.reset();
      arena_.Rewind(request_fields);
      rp.emplace(arena_);
      if (sent.head) rp->skip(true);
      rp->header_limit(kResponseHeadLimit - head_bytes);
      SetDeadlineAt(deadline, Watch::kBackend);
      auto [ec, n] = co_await Read(*backend_, bbuf_, *rp, true);
      got += n + bbuf_.size();
      if (ec) {
        failure =
            timed_out_ ? "timeout awaiting response headers" : "read response: " + SysText(ec);
        co_return Step::kBackendFailed;
      }
      const unsigned status = rp->get().status;
      if (status >= 200 || status == 101) co_return Step::kOk;
      if (status < 100) {
        failure = "malformed response: status " + std::to_string(status);
        co_return Step::kBackendFailed;
      }
      if (interim == kMaxInterimHeads) {
        failure = fmt::format("read response: more than {} interim responses", kMaxInterimHeads);
        co_return Step::kBackendFailed;
      }
      head_bytes += static_cast<std::uint32_t>(std::min<std::size_t>(n, kResponseHeadLimit));
      if (RelaysInterimHead(status, sent.version)) {
        RewriteInterimHead(rp->get());
        out_.clear();
        AppendHead(out_, rp->get());
        SetDeadline(opt_.client_write_timeout, Watch::kClient);
        if (co_await Flush(client_, nullptr, 0, false, true)) co_return Step::kClientGone;
      }
    }
  }

  // Writes the response head to the client and streams the body from the
  // backend, as chunks when `chunked`.
  awaitable<Step> RelayResponse(ResponseParser& rp, bool has_body, bool chunked,
                                std::string& failure) {
    auto& body = rp.body();
    out_.clear();
    AppendHead(out_, rp.get());
    SetDeadline(opt_.client_write_timeout, Watch::kClient);
    error_code ec;
    if (!has_body || rp.is_done()) {
      ec = co_await Flush(client_, nullptr, 0, has_body && chunked, true);
      co_return ec ? Step::kClientGone : Step::kOk;
    }
    // Body bytes that arrived with the head leave in the same write as the
    // head; a body that is not there yet does not hold the head back. Unless
    // they go as a chunk, they are parsed onto the head's end: a small
    // answer needs no body buffer.
    const std::size_t head_size = out_.size();
    char* buf = nullptr;
    if (chunked) {
      buf = BodyBuffer();
      body.data = buf;
      body.size = kBodyBuffer;
    } else {
      out_.resize(head_size + std::min(bbuf_.size(), kBodyBuffer));
      body.data = out_.data() + head_size;
      body.size = out_.size() - head_size;
    }
    const std::size_t room = body.size;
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
    if (chunked) {
      ec = co_await Flush(client_, buf, room - body.size, true, rp.is_done());
    } else {
      out_.resize(out_.size() - body.size);
      ec = co_await Flush(client_, nullptr, 0, false, rp.is_done());
    }
    if (ec) co_return Step::kClientGone;
    if (parse_ec) {
      failure = "read response body: " + SysText(parse_ec);
      co_return Step::kBackendFailed;
    }
    if (!rp.is_done()) {
      buf = BodyBuffer();
      bbuf_.reserve(kBodyBuffer);
    }
    while (!rp.is_done()) {
      body.data = buf;
      body.size = kBodyBuffer;
      SetDeadline(opt_.response_timeout, Watch::kBackend);
      std::tie(ec, std::ignore) = co_await Read(*backend_, bbuf_, rp, false);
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
    std::string res_upgrade = UpgradeType(res.fields);
    if (upgrade.empty() || !beast::iequals(res_upgrade, upgrade)) {
      NoteProxyError(
          client_host,
          fmt::format("backend tried to switch protocol \"{}\" when \"{}\" was requested",
                      res_upgrade, upgrade));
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
      std::tie(ec, n) = co_await WriteAll(client_, bbuf_.data());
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
      auto [ec, n] = co_await ReadSome(from, asio::buffer(buf.get(), kTunnelBuffer));
      if (ec) break;
      std::tie(ec, n) = co_await WriteAll(to, asio::buffer(buf.get(), n));
      if (ec) break;
    }
    self->CloseClient();
    self->CloseBackend();
  }

  Worker& w_;
  const std::shared_ptr<ProxyServer::State> state_;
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
  std::uint64_t backend_generation_ = 0;  // the pool's, before backend_ was taken or made

  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
  Watch watch_ = Watch::kClient;
  bool timed_out_ = false;
  bool done_ = false;
  // TLS ends with its closing alert: the last exchange's answer was written
  // whole and the connection ends after it, or the connection stayed idle
  // after an answer for the idle time-out.
  bool close_with_alert_ = false;
};

}  // namespace

void StartSession(Worker& w, std::shared_ptr<ProxyServer::State> state, ClientSlot slot,
                  platform::UniqueFd fd, std::string client_address, Admission admission) {
  if (w.stopping || state->closed) return;
  tcp::socket socket(w.io);
  error_code ec;
  // Non-blocking: Flush writes what the socket takes at once.
  AdoptConnected(socket, std::move(fd), ec);
  if (ec) return;
  if (!state->accepted_no_delay) socket.set_option(tcp::no_delay(true), ec);
  if (state->options.tls) {
    asio::ssl::context* ctx = state->TlsContext(w);  // this thread's
    if (!ctx) return;
    auto session = std::make_shared<Session<TlsSocket>>(w, std::move(state), std::move(slot),
                                                        admission, std::move(client_address),
                                                        std::move(socket), ctx->native_handle());
    if (!session->Valid()) return;
    asio::co_spawn(w.io, Session<TlsSocket>::Run(std::move(session)), asio::detached);
  } else {
    auto session =
        std::make_shared<Session<tcp::socket>>(w, std::move(state), std::move(slot), admission,
                                               std::move(client_address), std::move(socket));
    asio::co_spawn(w.io, Session<tcp::socket>::Run(std::move(session)), asio::detached);
  }
}

}  // namespace zentrova::router
