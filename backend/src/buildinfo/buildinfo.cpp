/*
 * Trims the built-in values, lets the environment replace them in a development build and fills
 * what is still empty with placeholders. Get passes the real inputs to Resolve, which reads
 * neither clock nor environment itself; the site address is worked out apart from both.
 */
#include "buildinfo/buildinfo.h"

#include "base/strings.h"
#include "base/text.h"
#include "buildinfo_values.h"
#include "platform/system.h"

namespace zentrova::buildinfo {

Info Resolve(Info built, const EnvLookup& env, std::chrono::system_clock::time_point now) {
  Info info{std::string(TrimSpace(built.version)), std::string(TrimSpace(built.commit)),
            std::string(TrimSpace(built.build_date))};
  if (info.version.empty() || info.version == "dev") {
    auto take = [&](const char* name, std::string& field) {
      std::string value(TrimSpace(env(name)));
      if (!value.empty()) field = value;
    };
    // The branch was chosen before this changes the version, so commit and date are still looked
    // up afterwards.
    take("ZENTROVA_VERSION", info.version);
    take("ZENTROVA_COMMIT", info.commit);
    take("ZENTROVA_BUILD_DATE", info.build_date);
    // Looks at the field, not the variable, so a built-in "now" is resolved here too.
    if (EqualFold(info.build_date, "now")) {
      info.build_date = text::FormatRFC3339(now, text::Zone::kUTC, text::Precision::kSeconds);
    }
  }
  if (info.version.empty()) info.version = "dev";
  if (info.commit.empty()) info.commit = "none";
  if (info.build_date.empty()) info.build_date = "unknown";
  return info;
}

Info Get() {
  return Resolve(
      {ZENTROVA_BUILT_VERSION, ZENTROVA_BUILT_COMMIT, ZENTROVA_BUILT_DATE},
      [](const char* name) { return platform::Environment(name); },
      std::chrono::system_clock::now());
}

std::string ProductSiteURL() {
  std::string url =
      platform::LookupEnvironment("ZENTROVA_SITE_URL").value_or(ZENTROVA_DEFAULT_SITE_URL);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace zentrova::buildinfo
