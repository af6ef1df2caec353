#include "zova/composer.h"

#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <system_error>

#include "base/strings.h"
#include "fetch/fetch.h"
#include "platform/file_io.h"
#include "platform/system.h"

namespace zentrova::zova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDownloadBound = 60s;
constexpr char kUserAgent[] = "Zentrova zova/1.0";

std::string Setting(const char* name, const char* built_in) {
  return platform::LookupEnvironment(name).value_or(built_in);
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string HexOf(const unsigned char* data, unsigned size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xf];
  }
  return out;
}

// The private folder of one download; removed with whatever it still holds.
class TempFolder {
 public:
  explicit TempFolder(fs::path path) : path_(std::move(path)) {}
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);  // best effort: a leftover only costs its space
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Whether the path can be looked at (a link is followed).
bool Examinable(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec)) && !ec;
}

// A SHA-256 digest fed piece by piece.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) ctx_.reset();
  }
  Status Start() const {
    if (!ctx_) return Fail(ErrorKind::kInternal, "sha256: cannot start a digest");
    return {};
  }
  Status Update(std::string_view piece) {
    if (EVP_DigestUpdate(ctx_.get(), piece.data(), piece.size()) != 1) {
      return Fail(ErrorKind::kInternal, "sha256: digest update failed");
    }
    return {};
  }
  Result<std::string> Hex() {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), sum, &size) != 1) {
      return Fail(ErrorKind::kInternal, "sha256: digest failed");
    }
    return HexOf(sum, size);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx_;
};

Result<std::string> FileSha256(const fs::path& path) {
  Sha256 digest;
  if (auto started = digest.Start(); !started) return Fail(std::move(started.error()));
  auto file = platform::InputFile::Open(path);
  if (!file) return Fail(std::move(file.error()));
  char buf[64 * 1024];
  for (;;) {
    auto n = file->Read(buf, sizeof buf);
    if (!n) return Fail(std::move(n.error()));
    if (*n == 0) break;
    if (auto s = digest.Update(std::string_view(buf, *n)); !s) return Fail(std::move(s.error()));
  }
  return digest.Hex();
}

// Downloads `source` into `temp`, a private folder beside `target`, checks
// its digest and only then renames it to `target`.
Status DownloadInto(const ComposerSource& source, const TempFolder& temp, const fs::path& target,
                    std::ostream& err) {
  err << "zova: downloading required composer ...\n" << std::flush;
  const fs::path part = temp.path() / target.filename();
  auto file = platform::OutputFile::CreateOrTruncate(part, 0644);
  if (!file) return Fail(std::move(file.error()));

  Sha256 digest;
  if (auto started = digest.Start(); !started) return started;
  fetch::FetchOptions options;
  options.timeout = kDownloadBound;
  options.user_agent = kUserAgent;
  options.max_streamed = kMaxComposerArchive;
  options.on_body = [&](std::string_view piece) -> Status {
    if (auto s = digest.Update(piece); !s) return s;
    return file->Write(piece);
  };
  auto got = fetch::Get(source.url, options);
  if (!got) return Fail(std::move(got.error()));
  if (got->status < 200 || got->status > 299) {
    return Fail(got->status == 404 ? ErrorKind::kNotFound : ErrorKind::kUnavailable,
                "download failed: " + got->status_text);
  }
  if (auto closed = file->Close(); !closed) return closed;

  auto actual = digest.Hex();
  if (!actual) return Fail(std::move(actual.error()));
  if (*actual != source.sha256) {
    return Fail(ErrorKind::kUnprocessable, "download failed: " + source.url + " has SHA-256 " +
                                               *actual + ", expected " + source.sha256);
  }
  // One rename: a shim that starts the archive meanwhile sees the old file
  // or the whole new one, never a part.
  std::error_code ec;
  fs::rename(part, target, ec);
  if (ec) return Fail(ErrnoError("rename " + part.string() + " " + target.string(), ec.value()));
  return {};
}

// A private temporary folder in `dir`, made (with `dir`) when this process
// may write there.
Result<fs::path> PrivateFolderIn(const fs::path& dir) {
  if (auto made = platform::MakeDirs(dir); !made) return Fail(std::move(made.error()));
  return platform::MakeUniqueFolder(dir);
}

std::optional<fs::path> AbsoluteSetting(const char* name) {
  auto value = platform::LookupEnvironment(name);
  if (!value || value->empty() || !fs::path(*value).is_absolute()) return std::nullopt;
  return fs::path(*value);
}

}  // namespace

std::string ComposerArchiveName(int major) {
  return major == 1 ? "composer1.phar" : "composer.phar";
}

ComposerSource ComposerSourceFor(int major) {
  if (major == 1) {
    return {Setting("ZENTROVA_COMPOSER1_URL", ZENTROVA_DEFAULT_COMPOSER1_URL),
            ToLower(Setting("ZENTROVA_COMPOSER1_SHA256", ZENTROVA_DEFAULT_COMPOSER1_SHA256))};
  }
  return {Setting("ZENTROVA_COMPOSER2_URL", ZENTROVA_DEFAULT_COMPOSER2_URL),
          ToLower(Setting("ZENTROVA_COMPOSER2_SHA256", ZENTROVA_DEFAULT_COMPOSER2_SHA256))};
}

Result<fs::path> UserCacheFolder(const fs::path& name) {
  std::optional<fs::path> cache = AbsoluteSetting("XDG_CACHE_HOME");
  if (!cache) {
    if (auto home = AbsoluteSetting("HOME")) cache = *home / ".cache";
  }
  if (!cache) {
    return Fail(ErrorKind::kNotFound,
                "no folder of your own to keep it in (set HOME or XDG_CACHE_HOME)");
  }
  const fs::path dir = *cache / "zentrova" / name;
  if (auto made = platform::MakeDirs(dir); !made) return Fail(std::move(made.error()));
  // Only this account (and root) may change what the shim runs from here;
  // the chmod fails on a folder of another account's.
  auto folder = platform::Folder::Open(dir);
  if (!folder) return Fail(std::move(folder.error()));
  if (auto kept = folder->SetAccess(std::nullopt, 0700, dir); !kept) {
    return Fail(std::move(kept.error()));
  }
  return dir;
}

Result<fs::path> EnsureComposerArchive(const fs::path& archive, int major, std::ostream& err) {
  if (Examinable(archive)) return archive;
  const ComposerSource source = ComposerSourceFor(major);
  if (auto temp = PrivateFolderIn(archive.parent_path())) {
    TempFolder held(*temp);
    if (auto got = DownloadInto(source, held, archive, err); !got)
      return Fail(std::move(got.error()));
    return archive;
  }
  // The cli folder is not this account's to write: a copy of its own, whose
  // digest is checked before every use (the pinned one may have changed).
  auto dir = UserCacheFolder("composer");
  if (!dir) return Fail(std::move(dir.error()));
  const fs::path copy = *dir / archive.filename();
  if (Examinable(copy)) {
    auto sum = FileSha256(copy);
    if (!sum) return Fail(std::move(sum.error()));
    if (*sum == source.sha256) return copy;
  }
  auto temp = platform::MakeUniqueFolder(*dir);
  if (!temp) return Fail(std::move(temp.error()));
  TempFolder held(*temp);
  if (auto got = DownloadInto(source, held, copy, err); !got) return Fail(std::move(got.error()));
  return copy;
}

}  // namespace zentrova::zova
