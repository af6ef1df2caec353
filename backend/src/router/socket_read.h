#pragma once

// A read of a TCP socket that knows when it left the socket empty.
//
// Asio's read tries the socket before it waits whenever an event came for it
// since its last empty read. A proxy's reads mostly come before their bytes
// (the next request, the backend's answer), so about half of them found
// nothing: an extra receive each, two a proxied request. Here each receive
// also asks the system what it left (platform::ReceiveSome): when nothing,
// neither bytes nor the peer's end, the next read waits for the socket's
// next event without trying first. Edge-triggered epoll reports every
// arrival after the receive, so nothing is missed; an event that came
// meanwhile makes the next read try at once. Sockets whose receives cannot
// say (platform::ReportUnread not set, or refused) read as Asio's do.
//
// Built on the internals of Asio's epoll reactor (the operation it queues
// on a descriptor, and how it treats one that says it exhausted the
// descriptor), written against Boost 1.81; elsewhere the plain
// async_read_some.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/version.hpp>
#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/sockets.h"
#include "router/engine.h"

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define ZENTROVA_ROUTER_READ_OP 1
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/error.hpp>
static_assert(BOOST_VERSION / 100 == 1081,
              "socket_read.h uses Asio's reactor internals as they are in Boost 1.81: "
              "check ReadOp against this version's reactive_socket_recv_op");
#endif

namespace zentrova::router {

#if ZENTROVA_ROUTER_READ_OP
namespace read_detail {

namespace ad = asio::detail;

// The socket's reactor state, which basic_socket keeps to itself.
struct SocketAccess : tcp::socket {
  static auto& Impl(tcp::socket& s) { return s.*(&SocketAccess::impl_); }
};

class ReadOpBase : public ad::reactor_op {
 public:
  ReadOpBase(ad::socket_type socket, asio::mutable_buffer buffer, func_type complete)
      : reactor_op(error_code(), &ReadOpBase::Perform, complete),
        socket_(socket),
        buffer_(buffer) {}

 private:
  static status Perform(reactor_op* base) {
    auto* o = static_cast<ReadOpBase*>(base);
    int error = 0;
    bool drained = false;
    const std::ptrdiff_t n =
        platform::ReceiveSome(o->socket_, o->buffer_.data(), o->buffer_.size(), error, drained);
    if (n > 0) {
      o->bytes_transferred_ = static_cast<std::size_t>(n);
      return drained ? done_and_exhausted : done;
    }
    if (n == 0) {
      o->ec_ = asio::error::eof;
    } else if (platform::WouldBlock(error)) {
      return not_done;  // wait for the next event
    } else {
      o->ec_ = error_code(error, asio::error::get_system_category());
    }
    return done_and_exhausted;  // as Asio's: nothing more to read after an end
  }

  ad::socket_type socket_;
  asio::mutable_buffer buffer_;
};

template <class Handler, class IoExecutor>
class ReadOp : public ReadOpBase {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(ReadOp);

  ReadOp(ad::socket_type socket, asio::mutable_buffer buffer, Handler& handler,
         const IoExecutor& io_ex)
      : ReadOpBase(socket, buffer, &ReadOp::Complete),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

 private:
  // As Asio's own operations: the memory goes before the upcall, which runs
  // only when `owner` is set (not when the reactor is destroyed).
  static void Complete(void* owner, ad::operation* base, const error_code&, std::size_t) {
    auto* o = static_cast<ReadOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    ad::binder2<Handler, error_code, std::size_t> handler(o->handler_, o->ec_,
                                                          o->bytes_transferred_);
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

// Per-operation cancellation, as Asio's socket operations have it.
class Cancellation {
 public:
  Cancellation(ad::epoll_reactor* reactor, ad::epoll_reactor::per_descriptor_data* data,
               ad::socket_type descriptor)
      : reactor_(reactor), data_(data), descriptor_(descriptor) {}
  void operator()(asio::cancellation_type_t type) {
    if (!!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total))) {
      reactor_->cancel_ops_by_key(descriptor_, *data_, ad::epoll_reactor::read_op, this);
    }
  }

 private:
  ad::epoll_reactor* reactor_;
  ad::epoll_reactor::per_descriptor_data* data_;
  ad::socket_type descriptor_;
};

struct Initiate {
  tcp::socket* socket;

  template <class Handler>
  void operator()(Handler&& h, asio::mutable_buffer buffer) const {
    using H = std::decay_t<Handler>;
    using IoExecutor = tcp::socket::executor_type;
    H handler(std::forward<Handler>(h));
    auto& object = SocketAccess::Impl(*socket);
    auto& impl = object.get_implementation();
    auto& reactor = asio::use_service<ad::epoll_reactor>(
        asio::query(socket->get_executor(), asio::execution::context));
    const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);

    using Op = ReadOp<H, IoExecutor>;
    typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(impl.socket_, buffer, handler, socket->get_executor());
    if (slot.is_connected()) {
      p.p->cancellation_key_ =
          &slot.template emplace<Cancellation>(&reactor, &impl.reactor_data_, impl.socket_);
    }
    if ((impl.state_ & ad::socket_ops::non_blocking) ||
        ad::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, p.p->ec_)) {
      reactor.start_op(ad::epoll_reactor::read_op, impl.socket_, impl.reactor_data_, p.p,
                       is_continuation, true);
    } else {
      reactor.post_immediate_completion(p.p, is_continuation);
    }
    p.v = p.p = nullptr;
  }
};

}  // namespace read_detail
#endif

// Reads what is there, at least one byte; eof at the peer's end.
inline awaitable<std::tuple<error_code, std::size_t>> ReadSocket(tcp::socket& socket,
                                                                 asio::mutable_buffer buffer) {
#if ZENTROVA_ROUTER_READ_OP
  if (buffer.size() > 0) {
    return asio::async_initiate<const std::decay_t<decltype(kNoThrow)>&,
                                void(error_code, std::size_t)>(read_detail::Initiate{&socket},
                                                               kNoThrow, buffer);
  }
#endif
  return socket.async_read_some(buffer, kNoThrow);
}

// Whether a read of `socket` may find something (bytes, the peer's end, an
// error): false only when a ReadSocket left it empty and the event loop
// that owns it has reported nothing for it since. What the loop has not
// looked at yet it cannot know: a backend's end that came meanwhile is found
// by the next read, as it would be a moment after any other look. Call it on
// the loop's thread. True where this build cannot tell.
bool MayFindInput(tcp::socket& socket);

}  // namespace zentrova::router
