#include "base/domain.h"

#include <algorithm>
#include <string>

#include "base/strings.h"

namespace zentrova::domain {
namespace {

constexpr size_t kMaxName = 253;
constexpr size_t kMaxLabel = 63;

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// inet_aton reads "127.1", "2130706433" and "0x7f.0.0.1" as addresses: a last
// label in decimal or hexadecimal is enough to make a name one.
bool IsNumber(std::string_view label) {
  if (label.size() > 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    return std::all_of(label.begin() + 2, label.end(), IsHexDigit);
  }
  return !label.empty() && std::all_of(label.begin(), label.end(), IsDigit);
}

}  // namespace

Status CheckSiteDomain(std::string_view name) {
  if (name.empty()) return Fail(ErrorKind::kBadInput, "empty");
  for (char c : name) {
    if (!IsAlnum(c) && c != '.' && c != '-' && c != '_' && c != '*') {
      return Fail(ErrorKind::kBadInput,
                  R"(only letters, digits, ".", "-", "_" and "*" are allowed)");
    }
  }
  if (name.size() > kMaxName) {
    return Fail(ErrorKind::kBadInput, "longer than " + std::to_string(kMaxName) + " characters");
  }
  auto labels = Split(name, '.');
  for (const auto& label : labels) {
    if (label.size() > kMaxLabel) {
      return Fail(ErrorKind::kBadInput,
                  "a label is longer than " + std::to_string(kMaxLabel) + " characters");
    }
  }
  // The last label that is not empty: "127.0.0.1." is an address too.
  auto last =
      std::find_if(labels.rbegin(), labels.rend(), [](const auto& l) { return !l.empty(); });
  if (last != labels.rend() && IsNumber(*last)) {
    return Fail(ErrorKind::kBadInput, "an IP address, not a name");
  }
  return {};
}

Status CheckHostsName(std::string_view name) {
  if (auto s = CheckSiteDomain(name); !s) return s;
  if (name.find('*') != std::string_view::npos) {
    return Fail(ErrorKind::kBadInput, "a pattern, which the hosts file cannot hold");
  }
  if (name.find('_') != std::string_view::npos) {
    return Fail(ErrorKind::kBadInput, R"("_" is not allowed in a host name)");
  }
  auto labels = Split(name, '.');
  if (std::any_of(labels.begin(), labels.end(), [](const auto& l) { return l.empty(); })) {
    return Fail(ErrorKind::kBadInput, "an empty label");
  }
  if (labels.size() < 2) return Fail(ErrorKind::kBadInput, "a single label; two or more needed");
  // A host name's labels begin and end with a letter or digit; a leading "-"
  // would also read as an option to the programs that take the name.
  if (std::any_of(labels.begin(), labels.end(),
                  [](const auto& l) { return l.front() == '-' || l.back() == '-'; })) {
    return Fail(ErrorKind::kBadInput, R"(a label begins or ends with "-")");
  }
  return {};
}

}  // namespace zentrova::domain
