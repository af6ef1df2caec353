// The run-once guard with fake steps over a temporary root, the fixed step
// list, and the localhost certificate check on certificates made here.

#include "migrations/migrations.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "testing/test_support.h"

namespace zentrova::migrations {
namespace {

namespace fs = std::filesystem;

// The log lines written while it lives (without their time prefix).
class LogCapture {
 public:
  // The writer keeps a pointer to this object, so a capture has to stay in place while the log may
  // still call it. A line may come from another thread than the test's, which is why the list has
  // a lock.
  LogCapture() {
    log::SetFileWriter([this](std::string_view line) {
      std::string text(line);
      // The time prefix is cut by length, measured on a prefix built from a default value, so this
      // relies on prefixes being equally long whatever the time is.
      text.erase(0, log::LinePrefix({}).size());
      while (!text.empty() && text.back() == '\n') text.pop_back();
      // Taken only now, since the trimming above works on a local copy and shares nothing.
      MutexLock lock(mu_);
      lines_.push_back(std::move(text));
    });
  }
  // The body of a destructor runs before the members are destroyed, so the log is closed while mu_
  // and lines_ still exist.
  ~LogCapture() { log::CloseFile(); }
  // Returns a copy, so that a test can compare the lines after the lock is released.
  std::vector<std::string> lines() {
    MutexLock lock(mu_);
    return lines_;
  }

 private:
  Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a regular
// file with st_mode 0100644 gives 0644.
unsigned ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A fake step that counts its runs and fails when told to.
struct FakeStep {
  std::string name;
  bool fails = false;
  int runs = 0;
  // The returned Step points back to this object, which must therefore outlive it. Runs made
  // through several Steps add up in the same counter, and `fails` is read when the step runs, not
  // when it is made, so a test can mend the step between two starts.
  Step step() {
    return {name, "1.0.0", [this]() -> Status {
              ++runs;
              if (fails) return Fail(ErrorKind::kInternal, "boom");
              return {};
            }};
  }
};

// Each case prepares the conf folder as `before` says, runs the step x of release 1.0.0 through
// RunOnce once, and then checks the number of runs, the log and what is on disk.
TEST(MigrationRunOnce, TheMarkerDecides) {
  enum class Before { kNothing, kMarker, kMarkerFolder, kConfIsAFile };
  struct Case {
    const char* what;
    // State of the conf folder before the run: nothing at all, a marker file, a folder in the
    // marker's place, or conf itself being a plain file.
    Before before;
    bool fails;
    bool runs;
    bool marker_written;
    std::vector<std::string> log;  // "{marker}" stands for the marker's path
  } cases[] = {
      {"no marker: runs and is remembered",
       Before::kNothing,
       false,
       true,
       true,
       {"x migration completed for 1.0.0"}},
      {"a marker: skipped silently", Before::kMarker, false, false, false, {}},
      {"a folder as marker still counts", Before::kMarkerFolder, false, false, false, {}},
      {"a failing step leaves no marker",
       Before::kNothing,
       true,
       true,
       false,
       {"x migration failed: boom"}},
      {"a marker that cannot be looked up: skipped",
       Before::kConfIsAFile,
       false,
       false,
       false,
       {"warn: x migration skipped: cannot check its marker: stat {marker}: not a directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const fs::path marker = MarkerPath(dir.path(), "x", "1.0.0");
    ASSERT_EQ(marker, dir.path() / "conf/migration-x-1.0.0.done");
    switch (c.before) {
      case Before::kNothing:
        break;
      case Before::kMarker:
        fs::create_directories(marker.parent_path());
        // Deliberately not "done": the content must not matter to the lookup, and finding this
        // text again afterwards shows that the marker was not rewritten.
        testing::WriteText(marker, "anything");
        break;
      case Before::kMarkerFolder:
        fs::create_directories(marker);
        break;
      case Before::kConfIsAFile:
        // With a file where the folder should be, looking up the marker fails with "not a
        // directory" instead of "no such file", which is the lookup error that must skip the step.
        testing::WriteText(dir.path() / "conf", "");
        break;
    }
    // Recorded only for the case in which conf is a file, to show below that the skipped step left
    // that file as it was.
    const testing::FileState conf_before = c.before == Before::kConfIsAFile
                                               ? testing::StateOf(dir.path() / "conf")
                                               : testing::FileState{};
    FakeStep fake{"x", c.fails};
    LogCapture log;
    RunOnce(dir.path(), fake.step());

    EXPECT_EQ(fake.runs, c.runs ? 1 : 0);
    std::vector<std::string> want;
    for (std::string line : c.log) {
      if (auto at = line.find("{marker}"); at != std::string::npos) {
        // 8 is the length of "{marker}". The path can only be filled in here because each case has
        // a temporary folder of its own.
        line.replace(at, 8, marker.string());
      }
      want.push_back(line);
    }
    EXPECT_EQ(log.lines(), want);
    if (c.marker_written) {
      EXPECT_EQ(testing::ReadText(marker), "done");
      EXPECT_EQ(ModeOf(marker), 0644u);
      // This case started without a conf folder, so the mode is the one RunOnce gave it.
      EXPECT_EQ(ModeOf(marker.parent_path()), 0755u);
    } else if (c.before == Before::kNothing) {
      // A failed step leaves no trace at all: not even the folder for the marker is made.
      EXPECT_FALSE(fs::exists(marker.parent_path()));
    } else if (c.before == Before::kMarker) {
      EXPECT_EQ(testing::ReadText(marker), "anything");
    } else if (c.before == Before::kConfIsAFile) {
      EXPECT_EQ(testing::StateOf(dir.path() / "conf"), conf_before);
    }
  }
}

// Three steps run over the same root twice, with the middle one failing the first time. The run
// counts go from 1, 1, 1 to 1, 2, 1: a failure does not hold up the step after it, and finished
// steps are not repeated.
TEST(MigrationRunOnce, AFailedStepAloneRunsAgainAfterARestart) {
  testing::TempDir dir;
  FakeStep first{"first"}, broken{"broken", true}, last{"last"};
  {
    // The inner scope ends this capture before the second start sets up its own.
    LogCapture log;
    RunSteps(dir.path(), {first.step(), broken.step(), last.step()});
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"first migration completed for 1.0.0",
                                                     "broken migration failed: boom",
                                                     "last migration completed for 1.0.0"}));
  }
  EXPECT_EQ((std::vector{first.runs, broken.runs, last.runs}), (std::vector{1, 1, 1}));
  EXPECT_FALSE(fs::exists(MarkerPath(dir.path(), "broken", "1.0.0")));

  // The next start: the broken step, now mended, is the only one to run.
  broken.fails = false;
  LogCapture log;
  RunSteps(dir.path(), {first.step(), broken.step(), last.step()});
  EXPECT_EQ((std::vector{first.runs, broken.runs, last.runs}), (std::vector{1, 2, 1}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"broken migration completed for 1.0.0"});
  EXPECT_EQ(testing::ReadText(MarkerPath(dir.path(), "broken", "1.0.0")), "done");
}

// An empty root and a default configuration are enough here, because the steps are only listed and
// not run. The order is compared as well as the names and versions.
TEST(MigrationSteps, TheFixedListEachWithItsOwnMarker) {
  const config::Config doc;
  const std::vector<std::pair<std::string, std::string>> want = {
      {"site-logs", "1.2.0"},
      {"lan-close", "1.2.2"},
      {"https-forwarding", "1.6.2"},
      {"mysql-perf-tuning", "1.6.4"},
      {"apache-access-compat", "1.6.5"},
      {"apache-main-file", "1.8.3"},
      {"database-security", "1.8.4"},
      {"servers-loopback", "1.8.4"},
      {"https-forwarding", "1.8.5"},
      {"apache-main-file", "1.8.5"},
      {"apache-main-file", "1.8.6"},
      {"backfill-binary-flags", "1.6.4"},
      {"localhost-cert-ip-sans", "1.7.2"},
  };
  std::vector<std::pair<std::string, std::string>> got;
  // Some names come twice with different versions, such as https-forwarding with 1.6.2 and 1.8.5.
  // If two steps shared a marker path, the second would be skipped as done; the set would then
  // hold fewer entries than the list, which the size check below catches.
  std::set<fs::path> markers;
  for (const Step& step : Steps(fs::path(), doc)) {
    got.emplace_back(step.name, step.version);
    // Checks that the step holds a callable, without calling it.
    EXPECT_TRUE(step.run) << step.name;
    markers.insert(MarkerPath("/r", step.name, step.version));
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(markers.size(), want.size());
  EXPECT_TRUE(markers.contains("/r/conf/migration-mysql-perf-tuning-1.6.4.done"));
  EXPECT_TRUE(markers.contains("/r/conf/migration-backfill-binary-flags-1.6.4.done"));
}

// A self-signed certificate (P-256) with the given subjectAltName value, and
// its key, both in PEM.
struct Pair {
  std::string cert;
  std::string key;
};

// Runs an OpenSSL PEM writer against a memory BIO and returns the text. The writer must return 1
// for success.
std::string ToPem(const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  EXPECT_EQ(write(bio.get()), 1);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // The data still belongs to the BIO, so it is copied into the string before the BIO is freed on
  // return.
  return std::string(data, static_cast<size_t>(len));
}

Pair SelfSigned(const std::string& san) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  // Extensions, and so alternative names, exist only in version 3 certificates.
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  EXPECT_NE(ext, nullptr) << san;
  // X509_add_ext stores a copy, so the extension made above is still ours to free.
  X509_add_ext(cert.get(), ext, -1);
  X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers the names, the key and the extension.
  // X509_sign returns the signature's size, hence the check for more than 0.
  EXPECT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  return {ToPem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); }), ToPem([&](BIO* b) {
            return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
          })};
}

TEST(EnsureLocalhostCertHasIPSANs, KeepsOrRemovesThePair) {
  const Pair dns_only = SelfSigned("DNS:localhost");
  const Pair with_ip = SelfSigned("DNS:localhost,IP:127.0.0.1");
  const Pair mapped = SelfSigned("DNS:localhost,IP:::ffff:127.0.0.1");
  const Pair other_ips = SelfSigned("DNS:localhost,IP:::1,IP:127.0.0.2");
  struct Case {
    const char* what;
    std::string cert;  // "" = no cert.pem
    bool key = true;
    bool removed;
  } cases[] = {
      {"DNS name only", dns_only.cert, true, true},
      {"DNS name only, no key file", dns_only.cert, false, true},
      {"127.0.0.1", with_ip.cert, true, false},
      {"::ffff:127.0.0.1", mapped.cert, true, false},
      {"other addresses only", other_ips.cert, true, true},
      {"garbage text", "not a certificate\n", true, false},
      {"a PEM block that is no certificate", dns_only.key, true, false},
      {"no cert.pem", "", true, false},
  };
  const std::string removal_line =
      "migration: existing localhost TLS cert is missing IP SANs, removing so it regenerates";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const fs::path folder = dir.path() / "certs/domains/localhost";
    fs::create_directories(folder);
    if (!c.cert.empty()) testing::WriteText(folder / "cert.pem", c.cert);
    // Plain text is enough, since the test looks only at whether this file is still there.
    if (c.key) testing::WriteText(folder / "key.pem", "key");
    LogCapture log;

    auto s = EnsureLocalhostCertHasIPSANs(dir.path());
    ASSERT_TRUE(s) << s.error().message();
    // The certificate should remain only where the case wrote one and does not expect its removal.
    // The case without a key file also shows that a missing key.pem is no error.
    EXPECT_EQ(fs::exists(folder / "cert.pem"), !c.cert.empty() && !c.removed);
    EXPECT_EQ(fs::exists(folder / "key.pem"), c.key && !c.removed);
    // A pair that is kept is kept silently; the line appears only with a removal.
    EXPECT_EQ(log.lines(), c.removed ? std::vector{removal_line} : std::vector<std::string>{});
  }
}

TEST(EnsureLocalhostCertHasIPSANs, EdgesOfTheFolder) {
  // No root folder: nothing to look at.
  EXPECT_TRUE(EnsureLocalhostCertHasIPSANs(fs::path()));

  // A key that cannot be removed is the error; the certificate is gone.
  testing::TempDir dir;
  const fs::path folder = dir.path() / "certs/domains/localhost";
  // A folder with something in it stands in for key.pem, so that removing it as a single file
  // fails.
  fs::create_directories(folder / "key.pem/inside");
  testing::WriteText(folder / "cert.pem", SelfSigned("DNS:localhost").cert);
  LogCapture log;
  auto s = EnsureLocalhostCertHasIPSANs(dir.path());
  ASSERT_FALSE(s);
  // rfind with position 0 tests for a prefix, which leaves the system's own error text after the
  // path open.
  EXPECT_EQ(s.error().message().rfind("remove " + (folder / "key.pem").string() + ": ", 0), 0u)
      << s.error().message();
  EXPECT_FALSE(fs::exists(folder / "cert.pem"));
}

}  // namespace
}  // namespace zentrova::migrations
