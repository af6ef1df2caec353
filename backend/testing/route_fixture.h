#pragma once

// A GoogleTest fixture for routes served in process: the routes a test
// registers on its own mux, called without a socket, over one temporary
// root folder.
//
// The root and the configuration store over it belong to the test program:
// the first test that needs them makes and loads them, and GoogleTest's
// environment tear-down removes the root after the last test. Each test starts from the root
// emptied, holding only kMinimalConfig as Zentrova.yaml.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/store.h"
#include "httpx/frame.h"

namespace zentrova::testing {

inline constexpr char kMinimalConfig[] =
    "preferences:\n    theme: dark\ndaemon:\n    apiPort: 39055\n";

// Serves one request through `mux`, its target split into path and query.
httpx::Response ServeOne(const httpx::Mux& mux, const std::string& target,
                         const std::string& method = "POST", const std::string& body = "");

class RouteFixture : public ::testing::Test {
 protected:
  // A derived fixture registers its routes on mux_ in its constructor.
  void SetUp() override;

  // The root folder (the store's AppRoot).
  static std::filesystem::path root();

  // The configuration store over the root folder, loaded; what the routes a
  // fixture registers are handed. Usable from a derived fixture's members'
  // initialisers.
  static config::Store& store();

  // Serves one request through mux_, its target split into path and query.
  httpx::Response Call(const std::string& target, const std::string& method = "POST",
                       const std::string& body = "") const;

  httpx::Mux mux_;
};

}  // namespace zentrova::testing
