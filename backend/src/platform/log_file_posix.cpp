#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "base/log.h"
#include "platform/fd.h"
#include "platform/log_file.h"

namespace zentrova::platform {
namespace {

UniqueFd OpenForAppend(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The open file and how much it holds. Used under the log's lock only
// (base/log calls its writer there).
class RotatingFile {
 public:
  RotatingFile(std::filesystem::path path, LogRotation rotation, UniqueFd fd, std::uint64_t size)
      : path_(std::move(path)), rotation_(rotation), fd_(std::move(fd)), size_(size) {
    rotation_.keep = std::max(1, rotation_.keep);
  }

  void Write(std::string_view line) {
    if (rotation_.max_bytes > 0 && size_ > 0 && size_ + line.size() > rotation_.max_bytes &&
        size_ >= retry_at_) {
      Rotate();
    }
    WriteAll(fd_.get(), line);
    size_ += line.size();
  }

 private:
  std::filesystem::path Old(int n) const { return path_.string() + "." + std::to_string(n); }

  // The old files move up by one, the file open now becomes "<path>.1"
  // (renamed while open: lines written meanwhile stay in it) and a new one
  // takes its place. A file missing from the chain is no failure.
  void Rotate() {
    std::string failure;
    for (int n = rotation_.keep; n >= 1 && failure.empty(); --n) {
      const std::filesystem::path from = n == 1 ? path_ : Old(n - 1);
      if (::rename(from.c_str(), Old(n).c_str()) != 0) {
        const int err = errno;
        if (err != ENOENT) failure = "rename " + from.string() + ": " + ErrnoText(err);
      }
    }
    if (failure.empty()) {
      UniqueFd fresh = OpenForAppend(path_);
      if (fresh.valid()) {
        fd_ = std::move(fresh);
        size_ = 0;
        retry_at_ = 0;
        return;
      }
      const int err = errno;
      failure = "open " + path_.string() + ": " + ErrnoText(err);
    }
    const std::string note = log::LinePrefix(std::chrono::system_clock::now()) +
                             "warn: could not rotate the agent log: " + failure + "\n";
    WriteAll(fd_.get(), note);
    size_ += note.size();
    retry_at_ = size_ + rotation_.max_bytes;
  }

  const std::filesystem::path path_;
  LogRotation rotation_;
  UniqueFd fd_;
  std::uint64_t size_;
  std::uint64_t retry_at_ = 0;  // no rotation is tried before the file holds this much
};

}  // namespace

Status OpenLogFile(const std::filesystem::path& path, LogRotation rotation) {
  UniqueFd fd = OpenForAppend(path);
  if (!fd.valid()) return Fail(ErrnoError("open " + path.string(), errno));
  struct stat st {};
  const std::uint64_t size =
      ::fstat(fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  auto file = std::make_shared<RotatingFile>(path, rotation, std::move(fd), size);
  log::SetFileWriter([file](std::string_view line) { file->Write(line); });
  return {};
}

}  // namespace zentrova::platform
