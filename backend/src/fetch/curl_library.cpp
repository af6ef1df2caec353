#include "fetch/curl_library.h"

#include "platform/shared_library.h"

namespace zentrova::fetch {
namespace {

Result<CurlLibrary> Open() {
  auto library = platform::SharedLibrary::Open("curl", 4);
  if (!library) return Fail(std::move(library.error()));
  CurlLibrary curl;
#define ZENTROVA_CURL_RESOLVE(name)                                   \
  if (auto bound = library->Bind("curl_" #name, curl.name); !bound) { \
    return Fail(std::move(bound.error()));                            \
  }
  ZENTROVA_CURL_FUNCTIONS(ZENTROVA_CURL_RESOLVE)
#undef ZENTROVA_CURL_RESOLVE
  // Once per process, before the first handle; never cleaned up, since other
  // threads may still be fetching while the agent exits.
  if (CURLcode code = curl.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return Fail(ErrorKind::kInternal,
                std::string("initialise libcurl: ") + curl.easy_strerror(code));
  }
  return curl;
}

}  // namespace

const Result<CurlLibrary>& LoadCurl() {
  static const Result<CurlLibrary> curl = Open();
  return curl;
}

}  // namespace zentrova::fetch
