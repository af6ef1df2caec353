#pragma once

// The API of the web engine served in a test program, with Debian's Apache,
// nginx and php-cgi behind it: one root folder and configuration store for
// every test of the program. For the web engine's tests.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "config/by_id.h"
#include "config/store.h"
#include "httpx/frame.h"
#include "httpx/server.h"
#include "proc/job_object.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"
#include "webengine/webengine.h"

namespace zentrova::testing::webengine_api {

// Stands in for the reverse proxy: keeps the documents it was reloaded with
// and counts the times it let go of its idle connections.
class RecordingProxy final : public proxyctl::ProxyControl {
 public:
  void Reload(const config::Config& doc) override {
    MutexLock lock(mu_);
    reloads_.push_back(doc);
  }
  proxyctl::ProxyHealth Health() const override { return {}; }
  void ForgetIdleConnections() override { ++forgets_; }
  int forgets() const { return forgets_; }

  // The HTTP port of web server `id` in each reload that lists it.
  std::vector<int64_t> ReloadedPorts(const std::string& id) const {
    MutexLock lock(mu_);
    std::vector<int64_t> ports;
    for (const auto& doc : reloads_) {
      for (const auto& web : doc.web_servers) {
        if (web.id == id) ports.push_back(web.ports.http);
      }
    }
    return ports;
  }

 private:
  mutable Mutex mu_;
  std::vector<config::Config> reloads_ GUARDED_BY(mu_);
  std::atomic<int> forgets_{0};
};

// The agent's API with the web engine's routes, for one root folder shared
// by every test of this program.
class Api {
 public:
  static Api& Get() {
    static Api* api = new Api();
    return *api;
  }
  int port() const { return server_.port(); }
  ServerKit& kit() { return kit_; }
  RecordingProxy& proxy() { return *proxy_; }
  // The store the routes are registered over.
  config::Store& store() { return store_; }
  // The web engine's state the routes are registered with.
  webengine::State& state() { return state_; }

  HttpResponse Post(const std::string& target, const std::string& body = "") {
    auto daemon = store_.Snapshot().daemon;
    std::map<std::string, std::string> headers;
    if (daemon.require_token) headers["Authorization"] = "Bearer " + daemon.token;
    return Http(port(), "POST", target, headers, body);
  }

  config::WebServerInstance Add(config::WebServerInstance web) {
    EXPECT_TRUE(store_.Mutate([&](config::Config& cfg) -> Status {
      cfg.web_servers.push_back(web);
      return {};
    }));
    return web;
  }

 private:
  Api()
      : kit_(dir_.path()),
        frame_(httpx::FrameOptions{"zentrova://app",
                                   [this] {
                                     auto d = store_.Daemon();
                                     return httpx::TokenPolicy{d->require_token, d->token};
                                   }},
               mux_),
        server_([this](const httpx::Request& r, httpx::Response& w) { frame_(r, w); }) {
    // As in the agent: whatever this program starts ends with it, even when
    // it is killed halfway through a test.
    if (!proc::InitJobObject()) throw std::runtime_error("job");
    if (!server_.Listen("127.0.0.1", 0)) throw std::runtime_error("listen");
    frame_.SetPort(server_.port());
    kit_.WriteDocument(kit_.Document({}, server_.port()));
    if (!store_.Load()) throw std::runtime_error("load");
    webengine::Register(mux_, store_, state_, proxy_);
    std::thread([this] { EXPECT_TRUE(server_.Serve()); }).detach();
  }

  TempDir dir_;
  config::Store store_{dir_.path() / "agent"};
  webengine::State state_;
  ServerKit kit_;
  std::shared_ptr<RecordingProxy> proxy_ = std::make_shared<RecordingProxy>();
  httpx::Mux mux_;
  httpx::Frame frame_;
  httpx::Server server_;
};

// The configuration's entry of web server `id` as it stands (the first of
// that id); a test failure and an empty entry when there is none.
inline config::WebServerInstance Current(const std::string& id) {
  auto found = config::FindById<config::WebServerInstance>(Api::Get().store(), id);
  if (!found) {
    ADD_FAILURE() << found.error().message();
    return {};
  }
  return *found;
}

inline int ReplyInt(const HttpResponse& res, const char* key) {
  return static_cast<int>(boost::json::parse(res.body).at(key).as_int64());
}

}  // namespace zentrova::testing::webengine_api
