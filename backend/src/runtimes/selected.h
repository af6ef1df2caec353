#pragma once

// The runtime an instance creation's form selected, looked up in the root's
// binaries.yaml by its id, with the creation's texts.
//
// Thread safety: every function may be called from any thread.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "runtimes/binary.h"
#include "runtimes/registry.h"

namespace zentrova::runtimes {

// The lookup texts of a kind that selects one runtime.
struct SelectedRuntime {
  std::string_view field;     // the request field: "selectedDatabase"
  std::string_view request;   // the request's kind: "database", as kind=<request> reads
  std::string_view word;      // "database", "mail server", "cache server"
  std::string_view registry;  // the registry's kind (any case)
};

// The root's binaries.yaml ("failed to load binaries: ...").
Result<Binaries> LoadForCreation(const std::filesystem::path& root);

// The runtime `selected` names, of `kind`: kBadInput "<field> is required
// for kind=<request>", "<word> binary <id as %q> not found", "selected
// binary <id as %q> is not a <word> runtime".
Result<Binary> LookUpSelected(const std::filesystem::path& root, const SelectedRuntime& kind,
                              const std::string& selected);

}  // namespace zentrova::runtimes
