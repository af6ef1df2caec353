#pragma once

// Site terminals: a terminal window in a site's folder whose PATH starts with
// the site's PHP, its Node and the cli folder of the root folder (where the
// zova shim lives), greeting the user with a title and a tip. And the cli
// folder on the user's own PATH for every later terminal. The terminals run
// in the user's desktop session (platform/session.h) and are not awaited.
//
// Any function may be called from any thread. EnsureUserPathHas lets one
// caller at a time change the login profile: its lock is taken before the
// file's own (platform::EditFile), and never while the configuration lock is
// held.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/app_info.h"
#include "base/error.h"
#include "config/records.h"
#include "config/store.h"
#include "httpx/frame.h"

namespace zentrova::terminal {

// Adds, in this order: GET /v1/terminals (another method: 405 "method not
// allowed"), POST /v1/terminals/open and POST /v1/terminals/cli/install-path
// (another method: 405 "use POST"), over `config`, which must outlive the mux.
void Register(httpx::Mux& mux, config::Store& config);

// The host's terminals as apps detects them, in its order.
std::vector<apps::AppInfo> DetectTerminals();

// Opens a terminal for the site `site_id` of a copy of `config` (compared
// exactly); a terminal found in a new place is stored in `config`.
// `terminal_id` "" or "auto" takes the preferred terminal, else the first
// available of apps::PreferredTerminalOrder(). Every failure is kBadInput
// (the route answers 400 with its text): "site not found", "site has no PHP
// enabled", "site folder is not an absolute path: <folder>", "terminal not
// available: <id>", "no supported terminal found", or the start's error
// (platform::StartInSession; a terminal program another account could change
// is not started). The terminal's PATH is the site's folders (launch.h) before
// platform::kSessionPath.
Status Open(config::Store& config, const std::string& site_id, std::string terminal_id);

// Makes sure the login profile of the session account of the root folder
// `app_root` (~/.profile, see
// platform/session.h for the account and $ZENTROVA_SESSION_HOME) adds
// `folder` to PATH, in a block between kCliBlockBegin and kCliBlockEnd:
// true when the file changed. The same folder already there leaves the file
// untouched; another folder's block is replaced; every other line stays as it
// was. Surrounding white space is removed from the folder; "empty dir" for an
// empty one, kBadInput for one holding a control character. Errors of the
// file as platform::EditSessionFile gives them.
Result<bool> EnsureUserPathHas(const std::filesystem::path& app_root, std::string_view folder);

inline constexpr char kCliBlockBegin[] = "# >>> zentrova cli >>>";
inline constexpr char kCliBlockEnd[] = "# <<< zentrova cli <<<";

// The profile text `old` with the block for `folder`; nullopt when it holds
// that very block already. kInternal "<name>: the zentrova block has no end
// line" for a begin line without an end line after it.
Result<std::optional<std::string>> ProfileWithCliBlock(std::string_view old,
                                                       std::string_view folder);

}  // namespace zentrova::terminal
