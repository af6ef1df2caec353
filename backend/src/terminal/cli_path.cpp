#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/gcc12_string_copies.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/text.h"
#include "config/store.h"
#include "platform/session.h"
#include "terminal/terminal.h"

namespace zentrova::terminal {
namespace {

constexpr char kProfileName[] = ".profile";

// One writer of the profile at a time, so two requests that arrive together
// cannot both find the block missing.
Mutex g_profile_mu;

bool HasControlCharacter(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

std::string CliBlock(std::string_view folder) {
  return std::string(kCliBlockBegin) + "\nexport PATH=" + ShellQuote(folder) + ":\"$PATH\"\n" +
         kCliBlockEnd + "\n";
}

// Where the line starting at `from` ends, past its line feed.
size_t LineEnd(std::string_view text, size_t from) {
  size_t nl = text.find('\n', from);
  return nl == std::string_view::npos ? text.size() : nl + 1;
}

// The offset of the first line equal to `line` at or after `from`; npos when
// none is.
size_t FindLine(std::string_view text, std::string_view line, size_t from) {
  while (from < text.size()) {
    const size_t end = LineEnd(text, from);
    std::string_view current = text.substr(from, end - from);
    if (current.ends_with('\n')) current.remove_suffix(1);
    if (current == line) return from;
    from = end;
  }
  return std::string_view::npos;
}

}  // namespace

ZENTROVA_GCC12_STRING_COPIES_BEGIN
Result<std::optional<std::string>> ProfileWithCliBlock(std::string_view old,
                                                       std::string_view folder) {
  const std::string block = CliBlock(folder);
  const size_t begin = FindLine(old, kCliBlockBegin, 0);
  if (begin == std::string_view::npos) {
    std::string text(old);
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    return std::optional<std::string>(text + block);
  }
  const size_t end_line = FindLine(old, kCliBlockEnd, LineEnd(old, begin));
  if (end_line == std::string_view::npos) {
    return Fail(ErrorKind::kInternal,
                std::string(kProfileName) + ": the zentrova block has no end line");
  }
  const size_t end = LineEnd(old, end_line);
  if (old.substr(begin, end - begin) == block) return std::optional<std::string>();
  std::string text(old.substr(0, begin));
  text += block;
  text += old.substr(end);
  return std::optional<std::string>(std::move(text));
}
ZENTROVA_GCC12_STRING_COPIES_END

Result<bool> EnsureUserPathHas(const std::filesystem::path& app_root, std::string_view folder_in) {
  const std::string folder(TrimSpace(folder_in));
  if (folder.empty()) return Fail(ErrorKind::kBadInput, "empty dir");
  // The folder goes into a file the login shell runs: quoting keeps it one
  // word, and a line break or another control character never gets that far.
  if (HasControlCharacter(folder)) {
    return Fail(ErrorKind::kBadInput, "the folder " + text::Quote(folder) +
                                          " holds a control character; not added to PATH");
  }
  auto account = platform::SessionAccountFor(app_root);
  if (!account) return Fail(account.error());

  MutexLock lock(g_profile_mu);
  bool changed = false;
  auto status = platform::EditSessionFile(
      *account, kProfileName, [&](std::string_view old) -> Result<std::optional<std::string>> {
        auto text = ProfileWithCliBlock(old, folder);
        if (text && *text) changed = true;
        return text;
      });
  if (!status) return Fail(status.error());
  return changed;
}

}  // namespace zentrova::terminal
