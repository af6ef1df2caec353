#pragma once

// libzip, opened at the first archive rather than linked: it pulls in the
// shared OpenSSL, which the agent carries linked in, and only installations
// read archives.

#include <zip.h>

#include "base/error.h"

namespace zentrova::runtimes {

// The libzip functions this package calls, by their names without "zip_".
#define ZENTROVA_ZIP_FUNCTIONS(X) \
  X(source_file_create)           \
  X(source_free)                  \
  X(open_from_source)             \
  X(discard)                      \
  X(get_num_entries)              \
  X(stat_index)                   \
  X(file_get_external_attributes) \
  X(fopen_index)                  \
  X(fread)                        \
  X(fclose)                       \
  X(get_error)                    \
  X(file_get_error)               \
  X(error_init)                   \
  X(error_fini)                   \
  X(error_strerror)               \
  X(error_code_zip)               \
  X(error_code_system)            \
  X(error_system_type)

struct ZipLibrary {
#define ZENTROVA_ZIP_POINTER(name) decltype(&::zip_##name) name = nullptr;
  ZENTROVA_ZIP_FUNCTIONS(ZENTROVA_ZIP_POINTER)
#undef ZENTROVA_ZIP_POINTER
};

// The library, opened by the first call; later calls return the same
// result, failure included.
const Result<ZipLibrary>& LoadZip();

// The opened library; only after LoadZip() succeeded.
inline const ZipLibrary& Zip() { return *LoadZip(); }

}  // namespace zentrova::runtimes
