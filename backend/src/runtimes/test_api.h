#pragma once

// A test fixture for the runtime routes: one root folder for the whole test
// program (the configuration store is process-wide), the routes registered
// on a mux, and requests served in process. Each test starts from an empty
// root holding a minimal Zentrova.yaml.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/store.h"
#include "httpx/frame.h"
#include "jobs/jobs.h"
#include "runtimes/routes.h"
#include "testing/test_support.h"

namespace zentrova::runtimes {

inline constexpr char kMinimalConfig[] = "preferences:\n    theme: dark\n";

class RuntimesApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (mux_ != nullptr) return;
    dir_ = new testing::TempDir();
    testing::WriteText(dir_->path() / "Zentrova.yaml", kMinimalConfig);
    config::InitProcessStore(dir_->path() / "agent");
    ASSERT_TRUE(config::ProcessStore().Load());
    mux_ = new httpx::Mux();
    Register(*mux_);
    jobs::Register(*mux_);
  }

  void SetUp() override {
    for (const auto& entry : std::filesystem::directory_iterator(root())) {
      std::filesystem::remove_all(entry.path());
    }
    testing::WriteText(root() / "Zentrova.yaml", kMinimalConfig);
  }

  static std::filesystem::path root() { return config::AppRoot(); }

  static httpx::Response Call(const std::string& target, const std::string& method = "POST",
                              const std::string& body = "") {
    httpx::Request r;
    r.method = method;
    r.target = target;
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.body = body;
    httpx::Response w;
    mux_->Serve(r, w);
    return w;
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline httpx::Mux* mux_ = nullptr;
};

}  // namespace zentrova::runtimes
