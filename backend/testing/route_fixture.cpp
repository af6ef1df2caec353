#include "testing/route_fixture.h"

#include <optional>

#include "config/store.h"
#include "testing/test_support.h"

namespace zentrova::testing {
namespace {

namespace fs = std::filesystem;

// Owns the root folder. GoogleTest calls TearDown after the last test and
// deletes the environment at exit.
class RootEnvironment final : public ::testing::Environment {
 public:
  // Makes the root and loads it into the store on the first call; empty
  // when the store did not load it.
  fs::path Root() {
    if (!dir_) {
      dir_.emplace();
      WriteText(dir_->path() / "Zentrova.yaml", kMinimalConfig);
      store_.emplace(dir_->path() / "agent");
      loaded_ = store_->Load().has_value();
    }
    return loaded_ ? dir_->path() : fs::path();
  }

  config::Store& RootStore() {
    (void)Root();
    return *store_;
  }

  // The store stays: routes registered over it may outlive the last test.
  void TearDown() override { dir_.reset(); }

 private:
  std::optional<TempDir> dir_;
  std::optional<config::Store> store_;
  bool loaded_ = false;
};

// Registered before main, as GoogleTest's own main requires.
RootEnvironment* const g_root =
    static_cast<RootEnvironment*>(::testing::AddGlobalTestEnvironment(new RootEnvironment));

}  // namespace

void RouteFixture::SetUp() {
  const fs::path dir = g_root->Root();
  ASSERT_FALSE(dir.empty()) << "the configuration store did not load the test root";
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
  WriteText(dir / "Zentrova.yaml", kMinimalConfig);
}

fs::path RouteFixture::root() { return g_root->RootStore().AppRoot(); }

config::Store& RouteFixture::store() {
  return g_root->RootStore();  // SetUp reports a root that did not load
}

httpx::Response ServeOne(const httpx::Mux& mux, const std::string& target,
                         const std::string& method, const std::string& body) {
  httpx::Request r;
  r.method = method;
  r.target = target;
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  r.body = body;
  httpx::Response w;
  mux.Serve(r, w);
  return w;
}

httpx::Response RouteFixture::Call(const std::string& target, const std::string& method,
                                   const std::string& body) const {
  return ServeOne(mux_, target, method, body);
}

}  // namespace zentrova::testing
