#include "router/listener_watch.h"

#include <boost/version.hpp>

#include "platform/sockets.h"

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define ZENTROVA_ROUTER_SHARED_WATCH 1
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactive_socket_service.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
static_assert(BOOST_VERSION / 100 == 1081,
              "listener_watch.cpp uses Asio's reactor internals as they are in Boost 1.81: "
              "check epoll_reactor's descriptor registration and start_op against this version");
#endif

namespace zentrova::router {

#if ZENTROVA_ROUTER_SHARED_WATCH
namespace {

namespace ad = asio::detail;

// Names a private member: access is not checked in an explicit
// instantiation, and the friend it defines hands the member pointer out.
template <class Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type MemberOf(Tag) { return Member; }
};

// The reactor's epoll descriptor.
struct EpollFd {
  using type = int ad::epoll_reactor::*;
  friend type MemberOf(EpollFd);
};
template struct Expose<EpollFd, &ad::epoll_reactor::epoll_fd_>;

// The acceptor's socket and reactor state.
struct AcceptorImpl {
  using type = ad::io_object_impl<ad::reactive_socket_service<tcp>, tcp::acceptor::executor_type>
      tcp::acceptor::*;
  friend type MemberOf(AcceptorImpl);
};
template struct Expose<AcceptorImpl, &tcp::acceptor::impl_>;

struct Watch {
  int poller;
  int listener;
  void* key;  // the reactor's state of the descriptor, which its events carry
};

Watch WatchOf(tcp::acceptor& acceptor) {
  auto& impl = (acceptor.*MemberOf(AcceptorImpl{})).get_implementation();
  auto& reactor = asio::use_service<ad::epoll_reactor>(
      asio::query(acceptor.get_executor(), asio::execution::context));
  return {reactor.*MemberOf(EpollFd{}), impl.socket_, impl.reactor_data_};
}

// The accept as an operation of the reactor's own, queued on the listener
// as a read: the reactor runs it when the watch reports the listener, and
// queues it without asking for any change of the watch (a read that may be
// tried at once: the first try is the accept itself). One connection per
// report: an accept that took one tells the reactor that the listener is
// exhausted, so the next operation waits for the next report instead of
// taking a second connection at once.
class AcceptOpBase : public ad::reactor_op {
 public:
  AcceptOpBase(int listener, ProxyEngine::Impl& engine, platform::Accepted& accepted,
               func_type complete)
      : reactor_op(error_code(), &AcceptOpBase::Perform, complete),
        listener_(listener),
        engine_(engine),
        accepted_(accepted) {}

 private:
  static status Perform(reactor_op* base) {
    auto* o = static_cast<AcceptOpBase*>(base);
    platform::Accepted accepted = platform::AcceptTcp(o->listener_);
    using platform::AcceptOutcome;
    if (accepted.outcome == AcceptOutcome::kNoneWaiting) {
      o->engine_.DescriptorsBack();
      return not_done;
    }
    if (accepted.outcome == AcceptOutcome::kPassing) return not_done;
    o->accepted_ = std::move(accepted);
    return done_and_exhausted;
  }

  int listener_;
  ProxyEngine::Impl& engine_;
  platform::Accepted& accepted_;
};

template <class Handler, class IoExecutor>
class AcceptOp : public AcceptOpBase {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(AcceptOp);

  AcceptOp(int listener, ProxyEngine::Impl& engine, platform::Accepted& accepted, Handler& handler,
           const IoExecutor& io_ex)
      : AcceptOpBase(listener, engine, accepted, &AcceptOp::Complete),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

 private:
  // As Asio's own operations: the memory goes before the upcall, which runs
  // only when `owner` is set (not when the reactor is destroyed).
  static void Complete(void* owner, ad::operation* base, const error_code&, std::size_t) {
    auto* o = static_cast<AcceptOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    ad::binder1<Handler, error_code> handler(o->handler_, o->ec_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      ad::fenced_block b(ad::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

  Handler handler_;
  ad::handler_work<Handler, IoExecutor> work_;
};

struct InitiateAccept {
  tcp::acceptor* acceptor;
  ProxyEngine::Impl* engine;
  platform::Accepted* accepted;

  template <class Handler>
  void operator()(Handler&& h) const {
    using H = std::decay_t<Handler>;
    using IoExecutor = tcp::acceptor::executor_type;
    H handler(std::forward<Handler>(h));
    auto& impl = (acceptor->*MemberOf(AcceptorImpl{})).get_implementation();
    auto& reactor = asio::use_service<ad::epoll_reactor>(
        asio::query(acceptor->get_executor(), asio::execution::context));
    const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
    using Op = AcceptOp<H, IoExecutor>;
    typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(impl.socket_, *engine, *accepted, handler, acceptor->get_executor());
    // The listener is non-blocking (ListenSocket): no mode to set.
    reactor.start_op(ad::epoll_reactor::read_op, impl.socket_, impl.reactor_data_, p.p,
                     is_continuation, true);
    p.v = p.p = nullptr;
  }
};

}  // namespace

const bool kCanWatchShared = true;

awaitable<std::tuple<error_code>> AcceptShared(tcp::acceptor& acceptor, ProxyEngine::Impl& engine,
                                               platform::Accepted& accepted) {
  return asio::async_initiate<const std::decay_t<decltype(kNoThrow)>&, void(error_code)>(
      InitiateAccept{&acceptor, &engine, &accepted}, kNoThrow);
}

bool WatchShared(tcp::acceptor& acceptor, std::string& error) {
  Watch w = WatchOf(acceptor);
  return platform::WatchListener(w.poller, w.listener, w.key, error);
}

void PauseWatch(tcp::acceptor& acceptor) {
  Watch w = WatchOf(acceptor);
  platform::UnwatchListener(w.poller, w.listener);
}

#else

const bool kCanWatchShared = false;

bool WatchShared(tcp::acceptor&, std::string& error) {
  error = "this event loop cannot share a listener";
  return false;
}
void PauseWatch(tcp::acceptor&) {}

awaitable<std::tuple<error_code>> AcceptShared(tcp::acceptor& acceptor, ProxyEngine::Impl& engine,
                                               platform::Accepted& accepted) {
  using platform::AcceptOutcome;
  for (;;) {
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kNoThrow);
    if (ec) co_return std::tuple{ec};
    accepted = platform::AcceptTcp(acceptor.native_handle());
    if (accepted.outcome == AcceptOutcome::kNoneWaiting) engine.DescriptorsBack();
    if (accepted.outcome != AcceptOutcome::kNoneWaiting &&
        accepted.outcome != AcceptOutcome::kPassing) {
      co_return std::tuple{error_code()};
    }
  }
}

#endif

}  // namespace zentrova::router
