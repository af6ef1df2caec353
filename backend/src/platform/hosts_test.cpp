/*
 * Runs the hosts-file functions on files in temporary directories. Ordinary writes reach the
 * target through a temporary file and a rename, while a bind mount set up in a forked child forces
 * the in-place path. That child shares no memory with the test, so it reports through its exit
 * status and the parent then inspects the file itself.
 */
#include "platform/hosts.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "testing/test_support.h"

namespace zentrova::platform {
namespace {
namespace fs = std::filesystem;
using testing::ReadText;
using testing::WriteText;

// The variable belongs to the whole process, so it is cleared first to get the default whatever
// the caller's environment, and again at the end for later tests.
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
  // A missing path cannot be made canonical, which counts as no mount point, not as an error.
  EXPECT_FALSE(IsMountPoint(dir.path() / "missing"));
}

TEST(Hosts, WriteReplacesTheFileWhole) {
  testing::TempDir dir;
  fs::path hosts = dir.path() / "hosts";
  ASSERT_TRUE(WriteHostsFile(hosts, "new\r\n"));  // created when missing
  EXPECT_EQ(ReadText(hosts), "new\r\n");
  // The temporary file starts as 0600; the explicit fchmod makes it 0644 whatever the umask.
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
  // The two entries are the link and real-hosts.
  EXPECT_EQ(entries, 2) << "a temporary file was left behind";

  // No temporary file can be created there, so the write falls back to opening the target, and
  // that open supplies the not-found error.
  auto in_missing_folder = WriteHostsFile(dir.path() / "none" / "hosts", "x");
  ASSERT_FALSE(in_missing_folder);
  EXPECT_EQ(in_missing_folder.error().kind(), ErrorKind::kNotFound);
}

// A bind-mounted hosts file, as in a container, is rewritten in place; it
// keeps its owner and mode there too.
TEST(Hosts, MountPointIsRewrittenInPlaceKeepingOwnerAndMode) {
  ASSERT_EQ(::geteuid(), 0u) << "mounts and changes owners: run as root";
  testing::TempDir dir;
  fs::path real = dir.path() / "real-hosts";
  fs::path mounted = dir.path() / "hosts";
  WriteText(real, "old\n");
  // A bind mount needs an existing target, and a file can only be mounted over a file.
  WriteText(mounted, "");
  // Neither the owner nor the mode matches what root would give a new file, so losing either one
  // shows.
  ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);

  // The mount lives in the child's own mount namespace; the file it writes
  // is the real one.
  int pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Making the tree private first keeps the bind mount from propagating back to the parent's
    // namespace.
    bool mounted_here = ::unshare(CLONE_NEWNS) == 0 &&
                        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                        ::mount(real.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) == 0;
    // _Exit skips destructors and exit handlers, which the child copied from the parent.
    if (!mounted_here || !IsMountPoint(mounted)) std::_Exit(2);
    std::_Exit(WriteHostsFile(mounted, "new\r\n") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "1: the write failed, 2: no private bind mount";
  EXPECT_EQ(ReadText(real), "new\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
}

}  // namespace
}  // namespace zentrova::platform
