/*
 * Opens shared libraries with the dynamic loader and looks up symbols in them, turning both kinds
 * of failure into errors that carry the library's file name.
 */
#include <dlfcn.h>
#include <fmt/format.h>

#include "platform/shared_library.h"

namespace zentrova::platform {

Result<SharedLibrary> SharedLibrary::Open(std::string_view name, int version) {
  std::string file = fmt::format("lib{}.so.{}", name, version);
  // RTLD_NOW: a missing symbol fails here, once, not at some later call.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    return Fail(ErrorKind::kInternal,
                fmt::format("cannot load {}: {}", file, reason ? reason : "unknown reason"));
  }
  return SharedLibrary(handle, std::move(file));
}

Result<void*> SharedLibrary::Symbol(const char* symbol) const {
  dlerror();
  void* address = dlsym(handle_, symbol);
  // A null address is treated as a missing symbol, so a successful result is never null.
  if (address == nullptr) {
    return Fail(ErrorKind::kInternal, fmt::format("{} has no symbol {}", file_, symbol));
  }
  return address;
}

}  // namespace zentrova::platform
