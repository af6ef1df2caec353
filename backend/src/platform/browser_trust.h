#pragma once

// The certificate databases the user's own browsers trust authorities from.
// On Linux, Chromium and Firefox do not read the system's store of trusted
// roots (trust.h): they read NSS databases in the user's home folder —
// Chromium the shared ~/.pki/nssdb, Firefox one per profile. An authority
// that browsers must accept for the user goes into each of them.
//
// Everything in the home folder is done with the account's rights: folders
// are looked through and made inside an ActAsAccount scope, and `certutil`
// (Debian's libnss3-tools) runs as the account, so root never writes into the
// user's home and a link planted there leads only where the user may write.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/session.h"

namespace zentrova::platform {

// The program that edits the databases.
inline constexpr char kCertutil[] = "/usr/bin/certutil";

// One database folder (what certutil's -d names, without "sql:").
struct BrowserStore {
  std::filesystem::path folder;
  bool shared = false;  // Chromium's ~/.pki/nssdb; else a Firefox profile
};

// The databases of the home folder, as the calling thread may see them:
// <home>/.pki/nssdb first (listed whether or not it exists yet: Chromium makes
// it on first use, and so does the trust below), then each folder of
// <home>/.mozilla/firefox and of <home>/snap/firefox/common/.mozilla/firefox
// that holds a cert9.db (a profile Firefox has run at least once), sorted by
// path. Links are followed; unreadable folders are skipped.
std::vector<BrowserStore> BrowserCertStores(const std::filesystem::path& home);

// What the trust did to one database.
enum class StoreChange {
  kAdded,      // the authority was not there
  kReplaced,   // another certificate had its nickname (an earlier authority)
  kUnchanged,  // the authority was there already
};

struct StoreOutcome {
  std::filesystem::path folder;
  // The change, or why this database could not take the authority
  // ("certutil -A ...: exit status N (<output>)").
  Result<StoreChange> change;
};

// Adds the authority `pem` (one PEM certificate) to every database of
// BrowserCertStores(account.home) under `nickname`, trusted to identify web
// sites (trust flags "C,,"). ~/.pki/nssdb is made when missing (folders 0700,
// an empty password), as Chromium makes it. A database already holding this
// very certificate under the nickname is left alone; certificates of the
// nickname that differ from it are deleted first. One database's failure does
// not stop the others.
//
// The account needs a home folder of its own: kNotFound "<user> has no home
// folder (<path>)" when the path is empty, missing or not a folder, kDenied
// "<path> does not belong to <user>" when another account owns it;
// kUnavailable "certutil not found at /usr/bin/certutil (package
// libnss3-tools)" without the program. Each certutil run is bounded (30 s).
Result<std::vector<StoreOutcome>> TrustRootInBrowserStores(const SessionAccount& account,
                                                           std::string_view nickname,
                                                           std::string_view pem);

}  // namespace zentrova::platform
