/*
 * Turns version texts into three numbers plus a label, and orders them. ParseSemver cuts the label
 * off at the first dash and hands each dotted piece of the rest to ParsePart; CompareSemver parses
 * both texts and lets the first difference decide. IsPlainVersion does not use the parser and
 * looks at characters alone, so "V2" passes it although ParseSemver refuses it.
 */
#include "updates/semver.h"

#include <charconv>

#include "base/strings.h"

namespace zentrova::updates {

namespace {

// A part of the core: empty (0) or a decimal integer with an optional sign.
std::optional<int64_t> ParsePart(std::string_view part) {
  if (part.empty()) return 0;
  std::string_view digits = part;
  if (digits.front() == '+') digits.remove_prefix(1);  // from_chars takes "-" only
  if (digits.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character it cannot use, so the end check is what refuses "0b";
  // ec reports a number too large for 64 bits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Semver> ParseSemver(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  text = TrimSpace(text);
  if (text.empty()) return std::nullopt;
  Semver v;
  std::string_view core = text;
  // Cutting before the split keeps the label's dots out of the number loop: "1.-2.3" becomes core
  // "1." and label "2.3".
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    v.prerelease = std::string(text.substr(dash + 1));
  }
  int64_t* fields[] = {&v.major, &v.minor, &v.patch};
  size_t index = 0;
  for (std::string_view rest = core;; ++index) {
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    auto n = ParsePart(part);
    if (!n) return std::nullopt;
    // A fourth or later part is dropped but was still parsed above, so "1.2.3.x" is refused.
    if (index < 3) *fields[index] = *n;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return v;
}

int CompareSemver(std::string_view a, std::string_view b) {
  auto va = ParseSemver(a);
  auto vb = ParseSemver(b);
  if (!va || !vb) return 0;
  auto cmp = [](int64_t x, int64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(va->major, vb->major)) return c;
  if (int c = cmp(va->minor, vb->minor)) return c;
  if (int c = cmp(va->patch, vb->patch)) return c;
  if (va->prerelease.empty() && vb->prerelease.empty()) return 0;
  if (va->prerelease.empty()) return 1;
  if (vb->prerelease.empty()) return -1;
  int c = va->prerelease.compare(vb->prerelease);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool IsPlainVersion(std::string_view version) {
  if (version.empty() || version.find("..") != std::string_view::npos) return false;
  for (unsigned char c : version) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace zentrova::updates
