#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>

#include "base/gcc12_string_copies.h"
#include "base/strings.h"
#include "platform/account_scope.h"
#include "platform/browser_trust.h"
#include "platform/process.h"

namespace zentrova::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kCertutilBound{30};
constexpr char kDatabaseFile[] = "cert9.db";
// Trusted to identify web sites only: the authority signs nothing else.
constexpr char kTrustFlags[] = "C,,";

fs::path SharedStore(const fs::path& home) { return home / ".pki" / "nssdb"; }

bool IsFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The profile folders of one Firefox folder that hold a database.
void AddProfiles(const fs::path& firefox, std::vector<BrowserStore>& out) {
  std::error_code ec;
  fs::directory_iterator it(firefox, ec);
  std::vector<BrowserStore> found;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code dir_ec;
    if (!it->is_directory(dir_ec)) continue;
    if (IsFile(it->path() / kDatabaseFile)) found.push_back({it->path(), false});
  }
  std::sort(found.begin(), found.end(),
            [](const BrowserStore& a, const BrowserStore& b) { return a.folder < b.folder; });
  out.insert(out.end(), found.begin(), found.end());
}

std::string Sql(const fs::path& folder) { return "sql:" + folder.string(); }

// One certutil run as the account, with only the account's identity
// variables: root's environment is not the user's.
ZENTROVA_GCC12_STRING_COPIES_BEGIN
Result<CommandResult> Certutil(const SessionAccount& account, std::vector<std::string> args,
                               std::optional<std::string> input = std::nullopt) {
  SpawnOptions options;
  options.program = kCertutil;
  options.args = std::move(args);
  options.work_dir = account.home;
  options.env =
      std::vector<std::string>{"HOME=" + account.home.string(), "USER=" + account.user,
                               "LOGNAME=" + account.user, std::string("PATH=") + kSessionPath};
  options.stdin_data = std::move(input);
  if (!account.is_agent) options.user = account.user;
  return RunCommand(options, kCertutilBound);
}
ZENTROVA_GCC12_STRING_COPIES_END

// A run that must succeed: its failure with what certutil said.
Status Must(const Result<CommandResult>& run, std::string_view what) {
  if (!run) return Fail(run.error().Wrap("certutil " + std::string(what)));
  if (run->status.signaled() || run->status.code != 0) {
    std::string how = run->status.signaled() ? "signal " + std::to_string(run->status.signal)
                                             : "exit status " + std::to_string(run->status.code);
    std::string said(TrimSpace(run->err.empty() ? run->out : run->err));
    return Fail(ErrorKind::kInternal,
                "certutil " + std::string(what) + ": " + how + " (" + said + ")");
  }
  return {};
}

// The base64 bodies of the PEM certificates in `text`, without white space:
// one certificate's body is the same text however the lines are broken.
std::vector<std::string> PemBodies(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> bodies;
  size_t at = 0;
  while ((at = text.find(kBegin, at)) != std::string_view::npos) {
    at += kBegin.size();
    size_t end = text.find(kEnd, at);
    if (end == std::string_view::npos) break;
    std::string body;
    for (char c : text.substr(at, end - at)) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') body.push_back(c);
    }
    bodies.push_back(std::move(body));
    at = end + kEnd.size();
  }
  return bodies;
}

// The certificates the database holds under the nickname; none when certutil
// finds none (a database it cannot read then fails the add that follows).
std::vector<std::string> Listed(const SessionAccount& account, const fs::path& folder,
                                std::string_view nickname) {
  auto run = Certutil(account, {"-L", "-d", Sql(folder), "-n", std::string(nickname), "-a"});
  if (!run || run->status.signaled() || run->status.code != 0) return {};
  return PemBodies(run->out);
}

Result<StoreChange> TrustIn(const SessionAccount& account, const BrowserStore& store,
                            bool make_database, std::string_view nickname, std::string_view pem) {
  if (make_database) {
    auto made = Certutil(account, {"-N", "--empty-password", "-d", Sql(store.folder)});
    if (auto s = Must(made, "-N"); !s) return Fail(s.error());
  }
  const std::vector<std::string> wanted = PemBodies(pem);
  if (wanted.size() != 1) return Fail(ErrorKind::kBadInput, "not one PEM certificate");

  std::vector<std::string> held = Listed(account, store.folder, nickname);
  if (held.size() == 1 && held.front() == wanted.front()) return StoreChange::kUnchanged;
  const StoreChange change = held.empty() ? StoreChange::kAdded : StoreChange::kReplaced;
  // Each delete takes one certificate of the nickname.
  for (size_t i = 0; i < held.size(); ++i) {
    auto deleted = Certutil(account, {"-D", "-d", Sql(store.folder), "-n", std::string(nickname)});
    if (auto s = Must(deleted, "-D"); !s) return Fail(s.error());
  }
  auto added = Certutil(
      account,
      {"-A", "-d", Sql(store.folder), "-n", std::string(nickname), "-t", kTrustFlags, "-a"},
      std::string(pem));
  if (auto s = Must(added, "-A"); !s) return Fail(s.error());
  return change;
}

// The home folder checked, the stores found and the shared one made, all
// with the account's rights. Second: whether the shared database must be
// made.
Result<std::pair<std::vector<BrowserStore>, bool>> PrepareStores(const SessionAccount& account) {
  auto scope = ActAsAccount::Begin(account);
  if (!scope) return Fail(std::move(scope.error()));
  struct stat st {};
  if (account.home.empty() || ::stat(account.home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(ErrorKind::kNotFound,
                account.user + " has no home folder (" + account.home.string() + ")");
  }
  if (st.st_uid != account.uid) {
    return Fail(ErrorKind::kDenied, account.home.string() + " does not belong to " + account.user);
  }
  const fs::path shared = SharedStore(account.home);
  for (const fs::path& dir : {shared.parent_path(), shared}) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(ErrnoError("mkdir " + dir.string(), errno));
    }
  }
  return std::pair{BrowserCertStores(account.home), !IsFile(shared / kDatabaseFile)};
}

}  // namespace

std::vector<BrowserStore> BrowserCertStores(const fs::path& home) {
  std::vector<BrowserStore> stores{{SharedStore(home), true}};
  AddProfiles(home / ".mozilla" / "firefox", stores);
  AddProfiles(home / "snap" / "firefox" / "common" / ".mozilla" / "firefox", stores);
  return stores;
}

ZENTROVA_GCC12_STRING_COPIES_BEGIN
Result<std::vector<StoreOutcome>> TrustRootInBrowserStores(const SessionAccount& account,
                                                           std::string_view nickname,
                                                           std::string_view pem) {
  if (::access(kCertutil, X_OK) != 0) {
    return Fail(ErrorKind::kUnavailable,
                std::string("certutil not found at ") + kCertutil + " (package libnss3-tools)");
  }
  // The scope ends before any certutil starts: a process started inside it
  // would take the account's file-system identity along half-changed.
  auto prepared = PrepareStores(account);
  if (!prepared) return Fail(std::move(prepared.error()));
  auto& [stores, make_shared] = *prepared;

  std::vector<StoreOutcome> outcomes;
  for (const BrowserStore& store : stores) {
    outcomes.push_back(
        {store.folder, TrustIn(account, store, store.shared && make_shared, nickname, pem)});
  }
  return outcomes;
}
ZENTROVA_GCC12_STRING_COPIES_END

}  // namespace zentrova::platform
