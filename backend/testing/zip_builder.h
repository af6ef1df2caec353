#pragma once

// ZIP archives for tests, built with libzip: hand-made entries (names as
// given, any mode or type, as a careless or hostile archiver writes them) or
// a whole folder. Throws std::runtime_error when libzip fails.

#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zentrova::testing {

// Unix mode bits as a ZIP entry's external attributes carry them.
inline zip_uint32_t ZipUnixMode(mode_t mode) { return static_cast<zip_uint32_t>(mode) << 16; }

struct ZipEntry {
  std::string name;
  std::string content;  // files only
  zip_uint32_t attributes = ZipUnixMode(S_IFREG | 0644);
  zip_uint8_t opsys = ZIP_OPSYS_UNIX;
  bool dir = false;
  bool store = false;  // uncompressed, so the content is visible in the archive
};

ZipEntry ZipDir(std::string name);

void MakeZip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries);

// Every file under `dir` (links followed: the archive holds the content)
// with its permission bits, names relative to `dir` under `prefix`.
void ZipFolder(const std::filesystem::path& dir, const std::filesystem::path& file,
               const std::string& prefix = "");

}  // namespace zentrova::testing
