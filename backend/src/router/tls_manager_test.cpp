#include "router/tls_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "platform/process.h"
#include "router/ca.h"
#include "router/internal.h"
#include "testing/test_support.h"

namespace zentrova::router {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

constexpr hours kDay{24};

// A clock the test moves; starts at the current second.
struct FakeClock {
  std::atomic<TimePoint> t{floor<seconds>(system_clock::now())};
  Clock fn() {
    return [this] { return t.load(); };
  }
};

config::Config ConfigWith(const fs::path& root, std::vector<config::Site> sites = {}) {
  config::Config cfg;
  cfg.preferences.approot = root.string();
  cfg.sites = std::move(sites);
  return cfg;
}

config::Site HttpsSite(std::vector<std::string> domains, bool enabled = true) {
  config::Site site;
  site.domains = std::move(domains);
  site.ssl.enabled = enabled;
  return site;
}

X509Ptr ReadCert(const fs::path& file) {
  std::string text = ReadText(file);
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

std::string NameText(const X509_NAME* name) {
  char buf[256];
  X509_NAME_oneline(name, buf, sizeof buf);
  return buf;
}

std::string SerialHex(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out(hex);
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

int SerialBits(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  int bits = BN_num_bits(bn);
  BN_free(bn);
  return bits;
}

TimePoint TimeOf(const ASN1_TIME* t) {
  struct tm tm {};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return system_clock::from_time_t(timegm(&tm));
}

// "DNS:<name>" and "IP:<address>" in certificate order.
std::vector<std::string> AltNames(X509* cert) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gen = sk_GENERAL_NAME_value(names, i);
    if (gen->type == GEN_DNS) {
      out.push_back(
          "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gen->d.dNSName)),
                               ASN1_STRING_length(gen->d.dNSName)));
    } else if (gen->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = gen->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(ASN1_STRING_length(ip) == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(ip), text,
                sizeof text);
      out.push_back(std::string("IP:") + text);
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

bool Critical(X509* cert, int nid) {
  int at = X509_get_ext_by_NID(cert, nid, -1);
  return at >= 0 && X509_EXTENSION_get_critical(X509_get_ext(cert, at)) == 1;
}

unsigned Mode(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(stat(file.c_str(), &st), 0) << file;
  return st.st_mode & 07777;
}

// The real `openssl verify` as a TLS server certificate.
std::string OpenSSLVerify(const fs::path& ca, const fs::path& cert) {
  platform::SpawnOptions opts;
  opts.program = "/usr/bin/openssl";
  opts.args = {"verify", "-purpose", "sslserver", "-CAfile", ca.string(), cert.string()};
  auto res = platform::RunCommand(opts, seconds(20), platform::Capture::kCombined);
  if (!res) return "error: " + res.error().message();
  return std::to_string(res->status.code) + " " + res->out;
}

fs::path HostDir(const fs::path& root, const std::string& folder) {
  return root / "certs/domains" / folder;
}

// What the log says while it lives.
class LogText {
 public:
  LogText() {
    log::SetFileWriter([this](std::string_view line) {
      MutexLock lock(mu_);
      text_.append(line);
    });
  }
  ~LogText() { log::CloseFile(); }
  std::string text() {
    MutexLock lock(mu_);
    return text_;
  }

 private:
  Mutex mu_;
  std::string text_;
};

class TLSManagerTest : public ::testing::Test {
 protected:
  Result<std::shared_ptr<TLSManager>> Make(std::vector<config::Site> sites = {}) {
    return NewTLSManager(ConfigWith(dir_.path(), std::move(sites)), {.now = clock_.fn()});
  }
  fs::path root() const { return dir_.path(); }
  fs::path CACert() const { return root() / "certs/ca/zentrova-root-ca.pem"; }
  fs::path CAKey() const { return root() / "certs/ca/zentrova-root-ca-key.pem"; }

  TempDir dir_;
  FakeClock clock_;
};

TEST(TLSNames, NormalizeSanitizeAndSANs) {
  struct {
    std::string in, normal;
  } normal[] = {
      {"  Blog.Test. ", "blog.test"}, {"localhost..", "localhost."}, {"", ""}, {" . ", ""}};
  for (const auto& c : normal) EXPECT_EQ(NormalizeTLSHost(c.in), c.normal) << c.in;

  EXPECT_EQ(SanitizeHostForFilename("*.a:b\\c/d"), "_wildcard_.a_b_c_d");
  EXPECT_EQ(SanitizeHostForFilename("localhost"), "localhost");

  EXPECT_EQ(BuildDNSNames("localhost"), (std::vector<std::string>{"localhost"}));
  EXPECT_EQ(BuildDNSNames("blog.test"), (std::vector<std::string>{"blog.test", "*.blog.test"}));
  EXPECT_EQ(BuildIPSANs("localhost"), (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_TRUE(BuildIPSANs("blog.test").empty());
}

TEST(TLSNames, ConfiguredHostsSortedUniqueHttpsOnly) {
  config::Config cfg;
  cfg.sites = {HttpsSite({"Zeta.test", " ", "alpha.test."}), HttpsSite({"off.test"}, false),
               HttpsSite({"alpha.test", "LOCALHOST"})};
  EXPECT_EQ(CollectConfiguredTLSHosts(cfg),
            (std::vector<std::string>{"alpha.test", "localhost", "zeta.test"}));
}

TEST_F(TLSManagerTest, FreshRootWritesAuthorityAndLocalhost) {
  auto mgr = Make();
  ASSERT_TRUE(mgr) << mgr.error().message();
  const TimePoint now = clock_.t.load();
  fs::path host_cert = HostDir(root(), "localhost") / "cert.pem";
  fs::path host_key = HostDir(root(), "localhost") / "key.pem";

  EXPECT_EQ(Mode(CACert()), 0644u);
  EXPECT_EQ(Mode(host_cert), 0644u);
  for (const auto& key : {CAKey(), host_key}) {
    EXPECT_EQ(Mode(key), 0600u) << key;
    EXPECT_TRUE(ReadText(key).starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << key;
  }
  EXPECT_EQ(Mode(root() / "certs/domains/localhost"), 0755u);
  EXPECT_EQ(OpenSSLVerify(CACert(), host_cert), "0 " + host_cert.string() + ": OK\n");

  X509Ptr ca = ReadCert(CACert());
  ASSERT_TRUE(ca);
  EXPECT_EQ(NameText(X509_get_subject_name(ca.get())), "/O=Zentrova/CN=Zentrova Local Root CA");
  EXPECT_EQ(NameText(X509_get_issuer_name(ca.get())), "/O=Zentrova/CN=Zentrova Local Root CA");
  EXPECT_EQ(TimeOf(X509_get0_notBefore(ca.get())), now - kDay);
  EXPECT_EQ(TimeOf(X509_get0_notAfter(ca.get())),
            sys_days(year_month_day(floor<days>(now)) + years(10)) + (now - floor<days>(now)));
  EXPECT_EQ(X509_get_key_usage(ca.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_TRUE(Critical(ca.get(), NID_key_usage));
  EXPECT_TRUE(X509_get_extension_flags(ca.get()) & EXFLAG_CA);
  EXPECT_TRUE(Critical(ca.get(), NID_basic_constraints));
  EXPECT_EQ(X509_get_pathlen(ca.get()), 1);
  EXPECT_EQ(X509_get_signature_nid(ca.get()), NID_ecdsa_with_SHA256);
  EXPECT_LE(SerialBits(ca.get()), 128);
  EVP_PKEY* ca_pub = X509_get0_pubkey(ca.get());
  char group[64] = {};
  ASSERT_EQ(EVP_PKEY_get_group_name(ca_pub, group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");

  X509Ptr leaf = ReadCert(host_cert);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(NameText(X509_get_subject_name(leaf.get())), "/O=Zentrova/CN=localhost");
  EXPECT_EQ(NameText(X509_get_issuer_name(leaf.get())), "/O=Zentrova/CN=Zentrova Local Root CA");
  EXPECT_EQ(AltNames(leaf.get()),
            (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1", "IP:::1"}));
  EXPECT_EQ(TimeOf(X509_get0_notBefore(leaf.get())), now - kDay);
  EXPECT_EQ(TimeOf(X509_get0_notAfter(leaf.get())),
            sys_days(year_month_day(floor<days>(now)) + years(1)) + (now - floor<days>(now)));
  EXPECT_EQ(X509_get_key_usage(leaf.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_TRUE(Critical(leaf.get(), NID_key_usage));
  EXPECT_EQ(X509_get_extended_key_usage(leaf.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_get_ext_by_NID(leaf.get(), NID_basic_constraints, -1), -1);
  EXPECT_EQ(X509_get_signature_nid(leaf.get()), NID_ecdsa_with_SHA256);
  EXPECT_LE(SerialBits(leaf.get()), 128);
  EXPECT_NE(SerialHex(leaf.get()), SerialHex(ca.get()));

  EXPECT_EQ((*mgr)->CachedHosts(), (std::vector<std::string>{"localhost"}));
  auto served = (*mgr)->GetCertificate("");
  ASSERT_TRUE(served);
  EXPECT_EQ((*served)->cert_pem, ReadText(host_cert));
}

TEST_F(TLSManagerTest, TwoLabelDomainGetsWildcardAndServesItsSubdomains) {
  auto mgr = Make({HttpsSite({"Blog.Test"})});
  ASSERT_TRUE(mgr) << mgr.error().message();
  fs::path cert_file = HostDir(root(), "blog.test") / "cert.pem";
  X509Ptr leaf = ReadCert(cert_file);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(AltNames(leaf.get()), (std::vector<std::string>{"DNS:blog.test", "DNS:*.blog.test"}));
  EXPECT_EQ(OpenSSLVerify(CACert(), cert_file), "0 " + cert_file.string() + ": OK\n");

  auto parent = (*mgr)->GetCertificate("blog.test");
  auto child = (*mgr)->GetCertificate("API.blog.test.");
  ASSERT_TRUE(parent && child);
  EXPECT_EQ(parent->get(), child->get());
  EXPECT_FALSE(fs::exists(HostDir(root(), "api.blog.test")));
  EXPECT_EQ((*mgr)->CachedHosts(), (std::vector<std::string>{"blog.test", "localhost"}));
}

TEST_F(TLSManagerTest, RenewsWithinThirtyDaysOfTheEnd) {
  auto mgr = Make({HttpsSite({"a.test"})});
  ASSERT_TRUE(mgr) << mgr.error().message();
  fs::path cert_file = HostDir(root(), "a.test") / "cert.pem";
  const std::string first = ReadText(cert_file);
  const TimePoint end = TimeOf(X509_get0_notAfter(ReadCert(cert_file).get()));
  const auto cfg = ConfigWith(root(), {HttpsSite({"a.test"})});

  clock_.t = end - 31 * kDay;
  ASSERT_TRUE((*mgr)->SyncFromConfig(cfg));
  EXPECT_EQ(ReadText(cert_file), first);

  clock_.t = end - 29 * kDay;
  ASSERT_TRUE((*mgr)->SyncFromConfig(cfg));
  const std::string second = ReadText(cert_file);
  EXPECT_NE(second, first);
  X509Ptr renewed = ReadCert(cert_file);
  EXPECT_EQ(TimeOf(X509_get0_notBefore(renewed.get())), end - 29 * kDay - kDay);
  auto served = (*mgr)->GetCertificate("a.test");
  ASSERT_TRUE(served);
  EXPECT_EQ((*served)->cert_pem, second);

  // Not yet valid (a clock set back) is renewed as well.
  clock_.t = end - 29 * kDay - 2 * kDay;
  ASSERT_TRUE((*mgr)->SyncFromConfig(cfg));
  EXPECT_NE(ReadText(cert_file), second);
}

TEST_F(TLSManagerTest, ReusesValidFilesAndCachedObjects) {
  auto first = Make({HttpsSite({"a.test"})});
  ASSERT_TRUE(first) << first.error().message();
  fs::path cert_file = HostDir(root(), "a.test") / "cert.pem";
  const std::string ca_pem = ReadText(CACert());
  const std::string ca_key = ReadText(CAKey());
  const std::string host_pem = ReadText(cert_file);

  clock_.t = clock_.t.load() + 100 * kDay;
  auto second = Make({HttpsSite({"a.test"})});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(ReadText(CACert()), ca_pem);
  EXPECT_EQ(ReadText(CAKey()), ca_key);
  EXPECT_EQ(ReadText(cert_file), host_pem);

  auto a = (*second)->GetCertificate("a.test");
  auto b = (*second)->GetCertificate(" A.TEST ");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->cert_pem, host_pem);

  // Every sync reloads the pair from disk; the same pair keeps its object
  // (the I/O threads keep their copies), a changed one is a new object.
  ASSERT_TRUE((*second)->SyncFromConfig(ConfigWith(root(), {HttpsSite({"a.test"})})));
  auto c = (*second)->GetCertificate("a.test");
  ASSERT_TRUE(c);
  EXPECT_EQ(a->get(), c->get());
  fs::remove(cert_file);
  ASSERT_TRUE((*second)->SyncFromConfig(ConfigWith(root(), {HttpsSite({"a.test"})})));
  auto d = (*second)->GetCertificate("a.test");
  ASSERT_TRUE(d);
  EXPECT_NE(a->get(), d->get());
  EXPECT_NE((*d)->cert_pem, host_pem);
}

TEST_F(TLSManagerTest, CertificateForAnotherNameIsReissued) {
  ASSERT_TRUE(Make({HttpsSite({"a.test"})}));
  fs::path a_dir = HostDir(root(), "a.test");
  fs::path b_dir = HostDir(root(), "b.test");
  fs::create_directories(b_dir);
  fs::copy_file(a_dir / "cert.pem", b_dir / "cert.pem");
  fs::copy_file(a_dir / "key.pem", b_dir / "key.pem");

  auto mgr = Make({HttpsSite({"b.test"})});
  ASSERT_TRUE(mgr) << mgr.error().message();
  EXPECT_NE(ReadText(b_dir / "cert.pem"), ReadText(a_dir / "cert.pem"));
  EXPECT_EQ(AltNames(ReadCert(b_dir / "cert.pem").get()),
            (std::vector<std::string>{"DNS:b.test", "DNS:*.b.test"}));
}

// A host certificate another authority issued (the one before a damaged or
// renewed authority) is issued anew: browsers that trust the current one
// would refuse it. A key that parses but belongs to another certificate
// makes the authority unusable too. The caller is told which authority
// replaced an unusable one.
TEST_F(TLSManagerTest, ANewAuthorityIssuesEveryHostCertificateAnew) {
  std::vector<bool> replaced;
  auto make = [&] {
    return NewTLSManager(ConfigWith(root(), {HttpsSite({"a.test"})}),
                         {.now = clock_.fn(), .on_authority = [&](const fs::path& ca, bool anew) {
                            EXPECT_EQ(ca, CACert());
                            replaced.push_back(anew);
                          }});
  };
  ASSERT_TRUE(make());
  fs::path cert_file = HostDir(root(), "a.test") / "cert.pem";
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"key removed", [&] { fs::remove(CAKey()); }},
      {"another certificate's key",
       [&] {
         fs::copy_file(HostDir(root(), "a.test") / "key.pem", CAKey(),
                       fs::copy_options::overwrite_existing);
       }},
  };
  for (const Case& c : cases) {
    const std::string host_pem = ReadText(cert_file);
    const std::string old_ca = ReadText(CACert());
    c.damage();
    LogText log;
    auto mgr = make();
    ASSERT_TRUE(mgr) << c.name << ": " << mgr.error().message();
    EXPECT_NE(ReadText(CACert()), old_ca) << c.name;
    EXPECT_NE(ReadText(cert_file), host_pem) << c.name;
    EXPECT_EQ(OpenSSLVerify(CACert(), cert_file).substr(0, 2), "0 ") << c.name;
    EXPECT_NE(log.text().find("WARNING: tls: the local certificate authority"), std::string::npos)
        << c.name;
  }
  ASSERT_TRUE(make());  // the current one, loaded
  EXPECT_EQ(replaced, (std::vector<bool>{false, true, true, false}));
}

// A running agent renews a certificate before it ends without a reload, and
// an authority about to end as well.
TEST_F(TLSManagerTest, ARunningManagerRenewsBeforeTheEnd) {
  auto mgr = Make({HttpsSite({"a.test"})});
  ASSERT_TRUE(mgr) << mgr.error().message();
  fs::path cert_file = HostDir(root(), "a.test") / "cert.pem";
  auto first = (*mgr)->GetCertificate("a.test");
  ASSERT_TRUE(first);
  const TimePoint end = TimeOf(X509_get0_notAfter(ReadCert(cert_file).get()));
  clock_.t = end - 29 * kDay;
  auto renewed = (*mgr)->GetCertificate("a.test");
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_NE((*renewed)->cert_pem, (*first)->cert_pem);

  // Ten years on, the authority itself is due: a new one issues the next.
  const std::string old_ca = ReadText(CACert());
  const TimePoint ca_end = TimeOf(X509_get0_notAfter(ReadCert(CACert()).get()));
  clock_.t = ca_end - 10 * kDay;
  auto late = (*mgr)->GetCertificate("a.test");
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_NE(ReadText(CACert()), old_ca);
  // Checked at the fake clock's time, years from now.
  auto verified = platform::RunCommand(
      {.program = "/usr/bin/openssl",
       .args = {"verify", "-no_check_time", "-CAfile", CACert().string(), cert_file.string()}},
      seconds(20), platform::Capture::kCombined);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->status.code, 0) << verified->out;
}

TEST_F(TLSManagerTest, DamagedFilesAreReplaced) {
  ASSERT_TRUE(Make({HttpsSite({"a.test", "b.test", "c.test"})}));
  fs::path a = HostDir(root(), "a.test"), b = HostDir(root(), "b.test"),
           c = HostDir(root(), "c.test");
  const std::string old_ca_key = ReadText(CAKey());
  const std::string a_pem = ReadText(a / "cert.pem");
  const std::string b_pem = ReadText(b / "cert.pem");
  const std::string c_pem = ReadText(c / "cert.pem");

  WriteText(CACert(), "not a certificate\n");
  WriteText(a / "cert.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  WriteText(b / "key.pem", "garbage");
  fs::remove(c / "key.pem");

  auto mgr = Make({HttpsSite({"a.test", "b.test", "c.test"})});
  ASSERT_TRUE(mgr) << mgr.error().message();
  EXPECT_NE(ReadText(CAKey()), old_ca_key);  // both authority files rewritten
  ASSERT_TRUE(ReadCert(CACert()));
  for (const auto& [folder, old] :
       std::vector<std::pair<fs::path, std::string>>{{a, a_pem}, {b, b_pem}, {c, c_pem}}) {
    EXPECT_NE(ReadText(folder / "cert.pem"), old) << folder;
    EXPECT_EQ(Mode(folder / "key.pem"), 0600u) << folder;
  }
  EXPECT_EQ((*mgr)->CachedHosts(),
            (std::vector<std::string>{"a.test", "b.test", "c.test", "localhost"}));
}

TEST_F(TLSManagerTest, HttpsOffDropsTheCacheEntryAndKeepsTheFiles) {
  auto mgr = Make({HttpsSite({"a.test"}), HttpsSite({"b.test"})});
  ASSERT_TRUE(mgr) << mgr.error().message();
  ASSERT_TRUE((*mgr)->SyncFromConfig(
      ConfigWith(root(), {HttpsSite({"a.test"}, false), HttpsSite({"b.test"})})));
  EXPECT_EQ((*mgr)->CachedHosts(), (std::vector<std::string>{"b.test", "localhost"}));
  EXPECT_TRUE(fs::exists(HostDir(root(), "a.test") / "cert.pem"));
  EXPECT_TRUE(fs::exists(HostDir(root(), "a.test") / "key.pem"));
}

TEST_F(TLSManagerTest, BlankApprootUsesTheDefaultRoot) {
  config::Config cfg;
  cfg.preferences.approot = "  ";
  auto mgr = NewTLSManager(cfg, {.default_root = root(), .now = clock_.fn()});
  ASSERT_TRUE(mgr) << mgr.error().message();
  EXPECT_EQ((*mgr)->AppRoot(), root());
  EXPECT_TRUE(fs::is_regular_file(CACert()));
  EXPECT_TRUE(fs::is_regular_file(HostDir(root(), "localhost") / "key.pem"));
}

// An authority that cannot be written leaves a manager that says why and
// makes it once it can, with no new manager.
TEST_F(TLSManagerTest, AnAuthorityThatCannotBeWrittenIsMadeOnceItCan) {
  WriteText(root() / "certs", "a file where the folder goes");
  auto mgr = Make({HttpsSite({"a.test"})});
  ASSERT_TRUE(mgr) << mgr.error().message();
  EXPECT_FALSE((*mgr)->HasAuthority());
  EXPECT_TRUE((*mgr)->Problem().starts_with("certificate authority: ")) << (*mgr)->Problem();
  EXPECT_FALSE((*mgr)->GetCertificate("a.test"));

  fs::remove(root() / "certs");
  ASSERT_TRUE((*mgr)->Recheck());
  EXPECT_TRUE((*mgr)->HasAuthority());
  EXPECT_EQ((*mgr)->Problem(), "");
  EXPECT_EQ((*mgr)->CachedHosts(), (std::vector<std::string>{"a.test", "localhost"}));
}

// A host whose certificate cannot be written costs only that host: the
// others are served, the status names it, and the manager's own check
// issues it once it can.
TEST_F(TLSManagerTest, AHostThatCannotBeIssuedCostsOnlyItself) {
  ASSERT_TRUE(Make({HttpsSite({"a.test"})}));
  WriteText(HostDir(root(), "c.test"), "a file where the folder goes");
  auto mgr = NewTLSManager(
      ConfigWith(root(), {HttpsSite({"a.test"}), HttpsSite({"c.test"}), HttpsSite({"d.test"})}),
      {.now = clock_.fn(), .retry_interval = 20ms});
  ASSERT_TRUE(mgr) << mgr.error().message();
  EXPECT_TRUE((*mgr)->GetCertificate("a.test"));
  EXPECT_TRUE((*mgr)->GetCertificate("d.test"));
  EXPECT_TRUE((*mgr)->HasAuthority());
  const std::string problem = (*mgr)->Problem();
  EXPECT_TRUE(problem.starts_with("certificate for c.test: ")) << problem;
  EXPECT_NE(problem.find(HostDir(root(), "c.test").string()), std::string::npos) << problem;

  fs::remove(HostDir(root(), "c.test"));
  ASSERT_TRUE(testing::WaitUntil(10s, [&] { return (*mgr)->Problem().empty(); }));
  EXPECT_TRUE(fs::is_regular_file(HostDir(root(), "c.test") / "cert.pem"));
  EXPECT_EQ((*mgr)->CachedHosts(),
            (std::vector<std::string>{"a.test", "c.test", "d.test", "localhost"}));
}

// A certificate issued while the clock ran ahead is not yet valid once the
// clock is right again: a handshake gets a new one, and so does a host no
// handshake asked for, by the manager's own check.
TEST_F(TLSManagerTest, ACertificateDatedInTheFutureIsIssuedAnew) {
  const TimePoint right = clock_.t;
  clock_.t = right + 800 * kDay;
  auto mgr = Make({HttpsSite({"a.test"}), HttpsSite({"b.test"})});
  ASSERT_TRUE(mgr) << mgr.error().message();
  const fs::path b_cert = HostDir(root(), "b.test") / "cert.pem";
  ASSERT_GT(TimeOf(X509_get0_notBefore(ReadCert(b_cert).get())), right);
  auto future = (*mgr)->GetCertificate("a.test");
  ASSERT_TRUE(future);
  clock_.t = right;

  auto served = (*mgr)->GetCertificate("a.test");
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_NE(served->get(), future->get());
  EXPECT_LE(TimeOf(X509_get0_notBefore((*served)->leaf.get())), right);

  ASSERT_TRUE((*mgr)->Recheck());
  EXPECT_LE(TimeOf(X509_get0_notBefore(ReadCert(b_cert).get())), right);

  // And with nobody calling: the periodic check.
  clock_.t = right + 800 * kDay;
  auto checked = NewTLSManager(ConfigWith(root(), {HttpsSite({"b.test"})}),
                               {.now = clock_.fn(), .check_interval = 20ms});
  ASSERT_TRUE(checked);
  ASSERT_GT(TimeOf(X509_get0_notBefore(ReadCert(b_cert).get())), right);
  clock_.t = right;
  EXPECT_TRUE(testing::WaitUntil(
      10s, [&] { return TimeOf(X509_get0_notBefore(ReadCert(b_cert).get())) <= right; }));
}

// A handshake name is normalised once more when issued, as is a synced one.
TEST_F(TLSManagerTest, NamesWithoutAFolderOfTheirOwnAreRefused) {
  auto mgr = Make();
  ASSERT_TRUE(mgr) << mgr.error().message();
  struct {
    std::string host, error;
  } cases[] = {
      {"..", "empty TLS host"},
      {"...", "invalid TLS host \".\""},
      {"....", "invalid TLS host \"..\""},
  };
  for (const auto& c : cases) {
    auto got = (*mgr)->GetCertificate(c.host);
    ASSERT_FALSE(got) << c.host;
    EXPECT_EQ(got.error().message(), c.error) << c.host;
  }
  EXPECT_FALSE(fs::exists(root() / "certs/cert.pem"));
  EXPECT_FALSE(fs::exists(root() / "certs/domains/cert.pem"));
}

TEST_F(TLSManagerTest, ConcurrentHandshakesIssueANewNameOnce) {
  auto mgr = Make();
  ASSERT_TRUE(mgr) << mgr.error().message();
  constexpr int kThreads = 8;
  std::vector<const HostCertificate*> got(kThreads);
  std::atomic<bool> go{false};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        auto cert = (*mgr)->GetCertificate("new.test");
        got[i] = cert ? cert->get() : nullptr;
      });
    }
    go = true;
  }
  ASSERT_NE(got[0], nullptr);
  for (auto* cert : got) EXPECT_EQ(cert, got[0]);
  EXPECT_EQ((*mgr)->CachedHosts(), (std::vector<std::string>{"localhost", "new.test"}));
}

// An I/O thread's copies of the certificates: decoded in its library
// context, once per certificate object; a renewed certificate (a new
// object) gets a copy of its own, the copy of one the manager let go is
// dropped, and there are never more copies than the bound.
TEST_F(TLSManagerTest, ThreadCopiesAreDecodedInTheirContextAndFollowRenewals) {
  auto mgr = Make({HttpsSite({"a.test"})});
  ASSERT_TRUE(mgr) << mgr.error().message();
  std::unique_ptr<OSSL_LIB_CTX, decltype(&OSSL_LIB_CTX_free)> libctx(OSSL_LIB_CTX_new(),
                                                                     OSSL_LIB_CTX_free);
  ThreadCertificates copies(libctx.get());

  auto first = (*mgr)->GetCertificate("a.test");
  ASSERT_TRUE(first);
  const std::string first_pem = (*first)->cert_pem;
  auto copy = copies.Get(*first);
  ASSERT_TRUE(copy) << copy.error().message();
  // The context's own provider, which its first use loaded.
  OSSL_PROVIDER* provider = nullptr;
  OSSL_PROVIDER_do_all(
      libctx.get(),
      [](OSSL_PROVIDER* p, void* out) {
        *static_cast<OSSL_PROVIDER**>(out) = p;
        return 1;
      },
      &provider);
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(EVP_PKEY_get0_provider((*copy)->key.get()), provider);
  EXPECT_EQ(EVP_PKEY_get0_provider(X509_get0_pubkey((*copy)->leaf.get())), provider);
  EXPECT_EQ(X509_cmp((*copy)->leaf.get(), (*first)->leaf.get()), 0);
  EXPECT_EQ(*copies.Get(*first), *copy);  // not decoded again

  clock_.t = TimeOf(X509_get0_notAfter((*first)->leaf.get())) - 29 * kDay;
  ASSERT_TRUE((*mgr)->SyncFromConfig(ConfigWith(root(), {HttpsSite({"a.test"})})));
  auto renewed = (*mgr)->GetCertificate("a.test");
  ASSERT_TRUE(renewed);
  first->reset();  // now only the manager's renewed one is in use
  auto renewed_copy = copies.Get(*renewed);
  ASSERT_TRUE(renewed_copy) << renewed_copy.error().message();
  EXPECT_EQ(X509_cmp((*renewed_copy)->leaf.get(), (*renewed)->leaf.get()), 0);
  EXPECT_NE((*renewed_copy)->cert_pem, first_pem);
  EXPECT_EQ(copies.size(), 1u);

  std::vector<std::shared_ptr<const HostCertificate>> held;
  for (std::size_t i = 0; i < kMaxThreadCertificates + 4; ++i) {
    auto pair = LoadX509KeyPair(HostDir(root(), "a.test") / "cert.pem",
                                HostDir(root(), "a.test") / "key.pem");
    ASSERT_TRUE(pair) << pair.error().message();
    ASSERT_TRUE(copies.Get(*pair));
    held.push_back(std::move(*pair));
  }
  EXPECT_EQ(copies.size(), kMaxThreadCertificates);
}

// A TLS 1.2+ handshake over memory BIOs: the server picks the certificate in
// its certificate callback; the client trusts only the authority file and
// checks the host name.
struct Handshake {
  bool ok = false;
  std::string peer_cn;
  int version = 0;
};

// The router's certificate callback without its host gate.
int SelectCallback(SSL* ssl, void* arg) {
  auto cert = static_cast<TLSManager*>(arg)->GetCertificate(HandshakeHostName(ssl));
  return cert && UseCertificate(ssl, **cert) ? 1 : 0;
}

Handshake RunHandshake(TLSManager& mgr, const char* sni, const char* verify_host) {
  Handshake out;
  SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  EXPECT_TRUE(ConfigureTLSContext(server_ctx));
  SSL_CTX_set_cert_cb(server_ctx, SelectCallback, &mgr);
  EXPECT_EQ(SSL_CTX_load_verify_locations(
                client_ctx, (mgr.AppRoot() / kCAFolder / kCACertFile).c_str(), nullptr),
            1);
  SSL_CTX_set_verify(client_ctx, SSL_VERIFY_PEER, nullptr);

  SSL* server = SSL_new(server_ctx);
  SSL* client = SSL_new(client_ctx);
  BIO *client_bio = nullptr, *server_bio = nullptr;
  BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
  SSL_set_bio(client, client_bio, client_bio);
  SSL_set_bio(server, server_bio, server_bio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  if (sni != nullptr) SSL_set_tlsext_host_name(client, sni);
  SSL_set1_host(client, verify_host);

  bool client_done = false, server_done = false;
  for (int round = 0; round < 20 && !(client_done && server_done); ++round) {
    if (!client_done) {
      int r = SSL_do_handshake(client);
      if (r == 1) client_done = true;
      if (r <= 0 && SSL_get_error(client, r) != SSL_ERROR_WANT_READ) break;
    }
    if (!server_done) {
      int r = SSL_do_handshake(server);
      if (r == 1) server_done = true;
      if (r <= 0 && SSL_get_error(server, r) != SSL_ERROR_WANT_READ) break;
    }
  }
  out.ok = client_done && server_done && SSL_get_verify_result(client) == X509_V_OK;
  if (out.ok) {
    X509* peer = SSL_get1_peer_certificate(client);
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
    out.peer_cn = cn;
    X509_free(peer);
    out.version = SSL_version(client);
  }
  ERR_clear_error();
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(client_ctx);
  SSL_CTX_free(server_ctx);
  return out;
}

TEST_F(TLSManagerTest, HandshakeServesTheNamedCertificate) {
  auto mgr = Make({HttpsSite({"shop.test"})});
  ASSERT_TRUE(mgr) << mgr.error().message();

  Handshake named = RunHandshake(**mgr, "Shop.Test", "shop.test");
  EXPECT_TRUE(named.ok);
  EXPECT_EQ(named.peer_cn, "shop.test");
  EXPECT_GE(named.version, TLS1_2_VERSION);

  Handshake sub = RunHandshake(**mgr, "www.shop.test", "www.shop.test");
  EXPECT_TRUE(sub.ok);
  EXPECT_EQ(sub.peer_cn, "shop.test");

  Handshake none = RunHandshake(**mgr, nullptr, "localhost");
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.peer_cn, "localhost");

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_TRUE(ConfigureTLSContext(ctx));
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace zentrova::router
