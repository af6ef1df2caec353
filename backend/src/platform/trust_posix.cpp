/*
 * Reads the system's trusted roots, adds to them, and reads single files that another account may
 * control. Store folder, bundle and update command are looked up in the environment on each call,
 * so a changed variable counts at once. Adding a root takes two steps in fixed order: the
 * certificate file is written, then the command runs, and its result shows up in the bundle that
 * the listing reads.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "base/strings.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/posix_internal.h"
#include "platform/process.h"
#include "platform/trust.h"

namespace zentrova::platform {
namespace fs = std::filesystem;

namespace {

// A variable set to an empty string counts as unset and gives the fallback.
fs::path FromEnvironment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  if (value && *value) return fs::path(value);
  return fs::path(fallback);
}

fs::path TrustBundle() {
  return FromEnvironment("ZENTROVA_TRUST_BUNDLE", "/etc/ssl/certs/ca-certificates.crt");
}

fs::path TrustUpdateCommand() {
  return FromEnvironment("ZENTROVA_TRUST_UPDATE", "/usr/sbin/update-ca-certificates");
}

constexpr std::chrono::minutes kUpdateBound{2};

}  // namespace

fs::path TrustStoreDir() {
  return FromEnvironment("ZENTROVA_TRUST_DIR", "/usr/local/share/ca-certificates");
}

Result<std::string> TrustedRootsPem() {
  auto text = ReadFile(TrustBundle());
  if (!text && text.error().kind() == ErrorKind::kNotFound) return std::string();
  return text;
}

Status AddTrustedRoot(std::string_view name, std::string_view pem) {
  // The name must stay a single file name inside the store: "../x" would otherwise put the file
  // beside the folder.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return Fail(ErrorKind::kBadInput, "bad certificate name: " + std::string(name));
  }
  fs::path dir = TrustStoreDir();
  if (auto s = MakeDirs(dir); !s) return s;
  // A trust anchor is ours and 0644 whatever the old file was.
  fs::path anchor = dir / (std::string(name) + ".crt");
  if (auto s = WriteFileAtomic(anchor, pem, 0644, FileAccess::kAsRequested); !s) return s;

  // From here on a failure returns with the certificate file left in the store; a repeated call
  // with the same name writes it again.
  SpawnOptions options;
  options.program = TrustUpdateCommand();
  auto run = RunCommand(options, kUpdateBound, Capture::kCombined);
  if (!run) return Fail(run.error());
  if (run->status.signaled() || run->status.code != 0) {
    std::string how = run->status.signaled() ? "signal " + std::to_string(run->status.signal)
                                             : "exit status " + std::to_string(run->status.code);
    return Fail(ErrorKind::kInternal, options.program.string() + " failed: " + how + " (" +
                                          std::string(TrimSpace(run->out)) + ")");
  }
  return {};
}

// The open goes through the folder descriptor that the walk returned, and type and content are
// taken from the opened descriptor, so swapping the path meanwhile cannot change which file is
// checked and read.
Result<std::string> ReadUntrustedFile(const fs::path& path, size_t max_bytes) {
  const std::string what = "open " + path.string();
  auto at = posix::Locate(path, posix::MissingFolders::kFail, what);
  if (!at) return Fail(std::move(at.error()));
  // O_NONBLOCK: opening a FIFO must not wait for a writer. O_NOFOLLOW: a
  // link put there since the walk looked is refused, not followed.
  UniqueFd fd(::openat(at->folder.get(), at->name.empty() ? "." : at->name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return Fail(ErrnoError(what, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat " + path.string(), errno));
  // This also refuses a folder, including the "." opened when the last name is empty.
  if (!S_ISREG(st.st_mode)) {
    return Fail(ErrorKind::kBadInput, path.string() + " is not a regular file");
  }
  return posix::ReadAll(fd.get(), path, max_bytes);
}

}  // namespace zentrova::platform
