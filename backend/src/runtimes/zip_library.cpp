/*
 * Fills a table of libzip function pointers once per process; concurrent first callers wait for
 * that single attempt.
 */
#include "runtimes/zip_library.h"

#include "platform/shared_library.h"

namespace zentrova::runtimes {
namespace {

Result<ZipLibrary> Open() {
  auto library = platform::SharedLibrary::Open("zip", 4);
  if (!library) return Fail(std::move(library.error()));
  ZipLibrary zip;
// For example, stat_index binds the symbol zip_stat_index to zip.stat_index; the first failure
// ends the opening, so no half-filled table is returned.
#define ZENTROVA_ZIP_RESOLVE(name)                                  \
  if (auto bound = library->Bind("zip_" #name, zip.name); !bound) { \
    return Fail(std::move(bound.error()));                          \
  }
  ZENTROVA_ZIP_FUNCTIONS(ZENTROVA_ZIP_RESOLVE)
#undef ZENTROVA_ZIP_RESOLVE
  return zip;
}

}  // namespace

const Result<ZipLibrary>& LoadZip() {
  static const Result<ZipLibrary> zip = Open();
  return zip;
}

}  // namespace zentrova::runtimes
