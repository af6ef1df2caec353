#pragma once

// libcurl, opened at the first transfer rather than linked: it and the
// libraries it pulls in (TLS, Kerberos, LDAP, SSH, ...) cost every agent
// start time and memory, while most runs download nothing.

#include <curl/curl.h>

#include "base/error.h"

namespace zentrova::fetch {

// The libcurl functions this package calls, by their names without "curl_".
#define ZENTROVA_CURL_FUNCTIONS(X) \
  X(global_init)                   \
  X(easy_init)                     \
  X(easy_cleanup)                  \
  X(easy_setopt)                   \
  X(easy_getinfo)                  \
  X(easy_strerror)                 \
  X(multi_init)                    \
  X(multi_cleanup)                 \
  X(multi_add_handle)              \
  X(multi_remove_handle)           \
  X(multi_perform)                 \
  X(multi_poll)                    \
  X(multi_wakeup)                  \
  X(multi_timeout)                 \
  X(multi_info_read)               \
  X(multi_strerror)                \
  X(url)                           \
  X(url_cleanup)                   \
  X(url_set)                       \
  X(url_get)                       \
  X(url_strerror)                  \
  X(free)                          \
  X(slist_append)                  \
  X(slist_free_all)

struct CurlLibrary {
#define ZENTROVA_CURL_POINTER(name) decltype(&::curl_##name) name = nullptr;
  ZENTROVA_CURL_FUNCTIONS(ZENTROVA_CURL_POINTER)
#undef ZENTROVA_CURL_POINTER
};

// The library, opened and initialised (curl_global_init) by the first call;
// later calls return the same result, failure included.
const Result<CurlLibrary>& LoadCurl();

// The opened library; only after LoadCurl() succeeded.
inline const CurlLibrary& Curl() { return *LoadCurl(); }

}  // namespace zentrova::fetch
