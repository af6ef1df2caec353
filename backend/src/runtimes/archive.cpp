#include "runtimes/archive.h"

#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "base/strings.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "runtimes/zip_library.h"

namespace zentrova::runtimes {
namespace fs = std::filesystem;
using platform::Folder;
using platform::OutputFile;

namespace {

// Archives of a few hundred megabytes are read and written in large chunks,
// so the cost is in zlib and the disk, not in system calls.
constexpr size_t kChunk = 1 << 20;

// ---- SHA-256 ----

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

Status ReadAll(platform::InputFile& in, const fs::path& file, EVP_MD_CTX* ctx) {
  std::vector<unsigned char> buf(kChunk);
  for (;;) {
    auto n = in.Read(buf.data(), buf.size());
    if (!n) return Fail(std::move(n.error()));
    if (*n == 0) return {};
    if (EVP_DigestUpdate(ctx, buf.data(), *n) != 1) {
      return Fail(ErrorKind::kInternal, "sha256 " + file.string() + ": digest update failed");
    }
  }
}

// ---- ZIP ----

struct ZipClose {
  void operator()(zip_t* za) const { Zip().discard(za); }  // opened read-only
};
struct ZipFileClose {
  void operator()(zip_file_t* zf) const { Zip().fclose(zf); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipClose>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileClose>;

// libzip's message with a leading capital lowered, as our other messages
// read ("not a zip archive"); abbreviations such as "CRC error" stay.
std::string ZipErrorText(zip_error_t* err) {
  std::string text = Zip().error_strerror(err);
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Result<ZipPtr> OpenArchive(const fs::path& archive) {
  std::string op = "open " + archive.string();
  if (const Result<ZipLibrary>& library = LoadZip(); !library) {
    return Fail(ErrorKind::kInternal, op + ": " + library.error().message());
  }
  zip_error_t err;
  Zip().error_init(&err);
  zip_source_t* src = Zip().source_file_create(archive.c_str(), 0, -1, &err);
  if (src == nullptr) {
    Error e(ErrorKind::kInternal, op + ": " + ZipErrorText(&err));
    Zip().error_fini(&err);
    return Fail(std::move(e));
  }
  zip_t* za = Zip().open_from_source(src, ZIP_RDONLY, &err);
  if (za == nullptr) {
    Zip().source_free(src);
    // Report a file that cannot be opened as every other open failure reads.
    int code = Zip().error_code_zip(&err);
    Error e = code == ZIP_ER_NOENT ? ErrnoError(op, ENOENT)
              : code == ZIP_ER_OPEN && Zip().error_system_type(&err) == ZIP_ET_SYS
                  ? ErrnoError(op, Zip().error_code_system(&err))
                  : Error(ErrorKind::kInternal, op + ": " + ZipErrorText(&err));
    Zip().error_fini(&err);
    return Fail(std::move(e));
  }
  return ZipPtr(za);
}

enum class EntryType { kFile, kDir, kLink, kSpecial };

struct EntryKind {
  EntryType type = EntryType::kFile;
  unsigned mode = 0644;  // for files
};

// Archivers that store a Unix mode in the upper half of the external
// attributes, and those that store DOS attribute bits in the low byte.
bool UnixCreator(zip_uint8_t opsys) { return opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X; }
bool DosCreator(zip_uint8_t opsys) {
  return opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT;
}

constexpr zip_uint32_t kDosReadOnly = 0x01;
constexpr zip_uint32_t kDosDirectory = 0x10;

// The file types of a Unix mode as archivers store it, whatever system reads
// the archive.
constexpr zip_uint32_t kUnixTypeMask = 0170000;
constexpr zip_uint32_t kUnixRegular = 0100000;
constexpr zip_uint32_t kUnixDirectory = 0040000;
constexpr zip_uint32_t kUnixSymlink = 0120000;

EntryKind ClassifyEntry(zip_uint8_t opsys, zip_uint32_t attributes, bool dir_suffix) {
  EntryKind kind;
  if (UnixCreator(opsys) && (attributes >> 16) != 0) {
    zip_uint32_t unix_mode = attributes >> 16;
    switch (unix_mode & kUnixTypeMask) {
      case 0:  // permission bits only
      case kUnixRegular:
        kind.type = dir_suffix ? EntryType::kDir : EntryType::kFile;
        break;
      case kUnixDirectory:
        kind.type = EntryType::kDir;
        break;
      case kUnixSymlink:
        kind.type = EntryType::kLink;
        break;
      default:
        kind.type = EntryType::kSpecial;
        break;
    }
    kind.mode = unix_mode & 0777;
    return kind;
  }
  if (DosCreator(opsys)) {
    kind.type = dir_suffix || (attributes & kDosDirectory) ? EntryType::kDir : EntryType::kFile;
    kind.mode = (attributes & kDosReadOnly) ? 0444 : 0644;
    return kind;
  }
  kind.type = dir_suffix ? EntryType::kDir : EntryType::kFile;
  return kind;
}

// An entry's name split into its steps below the destination folder.
struct EntryPath {
  std::vector<std::string> steps;
  bool dir_suffix = false;
  std::string joined;  // the destination joined with the name, cleaned: for messages
};

// Splits a name (with "/" separators) into its steps, leaving out empty and
// "." ones; true when the name must not be extracted.
bool IllegalName(std::string_view name, std::vector<std::string>& steps) {
  if (name.empty() || name.front() == '/') return true;
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') {
    return true;  // a drive letter
  }
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  for (std::string& step : Split(name, '/')) {
    if (step.empty() || step == ".") continue;
    if (step == "..") return true;
    steps.push_back(std::move(step));
  }
  return steps.empty();  // the destination folder itself
}

Result<EntryPath> ParseEntryName(std::string name, const fs::path& dest) {
  // Archives made on Windows may separate steps with backslashes.
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  EntryPath path;
  path.dir_suffix = !name.empty() && name.back() == '/';
  path.joined = fs::path(dest.string() + "/" + name).lexically_normal().string();
  if (IllegalName(name, path.steps)) {
    return Fail(ErrorKind::kBadInput, "illegal file path in archive: " + path.joined);
  }
  return path;
}

// Opens the folder `steps[0, count)` below the folder `root`, creating
// missing folders (0755). Every step is opened without following a symbolic
// link, so nothing that already exists inside the destination can lead out
// of it.
Result<Folder> OpenFolders(const Folder& root, const EntryPath& path, size_t count,
                           const fs::path& dest) {
  auto dir = root.Duplicate(dest);
  if (!dir) return dir;
  fs::path shown = dest;
  for (size_t i = 0; i < count; ++i) {
    shown /= path.steps[i];
    auto next = dir->MakeFolder(path.steps[i], shown);
    if (!next) {
      // Only a step that is a link fails as bad input.
      if (next.error().kind() == ErrorKind::kBadInput) {
        return Fail(std::move(next.error()).Wrap("extract " + path.joined));
      }
      return next;
    }
    dir = std::move(next);
  }
  return dir;
}

// How much file content the extraction may still write, counted from what
// is really written, not from what the entries declare.
struct SizeBudget {
  uint64_t limit = 0;
  uint64_t written = 0;
  std::string bound;  // "allowed", or "free in <dest>"

  Error TooLarge(uint64_t declared) const {
    return Error(ErrorKind::kBadInput, "archive unpacks to " + std::to_string(declared) +
                                           " bytes, more than the " + std::to_string(limit) +
                                           " bytes " + bound);
  }
  Error Exceeded() const {
    return Error(ErrorKind::kBadInput,
                 "archive unpacks to more than the " + std::to_string(limit) + " bytes " + bound);
  }
};

// The sum of the sizes the entries declare (saturating: sizes near 2^64 do
// not wrap around to a small total).
Result<uint64_t> DeclaredSize(zip_t* za, zip_int64_t count, const fs::path& archive) {
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (Zip().stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0) {
      return Fail(ErrorKind::kInternal,
                  "read " + archive.string() + ": " + ZipErrorText(Zip().get_error(za)));
    }
    if ((st.valid & ZIP_STAT_SIZE) == 0) continue;
    total = st.size > UINT64_MAX - total ? UINT64_MAX : total + st.size;
  }
  return total;
}

// Copies the entry's content into `fd`. libzip checks the CRC when the last
// byte has been read; the running counts stop an entry that inflates beyond
// the size it declares, or the archive beyond its budget, before the excess
// reaches the disk.
Status CopyEntry(zip_t* za, zip_uint64_t index, const zip_stat_t& st, OutputFile& out,
                 std::vector<char>& buf, SizeBudget& budget) {
  std::string op = "read " + std::string(st.name);
  ZipFilePtr zf(Zip().fopen_index(za, index, 0));
  if (!zf) return Fail(ErrorKind::kInternal, op + ": " + ZipErrorText(Zip().get_error(za)));
  const bool size_known = (st.valid & ZIP_STAT_SIZE) != 0;
  zip_uint64_t total = 0;
  for (;;) {
    zip_int64_t n = Zip().fread(zf.get(), buf.data(), buf.size());
    if (n < 0) {
      return Fail(ErrorKind::kInternal, op + ": " + ZipErrorText(Zip().file_get_error(zf.get())));
    }
    if (n == 0) return {};
    const auto got = static_cast<uint64_t>(n);
    if (got > budget.limit - budget.written) return Fail(budget.Exceeded());
    budget.written += got;
    total += got;
    if (size_known && total > st.size) {
      return Fail(ErrorKind::kBadInput,
                  op + ": content larger than the declared " + std::to_string(st.size) + " bytes");
    }
    if (auto s = out.Write(std::string_view(buf.data(), static_cast<size_t>(n))); !s) return s;
  }
}

Status ExtractFile(zip_t* za, zip_uint64_t index, const zip_stat_t& st, const EntryPath& path,
                   unsigned mode, const Folder& root, const fs::path& dest, std::vector<char>& buf,
                   SizeBudget& budget) {
  auto parent = OpenFolders(root, path, path.steps.size() - 1, dest);
  if (!parent) return Fail(std::move(parent.error()));
  // Replace rather than truncate what is there: a link is never followed, a
  // hard link's other names keep their content, a running program keeps its
  // image, and the new file gets exactly the entry's mode.
  auto out = parent->ReplaceFile(path.steps.back(), mode, path.joined);
  if (!out) return Fail(std::move(out.error()));
  if (auto s = CopyEntry(za, index, st, *out, buf, budget); !s) return s;
  return out->Close();
}

}  // namespace

Result<std::string> Sha256File(const fs::path& file) {
  auto in = platform::InputFile::Open(file);
  if (!in) return Fail(std::move(in.error()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Fail(ErrorKind::kInternal, "sha256 " + file.string() + ": digest setup failed");
  }
  if (auto s = ReadAll(*in, file, ctx.get()); !s) return Fail(std::move(s.error()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    return Fail(ErrorKind::kInternal, "sha256 " + file.string() + ": digest final failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

Status VerifyFileChecksum(const fs::path& file, std::string_view expected) {
  auto got = Sha256File(file);
  if (!got) return Fail(std::move(got.error()));
  if (!EqualFold(*got, TrimSpace(expected))) {
    return Fail(ErrorKind::kBadInput,
                "checksum mismatch: expected " + std::string(expected) + ", got " + *got);
  }
  return {};
}

Status Unzip(const fs::path& archive, const fs::path& dest, const UnzipLimits& limits) {
  auto za = OpenArchive(archive);
  if (!za) return Fail(std::move(za.error()));
  const zip_int64_t count = Zip().get_num_entries(za->get(), 0);
  if (static_cast<uint64_t>(count) > limits.max_entries) {
    return Fail(ErrorKind::kBadInput, "archive has " + std::to_string(count) +
                                          " entries, more than the " +
                                          std::to_string(limits.max_entries) + " allowed");
  }
  auto declared = DeclaredSize(za->get(), count, archive);
  if (!declared) return Fail(std::move(declared.error()));
  SizeBudget budget{.limit = limits.max_bytes, .bound = "allowed"};
  if (*declared > budget.limit) return Fail(budget.TooLarge(*declared));

  if (auto s = platform::MakeDirs(dest); !s) return s;
  auto root = Folder::Open(dest);
  if (!root) return Fail(std::move(root.error()));
  // Filling the disk would fail other writers (state files, databases)
  // before this extraction notices.
  std::error_code ec;
  const fs::space_info space = fs::space(dest, ec);
  if (ec) return Fail(ErrnoError("statfs " + dest.string(), ec.value()));
  if (space.available < budget.limit) {
    budget = {.limit = space.available, .bound = "free in " + dest.string()};
  }
  if (*declared > budget.limit) return Fail(budget.TooLarge(*declared));

  std::vector<char> buf(kChunk);
  std::set<std::string, std::less<>> seen;  // cleaned names of the entries so far
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    // Names as stored, like any other byte string: no guessed re-encoding.
    if (Zip().stat_index(za->get(), index, ZIP_FL_ENC_RAW, &st) != 0 ||
        (st.valid & ZIP_STAT_NAME) == 0) {
      return Fail(ErrorKind::kInternal,
                  "read " + archive.string() + ": " + ZipErrorText(Zip().get_error(za->get())));
    }
    auto path = ParseEntryName(st.name, dest);
    if (!path) return Fail(std::move(path.error()));
    // A second entry of one name would silently replace the first one's
    // file: which program ends up installed must not depend on that.
    std::string key;
    for (const std::string& step : path->steps) key += "/" + step;
    if (!seen.insert(std::move(key)).second) {
      return Fail(ErrorKind::kBadInput, "duplicate file path in archive: " + path->joined);
    }

    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (Zip().file_get_external_attributes(za->get(), index, 0, &opsys, &attributes) != 0) {
      return Fail(ErrorKind::kInternal,
                  "read " + std::string(st.name) + ": " + ZipErrorText(Zip().get_error(za->get())));
    }
    EntryKind kind = ClassifyEntry(opsys, attributes, path->dir_suffix);
    switch (kind.type) {
      case EntryType::kLink:
        return Fail(ErrorKind::kBadInput, "link entry in archive not allowed: " + path->joined);
      case EntryType::kSpecial:
        return Fail(ErrorKind::kBadInput,
                    "special file entry in archive not allowed: " + path->joined);
      case EntryType::kDir: {
        auto dir = OpenFolders(*root, *path, path->steps.size(), dest);
        if (!dir) return Fail(std::move(dir.error()));
        break;
      }
      case EntryType::kFile:
        if (auto s = ExtractFile(za->get(), index, st, *path, kind.mode, *root, dest, buf, budget);
            !s) {
          return s;
        }
        break;
    }
  }
  return {};
}

}  // namespace zentrova::runtimes
