#pragma once

// One listener accepted from by every I/O thread. Each thread's event loop
// watches the listener through a descriptor of its own, and a new connection
// wakes only one of the threads waiting for events, so an idle thread takes
// it and begins its handshake at once, while busy threads look at the
// listener only when they are back in their event loop. Built on Asio's
// epoll reactor: elsewhere one thread accepts for all (see engine.cpp).

#include <string>
#include <tuple>

#include "platform/sockets.h"
#include "router/engine.h"

namespace zentrova::router {

// Whether this build's event loops can watch a listener so.
extern const bool kCanWatchShared;

// Makes the event loop of `acceptor` watch its listener as above, level-
// triggered: a connection left waiting is reported again on the next look,
// so each wake-up may take just one. False, with the reason in `error`,
// when the system refused; the acceptor is then not watched.
bool WatchShared(tcp::acceptor& acceptor, std::string& error);

// Stops the watch set by WatchShared until the next WatchShared: while out
// of descriptors, a level-triggered watch would report the waiting
// connection on every look.
void PauseWatch(tcp::acceptor& acceptor);

// Takes a connection from a listener watched with WatchShared, one each
// time the watch reports it: accepts once (platform::AcceptTcp) into
// `accepted` and ends with any outcome but these two, after which it waits
// for the next report: kNoneWaiting (another thread took the connection;
// the accept had a descriptor, so engine.DescriptorsBack() is called) and
// kPassing (it was gone). An asynchronous wait on the acceptor instead would
// ask the event loop to change the watch before every connection, an
// epoll_ctl that the system refuses for an exclusive watch and that costs a
// system call all the same; this leaves the watch alone. Ends with
// operation_aborted when the acceptor is closed.
awaitable<std::tuple<error_code>> AcceptShared(tcp::acceptor& acceptor, ProxyEngine::Impl& engine,
                                               platform::Accepted& accepted);

}  // namespace zentrova::router
