/*
 * Checks how certificate databases are found under a home folder and how an authority gets into
 * them. The lookup test only builds file trees in temporary folders, so it runs under any account.
 * The fixture's tests run the real certutil as a second account and therefore need root. They make
 * authorities with openssl in one folder, use another as the account's home, and read each
 * database back with certutil runs of their own instead of relying on the reported outcome alone.
 */
#include "platform/browser_trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "testing/test_support.h"

namespace zentrova::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadText;
using testing::WriteText;

constexpr char kNick[] = "Zentrova Local Root CA";

TEST(BrowserCertStoresTest, FindsChromiumsDatabaseAndFirefoxProfiles) {
  struct Case {
    const char* name;
    // The files are written empty, since the lookup goes by a file's name and type and never reads
    // its content.
    std::vector<std::string> files;  // made under the home, folders on the way
    std::vector<std::string> links;  // "link=target", both under the home
    std::vector<std::string> want;   // folders under the home
  };
  // The second case lists b.default-release before a.work, so the wanted order can't come from the
  // order of creation. There c.fresh has no database at all and d.old only a cert8.db, which
  // doesn't count.
  const Case cases[] = {
      {"an empty home: Chromium's database, to be made", {}, {}, {".pki/nssdb"}},
      {"profiles that ran, in path order; one that never ran and other files left out",
       {".mozilla/firefox/b.default-release/cert9.db", ".mozilla/firefox/a.work/cert9.db",
        ".mozilla/firefox/c.fresh/prefs.js", ".mozilla/firefox/profiles.ini",
        ".mozilla/firefox/d.old/cert8.db"},
       {},
       {".pki/nssdb", ".mozilla/firefox/a.work", ".mozilla/firefox/b.default-release"}},
      {"the snap's profiles after the others",
       {"snap/firefox/common/.mozilla/firefox/s.default/cert9.db",
        ".mozilla/firefox/x.default/cert9.db", ".pki/nssdb/cert9.db"},
       {},
       {".pki/nssdb", ".mozilla/firefox/x.default",
        "snap/firefox/common/.mozilla/firefox/s.default"}},
      {"a profile reached through a link",
       {"elsewhere/p/cert9.db"},
       {".mozilla/firefox/l.linked=elsewhere/p"},
       {".pki/nssdb", ".mozilla/firefox/l.linked"}},
      {"a cert9.db that is a folder is no database",
       {".mozilla/firefox/q.odd/cert9.db/x"},
       {},
       {".pki/nssdb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    for (const auto& file : c.files) {
      fs::create_directories((home.path() / file).parent_path());
      WriteText(home.path() / file, "");
    }
    for (const auto& link : c.links) {
      // The entry is split at its first "=": ".mozilla/firefox/l.linked=elsewhere/p" makes
      // l.linked a link to elsewhere/p, both below the temporary home.
      const fs::path at = home.path() / link.substr(0, link.find('='));
      fs::create_directories(at.parent_path());
      fs::create_directory_symlink(home.path() / link.substr(link.find('=') + 1), at);
    }
    std::vector<std::string> got;
    for (const auto& store : BrowserCertStores(home.path())) {
      // lexically_relative works on the text of the paths alone, so a linked profile shows under
      // the link's own path and not its target's.
      got.push_back(store.folder.lexically_relative(home.path()).string());
      EXPECT_EQ(store.shared, got.back() == ".pki/nssdb");
    }
    EXPECT_EQ(got, c.want);
  }
}

// Real certutil runs as a real second account in a home of the test's own.
class BrowserTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping or failing here keeps the test's body from running. Missing root rights only skip
    // the test, while a missing certutil fails it, so an incomplete setup is noticed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second account";
    if (::access(kCertutil, X_OK) != 0) FAIL() << "certutil missing: run scripts/setup-deps.sh";
    // The folder was made by root. The trust refuses a home whose owner is not the account, and it
    // makes .pki there with the account's rights, so the home has to change hands first.
    ASSERT_EQ(::chown(home().c_str(), kNobody, kNobody), 0);
    // With is_agent false, the code under test names the user for its certutil runs, so they start
    // as nobody and not as root.
    account_ = {
        .user = "nobody", .uid = kNobody, .gid = kNobody, .home = home(), .is_agent = false};
  }

  fs::path home() const { return dir_.path(); }

  // A self-signed authority of the nickname's subject, as PEM.
  std::string MakeCA(const std::string& name) {
    const fs::path out = work_.path() / (name + ".pem");
    // Each call makes a new key, so two authorities share their subject but differ in their
    // certificate bodies, which is what a replacement needs. With -nodes the key is stored
    // unencrypted and openssl asks for no passphrase.
    auto made = RunCommand(
        {.program = "/usr/bin/openssl",
         .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-subj", "/CN=Zentrova Local Root CA/O=Zentrova", "-days", "2", "-keyout",
                  (work_.path() / (name + ".key")).string(), "-out", out.string()}},
        30s);
    EXPECT_TRUE(made && made->status.code == 0) << (made ? made->err : made.error().message());
    return ReadText(out);
  }

  // certutil run as the account, as a user would.
  CommandResult UserCertutil(std::vector<std::string> args) {
    auto run = RunCommand({.program = kCertutil,
                           .args = std::move(args),
                           .env = std::vector<std::string>{"HOME=" + home().string()},
                           .user = "nobody"},
                          30s);
    EXPECT_TRUE(run) << run.error().message();
    return run ? *run : CommandResult{};
  }

  // The base64 lines of the certificates listed under the nickname.
  std::vector<std::string> Held(const fs::path& folder) {
    // certutil exits with an error when the nickname is not in the database, so an absent
    // authority reads as an empty list.
    auto run = UserCertutil({"-L", "-d", "sql:" + folder.string(), "-n", kNick, "-a"});
    std::vector<std::string> out;
    if (run.status.code != 0) return out;
    size_t at = 0;
    while ((at = run.out.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos) {
      // The piece handed to Body runs from the BEGIN line up to, but not including, the END
      // marker. The search then resumes at that marker, which lies before any further certificate.
      size_t end = run.out.find("-----END", at);
      out.push_back(Body(run.out.substr(at, end - at)));
      at = end;
    }
    return out;
  }

  static std::string Body(const std::string& pem) {
    std::string body;
    size_t start = pem.find('\n');
    // Skips the BEGIN line. For a piece from Held there is no END marker: find gives npos, and
    // substr cuts the oversized length to the end of the string. A whole PEM file and a listed
    // piece thus give the same body.
    for (char c : pem.substr(start, pem.find("-----END") - start)) {
      if (c != '\n' && c != '\r') body.push_back(c);
    }
    return body;
  }

  static constexpr unsigned kNobody = 65534;
  // dir_ is the account's home. work_ stays root's: it holds the keys and certificates and also
  // serves as the home that belongs to someone else.
  testing::TempDir dir_, work_;
  SessionAccount account_;
};

TEST_F(BrowserTrustTest, AddsOnceAndReplacesAnEarlierAuthority) {
  const fs::path profile = home() / ".mozilla/firefox/abc.default-release";
  // A profile Firefox has run in: the user's folders and database.
  fs::create_directories(profile);
  // chown changes one entry only, so each level that root has just made is handed over by itself.
  // certutil, running as nobody, must be able to create its files in the profile.
  ASSERT_EQ(::chown((home() / ".mozilla").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown((home() / ".mozilla/firefox").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(profile.c_str(), kNobody, kNobody), 0);
  // This makes the profile's cert9.db; without it the folder would not count as a database and
  // only the shared one would be listed.
  ASSERT_EQ(UserCertutil({"-N", "--empty-password", "-d", "sql:" + profile.string()}).status.code,
            0);
  const fs::path shared = home() / ".pki/nssdb";
  const std::string first = MakeCA("first"), second = MakeCA("second");

  struct Step {
    const char* name;
    std::string pem;
    StoreChange want;
  };
  // The steps share the same two databases, so their order matters. In the third, the list held is
  // the first authority and the one wanted the second: one delete and one add follow, giving
  // kReplaced. The fourth finds the second in place. Only the first step has to make the shared
  // database.
  const Step steps[] = {
      {"first run", first, StoreChange::kAdded},
      {"second run", first, StoreChange::kUnchanged},
      {"a new authority", second, StoreChange::kReplaced},
      {"and again", second, StoreChange::kUnchanged},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto outcomes = TrustRootInBrowserStores(account_, kNick, step.pem);
    ASSERT_TRUE(outcomes) << outcomes.error().message();
    ASSERT_EQ(outcomes->size(), 2u);
    EXPECT_EQ((*outcomes)[0].folder, shared);
    EXPECT_EQ((*outcomes)[1].folder, profile);
    for (const auto& outcome : *outcomes) {
      ASSERT_TRUE(outcome.change) << outcome.change.error().message();
      EXPECT_EQ(*outcome.change, step.want) << outcome.folder;
      // Comparing with a list of exactly one body also shows that the earlier authority was
      // deleted and not left beside the new one.
      EXPECT_EQ(Held(outcome.folder), std::vector<std::string>{Body(step.pem)}) << outcome.folder;
    }
  }
  // Made as Chromium makes it, and the user's.
  for (const fs::path& made : {home() / ".pki", shared, shared / "cert9.db"}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_uid, kNobody) << made;
    // Only the folders' mode is compared; the mask 07777 takes in the set-id and sticky bits, so
    // these must be clear as well.
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
    }
  }
  auto trust = UserCertutil({"-L", "-d", "sql:" + shared.string()});
  // The space after the nickname keeps a longer name that runs straight on, such as one ending in
  // "CA2", from matching.
  EXPECT_NE(trust.out.find(std::string(kNick) + " "), std::string::npos) << trust.out;
  EXPECT_NE(trust.out.find("C,,"), std::string::npos) << trust.out;
}

TEST_F(BrowserTrustTest, AccountsWithoutAHomeOfTheirOwn) {
  const std::string pem = MakeCA("ca");
  struct Case {
    const char* name;
    std::function<void(SessionAccount&)> arrange;
    ErrorKind kind;
    std::string message;
  };
  // The first two cases fail for want of a folder. The third passes that check, but its owner is
  // uid 0 and not 65534, so it ends in kDenied.
  const Case cases[] = {
      {"no home recorded", [](SessionAccount& a) { a.home.clear(); }, ErrorKind::kNotFound,
       "nobody has no home folder ()"},
      {"a missing home", [](SessionAccount& a) { a.home = "/nonexistent"; }, ErrorKind::kNotFound,
       "nobody has no home folder (/nonexistent)"},
      {"a home of root's", [&](SessionAccount& a) { a.home = work_.path(); }, ErrorKind::kDenied,
       work_.path().string() + " does not belong to nobody"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one case's changed home out of the next.
    SessionAccount account = account_;
    c.arrange(account);
    auto outcomes = TrustRootInBrowserStores(account, kNick, pem);
    ASSERT_FALSE(outcomes);
    EXPECT_EQ(outcomes.error().kind(), c.kind);
    EXPECT_EQ(outcomes.error().message(), c.message);
  }
  // The owner is checked before any folder is made, so a refused home stays untouched.
  EXPECT_FALSE(fs::exists(work_.path() / ".pki"));

  // One store that cannot take it does not keep the others from it.
  const fs::path broken = home() / ".mozilla/firefox/x.broken";
  fs::create_directories(broken);
  // Any regular file named cert9.db makes the folder count as a profile, whatever it contains.
  WriteText(broken / "cert9.db", "not a database");
  auto outcomes = TrustRootInBrowserStores(account_, kNick, pem);
  // The call as a whole succeeds; a single database's failure is found only in its own outcome.
  ASSERT_TRUE(outcomes) << outcomes.error().message();
  ASSERT_EQ(outcomes->size(), 2u);
  EXPECT_TRUE((*outcomes)[0].change) << (*outcomes)[0].change.error().message();
  ASSERT_FALSE((*outcomes)[1].change);
  // The error names -A because a failed listing counts as no certificate held: nothing is deleted,
  // and the add is the first step to report the problem.
  EXPECT_TRUE((*outcomes)[1].change.error().message().starts_with("certutil -A: exit status"))
      << (*outcomes)[1].change.error().message();
}

}  // namespace
}  // namespace zentrova::platform
