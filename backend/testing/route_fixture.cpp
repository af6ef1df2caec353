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
  // Makes the root and loads it into the process store on the first call;
  // empty when the store was already in use elsewhere.
  fs::path Root() {
    if (!dir_) {
      dir_.emplace();
      WriteText(dir_->path() / "Zentrova.yaml", kMinimalConfig);
      loaded_ = config::InitProcessStore(dir_->path() / "agent") &&
                config::ProcessStore().Load().has_value();
    }
    return loaded_ ? dir_->path() : fs::path();
  }

  void TearDown() override { dir_.reset(); }

 private:
  std::optional<TempDir> dir_;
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

fs::path RouteFixture::root() { return config::AppRoot(); }

config::Store& RouteFixture::store() {
  (void)g_root->Root();  // SetUp reports a root that did not load
  return config::ProcessStore();
}

httpx::Response RouteFixture::Call(const std::string& target, const std::string& method,
                                   const std::string& body) const {
  httpx::Request r;
  r.method = method;
  r.target = target;
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  r.body = body;
  httpx::Response w;
  mux_.Serve(r, w);
  return w;
}

}  // namespace zentrova::testing
