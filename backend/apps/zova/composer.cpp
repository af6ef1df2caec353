#include "zova/composer.h"

#include <openssl/evp.h>

#include <chrono>
#include <memory>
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

std::string Hex(const unsigned char* data, unsigned size) {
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

Status DownloadFileAtomic(const ComposerSource& source, const fs::path& target, std::ostream& err) {
  err << "zova: downloading required composer ...\n" << std::flush;

  auto made = platform::MakeUniqueFolder(target.parent_path());
  if (!made) return Fail(std::move(made.error()));
  TempFolder temp(*made);
  const fs::path part = temp.path() / target.filename();
  auto file = platform::OutputFile::CreateOrTruncate(part, 0644);
  if (!file) return Fail(std::move(file.error()));

  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return Fail(ErrorKind::kInternal, "sha256: cannot start a digest");
  }
  fetch::FetchOptions options;
  options.timeout = kDownloadBound;
  options.user_agent = kUserAgent;
  options.max_streamed = kMaxComposerArchive;
  options.on_body = [&](std::string_view piece) -> Status {
    if (EVP_DigestUpdate(digest.get(), piece.data(), piece.size()) != 1) {
      return Fail(ErrorKind::kInternal, "sha256: digest update failed");
    }
    return file->Write(piece);
  };
  auto got = fetch::Get(source.url, options);
  if (!got) return Fail(std::move(got.error()));
  if (got->status < 200 || got->status > 299) {
    return Fail(got->status == 404 ? ErrorKind::kNotFound : ErrorKind::kUnavailable,
                "download failed: " + got->status_text);
  }
  if (auto closed = file->Close(); !closed) return closed;

  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (EVP_DigestFinal_ex(digest.get(), sum, &size) != 1) {
    return Fail(ErrorKind::kInternal, "sha256: digest failed");
  }
  const std::string actual = Hex(sum, size);
  if (actual != source.sha256) {
    return Fail(ErrorKind::kUnprocessable, "download failed: " + source.url + " has SHA-256 " +
                                               actual + ", expected " + source.sha256);
  }
  // One rename: a shim that starts the archive meanwhile sees the old file
  // or the whole new one, never a part.
  std::error_code ec;
  fs::rename(part, target, ec);
  if (ec) return Fail(ErrnoError("rename " + part.string() + " " + target.string(), ec.value()));
  return {};
}

}  // namespace zentrova::zova
