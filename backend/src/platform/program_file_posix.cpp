#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>

#include "platform/program_file.h"

namespace zentrova::platform {
namespace fs = std::filesystem;

namespace {

// Links followed before the walk gives up, as the kernel's own limit.
constexpr int kMaxLinks = 40;

bool SafeOwnerAndMode(const struct stat& st, const SessionAccount& account) {
  if (st.st_uid != 0 && st.st_uid != account.uid) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void PushSteps(std::deque<std::string>& steps, const fs::path& path) {
  std::deque<std::string> front;
  for (const fs::path& step : path.relative_path()) front.push_back(step.string());
  steps.insert(steps.begin(), front.begin(), front.end());
}

}  // namespace

Status CheckSessionProgram(const fs::path& path, const SessionAccount& account) {
  const std::string shown = path.string();
  if (!path.is_absolute()) return Fail(ErrorKind::kBadInput, shown + ": not an absolute path");
  auto denied = [&] {
    const std::string owners = account.uid == 0 ? "root" : "root or " + account.user;
    return Fail(ErrorKind::kDenied, shown + ": the program and its folders must belong to " +
                                        owners + " and be writable by no other account");
  };

  // The path resolved one step at a time, as the kernel does, so that every
  // folder a step is looked up in — and a link could be swapped in — is seen.
  fs::path folder = "/";
  struct stat st {};
  if (::stat("/", &st) != 0) return Fail(ErrnoError("stat /", errno));
  if (!SafeOwnerAndMode(st, account)) return denied();
  std::deque<std::string> steps;
  PushSteps(steps, path);
  int links = 0;
  while (!steps.empty()) {
    const std::string step = steps.front();
    steps.pop_front();
    if (step.empty() || step == ".") continue;
    if (step == "..") {
      // The folder above one already checked was checked on the way down.
      folder = folder.parent_path();
      continue;
    }
    const fs::path next = folder / step;
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        return Fail(ErrorKind::kNotFound, shown + ": no such program");
      }
      return Fail(ErrnoError("stat " + next.string(), errno));
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks)
        return Fail(ErrorKind::kBadInput, shown + ": not an executable file");
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0) return Fail(ErrnoError("readlink " + next.string(), errno));
      target.resize(static_cast<size_t>(n));
      const fs::path to(target);
      if (to.is_absolute()) folder = "/";
      PushSteps(steps, to);
      continue;
    }
    if (!SafeOwnerAndMode(st, account)) return denied();
    if (steps.empty()) {
      if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
        return Fail(ErrorKind::kBadInput, shown + ": not an executable file");
      }
      return {};
    }
    if (!S_ISDIR(st.st_mode)) return Fail(ErrorKind::kNotFound, shown + ": no such program");
    folder = next;
  }
  // The path named a folder ("/", or one ending in "." or "..").
  return Fail(ErrorKind::kBadInput, shown + ": not an executable file");
}

}  // namespace zentrova::platform
