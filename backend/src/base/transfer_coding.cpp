/*
 * Counts the codings over all field values in one pass, then picks the status from the counts and
 * the last coding seen.
 */
#include "base/transfer_coding.h"

#include "base/strings.h"

namespace zentrova {

int TransferCodingRefusal(std::span<const std::string_view> field_values) {
  if (field_values.empty()) return 0;
  std::size_t codings = 0, chunked = 0;
  bool chunked_last = false;
  for (std::string_view value : field_values) {
    for (const std::string& element : Split(value, ',')) {
      std::string_view coding = TrimSpace(element);
      if (coding.empty()) continue;
      ++codings;
      chunked_last = EqualFold(coding, "chunked");
      if (chunked_last) ++chunked;
    }
  }
  // Tested before the 501 case, so "chunked, gzip" gives 400 although it also names two codings.
  if (chunked != 1 || !chunked_last) return 400;
  return codings == 1 ? 0 : 501;
}

}  // namespace zentrova
