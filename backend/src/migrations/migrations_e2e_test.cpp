// An installation as an older release left it — an Apache instance without
// mod_access_compat, a database whose my.ini lacks the performance keys and
// secure_file_priv, a localhost certificate without an IP address — started
// with the built agent: the first start runs every migration once and the
// router issues a new localhost certificate; the second start runs none.
// This program runs in a network namespace of its own.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/yaml_read.h"
#include "migrations/migrations.h"
#include "testing/agent_process.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"

namespace zentrova {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kApi = 39055;
constexpr size_t kTimePrefix = sizeof("2006/01/02 15:04:05 ") - 1;

const std::vector<std::pair<std::string, std::string>> kSteps = {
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

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr ReadCert(const fs::path& path) {
  const std::string text = testing::ReadText(path);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
}

// A self-signed localhost certificate naming DNS:localhost only, and its
// key, as a release before IP addresses were added wrote them.
void WriteCertWithoutIP(const fs::path& folder) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  X509Ptr cert(X509_new(), &X509_free);
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365 * 86400L);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost");
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert.get(), ext, -1);
  X509_EXTENSION_free(ext);
  ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);

  fs::create_directories(folder);
  std::unique_ptr<BIO, decltype(&BIO_free)> c(BIO_new_file((folder / "cert.pem").c_str(), "w"),
                                              &BIO_free);
  ASSERT_EQ(PEM_write_bio_X509(c.get(), cert.get()), 1);
  std::unique_ptr<BIO, decltype(&BIO_free)> k(BIO_new_file((folder / "key.pem").c_str(), "w"),
                                              &BIO_free);
  ASSERT_EQ(PEM_write_bio_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
}

// The log lines of `text` that hold `part`, without their time prefix.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(part) != std::string::npos) out.push_back(line.substr(kTimePrefix));
    start = end + 1;
  }
  return out;
}

TEST(MigrationsE2E, AnOldInstallationIsBroughtUpToDateOnce) {
  if (std::string missing = testing::MissingServerPrograms(); !missing.empty()) FAIL() << missing;
  testing::TempDir dir;
  const fs::path root = dir.path() / "root";
  testing::RunInstaller(ZENTROVA_INSTALL_BINARY, root);
  testing::InstallAgent(root, ZENTROVA_AGENT_BINARY);

  config::Config doc;
  ASSERT_TRUE(config::DecodeYaml(testing::ReadText(root / "Zentrova.yaml"), doc));
  ASSERT_FALSE(doc.web_servers.empty());
  ASSERT_FALSE(doc.databases.empty());
  const fs::path httpd_conf = doc.web_servers.front().config_path;
  const fs::path my_ini = doc.databases.front().ini_path;
  const fs::path localhost = root / "certs/domains/localhost";

  // What an older release left: the first-run main file without the
  // modules of access rules, listings and headers, the log formats and the
  // refusal of ".ht*" files; access_compat commented out.
  const std::string compat = "LoadModule access_compat_module modules/mod_access_compat.so\n";
  std::string httpd_text = testing::ReadText(httpd_conf);
  const std::vector<std::string> added = {"LoadModule autoindex_module modules/mod_autoindex.so\n",
                                          "LoadModule headers_module modules/mod_headers.so\n",
                                          "<Files \".ht*\">\n    Require all denied\n</Files>\n",
                                          "RequestHeader edit Host \"^(.+):443$\" \"$1\" early\n"};
  for (const std::string& part : added) {
    const size_t at = httpd_text.find(part);
    ASSERT_NE(at, std::string::npos) << part;
    httpd_text.erase(at, part.size());
  }
  while (httpd_text.find("LogFormat") != std::string::npos) {
    const size_t at = httpd_text.find("LogFormat");
    httpd_text.erase(at, httpd_text.find('\n', at) + 1 - at);
  }
  ASSERT_NE(httpd_text.find(compat), std::string::npos);
  httpd_text.replace(httpd_text.find(compat), compat.size(), "#" + compat);
  testing::WriteText(httpd_conf, httpd_text);
  fs::create_directories(my_ini.parent_path());
  testing::WriteText(my_ini, "[mysqld]\r\nport=3306\r\n");
  // Nor had it marked any of these steps done (this installation marked
  // its database as secured).
  for (const auto& entry : fs::directory_iterator(root / "conf")) {
    if (entry.path().filename().string().starts_with("migration-")) fs::remove(entry.path());
  }
  WriteCertWithoutIP(localhost);
  ASSERT_EQ(X509_check_ip_asc(ReadCert(localhost / "cert.pem").get(), "127.0.0.1", 0), 0);

  std::map<fs::path, fs::file_time_type> marker_times;  // by marker
  {
    testing::AgentProcess agent(root);
    ASSERT_TRUE(testing::WaitForPort(kApi, testing::kAgentStart)) << agent.Stderr();
    std::vector<std::string> want;
    for (const auto& [name, version] : kSteps) {
      const fs::path marker = migrations::MarkerPath(root, name, version);
      EXPECT_EQ(testing::ReadText(marker), "done") << marker;
      marker_times[marker] = fs::last_write_time(marker);
      want.push_back(name + " migration completed for " + version);
    }
    EXPECT_EQ(LinesWith(agent.Stderr(), "migration completed"), want) << agent.Stderr();

    const std::string httpd_after = testing::ReadText(httpd_conf);
    EXPECT_NE(httpd_after.find("\n" + compat), std::string::npos) << httpd_after;
    EXPECT_EQ(httpd_after.find("#" + compat), std::string::npos) << httpd_after;
    for (const std::string& part : added) {
      EXPECT_NE(httpd_after.find(part), std::string::npos) << part << httpd_after;
    }
    EXPECT_NE(httpd_after.find("LogFormat \"%h %l %u %t \\\"%r\\\" %>s %b\" common\n"),
              std::string::npos)
        << httpd_after;
    EXPECT_EQ(testing::ReadText(my_ini),
              "[mysqld]\r\nport=3306\ninnodb_buffer_pool_size=512M\n"
              "innodb_flush_log_at_trx_commit=2\nmax_allowed_packet=256M\n"
              "secure_file_priv=" +
                  doc.databases.front().instance_dir + "/imports\n");
    EXPECT_EQ(testing::ReadText(migrations::MarkerPath(
                  root, "database-security-" + doc.databases.front().id, "1.8.4")),
              "done");
    // The router, made after the migrations, issues a new pair (on its
    // certificates' thread, beside the API's start).
    ASSERT_TRUE(testing::WaitUntil(10s, [&] {
      return fs::exists(localhost / "key.pem") && ReadCert(localhost / "cert.pem") != nullptr;
    }));
    auto cert = ReadCert(localhost / "cert.pem");
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
    EXPECT_TRUE(fs::exists(localhost / "key.pem"));

    ::kill(agent.pid(), SIGTERM);
    ASSERT_EQ(agent.WaitExit(10s), 0) << agent.Stderr();
  }

  // The second start finds every marker and runs nothing.
  const testing::FileState httpd_state = testing::StateOf(httpd_conf);
  const testing::FileState ini_state = testing::StateOf(my_ini);
  testing::AgentProcess agent(root);
  ASSERT_TRUE(testing::WaitForPort(kApi, testing::kAgentStart)) << agent.Stderr();
  for (const auto& [name, version] : kSteps) {
    const fs::path marker = migrations::MarkerPath(root, name, version);
    EXPECT_EQ(fs::last_write_time(marker), marker_times[marker]) << marker;
  }
  EXPECT_EQ(LinesWith(agent.Stderr(), "migration"), std::vector<std::string>{}) << agent.Stderr();
  EXPECT_EQ(testing::StateOf(httpd_conf), httpd_state);
  EXPECT_EQ(testing::StateOf(my_ini), ini_state);
  ::kill(agent.pid(), SIGTERM);
  EXPECT_EQ(agent.WaitExit(10s), 0) << agent.Stderr();
}

}  // namespace
}  // namespace zentrova
