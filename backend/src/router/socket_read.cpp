#include "router/socket_read.h"

namespace zentrova::router {

#if ZENTROVA_ROUTER_READ_OP
namespace read_detail {

// The reactor's per-direction flag "an event came since an operation left
// the descriptor empty", which its descriptor state keeps to itself. An
// explicit instantiation may name a private member: the friend function
// it defines hands the member's pointer out.
using SpeculativeFlags = bool (ad::epoll_reactor::descriptor_state::*)[ad::epoll_reactor::max_ops];
SpeculativeFlags TrySpeculative();

template <SpeculativeFlags Member>
struct ExposeTrySpeculative {
  friend SpeculativeFlags TrySpeculative() { return Member; }
};
template struct ExposeTrySpeculative<&ad::epoll_reactor::descriptor_state::try_speculative_>;

}  // namespace read_detail
#endif

bool MayFindInput(tcp::socket& socket) {
#if ZENTROVA_ROUTER_READ_OP
  auto& impl = read_detail::SocketAccess::Impl(socket).get_implementation();
  if (impl.reactor_data_ == nullptr) return true;
  // Set by every event for the descriptor and when it is registered;
  // cleared only by an operation that left it empty (ReadOp when the
  // system said nothing was left), on this thread.
  return (
      impl.reactor_data_->*read_detail::TrySpeculative())[read_detail::ad::epoll_reactor::read_op];
#else
  (void)socket;
  return true;
#endif
}

}  // namespace zentrova::router
