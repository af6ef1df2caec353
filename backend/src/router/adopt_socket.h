#pragma once

// A connected socket of our own given to Asio as what it is: non-blocking
// already (accept4 and socket made it so) and the only descriptor of its
// socket. Asio's assign() assumes neither: it would make the socket
// non-blocking again (an ioctl, at non_blocking(true) or at the first
// operation), and it takes an assigned socket out of its event loop before
// closing it (an epoll_ctl), since another descriptor of it might stay open
// and keep it watched. Each is one system call more for every connection,
// which a stream of short connections pays on a virtual machine's slow
// system calls. Built on Asio's socket state as it is in Boost 1.81;
// elsewhere assign() and non_blocking(true).

#include <boost/version.hpp>

#include "platform/fd.h"
#include "router/engine.h"

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define ZENTROVA_ROUTER_ADOPT_STATE 1
#include <boost/asio/detail/socket_ops.hpp>
static_assert(BOOST_VERSION / 100 == 1081,
              "adopt_socket.h sets Asio's socket state as it is in Boost 1.81: check "
              "socket_ops' state bits and reactive_socket_service_base against this version");
#endif

namespace zentrova::router {

#if ZENTROVA_ROUTER_ADOPT_STATE
namespace adopt_detail {
// The socket's state, which basic_socket keeps to itself.
struct SocketAccess : tcp::socket {
  static auto& Impl(tcp::socket& s) { return s.*(&SocketAccess::impl_); }
};
}  // namespace adopt_detail
#endif

// Hands the connected, non-blocking `fd` to `socket` (not open), which then
// owns it and treats it as non-blocking: its synchronous writes end with
// would_block instead of waiting. On failure `fd` is closed and `ec` set.
inline void AdoptConnected(tcp::socket& socket, platform::UniqueFd fd, error_code& ec) {
  socket.assign(tcp::v4(), fd.get(), ec);
  if (ec) return;
  fd.release();  // the socket owns it now
#if ZENTROVA_ROUTER_ADOPT_STATE
  namespace ops = asio::detail::socket_ops;
  auto& state = adopt_detail::SocketAccess::Impl(socket).get_implementation().state_;
  state = static_cast<ops::state_type>((state | ops::non_blocking) & ~ops::possible_dup);
#else
  socket.non_blocking(true, ec);
#endif
}

}  // namespace zentrova::router
