#pragma once

// The insides of the proxy engine shared by its parts: engine.cpp (the I/O
// threads, the accept loop, ProxyServer), admission.cpp (admission against
// the connection cap and shedding, admission.h) and session.cpp (one client
// connection's coroutines).
// For the router's own files: it shows Asio's types, which no other package
// sees.

#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/rate_limited_log.h"
#include "base/thread_annotations.h"
#include "platform/fd.h"
#include "router/admission.h"
#include "router/proxy.h"
#include "router/upstream_pool.h"
#include "router/web_server_check.h"

namespace zentrova::router {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
template <class T>
using awaitable = asio::awaitable<T>;

// Completion token for coroutines that look at errors instead of catching
// them.
inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Go's net error form: "connection refused".
inline std::string SysText(const error_code& ec) {
  std::string msg = ec.message();
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return msg;
}

// A client connection as the engine sees it: what it waits for, its place
// under the cap, and how to end it. Lives on its worker's thread.
class SessionBase {
 public:
  SessionBase(ProxyServer::State* server, ClientSlot slot, Admission admission)
      : slot_(std::move(slot)), admission_(admission), server_(server) {}
  virtual ~SessionBase() = default;
  // Ends the connection and every backend connection it holds.
  virtual void Abort() = 0;
  // Ends it to make room: Abort, and its place is free at once.
  void Shed() {
    Abort();
    slot_.Release();
  }
  ProxyServer::State* server() const { return server_; }
  // To be answered 503 and closed: never shed (it holds no place under the
  // cap).
  bool refused() const { return admission_ == Admission::kRefuse; }

  Waiting waiting() const { return waiting_; }
  Clock::time_point waiting_since() const { return waiting_since_; }

 protected:
  // A connection keeps its age from the accept, or from the end of its
  // last exchange, while it goes from one waiting state to the next.
  void SetWaiting(Waiting w) {
    if (waiting_ == Waiting::kNo && w != Waiting::kNo) waiting_since_ = Clock::now();
    waiting_ = w;
  }
  // A connection let in to be refused got a place under the cap (`slot`,
  // counted against this worker): it is served; the refusal's place is
  // given back.
  void Admitted(ClientSlot slot) {
    slot_ = std::move(slot);
    admission_ = Admission::kServe;
  }

 private:
  ClientSlot slot_;
  Waiting waiting_ = Waiting::kNo;
  Clock::time_point waiting_since_;
  Admission admission_;

  friend class SessionList;
  ProxyServer::State* server_;
  SessionBase* prev_ = nullptr;
  SessionBase* next_ = nullptr;
};

// Client sessions of one worker, linked through the sessions themselves.
class SessionList {
 public:
  void Add(SessionBase* s) {
    s->next_ = head_;
    if (head_) head_->prev_ = s;
    head_ = s;
  }
  void Remove(SessionBase* s) {
    if (s->prev_) s->prev_->next_ = s->next_;
    if (s->next_) s->next_->prev_ = s->prev_;
    if (head_ == s) head_ = s->next_;
    s->prev_ = s->next_ = nullptr;
  }
  // `f` may end the session it is given.
  template <class F>
  void ForEach(F&& f) {
    for (SessionBase* s = head_; s;) {
      SessionBase* next = s->next_;
      f(s);
      s = next;
    }
  }

 private:
  SessionBase* head_ = nullptr;
};

struct LibraryContextFree {
  void operator()(OSSL_LIB_CTX* libctx) const { OSSL_LIB_CTX_free(libctx); }
};

// One event loop on one thread, with the backend pool and the OpenSSL
// library context of that thread. Every member below `io` is touched only on
// `thread`.
struct Worker {
  Worker(const ProxyOptions& options, std::size_t i)
      : index(i),
        libctx(OSSL_LIB_CTX_new()),
        pool(options.pool_idle_timeout, options.pool_max_idle_per_backend) {}

  const std::size_t index;  // in the engine's workers
  // Where this thread's TLS contexts are made (ServeOptions::tls), so that
  // its handshakes take none of the locks of OpenSSL's shared stores that
  // the other threads take. Outlives every TLS object of the thread; its
  // providers load on its first use. Null only when OpenSSL could not make
  // one: the thread's contexts then go to the default library context.
  const std::unique_ptr<OSSL_LIB_CTX, LibraryContextFree> libctx;
  SessionList sessions;  // outlives io: sessions destroyed with io unlink here
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  UpstreamPool pool;  // its sockets go before io
  asio::steady_timer sweep{io};
  asio::steady_timer trim{io};          // the first worker's only
  asio::steady_timer start_others{io};  // the first worker's only (StartOthersSoon)
  bool stopping = false;
  ShedPasses shed;  // admission.h
  // Client connections given to this worker and not yet ended (ClientSlot).
  std::atomic<std::size_t> clients{0};
  std::thread thread;
};

struct ProxyEngine::Impl {
  explicit Impl(ProxyOptions o);
  const ProxyOptions options;
  // Failures told once per interval (proxy.h). Before the workers: it
  // outlives whatever their sessions leave behind.
  log::RateLimitedLog failures;
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<std::size_t> next{0};
  // ProxyOptions::web_server_holds, asked off the I/O threads; null without
  // it. After the workers: its thread ends first, and nothing it completes
  // finds a worker's event loop gone.
  const std::unique_ptr<WebServerCheck> web_server_check;

  // Since when accepts have found no descriptor (steady clock ticks), 0
  // while they find one.
  std::atomic<Clock::rep> short_of_descriptors_since{0};
  Mutex reserve_mu;
  platform::UniqueFd reserve GUARDED_BY(reserve_mu);  // for ShedWithReserve
  Mutex mu;
  std::vector<std::weak_ptr<ProxyServer::State>> servers GUARDED_BY(mu);

  // The workers whose threads run, the first of `workers`: only the first
  // until the first client connection, then all (StartOthers). A thread
  // started costs its starter and the other threads of the process about
  // half a millisecond, which the agent's start-up need not wait for.
  std::atomic<std::size_t> running{1};
  std::atomic<bool> others_started{false};

  // Starts the other workers' threads, once, on the first worker's thread:
  // at the first client connection, or when a server closes (each of its
  // acceptors closes on its own thread). Until they run, the first worker
  // accepts alone; a connection it hands to a worker whose thread is not
  // yet running waits in that queue for a few milliseconds at most, where
  // keeping them all would pin the first burst of keep-alive connections
  // to one thread.
  void StartOthers();
  // Starts them kStartOthersAfter after the first server started serving,
  // unless a client connection or a close did first: by then the agent's
  // start-up is past, and the first request to a site (often the first
  // after a web server's start) does not wait for threads to start.
  void StartOthersSoon();
  static constexpr std::chrono::milliseconds kStartOthersAfter{250};
  std::atomic<bool> others_soon{false};

  // The next running worker in turn (a listener's home, whose accept loop
  // must run).
  Worker& Pick() {
    return *workers[next.fetch_add(1, std::memory_order_relaxed) %
                    running.load(std::memory_order_acquire)];
  }
  // The worker to serve a connection `self` accepted: itself, unless it
  // already serves many more than the least loaded worker (keep-alive
  // connections that came in one burst).
  Worker& KeepOrHandOff(Worker& self) {
    const std::size_t own = self.clients.load(std::memory_order_relaxed);
    if (own < kKeepSlack) return self;
    Worker& least = PickLeastLoaded();
    const std::size_t fewest = least.clients.load(std::memory_order_relaxed);
    return own < fewest + kKeepSlack + fewest / 4 ? self : least;
  }
  static constexpr std::size_t kKeepSlack = 8;
  // The worker with the fewest client connections, from the next in turn:
  // a worker busy with handshakes gets no more until the others have as
  // many (in turn alone, a connection could wait behind a busy thread while
  // others idle).
  Worker& PickLeastLoaded() {
    const std::size_t n = workers.size();
    const std::size_t start = next.fetch_add(1, std::memory_order_relaxed) % n;
    Worker* best = workers[start].get();
    std::size_t best_load = best->clients.load(std::memory_order_relaxed);
    for (std::size_t i = 1; i < n && best_load > 0; ++i) {
      Worker* w = workers[(start + i) % n].get();
      const std::size_t load = w->clients.load(std::memory_order_relaxed);
      if (load < best_load) {
        best = w;
        best_load = load;
      }
    }
    return *best;
  }

  // ---- admission and shedding: admission.h tells how, admission.cpp does it ----
  const std::size_t max_clients;         // at this many, new connections are not let in
  const std::size_t shed_mark;           // from this many on, waiting connections are shed...
  const std::size_t shed_target;         // ...until this many remain
  const std::size_t max_refusing;        // connections over the cap being answered 503 at once
  std::atomic<std::size_t> clients{0};   // open client connections
  std::atomic<std::size_t> closed{0};    // client connections closed since the last trim
  std::atomic<std::size_t> peak{0};      // most open at once since the last trim
  std::atomic<std::size_t> recent{0};    // most open at once since the trim's last look
                                         // (TimeToTrim)
  std::atomic<std::size_t> refusing{0};  // connections over the cap being answered 503

  // `open` client connections are open now: the peaks above follow.
  void NoteOpen(std::size_t open) {
    if (open > peak.load(std::memory_order_relaxed)) peak.store(open, std::memory_order_relaxed);
    if (open > recent.load(std::memory_order_relaxed)) {
      recent.store(open, std::memory_order_relaxed);
    }
  }

  // Counts a new client connection, or says no when the cap is reached.
  // Near the cap, asks every worker to shed waiting connections.
  std::optional<ClientSlot> Admit();
  // Counts a connection that came over the cap, once its request head is
  // read, when the shedding its arrival asked for has made room; asks for no
  // shedding itself. Says no while the cap is still full.
  std::optional<ClientSlot> AdmitFreed();
  // Over the cap: counts a connection to be answered 503, or says no when
  // max_refusing are being answered.
  std::optional<ClientSlot> AdmitRefusal();
  // The shedding passes asked of each worker so far, by its index: a
  // connection over the cap takes note on arrival...
  std::vector<std::uint64_t> ShedPassesAsked() const;
  // ...and waits while some of those have not run yet.
  bool ShedPassesLeft(const std::vector<std::uint64_t>& asked) const;

  // The log lines of what happens at the cap.
  void NoteRefused();
  void NoteAnsweredAtOnce();  // the 503 sent before the request (plain HTTP)
  void NoteClosedAtCap();     // closed unanswered (TLS)
  void NoteShed(std::size_t count);

  // ---- descriptors ----

  // Out of descriptors at an accept from `listen_fd`: true when the
  // shortage has lasted the grace and a waiting connection was taken and
  // closed; false when the caller should wait a little. An accept that
  // found a descriptor calls DescriptorsBack.
  bool ShedOutOfDescriptors(int listen_fd, std::string_view address);
  void DescriptorsBack() {
    if (short_of_descriptors_since.load(std::memory_order_relaxed) != 0) {
      short_of_descriptors_since.store(0, std::memory_order_relaxed);
    }
  }
};

struct ProxyServer::State : std::enable_shared_from_this<ProxyServer::State> {
  State(std::shared_ptr<ProxyEngine::Impl> e, Worker& h, ServeOptions o, std::string addr)
      : engine(std::move(e)),
        home(h),
        options(std::move(o)),
        address(std::move(addr)),
        tls(options.tls ? engine->workers.size() : 0) {}
  ~State() { OPENSSL_cleanse(ticket_keys.data(), ticket_keys.size()); }

  // Constant after construction.
  const std::shared_ptr<ProxyEngine::Impl> engine;
  Worker& home;
  const ServeOptions options;
  const std::string address;

  // The session tickets' key name, HMAC secret and AES key, the same in
  // every worker's TLS context: a ticket one thread issued resumes on any.
  // Made by ProxyServer's constructor before any thread sees the server;
  // read-only after.
  std::array<unsigned char, 80> ticket_keys{};
  // The TLS context of each worker, by its index (empty for plain HTTP).
  // Each is made and used on its worker's thread only: made before the
  // worker's first connection of this server, or again at a connection
  // while it could not be made.
  std::vector<std::shared_ptr<asio::ssl::context>> tls;
  // The worker's context, made now when missing; null (logged) when it
  // cannot be made. On w's thread.
  asio::ssl::context* TlsContext(Worker& w);

  // The listener as the event loop of each worker that accepts from it sees
  // it: every worker's, each taking the connections it is woken for, where
  // the loops can share one listener (kCanWatchShared); else the home
  // worker's alone, which hands connections to the least loaded. Set before
  // the accept loops start; each acceptor is used on its worker's thread
  // only.
  struct Listening {
    explicit Listening(Worker& w) : worker(w), acceptor(w.io) {}
    Worker& worker;
    tcp::acceptor acceptor;
  };
  std::vector<std::unique_ptr<Listening>> listening;
  // Sets up `listening` with descriptors of its own of `listen_fd`; the
  // error ("serve <address>: ...") when it cannot.
  std::optional<Error> Listen(int listen_fd);
  bool shared = false;  // every worker accepts
  // Connections come accepted with Nagle's delay off (set on the listener
  // before the accept loops start).
  bool accepted_no_delay = false;
  std::atomic<bool> closed{false};

  Mutex mu;
  CondVar cv{mu};
  int loops GUARDED_BY(mu) = 0;  // accept loops not yet ended
  bool ended GUARDED_BY(mu) = false;
  std::optional<Error> failure GUARDED_BY(mu);

  void Close();
  // An accept loop ended, with the listener's failure if it failed: the
  // others are closed, and the last one ends the server.
  void LoopEnded(std::optional<Error> loop_failure) EXCLUDES(mu);
  void End(Status status) EXCLUDES(mu);
};

// Runs a client connection accepted for `state` on `w` until it ends. Call
// it on w's thread; the slot is given back when the connection has ended.
void StartSession(Worker& w, std::shared_ptr<ProxyServer::State> state, ClientSlot slot,
                  platform::UniqueFd fd, std::string client_address, Admission admission);

}  // namespace zentrova::router
