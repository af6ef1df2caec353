/*
 * Keeps one database password in a file: the first call makes and stores it, and later calls read
 * the same one back. Lookup, creation and writing run under one lock, and a failure at any step is
 * returned instead of a password.
 */
#include "dbengine/db_secret.h"

#include <sys/stat.h>

#include <array>
#include <system_error>

#include "base/gcc12_string_copies.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "platform/files.h"
#include "platform/random.h"

namespace zentrova::dbengine {
namespace fs = std::filesystem;

namespace {

constexpr size_t kPasswordLength = 32;
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// 32 letters and digits. Bytes at or above the largest multiple of the
// alphabet's size are drawn again, so every character is equally likely.
ZENTROVA_GCC12_STRING_COPIES_BEGIN
Result<std::string> NewPassword() {
  // 256 % 62 is 8, so the limit is 248, or 4 * 62. Without it, bytes 248 to 255 would give A to H
  // a fifth chance each.
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  std::string password;
  while (password.size() < kPasswordLength) {
    std::array<unsigned char, 64> bytes{};
    if (auto s = platform::RandomBytes(bytes); !s) return Fail(s.error());
    for (unsigned char b : bytes) {
      if (b < kLimit && password.size() < kPasswordLength) {
        password += kAlphabet[b % kAlphabet.size()];
      }
    }
  }
  return password;
}
ZENTROVA_GCC12_STRING_COPIES_END

Status MakePrivateFolder(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (auto s = platform::MakeDirs(dir.parent_path()); !s) return s;
  // mkdir makes one level only, hence the parents first. EEXIST passes because the folder may have
  // appeared since the check above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(ErrnoError("mkdir " + dir.string(), errno));
  }
  return {};
}

}  // namespace

Result<std::string> DatabaseAccountPasswordAt(const fs::path& file) {
  // Shared by callers for any path, so two threads finding no file cannot each make a different
  // password.
  static Mutex mu;
  MutexLock lock(mu);
  std::error_code ec;
  // The link itself is checked, so a dangling one counts as existing and is not replaced by a new
  // password.
  if (!fs::exists(fs::symlink_status(file, ec))) {
    auto password = NewPassword();
    if (!password) return Fail(password.error().Wrap("make database password"));
    if (auto s = MakePrivateFolder(file.parent_path()); !s) {
      return Fail(s.error().Wrap("make database password"));
    }
    if (auto s = platform::WriteFileAtomic(file, *password + "\n", 0600,
                                           platform::FileAccess::kKeepOldPrivate);
        !s) {
      return Fail(s.error().Wrap("make database password"));
    }
    return password;
  }
  auto text = platform::ReadFile(file);
  if (!text) return Fail(text.error().Wrap("read database password"));
  std::string password(TrimSpace(*text));
  // An empty file is an error, since a fresh password would not open data folders set up with the
  // old one.
  if (password.empty()) {
    return Fail(ErrorKind::kInternal, "read database password: " + file.string() + " is empty");
  }
  return password;
}

Result<std::string> DatabaseAccountPassword(const std::filesystem::path& app_root) {
  return DatabaseAccountPasswordAt(app_root / kDatabasePasswordFile);
}

}  // namespace zentrova::dbengine
