#pragma once

// Libraries opened while the program runs, for dependencies that only some
// runs need: their loading (and that of everything they pull in) is paid by
// the first use instead of by every start.

#include <string>
#include <string_view>

#include "base/error.h"

namespace zentrova::platform {

// An opened library. Never closed: the symbols taken from it may be in use
// on any thread until the process ends.
class SharedLibrary {
 public:
  // Opens the system's build of library `name` with ABI `version`
  // ("curl", 4 is libcurl.so.4 here). The error names the file and the
  // loader's reason.
  static Result<SharedLibrary> Open(std::string_view name, int version);

  // The address of `symbol`, or an error naming it.
  Result<void*> Symbol(const char* symbol) const;

  // Points `function` at `symbol`, taken to have `function`'s type.
  template <typename Function>
  Status Bind(const char* symbol, Function*& function) const {
    auto address = Symbol(symbol);
    if (!address) return Fail(std::move(address.error()));
    function = reinterpret_cast<Function*>(*address);
    return {};
  }

  const std::string& file() const { return file_; }

 private:
  SharedLibrary(void* handle, std::string file) : handle_(handle), file_(std::move(file)) {}

  void* handle_;
  std::string file_;
};

}  // namespace zentrova::platform
