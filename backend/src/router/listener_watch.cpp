#include "router/listener_watch.h"

#include <boost/version.hpp>

#include "platform/sockets.h"

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define ZENTROVA_ROUTER_SHARED_WATCH 1
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/reactive_socket_service.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
static_assert(BOOST_VERSION / 100 == 1081,
              "listener_watch.cpp uses Asio's reactor internals as they are in Boost 1.81: "
              "check epoll_reactor's descriptor registration against this version");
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

}  // namespace

const bool kCanWatchShared = true;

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

#endif

}  // namespace zentrova::router
