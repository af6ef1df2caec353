/*
 * Runs the trust functions against a temporary folder instead of the machine's own store. The
 * fixture points the environment variables there and supplies a shell script as update command,
 * which joins the stored .crt files into the bundle, so an added root can be followed from file to
 * listing. The tests of single-file reads use only the folder, and the one on links must run as
 * root because it changes owners.
 */
#include "platform/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "testing/test_support.h"

namespace zentrova::platform {
namespace {
namespace fs = std::filesystem;
using testing::ReadText;
using testing::WriteText;

// The environment belongs to the whole process, so the variables set here are removed after each
// test, while the folder goes with the fixture object.
class TrustStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZENTROVA_TRUST_DIR", (dir_.path() / "trust").c_str(), 1);
    ::setenv("ZENTROVA_TRUST_BUNDLE", (dir_.path() / "bundle.crt").c_str(), 1);
    // The glob stands outside the quotes so that the shell expands it, while the quoted paths
    // survive spaces.
    Update("cat '" + (dir_.path() / "trust").string() + "'/*.crt >'" + bundle().string() + "'\n");
  }
  void TearDown() override {
    for (const char* name :
         {"ZENTROVA_TRUST_DIR", "ZENTROVA_TRUST_BUNDLE", "ZENTROVA_TRUST_UPDATE"}) {
      ::unsetenv(name);
    }
  }
  // Calling this again replaces the script, which lets a test choose how the update behaves.
  void Update(const std::string& body) {
    fs::path script = dir_.path() / "update";
    WriteText(script, "#!/bin/sh\n" + body);
    fs::permissions(script, fs::perms(0755));
    ::setenv("ZENTROVA_TRUST_UPDATE", script.c_str(), 1);
  }
  fs::path root() const { return dir_.path(); }
  fs::path bundle() const { return dir_.path() / "bundle.crt"; }

 private:
  testing::TempDir dir_;
};

TEST_F(TrustStore, Defaults) {
  // Clears the fixture's variables early so that the fallback is seen; the second run after the
  // test finds nothing left to unset.
  TearDown();
  EXPECT_EQ(TrustStoreDir(), "/usr/local/share/ca-certificates");
}

TEST_F(TrustStore, AddRebuildsTheListing) {
  EXPECT_EQ(TrustedRootsPem().value(), "");  // no bundle yet
  ASSERT_TRUE(AddTrustedRoot("zentrova-root-ca", "PEM TEXT\n"));
  EXPECT_EQ(ReadText(root() / "trust" / "zentrova-root-ca.crt"), "PEM TEXT\n");
  EXPECT_EQ(fs::status(root() / "trust" / "zentrova-root-ca.crt").permissions() & fs::perms::all,
            fs::perms(0644));
  EXPECT_EQ(TrustedRootsPem().value(), "PEM TEXT\n");

  EXPECT_EQ(AddTrustedRoot("../x", "").error().kind(), ErrorKind::kBadInput);
}

TEST_F(TrustStore, FailingUpdate) {
  // The newline that echo adds is trimmed from the output, so the expected message closes right
  // after "rebuild".
  Update("echo 'cannot rebuild'\nexit 3\n");
  auto s = AddTrustedRoot("zentrova-root-ca", "PEM\n");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            (root() / "update").string() + " failed: exit status 3 (cannot rebuild)");
}

TEST_F(TrustStore, UntrustedFilesAreReadWithCare) {
  WriteText(root() / "cert.pem", "abc");
  // The limit is inclusive: three bytes pass with a limit of 3 and fail with 2.
  EXPECT_EQ(ReadUntrustedFile(root() / "cert.pem", 3).value(), "abc");
  EXPECT_EQ(ReadUntrustedFile(root() / "cert.pem", 2).error().kind(), ErrorKind::kBadInput);
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0644), 0);
  // Nobody opens the FIFO for writing, so a blocking open would hang the test here.
  EXPECT_EQ(ReadUntrustedFile(root() / "fifo", 100).error().message(),
            (root() / "fifo").string() + " is not a regular file");
  EXPECT_EQ(ReadUntrustedFile("/dev/zero", 100).error().kind(), ErrorKind::kBadInput);
  EXPECT_EQ(ReadUntrustedFile(root() / "none", 100).error().kind(), ErrorKind::kNotFound);
}

// A link leads to the file only when no account but root could have put it
// there: one in another account's folder, the file's own or one on the way,
// reads nothing of the root-only file behind it.
TEST_F(TrustStore, UntrustedFilesFollowNoForeignLink) {
  ASSERT_EQ(::geteuid(), 0u) << "changes owners: run as root";
  const fs::path secret = root() / "root-only" / "shadow";
  fs::create_directories(secret.parent_path());
  WriteText(secret, "secret\n");
  // Root can read the file despite this mode, so a refusal below comes from the link rule and not
  // from the permissions.
  fs::permissions(secret, fs::perms(0600));
  const fs::path user = root() / "user";
  fs::create_directories(user);
  // Two places for a link: here the last name itself, below a folder on the way to the file.
  fs::create_symlink(secret, user / "cert.pem");
  fs::create_symlink(secret.parent_path(), user / "ca");
  struct Case {
    fs::path path;
    fs::path link;  // the link the refusal names
  } cases[] = {
      {user / "cert.pem", user / "cert.pem"},
      {user / "ca" / "shadow", user / "ca"},
  };
  // Only the owner of the folder holding the links changes between the rounds; the links stay
  // root's. The same paths are thus read in the first round and refused in the second.
  for (const unsigned owner : {0u, 65534u}) {
    ASSERT_EQ(::chown(user.c_str(), owner, owner), 0);
    for (const auto& c : cases) {
      auto read = ReadUntrustedFile(c.path, 100);
      if (owner == 0) {
        EXPECT_EQ(read.value(), "secret\n") << "root's own link: " << c.path;
        continue;
      }
      ASSERT_FALSE(read) << c.path;
      EXPECT_EQ(read.error().kind(), ErrorKind::kDenied);
      // The message carries both paths: for "ca/shadow" it starts with the path asked for and then
      // names "ca" as the link.
      EXPECT_EQ(read.error().message(),
                "open " + c.path.string() + ": " + c.link.string() +
                    " is a symbolic link in a folder another account can write");
    }
  }
}

}  // namespace
}  // namespace zentrova::platform
