#pragma once

// Whether a server answers on a loopback port, and bounded waits for a port
// to open or close.

#include <chrono>
#include <functional>

#include "base/error.h"

namespace zentrova::ports {

// True when the port is positive and a TCP connection to 127.0.0.1 on it
// succeeds within 300 ms (the connection is closed at once).
bool PortOpen(int port);

// True when a TCP socket listens on the port (any local address), read from
// the system's listener table, never by connecting: a server whose queue is
// full still listens though connections to it time out. True as well when
// the table cannot be read (a probe that cannot be made says "held"); false
// outside 1-65535.
bool PortListening(int port);

enum class PortState { kOpen, kClosed };

// Until the port is in the wanted state: open when a connection succeeds
// (PortOpen), closed when nobody listens on it any more (PortListening; a
// connection that times out is no proof). Probes at once, then every 120 ms;
// fails with "port <port> not open|closed after <timeout>" (ErrorKind::kTimeout)
// once the timeout, counted from the call, has passed.
// `give_up`, when given, is asked after each probe: true ends the wait at once
// with the same error (a server that has already exited will not open it).
Status WaitPort(int port, PortState want, std::chrono::milliseconds timeout,
                const std::function<bool()>& give_up = {});

}  // namespace zentrova::ports
