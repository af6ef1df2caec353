#include "httpx/server.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/transfer_coding.h"
#include "httpx/error_text.h"
#include "httpx/thread_pool.h"
#include "platform/peer_account.h"
#include "platform/sockets.h"

namespace zentrova::httpx {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint64_t kBodyLimit = 16 * 1024 * 1024;
// Beast stores a field of at most 64 KiB and throws from inside a read for a
// longer one; a head bound well below that keeps every field under it.
constexpr std::uint32_t kHeaderLimit = 32 * 1024;
// The bytes a connection holds read and not yet parsed. The parser bounds
// the head it has seen, not what a read brings beyond it (a read asks for up
// to 64 KiB); with the buffer capped at the head limit, a head and whatever
// came after it never take more, however the bytes arrive.
constexpr std::size_t kReadBufferLimit = kHeaderLimit;
constexpr std::size_t kReadChunk = 4096;
// The pause before accepting again when the process is out of descriptors.
constexpr std::chrono::milliseconds kAcceptBackoff{50};

Request ToRequest(http::request<http::string_body>&& req) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  std::string_view target = r.target;
  auto q = target.find('?');
  // Routes match the path as sent: decoded, "/v1%2Fhealth" would reach
  // "/v1/health" past anything that looks at the target.
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  for (const auto& field : req) r.headers.Add(field.name_string(), field.value());
  r.body = std::move(req.body());
  return r;
}

// The values of every Transfer-Encoding field, for TransferCodingRefusal.
std::vector<std::string_view> TransferCodings(const http::fields& fields) {
  std::vector<std::string_view> values;
  auto range = fields.equal_range(http::field::transfer_encoding);
  for (auto it = range.first; it != range.second; ++it) values.push_back(it->value());
  return values;
}

// The peer went away or missed a time-out: nothing to answer.
bool PeerGone(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == beast::error::timeout ||
         ec == asio::error::operation_aborted;
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  class Connection;

  Impl(Handler h, ServerOptions o)
      : handler(std::move(h)),
        options(o),
        acceptor(io),
        pool(std::in_place, ThreadPoolOptions{.max_threads = o.max_handlers,
                                              .idle_timeout = o.handler_idle_timeout,
                                              .name = "api-handler"}),
        backoff(io) {}

  void Accept() {
    acceptor.async_wait(
        tcp::acceptor::wait_read,
        [self = shared_from_this()](beast::error_code ec) { self->OnReadable(ec); });
  }

  void OnReadable(beast::error_code ec);
  // What the accept does with a client, by its account.
  enum class Vetted {
    kAdmitted,
    kRefused,  // another account's, or one that cannot be looked up: closed
    // The look-up ran out of descriptors or memory: answered 503, never
    // taken for a stranger's.
    kBusy,
  };
  // The client's account when ServerOptions::admit_account lets it in;
  // refused (logged, once per account) when it does not, or cannot be
  // looked up.
  Vetted Vet(int fd, std::optional<unsigned>& account);
  // Takes an accepted socket in, within the connection bound; a busy one
  // gets 503 to its first request.
  void Admit(platform::UniqueFd fd, std::optional<unsigned> account, bool busy = false);
  // Takes in the sockets that wait for room, as far as shedding makes it.
  void AdmitWaiting();
  // Closes the connection idle the longest, else the one whose head began
  // the earliest; false when every connection has a whole request head.
  bool ShedOne();
  // After a listener failure: connections without a whole request head
  // close now, the others after their reply, so that Serve returns.
  void Drain();

  // Constant after construction.
  const Handler handler;
  const ServerOptions options;

  asio::io_context io;  // handler threads post their replies to it
  // Set up by Listen; then the Serve thread's, which also closes it for Close.
  tcp::acceptor acceptor;
  tcp protocol = tcp::v4();
  std::atomic<bool> closed{false};
  std::atomic<bool> serving{false};
  int port = 0;

  // The handlers' threads, kept for the next requests; ended (and joined)
  // before Serve returns. Only the Serve thread gives it work.
  std::optional<ThreadPool> pool;

  // The Serve thread's alone.
  asio::steady_timer backoff;
  std::string failure;
  std::set<unsigned> refused_logged;  // accounts whose closed connection was logged
  bool busy_logged = false;           // since the last look-up that worked
  int open = 0;                       // connections not yet closed
  // The connections that may be shed at the bound, oldest first. `idle`:
  // after a reply, nothing of a next request read yet. `heads`: reading a
  // request head, since the accept for a connection's first one, since its
  // first byte for a later one. A connection with a whole head (its body
  // being read, its handler running, its reply being written) is in neither.
  std::list<Connection*> idle;
  std::list<Connection*> heads;
  // Accepted at the bound while the only connections that could make room
  // were held by handler threads waiting for a next request: those were
  // told to give theirs back, and these are taken in as they come back.
  struct Waiting {
    tcp::socket socket;
    std::optional<unsigned> account;
    bool busy = false;
  };
  std::vector<Waiting> waiting;
  size_t owed = 0;                    // give-backs told and, as far as known, not yet come
  std::atomic<bool> draining{false};  // read by handler threads too
};

// One connection, driven by completions on the Serve thread, or held by a
// handler thread from its request's handler until it gives the connection
// back through a post. While a handler thread holds it, the Serve thread
// does nothing with it: it is in neither shedding list and has no operation
// or time-out pending; the holder alone touches its members and socket.
//
// The holder writes the reply itself and, while the client keeps sending,
// reads, parses and handles the next request in place: a connection that is
// busy costs no hand-over between threads per request. Anything out of the
// plain case (a reply the socket does not take at once, a head or body not
// whole in what has come, a malformed one, 100-continue, no next request
// within next_request_wait, a Run that needs the thread) goes back to the Serve
// thread as it stands, which takes it on as if it had read it itself: the
// time-outs and limits stay the Serve thread's.
class Server::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `account`: the client's, when the accept already looked it up; `busy`:
  // the accept could not look it up for want of descriptors, and the
  // request is answered 503.
  Connection(std::shared_ptr<Impl> server, tcp::socket socket, std::optional<unsigned> account,
             bool busy = false)
      : server_(std::move(server)),
        stream_(std::move(socket)),
        fd_(stream_.socket().native_handle()),
        buffer_(kReadBufferLimit),
        busy_(busy),
        account_known_(account.has_value()),
        account_(account) {
    ++server_->open;
  }
  ~Connection() {
    Dequeue();
    Release();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A new connection's first head is bounded, and may be shed, from the
  // accept.
  void Start() {
    stream_.expires_after(server_->options.head_timeout);
    BeginHead();
  }

  // Closes a connection that has no whole request head.
  void Shed() {
    shed_ = true;
    Dequeue();
    Release();
    stream_.close();
  }

 private:
  void WaitForRequest() {
    if (buffer_.size() > 0) {  // sent before the last reply
      stream_.expires_after(server_->options.head_timeout);
      return BeginHead();
    }
    if (server_->draining) return Shutdown();
    Enqueue(server_->idle);
    stream_.expires_after(server_->options.idle_timeout);
    // An idle connection keeps no room a large head took.
    if (buffer_.capacity() > kReadChunk) buffer_.shrink_to_fit();
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->OnRequestBegun(ec, n);
                            });
  }

  void OnRequestBegun(beast::error_code ec, size_t n) {
    Dequeue();
    if (ec || shed_) return;
    buffer_.commit(n);
    stream_.expires_after(server_->options.head_timeout);
    BeginHead();
  }

  void BeginHead() {
    Enqueue(server_->heads);
    ReadHead();
  }

  void ReadHead() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHead(ec); });
  }

  void OnHead(beast::error_code ec) {
    Dequeue();
    if (shed_) return;  // a head that completed just as it was shed
    if (ec) {
      if (PeerGone(ec)) return;
      // An announced Content-Length over the limit fails the head already.
      auto status = ec == http::error::body_limit ? http::status::payload_too_large
                    : ec == http::error::header_limit || ec == http::error::buffer_overflow
                        ? http::status::request_header_fields_too_large
                        : http::status::bad_request;
      return ReplySimple(status, 11);
    }
    if (int refusal = TransferCodingRefusal(TransferCodings(parser_->get())); refusal != 0) {
      return ReplySimple(static_cast<http::status>(refusal), parser_->get().version());
    }
    stream_.expires_after(server_->options.io_timeout);
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      continue_.emplace(http::status::continue_, parser_->get().version());
      return http::async_write(stream_, *continue_,
                               [self = shared_from_this()](beast::error_code ec, size_t) {
                                 if (!ec) self->ReadBody();
                               });
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnBody(beast::error_code ec) {
    if (ec) {
      if (PeerGone(ec)) return;
      return ReplySimple(ec == http::error::body_limit ? http::status::payload_too_large
                                                       : http::status::bad_request,
                         parser_->get().version());
    }
    auto req = parser_->release();
    parser_.reset();
    version_ = req.version();
    keep_alive_ = req.keep_alive();
    head_ = req.method() == http::verb::head;
    StartHandler(ToRequest(std::move(req)));
  }

  // The handler runs on a pool thread; the Serve thread stays free.
  void StartHandler(Request r) {
    if (busy_) return ReplySimple(http::status::service_unavailable, version_);
    Impl& server = *server_;
    r.client_account = account_;
    // Out of the Serve thread's poller while a handler thread holds it:
    // the client's next request wakes only that thread.
    beast::error_code ec;
    stream_.socket().release(ec);
    if (ec) return ReplySimple(http::status::internal_server_error, version_);
    auto ran = server.pool->Run([self = shared_from_this(), r = std::move(r),
                                 work = asio::make_work_guard(server.io)]() mutable {
      Connection& c = *self;
      // The guard keeps Serve from returning while a handler thread holds
      // the connection; it travels back with it.
      return ThreadPool::Task([self = std::move(self), continuation = c.Hold(std::move(r)),
                               work = std::move(work)]() mutable {
        // Handed on once the thread counts as free, so that the next request
        // of another connection finds it idle. The connection ends on the
        // Serve thread.
        asio::io_context& io = self->server_->io;
        asio::post(io, [self = std::move(self), continuation, work = std::move(work)]() mutable {
          std::shared_ptr<Impl> server = self->server_;
          if (self->Reattach() && continuation) (self.get()->*continuation)();
          self.reset();  // a connection that ends counts out of the bound first
          server->AdmitWaiting();
        });
      });
    });
    if (!ran) {
      // Over the bound, or no thread could be started: only the second is
      // logged.
      if (ran.error().kind() != ErrorKind::kUnavailable) {
        log::Printf("api: no thread for a request, answered 503: {}", ran.error().message());
      }
      if (!Reattach()) return;
      return ReplySimple(http::status::service_unavailable, version_);
    }
  }

  // Back in the Serve thread's poller; false when that failed and the socket
  // is closed.
  bool Reattach() {
    beast::error_code ec;
    stream_.socket().assign(server_->protocol, fd_, ec);
    if (ec) {
      ::close(fd_);
      return false;
    }
    return true;
  }

  // What the Serve thread does with a connection given back; none: the
  // connection ends (its socket closes with the last holder).
  using Continuation = void (Connection::*)();

  // On a handler thread: handles r and the requests that follow on the
  // connection while they come, and says how the Serve thread goes on.
  Continuation Hold(Request r) {
    if (!account_known_) {
      // Looked up once per connection, by the first request's thread (a
      // question to the kernel), unless the accept already did.
      account_known_ = true;
      auto account = platform::LoopbackPeerAccount(fd_);
      if (account) {
        account_ = *account;
      } else {
        log::Printf("api: the client's account is unknown: {}", account.error().message());
      }
      r.client_account = account_;
    }
    Impl& server = *server_;
    for (;;) {
      Response w;
      server.handler(r, w);
      PrepareReply(std::move(w));
      // From here the thread may be taken for another connection's request;
      // it then gives this connection back after the reply.
      server.pool->Offer();
      serializer_.emplace(res_);
      if (head_) serializer_->split(true);
      switch (WriteHere()) {
        case Written::kWhole:
          break;
        case Written::kPart:
          return &Connection::ResumeWrite;
        case Written::kFailed:
          return nullptr;
      }
      bool keep_alive = res_.keep_alive();
      serializer_.reset();
      res_ = {};
      if (!keep_alive) return &Connection::Shutdown;
      if (buffer_.size() == 0) {
        if (server.draining || server.pool->WaitReadable(fd_, server.options.next_request_wait) !=
                                   ThreadPool::Wait::kReadable) {
          return &Connection::WaitForRequest;
        }
        if (!ReadHere()) return &Connection::WaitForRequest;
      } else if (!server.pool->Withdraw()) {
        return &Connection::WaitForRequest;
      }
      auto next = ParseHere();
      if (!next) return &Connection::WaitForRequest;
      r = std::move(*next);
    }
  }

  enum class Written { kWhole, kPart, kFailed };

  // Sends what the socket takes of the reply now, without waiting.
  Written WriteHere() {
    beast::error_code ec;
    bool blocked = false;
    auto done = [&] { return head_ ? serializer_->is_header_done() : serializer_->is_done(); };
    while (!done() && !blocked) {
      serializer_->next(ec, [&](beast::error_code& failed, const auto& buffers) {
        std::array<iovec, 16> iov;
        size_t count = 0;
        for (asio::const_buffer b : beast::buffers_range_ref(buffers)) {
          if (count == iov.size()) break;
          iov[count++] = {const_cast<void*>(b.data()), b.size()};
        }
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = count;
        ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) {
            blocked = true;
          } else if (errno != EINTR) {
            failed = beast::error_code(errno, boost::system::system_category());
          }
          return;
        }
        serializer_->consume(static_cast<size_t>(n));
      });
      if (ec) return Written::kFailed;
    }
    return blocked ? Written::kPart : Written::kWhole;
  }

  // On the Serve thread: the rest of a reply the socket did not take at once.
  void ResumeWrite() {
    stream_.expires_after(server_->options.io_timeout);
    auto done = [self = shared_from_this()](beast::error_code ec, size_t) { self->OnWritten(ec); };
    if (head_) {
      http::async_write_header(stream_, *serializer_, std::move(done));
    } else {
      http::async_write(stream_, *serializer_, std::move(done));
    }
  }

  // Reads what has come, without waiting; false when nothing was read (the
  // Serve thread's read then sees the end or the error itself).
  bool ReadHere() {
    size_t room = std::min(kReadChunk, buffer_.max_size() - buffer_.size());
    if (room == 0) return false;
    ssize_t n = ::recv(fd_, buffer_.prepare(room).data(), room, MSG_DONTWAIT);
    if (n <= 0) return false;
    buffer_.commit(static_cast<size_t>(n));
    return true;
  }

  // The next request when it is whole in the buffer and plain (no
  // 100-continue, no refused transfer coding); else nothing is consumed and
  // the Serve thread parses it again, with its own limits and answers.
  std::optional<Request> ParseHere() {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    parser.eager(true);
    auto data = static_cast<const char*>(buffer_.data().data());
    size_t size = buffer_.size();
    size_t used = 0;
    while (!parser.is_done()) {
      beast::error_code ec;
      size_t n = parser.put(asio::const_buffer(data + used, size - used), ec);
      used += n;
      if (ec || n == 0) return std::nullopt;
    }
    if (TransferCodingRefusal(TransferCodings(parser.get())) != 0 ||
        parser.get().count(http::field::expect) > 0) {
      return std::nullopt;
    }
    buffer_.consume(used);
    auto req = parser.release();
    version_ = req.version();
    keep_alive_ = req.keep_alive();
    head_ = req.method() == http::verb::head;
    Request r = ToRequest(std::move(req));
    r.client_account = account_;
    return r;
  }

  void PrepareReply(Response w) {
    res_ = {static_cast<http::status>(w.status), version_};
    for (const auto& [name, value] : w.headers.fields()) res_.insert(name, value);
    if (!w.body.empty() && !w.headers.Has("Content-Type")) {
      res_.set(http::field::content_type, "text/plain; charset=utf-8");
    }
    bool no_body = w.status == 204 || w.status == 304 || (w.status >= 100 && w.status < 200);
    if (!no_body) res_.body() = std::move(w.body);
    res_.keep_alive(keep_alive_ && !server_->draining);
    res_.prepare_payload();
  }

  void ReplySimple(http::status status, unsigned version) {
    res_ = {status, version};
    res_.set(http::field::content_type, "text/plain; charset=utf-8");
    res_.set(http::field::connection, "close");
    // Out of threads or descriptors for a moment: the client asks again.
    if (status == http::status::service_unavailable) res_.set(http::field::retry_after, "1");
    res_.body() = std::string(http::obsolete_reason(status)) + "\n";
    res_.prepare_payload();
    Write(false);
  }

  // Sends res_; a reply to HEAD is sent without its body.
  void Write(bool head_only) {
    serializer_.emplace(res_);
    stream_.expires_after(server_->options.io_timeout);
    auto done = [self = shared_from_this()](beast::error_code ec, size_t) { self->OnWritten(ec); };
    if (head_only) {
      serializer_->split(true);
      http::async_write_header(stream_, *serializer_, std::move(done));
    } else {
      http::async_write(stream_, *serializer_, std::move(done));
    }
  }

  void OnWritten(beast::error_code ec) {
    bool keep_alive = !ec && res_.keep_alive();
    serializer_.reset();
    res_ = {};
    if (!keep_alive) return Shutdown();
    WaitForRequest();
  }

  // The socket closes when the last holder lets go of the connection.
  void Shutdown() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Makes the connection the newest of `queue` (one of the server's lists).
  void Enqueue(std::list<Connection*>& queue) {
    Dequeue();
    queue_ = &queue;
    place_ = queue.insert(queue.end(), this);
  }

  void Dequeue() {
    if (queue_) std::exchange(queue_, nullptr)->erase(place_);
  }

  // Counts the connection out of the bound, once.
  void Release() {
    if (counted_) --server_->open;
    counted_ = false;
  }

  std::shared_ptr<Impl> server_;
  beast::tcp_stream stream_;
  const int fd_;  // stream_'s, for a handler thread's reads and writes
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::empty_body>> continue_;
  http::response<http::string_body> res_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  std::list<Connection*>* queue_ = nullptr;  // server_->idle or ->heads, or none
  std::list<Connection*>::iterator place_;   // the connection's place in *queue_
  bool counted_ = true;
  bool shed_ = false;
  // The account of the client's socket, once a handler thread looked it up;
  // nullopt after a failed lookup, which is not tried again.
  const bool busy_;
  bool account_known_ = false;
  std::optional<unsigned> account_;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool head_ = false;
};

void Server::Impl::OnReadable(beast::error_code ec) {
  if (closed || ec == asio::error::operation_aborted) return;
  if (!ec) {
    // Accepted close-on-exec at once: a program started meanwhile on another
    // thread must not inherit the connection.
    auto accepted = platform::AcceptTcp(acceptor.native_handle());
    switch (accepted.outcome) {
      case platform::AcceptOutcome::kAccepted: {
        std::optional<unsigned> account;
        bool busy = false;
        if (options.admit_account) {
          const Vetted vetted = Vet(accepted.fd.get(), account);
          // Closes it: nothing read, nothing held.
          if (vetted == Vetted::kRefused) return Accept();
          busy = vetted == Vetted::kBusy;
        }
        Admit(std::move(accepted.fd), account, busy);
        return Accept();
      }
      case platform::AcceptOutcome::kNoneWaiting:
      case platform::AcceptOutcome::kPassing:
        return Accept();
      case platform::AcceptOutcome::kOutOfDescriptors:
      case platform::AcceptOutcome::kOutOfResources:
        backoff.expires_after(kAcceptBackoff);
        backoff.async_wait([self = shared_from_this()](beast::error_code ec) {
          if (!ec) self->Accept();
        });
        return;
      case platform::AcceptOutcome::kFailed:
        failure = "accept tcp: " + accepted.error;
        return Drain();
    }
  }
  failure = "accept tcp: " + ErrorText(ec);
  Drain();
}

Server::Impl::Vetted Server::Impl::Vet(int fd, std::optional<unsigned>& admitted) {
  auto account = platform::LoopbackPeerAccount(fd);
  if (!account && account.error().kind() == ErrorKind::kUnavailable) {
    if (!busy_logged) {
      busy_logged = true;
      log::Printf("api: answered 503: the client's account could not be looked up: {}",
                  account.error().message());
    }
    return Vetted::kBusy;
  }
  busy_logged = false;
  if (account && options.admit_account(*account)) {
    admitted = *account;
    return Vetted::kAdmitted;
  }
  // One line per account (or per failed look-up): a flood of connections
  // must not flood the log.
  const std::string who = account ? "the account " + std::to_string(*account)
                                  : "an unknown account (" + account.error().message() + ")";
  if (refused_logged.size() < 16 && refused_logged.insert(account ? *account : ~0U).second) {
    log::Printf("api: closed a connection of {}: the API answers only its own accounts", who);
  }
  return Vetted::kRefused;
}

void Server::Impl::Admit(platform::UniqueFd fd, std::optional<unsigned> account, bool busy) {
  tcp::socket socket(io);
  beast::error_code ec;
  socket.assign(protocol, fd.get(), ec);
  if (ec) return;
  fd.release();  // the socket owns it now
  if (open >= options.max_connections && !ShedOne()) {
    // Connections held by handler threads waiting for a next request are
    // idle ones once given back, which they are at once when told.
    if (!draining) owed += static_cast<size_t>(pool->ReleaseWaiters());
    if (owed > waiting.size()) waiting.push_back({std::move(socket), account, busy});
    return;  // else closes the new one
  }
  std::make_shared<Connection>(shared_from_this(), std::move(socket), account, busy)->Start();
}

void Server::Impl::AdmitWaiting() {
  if (owed > 0) --owed;
  if (waiting.empty()) return;
  size_t admitted = 0;
  while (admitted < waiting.size() && !draining && (open < options.max_connections || ShedOne())) {
    auto& [socket, account, busy] = waiting[admitted++];
    std::make_shared<Connection>(shared_from_this(), std::move(socket), account, busy)->Start();
  }
  waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(admitted));
  // More than the give-backs to come can make room for: the newest are
  // closed, as at the accept.
  if (waiting.size() > owed && !draining) owed += static_cast<size_t>(pool->ReleaseWaiters());
  if (draining) owed = 0;
  while (waiting.size() > owed) waiting.pop_back();
}

bool Server::Impl::ShedOne() {
  // A keep-alive connection costs its client only a new connect; a head in
  // progress, the oldest first, is the likelier one held on purpose.
  for (auto* queue : {&idle, &heads}) {
    if (!queue->empty()) {
      queue->front()->Shed();
      return true;
    }
  }
  return false;
}

void Server::Impl::Drain() {
  draining = true;
  waiting.clear();
  owed = 0;
  while (ShedOne()) {
  }
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), options)) {}

Server::~Server() { Close(); }

Status Server::Listen(const std::string& address, int port) {
  std::string where = "listen tcp " + address + ":" + std::to_string(port);
  if (port < 0 || port > 65535)
    return Fail(ErrorKind::kBadInput, where + ": invalid port (outside 0-65535)");
  beast::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return Fail(ErrorKind::kBadInput, where + ": " + ErrorText(ec));
  tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  auto& acceptor = impl_->acceptor;
  impl_->protocol = endpoint.protocol();
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return Fail(ErrorKind::kInternal, where + ": socket: " + ErrorText(ec));
  platform::SetCloseOnExec(acceptor.native_handle());
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    acceptor.close();
    auto kind = ec == asio::error::address_in_use ? ErrorKind::kConflict : ErrorKind::kInternal;
    return Fail(kind, where + ": bind: " + ErrorText(ec));
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);  // accepts after a wait must not block
  if (ec) {
    acceptor.close();
    return Fail(ErrorKind::kInternal, where + ": listen: " + ErrorText(ec));
  }
  impl_->port = acceptor.local_endpoint().port();
  return {};
}

Status Server::Adopt(platform::UniqueFd listener, const std::string& address, int port) {
  auto adopted = platform::AdoptListener(std::move(listener), address, port);
  if (!adopted) return Fail(adopted.error());
  beast::error_code ec;
  auto& acceptor = impl_->acceptor;
  impl_->protocol = tcp::v4();
  acceptor.assign(tcp::v4(), adopted->fd.get(), ec);
  if (ec) return Fail(ErrorKind::kInternal, "adopt listener: " + ErrorText(ec));
  adopted->fd.release();  // the acceptor owns it now
  acceptor.non_blocking(true, ec);
  if (ec) {
    acceptor.close();
    return Fail(ErrorKind::kInternal, "adopt listener: " + ErrorText(ec));
  }
  impl_->port = adopted->port;
  return {};
}

Result<platform::UniqueFd> Server::HandOver() {
  if (impl_->closed) return Fail(ErrorKind::kUnavailable, "the API listener is closed");
  auto copy = platform::DuplicateSocket(impl_->acceptor.native_handle());
  if (!copy) return Fail(copy.error());
  Close();
  return std::move(*copy);
}

int Server::port() const { return impl_->port; }

Status Server::Serve() {
  if (impl_->closed) return {};
  if (!impl_->acceptor.is_open()) return Fail(ErrorKind::kInternal, "serve: not listening");
  impl_->serving = true;
  impl_->Accept();
  impl_->io.run();
  // Every handler has answered, or run would not have returned: its thread
  // has only to end.
  impl_->pool.reset();
  impl_->serving = false;
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  if (!impl_->failure.empty()) return Fail(ErrorKind::kInternal, impl_->failure);
  return {};
}

void Server::Close() {
  if (impl_->closed.exchange(true)) return;
  if (impl_->serving) {
    // The acceptor belongs to the Serve thread: close it there.
    asio::post(impl_->io, [impl = impl_] {
      beast::error_code ignored;
      impl->acceptor.close(ignored);
      impl->backoff.cancel();
    });
  } else {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
  }
}

}  // namespace zentrova::httpx
