#include "platform/hosts.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/test_support.h"

namespace zentrova::platform {
namespace {
namespace fs = std::filesystem;
using testing::ReadText;
using testing::WriteText;

TEST(Hosts, PathIsOverridable) {
  ::unsetenv("ZENTROVA_HOSTS_FILE");
  EXPECT_EQ(HostsFilePath(), "/etc/hosts");
  ::setenv("ZENTROVA_HOSTS_FILE", "/tmp/x/hosts", 1);
  EXPECT_EQ(HostsFilePath(), "/tmp/x/hosts");
  ::unsetenv("ZENTROVA_HOSTS_FILE");
}

TEST(Hosts, MountPoints) {
  testing::TempDir dir;
  WriteText(dir.path() / "hosts", "");
  EXPECT_TRUE(IsMountPoint("/proc"));
  EXPECT_FALSE(IsMountPoint(dir.path() / "hosts"));
  EXPECT_FALSE(IsMountPoint(dir.path() / "missing"));
}

TEST(Hosts, WriteReplacesTheFileWhole) {
  testing::TempDir dir;
  fs::path hosts = dir.path() / "hosts";
  ASSERT_TRUE(WriteHostsFile(hosts, "new\r\n"));  // created when missing
  EXPECT_EQ(ReadText(hosts), "new\r\n");
  EXPECT_EQ(fs::status(hosts).permissions() & fs::perms::all, fs::perms(0644));

  // Through a link, the file it names is replaced and the link stays.
  fs::path real = dir.path() / "real-hosts";
  fs::rename(hosts, real);
  fs::create_symlink(real, hosts);
  ASSERT_TRUE(WriteHostsFile(hosts, "longer content\n"));
  EXPECT_TRUE(fs::is_symlink(hosts));
  EXPECT_EQ(ReadText(real), "longer content\n");

  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2) << "a temporary file was left behind";

  auto in_missing_folder = WriteHostsFile(dir.path() / "none" / "hosts", "x");
  ASSERT_FALSE(in_missing_folder);
  EXPECT_EQ(in_missing_folder.error().kind(), ErrorKind::kNotFound);
}

}  // namespace
}  // namespace zentrova::platform
