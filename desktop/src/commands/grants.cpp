/*
 * Answers questions about names and grants from the operation table, so a new row there needs no
 * change here. An unknown operation or label ends in a refusal. The address check stands apart
 * from the table and looks only at how the text begins.
 */
#include "commands/grants.h"

#include <cctype>

#include "commands/operations.h"

namespace zentrova::desktop {

std::vector<std::string_view> CommandNames() {
  std::vector<std::string_view> names;
  for (const auto& op : Operations()) {
    if (op.name.find(':') == std::string_view::npos) names.push_back(op.name);
  }
  return names;
}

std::vector<std::string_view> OperationNames() {
  std::vector<std::string_view> names;
  for (const auto& op : Operations()) names.push_back(op.name);
  return names;
}

bool IsKnownOperation(std::string_view operation) { return FindOperation(operation) != nullptr; }

bool IsGranted(std::string_view label, std::string_view operation) {
  const Operation* op = FindOperation(operation);
  if (!op) return false;
  // The grants are bits, so a row with both set passes here and for the popup below.
  if (label == kMainWindow) return (op->granted & kGrantMain) != 0;
  if (label == kTrayPopup) return (op->granted & kGrantPopup) != 0;
  return false;
}

bool IsOpenableUrl(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      // Only the address is lowered, so prefixes must be written in lower case.
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  return starts("mailto:") || starts("tel:") || starts("http://") || starts("https://");
}

}  // namespace zentrova::desktop
