#pragma once

// The build information that the status document, the update check and the
// usage snapshot report.

#include <chrono>
#include <functional>
#include <string>

namespace zentrova::buildinfo {

struct Info {
  std::string version;     // "1.8.2"; "dev" when unknown
  std::string commit;      // short hash; "none" when unknown
  std::string build_date;  // RFC 3339 UTC; "unknown" when unknown
};

// The values fixed when the program was built; a development build ("dev")
// takes ZENTROVA_VERSION, ZENTROVA_COMMIT and ZENTROVA_BUILD_DATE from the
// environment.
Info Get();

using EnvLookup = std::function<std::string(const char* name)>;

// Get's rules over given inputs: each value trimmed; only when the built
// version is empty or "dev" do non-empty environment values replace them, a
// build date of "now" (any case) reading as the current UTC time; empty
// results become "dev", "none" and "unknown".
Info Resolve(Info built, const EnvLookup& env, std::chrono::system_clock::time_point now);

// The product web site (catalogue of runtimes, update feed), without a
// trailing slash: the address fixed at build time (CMake ZENTROVA_SITE_URL),
// unless $ZENTROVA_SITE_URL is set, which replaces it even when empty (tests
// point it at a loopback peer; "" turns the fetches off).
std::string ProductSiteURL();

}  // namespace zentrova::buildinfo
