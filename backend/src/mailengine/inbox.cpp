/*
 * Issues one-time inbox keys as files in an instance's access folder. Both entry points go through
 * OpenAccess, which makes the folder and sets its owner and mode on each call. IssueInboxKey then
 * sweeps out stale files, writes the new key's file and after it the page that posts the key.
 * Those files are the only state kept, and the catcher may take one at any moment.
 */
#include "mailengine/inbox.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "base/digest.h"
#include "base/strings.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/server_traits.h"

namespace zentrova::mailengine {
namespace fs = std::filesystem;
namespace {

// A key's file and its page carry the same hash, which lets the sweep derive one name from the
// other.
constexpr std::string_view kOpenPrefix = "open-";
constexpr std::string_view kPagePrefix = "page-";
constexpr std::string_view kPageSuffix = ".html";

struct Access {
  platform::Folder folder;
  fs::path path;
  // Empty when no service user is set.
  std::optional<platform::FileOwner> owner;
};

Result<Access> OpenAccess(const config::MailServerInstance& inst) {
  const fs::path dir(inst.instance_dir);
  if (auto s = platform::MakeDirs(dir); !s) return Fail(std::move(s.error()));
  auto instance = platform::Folder::Open(dir);
  if (!instance) return Fail(std::move(instance.error()));
  const fs::path path = dir / "access";
  auto access = instance->MakeFolder("access", path);
  if (!access) return Fail(std::move(access.error()));
  std::optional<platform::FileOwner> owner;
  // A user that is set but cannot be looked up is an error, not a fallback to no owner: the
  // catcher's account could not enter a 0700 folder owned by another.
  if (const std::string user = platform::ServiceUser(platform::ServiceAccount::kMail);
      !user.empty()) {
    auto account = platform::AccountOwner(user);
    if (!account) return Fail(std::move(account.error()));
    owner = *account;
  }
  // Applied to a folder that already existed as well, and before any key is written into it.
  if (auto s = access->SetAccess(owner, 0700, path); !s) return Fail(std::move(s.error()));
  return Access{std::move(*access), path, owner};
}

}  // namespace

// Keeps only OpenAccess's effect on disk and lets the handle go; its errors lack the prefix
// IssueInboxKey adds.
Status PrepareInboxAccess(const config::MailServerInstance& inst) {
  auto access = OpenAccess(inst);
  if (!access) return Fail(std::move(access.error()));
  return {};
}

Result<InboxOpening> IssueInboxKey(const config::MailServerInstance& inst,
                                   std::chrono::system_clock::time_point now) {
  auto access = OpenAccess(inst);
  if (!access) return Fail(std::move(access.error()).Wrap("open the inbox"));
  const int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  auto shown = [&access](const std::string& name) { return (access->path / name).string(); };
  auto names = access->folder.List(access->path);
  if (!names) return Fail(std::move(names.error()).Wrap("open the inbox"));
  for (const std::string& name : *names) {
    if (!name.starts_with(kOpenPrefix)) continue;
    // Stays 0 when the file cannot be read or its number is out of range, as from_chars leaves the
    // value alone on failure.
    int64_t expiry = 0;
    if (auto text = access->folder.ReadFile(name, shown(name)); text) {
      const std::string_view t = TrimSpace(*text);
      std::from_chars(t.data(), t.data() + t.size(), expiry);  // unreadable: 0, expired
    }
    // A key expiring at second 1120 survives a sweep at 1120 and goes at 1121.
    if (expiry < now_s) (void)access->folder.Remove(name, shown(name));  // the catcher may be first
  }
  // A key's page goes with its key, used or expired.
  if (auto left = access->folder.List(access->path); left) {
    // Listed afresh, because the loop above may have removed key files whose pages must go now
    // too.
    for (const std::string& name : *left) {
      if (!name.starts_with(kPagePrefix) || !name.ends_with(kPageSuffix)) continue;
      // "page-" and ".html" take 5 characters each, so a 74-character name yields the 64-digit
      // hash. The two cannot overlap, so the length never drops below zero.
      const std::string hash(std::string_view(name).substr(
          kPagePrefix.size(), name.size() - kPagePrefix.size() - kPageSuffix.size()));
      if (std::ranges::find(*left, std::string(kOpenPrefix) + hash) != left->end()) continue;
      (void)access->folder.Remove(name, shown(name));
    }
  }
  auto key = platform::RandomHex(32);
  if (!key) return Fail(std::move(key.error()).Wrap("open the inbox"));
  // The hash is of the key's hex text, not of the bytes behind it.
  const std::string hash = Sha256Hex(*key);
  const std::string open_name = std::string(kOpenPrefix) + hash;
  // Written before the page, since another call's sweep removes a page that has no key file.
  // Issued at second 1000, the file holds 1120.
  if (auto s = access->folder.WriteFileAtomic(
          open_name, fmt::format("{}\n", now_s + kInboxKeyLifetime.count()), 0600,
          platform::FileAccess::kKeepOldPrivate, access->owner, shown(open_name));
      !s) {
    return Fail(std::move(s.error()).Wrap("open the inbox"));
  }
  InboxOpening opening;
  opening.address = fmt::format("http://127.0.0.1:{}/", inst.http_port);
  const std::string page_name = std::string(kPagePrefix) + hash + std::string(kPageSuffix);
  // Both are ours (an address of digits, a key of hex digits); escaped all
  // the same.
  const std::string page = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"referrer\" content=\"no-referrer\"><title>Opening the mail inbox</title>"
      "</head>\n<body onload=\"document.forms[0].submit()\">\n"
      "<form method=\"post\" action=\"{}\">\n"
      "<input type=\"hidden\" name=\"{}\" value=\"{}\">\n"
      "<noscript><button type=\"submit\">Open the inbox</button></noscript>\n"
      "</form>\n</body></html>\n",
      EscapeHTML(opening.address), kInboxKeyParam, EscapeHTML(*key));
  // If this fails, the key file just written stays until a sweep after its expiry.
  if (auto s = access->folder.WriteFileAtomic(page_name, page, 0600,
                                              platform::FileAccess::kKeepOldPrivate, access->owner,
                                              shown(page_name));
      !s) {
    return Fail(std::move(s.error()).Wrap("open the inbox"));
  }
  opening.page = access->path / page_name;
  // Moved last, after the hash and the page have been made from it.
  opening.key = std::move(*key);
  return opening;
}

}  // namespace zentrova::mailengine
