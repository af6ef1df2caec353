/*
 * Writes ZIP files through libzip, from a list of hand-made entries or from a folder on disk. Both
 * ways open an archive that replaces the target, add each entry, set its Unix mode as external
 * attributes and commit at the end. libzip writes the target only in zip_close, so an exception
 * before that discards the pending archive.
 */
#include "testing/zip_builder.h"

#include <memory>
#include <stdexcept>

namespace zentrova::testing {
namespace fs = std::filesystem;

namespace {

using Archive = std::unique_ptr<zip_t, decltype(&zip_discard)>;

[[noreturn]] void Throw(const std::string& what, zip_t* za) {
  throw std::runtime_error(what + ": " + (za != nullptr ? zip_strerror(za) : "zip error"));
}

Archive Open(const fs::path& file) {
  int err = 0;
  Archive za(zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err), zip_discard);
  if (!za) throw std::runtime_error("zip_open " + file.string() + ": error " + std::to_string(err));
  return za;
}

// zip_close frees the handle only when it succeeds. On failure the Archive still owns it, so Throw
// can read its message and unwinding discards it; on success release() prevents a second free.
void Close(Archive& za) {
  if (zip_close(za.get()) != 0) Throw("zip_close", za.get());
  za.release();  // closed
}

}  // namespace

ZipEntry ZipDir(std::string name) {
  return ZipEntry{.name = std::move(name), .attributes = ZipUnixMode(S_IFDIR | 0755), .dir = true};
}

void MakeZip(const fs::path& file, const std::vector<ZipEntry>& entries) {
  Archive za = Open(file);
  for (const ZipEntry& e : entries) {
    zip_int64_t index;
    if (e.dir) {
      index = zip_dir_add(za.get(), e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // The last argument, 0, leaves the buffer with the caller. libzip reads it during zip_close,
      // so `entries` must stay unchanged until Close returns.
      zip_source_t* src = zip_source_buffer(za.get(), e.content.data(), e.content.size(), 0);
      if (src == nullptr) Throw("zip_source_buffer " + e.name, za.get());
      index = zip_file_add(za.get(), e.name.c_str(), src, ZIP_FL_ENC_RAW);
      // The archive takes over the source only when the add succeeds.
      if (index < 0) zip_source_free(src);
    }
    if (index < 0) Throw("add " + e.name, za.get());
    auto i = static_cast<zip_uint64_t>(index);
    if (zip_file_set_external_attributes(za.get(), i, 0, e.opsys, e.attributes) != 0) {
      Throw("attributes of " + e.name, za.get());
    }
    if (e.store && zip_set_file_compression(za.get(), i, ZIP_CM_STORE, 0) != 0) {
      Throw("compression of " + e.name, za.get());
    }
  }
  Close(za);
}

void ZipFolder(const fs::path& dir, const fs::path& file, const std::string& prefix) {
  Archive za = Open(file);
  for (auto it =
           fs::recursive_directory_iterator(dir, fs::directory_options::follow_directory_symlink);
       it != fs::recursive_directory_iterator(); ++it) {
    // The prefix is joined without a separator: "app/" and a/b.txt give "app/a/b.txt", while "app"
    // would give "appa/b.txt".
    std::string name = prefix + it->path().lexically_relative(dir).generic_string();
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;  // a dangling link
    zip_int64_t index;
    if (S_ISDIR(st.st_mode)) {
      index = zip_dir_add(za.get(), (name + "/").c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* src = zip_source_file(za.get(), it->path().c_str(), 0, -1);
      if (src == nullptr) Throw("zip_source_file " + it->path().string(), za.get());
      index = zip_file_add(za.get(), name.c_str(), src, ZIP_FL_ENC_RAW);
      if (index < 0) zip_source_free(src);
    }
    if (index < 0) Throw("add " + name, za.get());
    // stat has followed any link, so an entry is recorded as a folder or a regular file, never as
    // a link. The mask keeps the nine permission bits and drops setuid, setgid and sticky.
    mode_t type = S_ISDIR(st.st_mode) ? S_IFDIR : S_IFREG;
    if (zip_file_set_external_attributes(za.get(), static_cast<zip_uint64_t>(index), 0,
                                         ZIP_OPSYS_UNIX,
                                         ZipUnixMode(type | (st.st_mode & 0777))) != 0) {
      Throw("attributes of " + name, za.get());
    }
  }
  Close(za);
}

}  // namespace zentrova::testing
