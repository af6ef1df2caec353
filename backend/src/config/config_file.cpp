#include "config/config_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "config/document_check.h"
#include "config/yaml_read.h"
#include "config/yaml_write.h"
#include "platform/file_io.h"
#include "platform/files.h"

namespace zentrova::config {
namespace {

namespace fs = std::filesystem;

// The owner and group of the file at `path` (a link there followed, as the
// writer follows one it trusts); nullopt when nothing is there or it cannot
// be looked at. Only chooses how the file is written: the writer itself
// reads the old file through its own handle.
std::optional<platform::FileOwner> OwnerOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return platform::FileOwner{st.st_uid, st.st_gid};
}

// A secret-free rewrite of a file another account owns, done by root: the
// file keeps that account as owner and gets `mode` outright, all through the
// folder's handle. Fails (and the caller falls back to keeping the old mode)
// when the folder is a link or the file is anything but a regular file.
Status WriteForeignFile(const fs::path& path, std::string_view text, unsigned mode,
                        platform::FileOwner owner) {
  auto folder = platform::Folder::Open(path.parent_path());
  if (!folder) return Fail(std::move(folder.error()));
  const std::string name = path.filename().string();
  auto type = folder->TypeOf(name, path.string());
  if (!type) return Fail(std::move(type.error()));
  if (*type != platform::EntryType::kFile) {
    return Fail(ErrorKind::kBadInput, path.string() + " is not a regular file");
  }
  return folder->WriteFileAtomic(name, text, mode, platform::FileAccess::kAsRequested, owner,
                                 path.string());
}

}  // namespace

Result<Config> ReadConfigFile(const fs::path& path) {
  auto text = ReadConfigText(path);
  if (!text) return Fail(std::move(text.error()));
  Config doc;
  if (auto st = DecodeYaml(*text, doc); !st) return Fail(std::move(st.error()));
  return doc;
}

Status WriteConfigFile(const fs::path& path, const Config& doc) {
  return WriteConfigFile(path, doc, EncodeYaml(doc));
}

Status WriteConfigFile(const fs::path& path, const Config& doc, std::string_view text) {
  // The token controls the agent, which may run as root; without one the
  // file must be readable again by the user's own programs (zova reads it).
  const bool secret = !doc.daemon.token.empty();
  const unsigned mode = secret ? 0600 : 0644;
  const platform::FileOwner self{::geteuid(), ::getegid()};
  const auto owner = OwnerOf(path);
  if (!owner || *owner == self) {
    return platform::WriteFileAtomic(path, text, mode, platform::FileAccess::kAsRequested);
  }
  // Another account's file keeps its owner and group.
  if (secret) {
    return platform::WriteFileAtomic(path, text, mode, platform::FileAccess::kKeepOldPrivate);
  }
  if (self.user == 0) {
    // The new content holds no secret, so even a file swapped in meanwhile
    // by that account gains nothing it could not read.
    if (WriteForeignFile(path, text, mode, *owner)) return {};
  }
  return platform::WriteFileAtomic(path, text, mode, platform::FileAccess::kKeepOld);
}

}  // namespace zentrova::config
