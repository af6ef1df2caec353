#include "router/router.h"

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "lan/lan.h"
#include "ports/ports.h"
#include "router/dashboard.h"
#include "router/internal.h"

namespace zentrova::router {
namespace {

// No route: 404, as for any name nothing is served under.
LocalResponse UnknownHost(const std::string& host) {
  return LocalResponse{
      404,
      {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
      "Zentrova router: unknown host " + host + "\n"};
}

// The connection's certificate is not for this host (RFC 9110's answer for
// a request a connection cannot serve; the client may retry on a new one).
LocalResponse Misdirected(const std::string& host) {
  return LocalResponse{
      421,
      {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
      "Zentrova router: host " + host + " is not served on this TLS connection\n"};
}

}  // namespace

// One port: its server, whether it is bound, whether a retry loop runs.
// Guarded by the router's mu_, as a whole.
struct Router::Listener {
  std::unique_ptr<ProxyServer> server;
  uint64_t generation = 0;  // which server the bound flag belongs to
  bool bound = false;
  bool retrying = false;
  // The port's retry loop: the one running while `retrying`, else the last
  // one, ended, until the next replaces it or the router is destroyed.
  std::jthread retry;
  // 443's: the thread of its last bind from StartListeners, which goes on
  // to set the listener up after the bind; joined by the next
  // StartListeners and by the destructor.
  std::jthread setup;
};

namespace {

// One I/O thread's TLS context of a 443 server, with what its certificate
// callback needs: the router and certificate manager every thread's
// callback asks, and this thread's own copies of the certificates. The
// context handed out shares this object's lifetime, so the callback's state
// lives exactly as long as a server uses the context; only the handshakes
// of that one thread touch it.
struct ThreadTls {
  ThreadTls(SSL_CTX* native, Router* r, std::shared_ptr<TLSManager> m, OSSL_LIB_CTX* libctx)
      : context(native), router(r), manager(std::move(m)), certificates(libctx) {}
  boost::asio::ssl::context context;  // owns `native`
  Router* const router;
  const std::shared_ptr<TLSManager> manager;
  ThreadCertificates certificates;
};

}  // namespace

Router::Router(RouterOptions options)
    : options_(std::move(options)),
      engine_(options_.proxy),
      built_(std::make_shared<BuiltRoutes>()),
      http_(std::make_unique<Listener>()),
      https_(std::make_unique<Listener>()) {}

Router::~Router() {
  tls_loader_ = {};  // joins it
  {
    std::jthread http_retry, https_retry, https_setup;
    {
      WriterLock lock(mu_);
      stopping_ = true;  // no loop starts from here on
      http_retry = std::move(http_->retry);
      https_retry = std::move(https_->retry);
      https_setup = std::move(https_->setup);
    }
    // Leaving this block joins the set-up, then stops both loops and joins
    // them, outside the lock they wait on.
  }
  std::unique_ptr<ProxyServer> a, b;
  {
    WriterLock lock(mu_);
    a = std::move(http_->server);
    b = std::move(https_->server);
  }
}

std::shared_ptr<Router> Router::NewRouter(const config::Config& doc, RouterOptions options) {
  std::shared_ptr<Router> router(new Router(std::move(options)));
  router->Rebuild(doc);
  // OpenSSL's first uses and the certificates' files take about 10 ms,
  // which only the 443 listener and certificate changes wait for: the
  // agent's start-up goes on beside them.
  std::promise<void> loaded;
  router->tls_loaded_ = loaded.get_future().share();
  router->tls_loader_ = std::jthread([r = router.get(), doc, loaded = std::move(loaded)]() mutable {
    auto manager = NewTLSManager(doc, r->options_.tls);
    if (!manager) {
      log::Printf("router: TLS manager init failed: {}", manager.error().message());
    } else {
      WriterLock lock(r->mu_);
      r->tls_mgr_ = *manager;
    }
    loaded.set_value();
  });
  return router;
}

void Router::WaitForTLSManager() const {
  if (tls_loaded_.valid()) tls_loaded_.wait();
}

void Router::Rebuild(const config::Config& doc) {
  std::optional<std::string> lan_ip;
  if (doc.preferences.lan.enabled) lan_ip = lan::DetectIP();
  auto built = std::make_shared<const BuiltRoutes>(BuildFromConfig(doc, lan_ip));
  WriterLock lock(mu_);
  built_ = std::move(built);
}

namespace {

// Whether the request came from another machine: the router listens on
// IPv4, and every 127/8 address is this machine's.
bool FromAnotherMachine(std::string_view client_address) {
  return !client_address.empty() && !client_address.starts_with("127.");
}

// The dashboard's model as other machines see it: the sites and their
// addresses, none of this machine's folders.
IndexModel WithoutLocalPaths(IndexModel index) {
  index.localhost.path.clear();
  for (auto& site : index.sites) site.root_path.clear();
  return index;
}

}  // namespace

Decision Router::Route(const RequestHead& head) const {
  std::shared_ptr<const BuiltRoutes> built;
  bool any_held = false;
  {
    ReaderLock lock(mu_);
    built = built_;
    any_held = !held_ports_.empty();
  }
  auto d = Decide(built->routes, built->index, head.host(), head.target(),
                  head.tls() ? Scheme::kHttps : Scheme::kHttp, head.server_name());
  if (any_held && d.action == Action::kProxy) {
    ReaderLock lock(mu_);
    if (held_ports_.contains(static_cast<int>(d.route.port))) {
      Forward held{static_cast<int>(d.route.port)};
      held.moving = true;
      return held;
    }
  }
  switch (d.action) {
    case Action::kDataEndpoint:
      if (FromAnotherMachine(head.client_address())) {
        return ServeZentrovaData(head.method(), WithoutLocalPaths(built->index));
      }
      return ServeZentrovaData(head.method(), built->index);
    case Action::kRedirect:
      return LocalResponse{301, {{"Location", d.location}}, ""};
    case Action::kProxy:
      return Forward{.port = static_cast<int>(d.route.port),
                     .upstream_host = d.route.upstream_host,
                     .rewrite_location = !d.route.upstream_host.empty(),
                     .tls_port_in_host = d.route.tls_port_in_host,
                     .refused_page = std::move(d.route.refused_page),
                     .https_address = d.route.https_address && head.tls()};
    case Action::kDashboard:
      if (FromAnotherMachine(head.client_address())) {
        return ServeIndex(WithoutLocalPaths(built->index));
      }
      return ServeIndex(built->index);
    case Action::kMisdirected:
      return Misdirected(d.host);
    case Action::kBadTarget:
      return LocalResponse{400, {}, "400 Bad Request"};
    case Action::kUnknownHost:
      break;
  }
  return UnknownHost(d.host);
}

void Router::ForgetIdleConnections() {
  engine_.ForgetIdleConnections();
  std::vector<int> ports;
  {
    ReaderLock lock(mu_);
    if (!built_) return;
    for (const auto& [host, route] : built_->routes) {
      const int port = static_cast<int>(route.port);
      if (route.refused_page && std::find(ports.begin(), ports.end(), port) == ports.end()) {
        ports.push_back(port);
      }
    }
  }
  engine_.CheckWebServers(std::move(ports));
}

std::shared_ptr<void> Router::HoldPort(int port) {
  {
    WriterLock lock(mu_);
    ++held_ports_[port];
  }
  return std::shared_ptr<void>(nullptr, [this, port](void*) {
    WriterLock lock(mu_);
    if (auto it = held_ports_.find(port); it != held_ports_.end() && --it->second <= 0) {
      held_ports_.erase(it);
    }
  });
}

ProxyHealth Router::Health() const {
  ProxyHealth health;
  std::shared_ptr<TLSManager> manager;
  {
    ReaderLock lock(mu_);
    health = health_;
    manager = tls_mgr_;
  }
  // A listener that serves says why a name gets no certificate; without
  // the authority none does.
  if (manager && health.https.ok) {
    if (std::string problem = manager->Problem(); !problem.empty()) {
      if (manager->HasAuthority()) {
        health.https.error = std::move(problem);
      } else {
        health.https = ListenerHealth{false, "", 0, "TLS config unavailable: " + problem};
      }
    }
  }
  return health;
}

Router::Listener& Router::ListenerOf(Scheme scheme) {
  return scheme == Scheme::kHttps ? *https_ : *http_;
}

TlsContextMaker Router::TLSConfig() {
  WaitForTLSManager();
  std::shared_ptr<TLSManager> manager;
  {
    ReaderLock lock(mu_);
    manager = tls_mgr_;
  }
  if (!manager) return nullptr;
  return [this, manager](OSSL_LIB_CTX* libctx) { return NewThreadContext(manager, libctx); };
}

Result<std::shared_ptr<boost::asio::ssl::context>> Router::NewThreadContext(
    std::shared_ptr<TLSManager> manager, OSSL_LIB_CTX* libctx) {
  // As Asio's tls_server context, in the thread's library context.
  SSL_CTX* native = SSL_CTX_new_ex(libctx, nullptr, TLS_server_method());
  if (native == nullptr) return Fail(ErrorKind::kInternal, "new TLS context");
  auto tls = std::make_shared<ThreadTls>(native, this, std::move(manager), libctx);
  if (auto st = ConfigureTLSContext(native); !st) return Fail(std::move(st.error()));
  SSL_CTX_set_cert_cb(
      native,
      [](SSL* ssl, void* arg) -> int {
        auto* t = static_cast<ThreadTls*>(arg);
        std::string name = HandshakeHostName(ssl);
        std::shared_ptr<const BuiltRoutes> built;
        {
          ReaderLock lock(t->router->mu_);
          built = t->router->built_;
        }
        if (!TLSOffered(built->routes, name)) return 0;
        auto cert = t->manager->GetCertificate(name);
        if (!cert) {
          log::Printf("router: certificate for {}: {}", name, cert.error().message());
          return 0;
        }
        auto own = t->certificates.Get(*cert);
        if (!own) {
          log::Printf("router: certificate for {}: {}", name, own.error().message());
          return 0;
        }
        return UseCertificate(ssl, **own) ? 1 : 0;
      },
      tls.get());
  return std::shared_ptr<boost::asio::ssl::context>(tls, &tls->context);
}

void Router::StartListeners(const config::Config& doc) {
  const Reach reach = ReachFor(doc.preferences.lan.enabled);
  // The last set-up ends first: a listener being set up is not bound yet.
  {
    std::jthread https_setup;  // joined after the lock is released
    WriterLock lock(mu_);
    https_setup = std::move(https_->setup);
  }
  std::unique_ptr<ProxyServer> old_http, old_https;
  bool need_http = false, need_https = false;
  {
    WriterLock lock(mu_);
    const bool changed = reach != bound_reach_;
    bound_reach_ = reach;
    need_http = !http_->retrying && (changed || !http_->bound);
    need_https = !https_->retrying && (changed || !https_->bound);
    if (!need_http && !need_https) return;
    if (changed) {
      old_http = std::move(http_->server);
      old_https = std::move(https_->server);
      http_->bound = https_->bound = false;
    }
  }
  old_http.reset();  // closes; its end is not a failure
  old_https.reset();
  // Both ports at once: 443 on a thread of its own, which counts down once
  // its attempts have ended and goes on setting the listener up (the
  // certificates may still be loading) while this call returns; 80 here.
  auto attempts_ended = std::make_shared<std::latch>(int{need_http} + int{need_https});
  std::jthread https_bind;
  if (need_https) {
    https_bind =
        std::jthread([this, attempts_ended] { BindPort(Scheme::kHttps, *attempts_ended); });
  }
  if (need_http) BindPort(Scheme::kHttp, *attempts_ended);
  attempts_ended->wait();
  if (!need_https) return;
  std::jthread https_ended;  // an earlier call's, joined after the lock is released
  WriterLock lock(mu_);
  https_ended = std::exchange(https_->setup, std::move(https_bind));
}

std::string Router::BindHost() const {
  ReaderLock lock(mu_);
  return BindAddress(bound_reach_);
}

void Router::BindPort(Scheme scheme, std::latch& attempts_ended) {
  const bool https = scheme == Scheme::kHttps;
  const int port = https ? options_.https_port : options_.http_port;
  const std::string host = BindHost();
  Result<ListenSocket> socket = ListenSocket::Open(host, port);
  for (int attempt = 1; !socket && attempt < options_.bind_attempts; ++attempt) {
    std::this_thread::sleep_for(options_.bind_interval);
    socket = ListenSocket::Open(host, port);
  }
  if (!socket) {
    RecordListenFailure(scheme, port, socket.error().message());
    StartRetryLoop(scheme);
    attempts_ended.count_down();
    return;
  }
  {
    // Bound: connections wait in the port's queue until the server runs.
    WriterLock lock(mu_);
    (https ? health_.https : health_.http) = ListenerHealth{true, "", 0, ""};
  }
  attempts_ended.count_down();
  TlsContextMaker tls;
  if (https) {
    tls = TLSConfig();
    if (!tls) {
      {
        WriterLock lock(mu_);
        health_.https = ListenerHealth{false, "", 0, "TLS config unavailable"};
      }
      log::Print("router https disabled: TLS config unavailable");
      return;  // the port is closed with the socket
    }
  }
  Serve(scheme, std::move(*socket), std::move(tls), Bind::kFirst);
}

void Router::Serve(Scheme scheme, ListenSocket socket, TlsContextMaker tls, Bind bind) {
  const std::string address = socket.address();
  const char* scheme_name = scheme == Scheme::kHttps ? "https" : "http";
  // The replaced server is closed after the lock is given back.
  std::unique_ptr<ProxyServer> previous;
  {
    WriterLock lock(mu_);
    Listener& listener = ListenerOf(scheme);
    const uint64_t generation = ++listener.generation;
    ServeOptions serve;
    serve.dispatch = [this](const RequestHead& head) { return Route(head); };
    serve.tls = std::move(tls);
    serve.on_end = [this, scheme, scheme_name, generation,
                    port = socket.port()](const Status& ended) {
      if (!ended) log::Printf("router {} failed: {}", scheme_name, ended.error().message());
      {
        WriterLock lock(mu_);
        Listener& l = ListenerOf(scheme);
        if (l.generation == generation) l.bound = false;
        if (stopping_) return;
      }
      if (!ended) {
        RecordListenFailure(scheme, port, ended.error().message());
        StartRetryLoop(scheme);
      }
    };
    previous = std::move(listener.server);
    listener.server = std::make_unique<ProxyServer>(engine_, std::move(socket), std::move(serve));
    listener.bound = true;
    (scheme == Scheme::kHttps ? health_.https : health_.http) = ListenerHealth{true, "", 0, ""};
  }
  previous.reset();
  if (bind == Bind::kRetry) {
    log::Printf("Zentrova router recovered: now listening on {}://{}", scheme_name, address);
  } else {
    log::Printf("Zentrova router listening on {}://{}", scheme_name, address);
  }
}

void Router::RecordListenFailure(Scheme scheme, int port, const std::string& error) {
  ports::PortUser holder = ports::WhoUsesPort(port);
  {
    WriterLock lock(mu_);
    (scheme == Scheme::kHttps ? health_.https : health_.http) =
        ListenerHealth{false, holder.name, holder.pid, error};
  }
  if (!holder.name.empty()) {
    log::Printf("router: port {} is in use by {} (pid {}): {}", port, holder.name, holder.pid,
                error);
  } else {
    log::Printf("router: failed to bind port {}: {}", port, error);
  }
}

void Router::StartRetryLoop(Scheme scheme) {
  std::jthread ended;  // the port's last loop, joined after the lock is released
  WriterLock lock(mu_);
  Listener& listener = ListenerOf(scheme);
  if (listener.retrying || stopping_) return;
  listener.retrying = true;
  ended = std::move(listener.retry);
  listener.retry = std::jthread([this, scheme](std::stop_token stop) {
    const bool https = scheme == Scheme::kHttps;
    const int port = https ? options_.https_port : options_.http_port;
    // A stop request wakes the wait; taking the lock orders the signal after
    // the waiter's last look at the token.
    std::stop_callback wake(stop, [this] {
      WriterLock lock(mu_);
      stop_cv_.SignalAll();
    });
    for (;;) {
      {
        WriterLock wait_lock(mu_);
        const auto deadline = std::chrono::steady_clock::now() + options_.retry_interval;
        while (!stopping_ && !stop.stop_requested()) {
          if (!stop_cv_.WaitUntil(deadline)) break;
        }
        if (stop.stop_requested() || stopping_ || ListenerOf(scheme).bound) break;
      }
      TlsContextMaker tls;
      if (https) {
        tls = TLSConfig();
        if (!tls) {
          WriterLock l(mu_);
          health_.https = ListenerHealth{false, "", 0, "TLS config unavailable"};
          continue;
        }
      }
      auto socket = ListenSocket::Open(BindHost(), port);
      if (!socket) {
        RecordListenFailure(scheme, port, socket.error().message());
        continue;
      }
      Serve(scheme, std::move(*socket), std::move(tls), Bind::kRetry);
      break;
    }
    WriterLock done(mu_);
    ListenerOf(scheme).retrying = false;
  });
}

void Router::Reload(const config::Config& doc) {
  MutexLock serial(reload_mu_);
  WaitForTLSManager();  // a manager still loading would be made twice
  Rebuild(doc);
  std::shared_ptr<TLSManager> manager;
  {
    ReaderLock lock(mu_);
    manager = tls_mgr_;
  }
  if (manager) {
    if (auto s = manager->SyncFromConfig(doc); !s) {
      log::Printf("router: TLS sync failed on reload: {}", s.error().message());
    }
  } else if (auto created = NewTLSManager(doc, options_.tls); !created) {
    log::Printf("router: TLS manager init failed on reload: {}", created.error().message());
  } else {
    WriterLock lock(mu_);
    tls_mgr_ = *created;
  }
  StartListeners(doc);
  log::Print("router: routes reloaded from config");
}

}  // namespace zentrova::router
