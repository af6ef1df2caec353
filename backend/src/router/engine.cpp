// The proxy engine: its I/O threads, the accept loops of each ProxyServer,
// the backend pools' sweep and the memory trim. Admission against the cap
// and shedding are admission.cpp's; what happens on a connection is
// session.cpp's.

#include "router/engine.h"

#include <malloc.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <tuple>
#include <utility>

#include "base/log.h"
#include "platform/limits.h"
#include "platform/sockets.h"
#include "router/listener_watch.h"

namespace zentrova::router {

namespace {

constexpr int kAcceptBatch = 64;
// The 503 a plain connection over the cap gets when too many are being
// answered already: the same as a session's, sent before the request.
constexpr std::string_view kUnreadRefusal =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 2\r\nConnection: close\r\n"
    "Content-Length: 23\r\n\r\n503 Service Unavailable";
// Free memory a thread's heap keeps at its top instead of giving it back.
constexpr int kHeapTopPad = 1024 * 1024;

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

log::RateLimitedLog::Options FailureLogOptions(const ProxyOptions& o) {
  return {.prefix = "router: ",
          .interval = o.log_interval,
          .overflow = "failures of other kinds not logged"};
}

std::size_t DefaultMaxClients(std::size_t open_files) {
  std::size_t reserve = std::max<std::size_t>(64, open_files / 4);
  return open_files > reserve + 32 ? (open_files - reserve) / 2 : 16;
}

// Accepts from the server's listener on `l`'s worker. Sharing the listener,
// it takes one connection each time it is woken (the watch reports any left)
// and serves it itself, as a rule; alone, it takes every waiting connection
// and hands each to the least loaded worker.
awaitable<void> AcceptLoop(std::shared_ptr<ProxyServer::State> s,
                           ProxyServer::State::Listening& l) {
  auto& engine = *s->engine;
  Worker& self = l.worker;
  const int batch = s->shared ? 1 : kAcceptBatch;
  asio::steady_timer backoff(self.io);
  std::optional<Error> failure;
  while (!s->closed && !failure) {
    // Shared, the connection comes accepted with the report.
    std::optional<platform::Accepted> taken;
    error_code ec;
    if (s->shared) {
      taken.emplace();
      std::tie(ec) = co_await AcceptShared(l.acceptor, engine, *taken);
    } else {
      std::tie(ec) = co_await l.acceptor.async_wait(tcp::acceptor::wait_read, kNoThrow);
    }
    if (s->closed) break;
    if (ec) {
      failure = Error(ErrorKind::kInternal, "accept tcp " + s->address + ": " + SysText(ec));
      break;
    }
    for (int i = 0; i < batch; ++i) {
      platform::Accepted accepted;
      if (taken) {
        accepted = std::move(*taken);
        taken.reset();
      } else {
        accepted = platform::AcceptTcp(l.acceptor.native_handle());
      }
      using platform::AcceptOutcome;
      if (accepted.outcome == AcceptOutcome::kNoneWaiting) {
        engine.DescriptorsBack();  // the accept had one: the queue is checked after
        break;
      }
      if (accepted.outcome == AcceptOutcome::kPassing) continue;
      if (accepted.outcome == AcceptOutcome::kOutOfDescriptors &&
          engine.ShedOutOfDescriptors(l.acceptor.native_handle(), s->address)) {
        continue;
      }
      if (accepted.outcome == AcceptOutcome::kOutOfDescriptors ||
          accepted.outcome == AcceptOutcome::kOutOfResources) {
        // Out of descriptors or memory: wait a little, then accept again;
        // a shared watch would report the waiting connection meanwhile.
        if (s->shared) PauseWatch(l.acceptor);
        backoff.expires_after(std::chrono::milliseconds(50));
        co_await backoff.async_wait(kNoThrow);
        std::string error;
        if (s->shared && !s->closed && !WatchShared(l.acceptor, error)) {
          failure = Error(ErrorKind::kInternal, "accept tcp " + s->address + ": " + error);
        }
        break;
      }
      if (accepted.outcome == AcceptOutcome::kFailed) {
        failure = Error(ErrorKind::kInternal, "accept tcp " + s->address + ": " + accepted.error);
        break;
      }
      engine.DescriptorsBack();
      auto slot = engine.Admit();
      Admission admission = Admission::kServe;
      if (!slot) {
        auto refusal = engine.AdmitRefusal();
        if (!refusal) {
          // Plain HTTP gets its 503 at once, its request unread; TLS
          // cannot without a handshake.
          if (s->options.tls) {
            engine.NoteClosedAtCap();
          } else {
            platform::AnswerAndClose(std::move(accepted.fd), kUnreadRefusal);
            engine.NoteAnsweredAtOnce();
          }
          continue;  // the connection closes with `accepted`
        }
        slot.emplace(std::move(*refusal));
        engine.NoteRefused();
        admission = Admission::kRefuse;
      }
      engine.StartOthers();
      Worker& w = s->shared ? engine.KeepOrHandOff(self) : engine.PickLeastLoaded();
      slot->AssignTo(w.clients);
      if (&w == &self) {
        StartSession(w, s, std::move(*slot), std::move(accepted.fd), std::move(accepted.peer),
                     admission);
        continue;
      }
      asio::post(w.io, [&w, s, slot = std::move(*slot), fd = std::move(accepted.fd),
                        addr = std::move(accepted.peer), admission]() mutable {
        StartSession(w, std::move(s), std::move(slot), std::move(fd), std::move(addr), admission);
      });
    }
  }
  error_code ignored;
  l.acceptor.close(ignored);
  s->LoopEnded(std::move(failure));
}

// Gives freed heap memory back to the system once a flood of connections
// has ended (TimeToTrim). glibc keeps what a thread's heap freed (the
// buffers of thousands of connections) until a trim; a steady load never
// triggers it. A trim walks every heap, with a madvise and the other cores'
// TLB shoot-downs for each free run of pages: 1-16 ms on this thread when
// it came every few seconds under a stream of short connections.
awaitable<void> TrimMemory(Worker& w, ProxyEngine::Impl& engine) {
  const auto period = engine.options.trim_interval;
  while (!w.stopping) {
    w.trim.expires_after(period);
    co_await w.trim.async_wait(kNoThrow);
    if (w.stopping) break;
    std::size_t open = engine.clients.load(std::memory_order_relaxed);
    // Those open now count for the next look as well.
    const std::size_t recent =
        std::max(open, engine.recent.exchange(open, std::memory_order_relaxed));
    if (!TimeToTrim(engine.closed.load(std::memory_order_relaxed), recent,
                    engine.peak.load(std::memory_order_relaxed))) {
      continue;
    }
    engine.closed.store(0, std::memory_order_relaxed);
    engine.peak.store(open, std::memory_order_relaxed);
    malloc_trim(0);
  }
}

awaitable<void> SweepPool(Worker& w) {
  const auto period = w.pool.sweep_period();
  while (!w.stopping) {
    w.sweep.expires_after(period);
    co_await w.sweep.async_wait(kNoThrow);
    if (w.stopping) break;
    w.pool.Sweep(Clock::now());
  }
}

}  // namespace

// ---- ProxyEngine::Impl ----

ProxyEngine::Impl::Impl(ProxyOptions o)
    : options(o),
      failures(FailureLogOptions(o)),
      web_server_check(o.web_server_holds ? std::make_unique<WebServerCheck>(o.web_server_holds)
                                          : nullptr),
      reserve(platform::OpenReserveDescriptor()),
      max_clients(o.max_clients > 0 ? o.max_clients : DefaultMaxClients(platform::OpenFileLimit())),
      shed_mark(max_clients - max_clients / 8),
      shed_target(max_clients - max_clients / 4),
      max_refusing(std::max<std::size_t>(4, max_clients / 16)) {
  // glibc gives back a thread's heap top once it is free beyond 128 KiB, the
  // TLS buffers of a few connections: under a stream of new connections
  // every I/O thread's heap shrank and grew again, each time with an
  // madvise, TLB shoot-downs across the threads and page faults (new TLS
  // connections per second went from 0.64 to 0.9 of nginx's with the pad).
  // A heap keeps this much free at its top; what a flood left beyond it
  // still goes back.
  mallopt(M_TOP_PAD, kHeapTopPad);
}

bool ProxyEngine::Impl::ShedOutOfDescriptors(int listen_fd, std::string_view address) {
  const Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep since = 0;
  if (short_of_descriptors_since.compare_exchange_strong(since, now, std::memory_order_relaxed)) {
    since = now;
  }
  if (Clock::duration(now - since) < options.descriptor_grace) return false;
  {
    MutexLock lock(reserve_mu);
    if (!platform::ShedWithReserve(listen_fd, reserve)) return false;
  }
  failures.Note("new connections closed unanswered: out of descriptors", [&] {
    return fmt::format("router: out of descriptors for {}: a new connection closed unanswered",
                       address);
  });
  return true;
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

namespace {

void RunWorker(Worker* worker) {
  for (;;) {
    try {
      worker->io.run();
      return;
    } catch (const std::exception& e) {
      log::Printf("router: proxy thread: {}", e.what());
    }
  }
}

}  // namespace

ProxyEngine::ProxyEngine(ProxyOptions options) : impl_(std::make_shared<Impl>(options)) {
  int n = options.threads > 0 ? options.threads
                              : std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  for (int i = 0; i < n; ++i) {
    auto w = std::make_unique<Worker>(options, static_cast<std::size_t>(i));
    w->guard.emplace(w->io.get_executor());
    asio::co_spawn(w->io, SweepPool(*w), asio::detached);
    impl_->workers.push_back(std::move(w));
  }
  if (options.trim_interval.count() > 0) {
    Worker& first = *impl_->workers.front();
    asio::co_spawn(first.io, TrimMemory(first, *impl_), asio::detached);
  }
  // The others start with the first client connection (StartOthers).
  Worker* first = impl_->workers.front().get();
  first->thread = std::thread(RunWorker, first);
}

void ProxyEngine::Impl::StartOthers() {
  if (others_started.load(std::memory_order_relaxed) ||
      others_started.exchange(true, std::memory_order_relaxed)) {
    return;
  }
  // On the first worker's thread, after the connection that asked: the
  // destructor joins that thread first, so it sees every other one started.
  asio::post(workers.front()->io, [this] {
    for (std::size_t i = 1; i < workers.size(); ++i) {
      workers[i]->thread = std::thread(RunWorker, workers[i].get());
    }
    running.store(workers.size(), std::memory_order_release);
  });
}

void ProxyEngine::Impl::StartOthersSoon() {
  if (workers.size() < 2 || others_started.load(std::memory_order_relaxed) ||
      others_soon.exchange(true, std::memory_order_relaxed)) {
    return;
  }
  Worker& first = *workers.front();
  asio::post(first.io, [this, &first] {
    if (first.stopping) return;
    first.start_others.expires_after(kStartOthersAfter);
    first.start_others.async_wait([this, &first](const error_code& ec) {
      if (!ec && !first.stopping) StartOthers();
    });
  });
}

ProxyEngine::~ProxyEngine() {
  std::vector<std::shared_ptr<ProxyServer::State>> servers;
  {
    MutexLock lock(impl_->mu);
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
      raw->start_others.cancel();
      raw->pool.Clear();
      raw->sessions.ForEach([](SessionBase* s) { s->Abort(); });
    });
  }
  for (auto& w : impl_->workers) w->guard.reset();
  // The first thread first: it started the others, if any. A worker whose
  // thread never started runs its queued work to its end here.
  for (auto& w : impl_->workers) {
    if (w->thread.joinable()) {
      w->thread.join();
    } else {
      RunWorker(w.get());
    }
  }
}

int ProxyEngine::threads() const { return static_cast<int>(impl_->workers.size()); }

void ProxyEngine::ForgetIdleConnections() {
  for (auto& w : impl_->workers) w->pool.Forget();
}

std::size_t ProxyEngine::max_clients() const { return impl_->max_clients; }

void ProxyEngine::CheckWebServers(std::vector<int> ports) {
  if (impl_->web_server_check && !ports.empty()) impl_->web_server_check->Warm(std::move(ports));
}

// ---- ProxyServer ----

void ProxyServer::State::Close() {
  if (closed.exchange(true)) return;
  auto self = shared_from_this();
  // Each acceptor closes on its own thread, which may not have started yet.
  if (shared) engine->StartOthers();
  for (auto& l : listening) {
    asio::post(l->worker.io, [self, raw = l.get()] {
      error_code ignored;
      raw->acceptor.close(ignored);
    });
  }
  for (auto& w : engine->workers) {
    Worker* raw = w.get();
    asio::post(raw->io, [raw, self] {
      raw->sessions.ForEach([&](SessionBase* s) {
        if (s->server() == self.get()) s->Abort();
      });
    });
  }
}

void ProxyServer::State::LoopEnded(std::optional<Error> loop_failure) {
  if (loop_failure) Close();
  {
    MutexLock lock(mu);
    if (loop_failure && !failure) failure = std::move(loop_failure);
    if (--loops > 0) return;
    if (failure) loop_failure = failure;
  }
  End(loop_failure ? Status(Fail(std::move(*loop_failure))) : Status());
}

void ProxyServer::State::End(Status status) {
  if (options.on_end) options.on_end(status);
  MutexLock lock(mu);
  ended = true;
  if (!status) failure = status.error();
  cv.SignalAll();
}

std::optional<Error> ProxyServer::State::Listen(int listen_fd) {
  shared = kCanWatchShared && engine->workers.size() > 1;
  std::vector<Worker*> accepting;
  if (shared) {
    for (auto& w : engine->workers) accepting.push_back(w.get());
  } else {
    accepting.push_back(&home);
  }
  for (Worker* w : accepting) {
    auto fd = platform::DuplicateSocket(listen_fd);
    if (!fd) return Error(ErrorKind::kInternal, "serve " + address + ": " + fd.error().message());
    auto l = std::make_unique<Listening>(*w);
    error_code ec;
    l->acceptor.assign(tcp::v4(), fd->get(), ec);
    if (ec) return Error(ErrorKind::kInternal, "serve " + address + ": " + SysText(ec));
    fd->release();  // the acceptor owns it now
    std::string error;
    if (shared && !WatchShared(l->acceptor, error)) {
      return Error(ErrorKind::kInternal, "serve " + address + ": " + error);
    }
    listening.push_back(std::move(l));
  }
  return std::nullopt;
}

asio::ssl::context* ProxyServer::State::TlsContext(Worker& w) {
  auto& context = tls[w.index];
  if (context) return context.get();
  auto made = options.tls(w.libctx.get());
  if (!made) {
    log::Printf("router: TLS context for {}: {}", address, made.error().message());
    return nullptr;
  }
  SSL_CTX* native = (*made)->native_handle();
  SSL_CTX_set_alpn_select_cb(native, SelectAlpn, nullptr);
  if (SSL_CTX_set_tlsext_ticket_keys(native, ticket_keys.data(), ticket_keys.size()) != 1) {
    log::Printf("router: TLS context for {}: session ticket keys not taken", address);
    return nullptr;
  }
  context = std::move(*made);
  return context.get();
}

ProxyServer::ProxyServer(ProxyEngine& engine, ListenSocket socket, ServeOptions options)
    : port_(socket.port()), address_(socket.address()) {
  auto& impl = engine.impl_;
  state_ = std::make_shared<State>(impl, impl->Pick(), std::move(options), address_);
  {
    MutexLock lock(impl->mu);
    std::erase_if(impl->servers, [](const auto& weak) { return weak.expired(); });
    impl->servers.push_back(state_);
  }
  std::optional<Error> failure;
  if (state_->options.tls) {
    if (RAND_priv_bytes(state_->ticket_keys.data(), static_cast<int>(state_->ticket_keys.size())) !=
        1) {
      failure =
          Error(ErrorKind::kInternal, "serve " + address_ + ": no random session ticket keys");
    }
  }
  if (!failure) {
    platform::UniqueFd fd(socket.Release());
    // Its connections' reads can then tell when they left the socket empty
    // (ReadSocket).
    platform::ReportUnread(fd.get());
    state_->accepted_no_delay = platform::NoDelayForAccepted(fd.get());
    failure = state_->Listen(fd.get());
  }
  if (failure) {
    // Ended on the server's thread: whoever constructs it may hold a lock
    // that on_end takes. The port closes with `socket` or `fd`.
    state_->closed = true;
    asio::post(state_->home.io,
               [s = state_, f = std::move(*failure)]() mutable { s->End(Fail(std::move(f))); });
    return;
  }
  if (state_->options.tls) {
    // Each thread makes its context before it takes the server's first
    // connection (posted before any), the threads at once, none under the
    // caller's locks.
    for (auto& w : impl->workers) {
      Worker* raw = w.get();
      asio::post(raw->io, [raw, s = state_] {
        if (!s->closed) s->TlsContext(*raw);
      });
    }
  }
  {
    MutexLock lock(state_->mu);
    state_->loops = static_cast<int>(state_->listening.size());
  }
  for (auto& l : state_->listening) {
    asio::co_spawn(l->worker.io, AcceptLoop(state_, *l), asio::detached);
  }
  impl->StartOthersSoon();
}

ProxyServer::~ProxyServer() {
  Close();
  // Only waits for the end: how the server ended went to on_end already.
  (void)Wait();
}

void ProxyServer::Close() { state_->Close(); }

Status ProxyServer::Wait() {
  MutexLock lock(state_->mu);
  while (!state_->ended) state_->cv.Wait();
  if (state_->failure) return Fail(*state_->failure);
  return {};
}

}  // namespace zentrova::router
