#pragma once

// A plain HTTP/1.1 server for the agent API. Each connection is served on a
// thread of its own (a handler may call the API itself, which a fixed pool
// could deadlock), with keep-alive. Replies are sent whole.

#include <memory>
#include <string>

#include "base/error.h"
#include "httpx/message.h"

namespace zentrova::httpx {

class Server {
 public:
  explicit Server(Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener on address:port (port 0: the system picks one). The
  // listening socket is close-on-exec. Errors read like
  // "listen tcp 127.0.0.1:39055: bind: address already in use".
  Status Listen(const std::string& address, int port);

  // The bound port, 0 before Listen succeeded.
  int port() const;

  // Accepts connections until the listener fails (returns its error) or
  // Close is called (returns success). Call once, after Listen.
  Status Serve();

  // Stops accepting and frees the port; connections already open are served
  // to their end. Thread-safe, may be called before or during Serve.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zentrova::httpx
