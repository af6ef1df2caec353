/*
 * Turns the runtime id of a creation request into a copy of its registry record, stopping at the
 * first check that fails.
 */
#include "runtimes/selected.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "base/text.h"
#include "runtimes/registry.h"

namespace zentrova::runtimes {

Result<Binaries> LoadForCreation(const std::filesystem::path& root) {
  auto list = LoadBinariesFile(root);
  // A missing registry file is an error here too, unlike in the listing routes.
  if (!list) return Fail(std::move(list.error()).Wrap("failed to load binaries"));
  return list;
}

Result<Binary> LookUpSelected(const std::filesystem::path& root, const SelectedRuntime& kind,
                              const std::string& selected) {
  // Comes before loading, so a blank selection is reported even when the registry cannot be read.
  if (TrimSpace(selected).empty()) {
    return Fail(ErrorKind::kBadInput,
                fmt::format("{} is required for kind={}", kind.field, kind.request));
  }
  auto list = LoadForCreation(root);
  if (!list) return Fail(std::move(list.error()));
  const Binary* b = FindBinaryById(*list, selected);
  if (b == nullptr) {
    return Fail(ErrorKind::kBadInput,
                fmt::format("{} binary {} not found", kind.word, text::Quote(selected)));
  }
  // The lookup by id ignores the kind, so a web server's id sent as the database would be found
  // and must be refused here.
  if (!EqualFold(b->kind, kind.registry)) {
    return Fail(ErrorKind::kBadInput, fmt::format("selected binary {} is not a {} runtime",
                                                  text::Quote(b->id), kind.word));
  }
  return *b;
}

}  // namespace zentrova::runtimes
