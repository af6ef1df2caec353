#pragma once

// Opening a catcher's inbox. The catcher's web page answers only the
// account that runs it (or root), only at the loopback names with its port,
// and only a browser session started with a one-time key the agent issued
// (the runtime folder's front.js, which the launcher starts). The keys lie in
// <instanceDir>/access (0700, the catcher's account's), each as a file named
// open-<SHA-256 of the key, lower-case hex> holding its expiry (seconds since
// 1970, a line); the key itself never lies on disk but in the opening page.
// The catcher takes a key's file by renaming it: one request alone wins it.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/records.h"

namespace zentrova::mailengine {

// How long a key may wait for its first use.
inline constexpr std::chrono::seconds kInboxKeyLifetime{120};
// The query parameter (or form field) of the inbox's address carrying it.
inline constexpr std::string_view kInboxKeyParam = "zentrova_open";

// Makes <instanceDir>/access when missing and gives it to the catcher's
// account (platform::ServiceUser(kMail), when set) with mode 0700; never
// following a link.
Status PrepareInboxAccess(const config::MailServerInstance& inst);

struct InboxOpening {
  std::string key;      // 64 lower-case hex digits from the system's random source
  std::string address;  // http://127.0.0.1:<httpPort>/
  // access/page-<SHA-256 of the key>.html (0600): a page that posts the key
  // to the address as it loads, so that the key is on no program's command
  // line (those are every account's to read).
  std::filesystem::path page;
};

// Issues a key for the instance's inbox, valid until `now` +
// kInboxKeyLifetime, and writes its page; removes the keys expired at `now`
// and the pages whose key is gone. The key is never logged or put in an
// error. Errors "open the inbox: <reason>".
Result<InboxOpening> IssueInboxKey(const config::MailServerInstance& inst,
                                   std::chrono::system_clock::time_point now);

}  // namespace zentrova::mailengine
