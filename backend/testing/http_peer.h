#pragma once

// A real HTTP/1.1 server on 127.0.0.1 for tests that fetch: catalogues,
// archives, update feeds. The test sets routes by exact path (the query is
// ignored); every reply closes its connection. Each connection is served on
// a thread of its own.
//
//   HttpPeer peer;
//   peer.Serve("/x.json", 200, R"({"a":1})", {{"Content-Type", "application/json"}});
//   peer.Redirect("/old", "/new");
//   peer.ServeFile("/a.zip", path);
//   peer.ServeSlow("/slow.zip", std::string(1024, 'x'), 50ms);
//   Get(peer.Url("/x.json"));
//   EXPECT_EQ(peer.Requests("/x.json"), 1);
//
// An unknown path is answered 404 "404 page not found\n".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace zentrova::testing {

class HttpPeer {
 public:
  using HeaderList = std::vector<std::pair<std::string, std::string>>;

  // Listens on an ephemeral port; throws std::runtime_error when it cannot.
  HttpPeer();
  // Stops.
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>".
  std::string Url(std::string_view path) const;

  // Routes; setting a path again replaces its route.
  // A fixed reply; Content-Length is added.
  void Serve(const std::string& path, int status, std::string body, HeaderList headers = {});
  // `location` as sent: a path or any address (even another scheme).
  void Redirect(const std::string& path, std::string location, int status = 302);
  // The file's bytes as they are on disk when requested, streamed, with
  // Content-Length; a file that cannot be opened gives 500.
  void ServeFile(const std::string& path, std::filesystem::path file, HeaderList headers = {});
  // 200, then `chunk` every `interval` until the client goes away or the peer
  // stops. Content-Length is sent only when `announced_length` >= 0.
  void ServeSlow(const std::string& path, std::string chunk, std::chrono::milliseconds interval,
                 int64_t announced_length = -1);
  // Reads the request and never answers, until the client goes away or the
  // peer stops.
  void Stall(const std::string& path);

  // Requests received for the path so far.
  int Requests(const std::string& path) const;
  // What was received for the path, oldest first: the method, the header
  // fields (names lower-cased) and the body (read by its Content-Length).
  struct Received {
    std::string method;
    std::map<std::string, std::string> headers;
    std::string body;
  };
  std::vector<Received> ReceivedFor(const std::string& path) const;
  // Waits until the path has had at least `count` requests.
  bool WaitForRequests(const std::string& path, int count, std::chrono::milliseconds bound) const;
  // Waits until no connection is being served (slow and stalled replies end
  // when their client has gone).
  bool WaitForIdle(std::chrono::milliseconds bound) const;

  // Closes the listener and every connection and joins their threads. Called
  // by the destructor; idempotent.
  void Stop();

 private:
  enum class Kind { kFixed, kRedirect, kFile, kSlow, kStall };
  struct Route {
    Kind kind = Kind::kFixed;
    int status = 200;
    std::string body;  // fixed body, slow chunk, redirect location
    HeaderList headers;
    std::filesystem::path file;
    std::chrono::milliseconds interval{0};
    int64_t announced_length = -1;
  };

  void SetRoute(const std::string& path, Route route);
  void AcceptLoop();
  void ServeConnection(int fd);
  void Reply(int fd, const Route& route) const;

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;

  mutable Mutex mu_;
  mutable CondVar changed_{mu_};
  bool stopping_ GUARDED_BY(mu_) = false;
  std::map<std::string, Route, std::less<>> routes_ GUARDED_BY(mu_);
  std::map<std::string, int, std::less<>> requests_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<Received>, std::less<>> received_ GUARDED_BY(mu_);
  // Connections being served; closed only after removal.
  std::set<int> open_ GUARDED_BY(mu_);
  std::vector<std::thread> connections_ GUARDED_BY(mu_);
};

}  // namespace zentrova::testing
