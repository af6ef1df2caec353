// Catalogues and installation against a real HTTP peer on 127.0.0.1 that
// serves catalogues and ZIP archives built by the tests.

#include "runtimes/install.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <filesystem>
#include <set>

#include "jobs/jobs.h"
#include "jobs/routes.h"
#include "runtimes/archive.h"
#include "runtimes/catalog.h"
#include "runtimes/detect.h"
#include "runtimes/registry.h"
#include "runtimes/routes.h"
#include "testing/http_peer.h"
#include "testing/route_fixture.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"
#include "testing/zip_builder.h"

namespace zentrova::runtimes {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadText;
using testing::WriteText;
using testing::ZipEntry;
using testing::ZipUnixMode;

// A test offers an archive, publishes a catalogue that names it, starts the installation through
// the route and waits for the job to end. Offering alone is not enough: the installer finds an
// entry only through a published catalogue or the custom catalogue file.
class Install : public testing::RouteFixture {
 protected:
  // Both route sets share one job table, so a job started by the install route can be listed,
  // cancelled and removed through the jobs routes.
  Install() {
    Register(mux_, store(), jobs_, own_api_);
    jobs::Register(jobs_, mux_);
  }

  // The variable points the official catalogue at the peer, so it has to be set before the first
  // route call or catalogue load. The port is only known once the peer exists, hence not in the
  // constructor.
  void SetUp() override {
    testing::RouteFixture::SetUp();
    peer_ = std::make_unique<testing::HttpPeer>();
    ::setenv("ZENTROVA_SITE_URL", peer_->Url("").c_str(), 1);
    archives_ = std::make_unique<testing::TempDir>();
  }
  void TearDown() override {
    peer_->Stop();
    ::unsetenv("ZENTROVA_SITE_URL");
  }

  // Serves the archive at /<name> and returns its catalogue entry.
  RemoteBinary Offer(const std::string& id, const std::vector<ZipEntry>& entries) {
    // A second offer with the same id overwrites the ZIP and changes its digest. The test must
    // then publish the returned entry again, or the catalogue still carries the digest of the
    // earlier archive.
    fs::path zip = archives_->path() / (id + ".zip");
    testing::MakeZip(zip, entries);
    return OfferFile(id, zip);
  }
  // Digest and size are read from the finished file, so the entry passes verification unless a
  // test alters it. It is described as a PHP runtime; tests of databases and web servers overwrite
  // `kind`, and `engine` where needed.
  RemoteBinary OfferFile(const std::string& id, const fs::path& zip) {
    peer_->ServeFile("/" + id + ".zip", zip);
    return RemoteBinary{id,
                        "php",
                        "php",
                        "",
                        peer_->Url("/" + id + ".zip"),
                        *Sha256File(zip),
                        static_cast<int64_t>(fs::file_size(zip))};
  }

  // Replaces the whole official catalogue, so entries published before and not passed again are
  // gone from it.
  void PublishOfficial(const Catalog& entries) {
    bj::array a;
    for (const auto& e : entries) a.push_back(ToJson(e));
    peer_->Serve("/binaries-remote.json", 200, bj::serialize(a));
  }

  // Starts the installation through the route; returns the job id.
  std::string StartInstall(const std::string& id) {
    // The id is sent with a blank on either side, so every start also checks that the route trims
    // it: the job's title and the folder carry the bare id.
    auto w = Call("/v1/runtimes/install-binary", "POST", R"({"binaryId":" )" + id + R"( "})");
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and so do not
    // compile in a function that returns one.
    EXPECT_EQ(w.status, 200) << w.body;
    auto jobs = bj::parse(w.body).at("jobs").as_array();
    // The reply holds a list of jobs, and the one just started is taken to be its last element.
    return std::string(jobs.back().at("id").as_string());
  }

  jobs::JobStatus Job(const std::string& id) {
    for (const auto& j : jobs_.List()) {
      if (j.id == id) return j;
    }
    return {};
  }

  // The predicate stores each status it looks at, so the one returned is the very status that was
  // seen as done, not a later reading.
  jobs::JobStatus WaitJob(const std::string& id) {
    jobs::JobStatus job;
    if (testing::WaitUntil(30s, [&] { return (job = Job(id)).done; })) return job;
    ADD_FAILURE() << "job " << id << " did not end";
    return {};
  }

  // Nothing of a failed installation is left: no archive, no staging folder,
  // no target folder, no registry change.
  void ExpectNothingLeft(const std::string& id) {
    // Holds only in a root where no installation has succeeded yet, since the registry file must
    // not exist at all. A test that reuses its root has to delete the registry and the runtime
    // folder first.
    EXPECT_FALSE(fs::exists(root() / "downloads" / ("tmp-" + id + ".zip")));
    EXPECT_FALSE(fs::exists(root() / "bin" / ".staging"));
    EXPECT_FALSE(fs::exists(root() / "bin" / id));
    EXPECT_FALSE(fs::exists(BinariesPath(root())));
  }

  // Every path below `dir`, relative to it.
  static std::set<std::string> Tree(const fs::path& dir) {
    // The iterator does not descend into linked folders by default, and it throws when `dir` does
    // not exist. Folders are listed as well as files.
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      out.insert(e.path().lexically_relative(dir).string());
    }
    return out;
  }

  // The stored mode makes the unpacked file executable, which matters because version detection
  // runs it. The size is the body plus 11 bytes: 10 for the first line with its newline and 1 for
  // the last newline.
  static ZipEntry Script(std::string name, std::string body) {
    return ZipEntry{.name = std::move(name),
                    .content = "#!/bin/sh\n" + body + "\n",
                    .attributes = ZipUnixMode(S_IFREG | 0755)};
  }

  std::unique_ptr<testing::HttpPeer> peer_;
  std::unique_ptr<testing::TempDir> archives_;
  // Last, so its destructor ends the jobs still running before the peer goes.
  jobs::Table jobs_;
  fetch::OwnApiPort own_api_;
};

TEST_F(Install, OfficialEntryIsDownloadedVerifiedUnpackedDetectedAndRegistered) {
  // The archive wraps its files in a folder of the same name, so the runtime ends up at
  // bin/php-8.3.14/php-8.3.14 and detection has to look one level down.
  RemoteBinary entry = Offer("php-8.3.14", {Script("php-8.3.14/php", "echo 'PHP 8.3.14'"),
                                            {.name = "php-8.3.14/php.ini", .content = "x=1\n"}});
  PublishOfficial({entry});
  jobs::JobStatus job = WaitJob(StartInstall("php-8.3.14"));
  EXPECT_EQ(job.kind, "install-binary");
  EXPECT_EQ(job.title, "Installing php-8.3.14");
  EXPECT_TRUE(job.error.empty()) << job.error;
  EXPECT_EQ(job.message, "Success!");

  auto list = *LoadBinariesFile(root());
  ASSERT_EQ(list.size(), 1u);
  const Binary& b = list[0];
  fs::path dir = root() / "bin" / "php-8.3.14";
  EXPECT_EQ(b.id, "php-8.3.14");
  EXPECT_EQ(b.version, "8.3.14");
  EXPECT_TRUE(b.managed_by_zentrova);
  EXPECT_EQ(b.status, "installed");
  EXPECT_EQ(b.root_dir, (dir / "php-8.3.14").string());  // the markers' sub-folder
  EXPECT_EQ(b.executable, (dir / "php-8.3.14" / "php").string());
  EXPECT_EQ(b.ini_path, (dir / "php-8.3.14" / "php.ini").string());
  // The script prints "PHP 8.3.14" and ignores its arguments, so this shows both that the execute
  // bit survived unpacking and moving and that the number is picked out of the text.
  EXPECT_EQ(DetectVersionByCommand(b.executable, {}), "8.3.14");  // still executable
  // The fallback log line went into the unpacked php.ini.
  EXPECT_NE(ReadText(b.ini_path).find("php-fallback/php-8.3.14.log"), std::string::npos);
  EXPECT_FALSE(fs::exists(root() / "downloads" / "tmp-php-8.3.14.zip"));
  EXPECT_FALSE(fs::exists(root() / "bin" / ".staging"));

  // The merged list shows it installed, with the catalogue's fields.
  auto w = Call("/v1/runtimes/list-with-remote?kind=php", "GET");
  ASSERT_EQ(w.status, 200) << w.body;
  auto binaries = bj::parse(w.body).at("binaries").as_array();
  // The entry is in the registry and in the catalogue, yet appears once: the two are merged by id,
  // the folder coming from the registry and the address from the catalogue.
  ASSERT_EQ(binaries.size(), 1u);
  EXPECT_EQ(binaries[0].at("RootDir").as_string(), b.root_dir);
  EXPECT_EQ(binaries[0].at("sourceUrl").as_string(), entry.source_url);
}

// The entries fail at successive stages: lookup, download, digest, unpacking, detection. Whatever
// the earlier stages had already created must be gone again after each.
TEST_F(Install, FailuresLeaveNothingBehind) {
  RemoteBinary bad_sum = Offer("php-bad-sum", {Script("php", "true")});
  // 64 hex digits have the form of a SHA-256 digest, so the entry is accepted and downloaded, and
  // fails only when the digests are compared.
  bad_sum.checksum = std::string(64, 'a');
  RemoteBinary escaping =
      Offer("php-escape", {Script("php", "true"), {.name = "../../evil.txt", .content = "x"}});
  RemoteBinary absolute =
      Offer("php-absolute", {{.name = "/tmp/zentrova-evil.txt", .content = "x"}});
  // For a link entry the content is the link's target. Unpacked as it stands, `ext` would lead out
  // of the runtime's folder to /etc.
  RemoteBinary linked = Offer(
      "php-link", {Script("php", "true"),
                   {.name = "ext", .content = "/etc", .attributes = ZipUnixMode(S_IFLNK | 0777)}});
  // Passes the digest check and unpacks without error, so only detection can turn it down, at a
  // moment when the staging folder is full.
  RemoteBinary not_runtime = Offer("php-empty", {{.name = "readme.txt", .content = "x"}});
  // The peer serves nothing at this address, so the download ends with a 404 and the made-up
  // digest is never compared.
  RemoteBinary missing = {
      "php-404", "php", "php", "", peer_->Url("/none.zip"), std::string(64, 'a'), 0};
  PublishOfficial({bad_sum, escaping, absolute, linked, not_runtime, missing});

  // `error` is a prefix, as the job's text may go on, for example with the path of the entry that
  // was refused.
  struct Case {
    std::string id, error;
  };
  const Case cases[] = {
      {"php-bad-sum", "checksum verification failed: checksum mismatch: expected " +
                          std::string(64, 'a') + ", got " +
                          *Sha256File(archives_->path() / "php-bad-sum.zip")},
      {"php-escape", "failed to extract archive: illegal file path in archive: "},
      {"php-absolute", "failed to extract archive: illegal file path in archive: "},
      {"php-link", "failed to extract archive: link entry in archive not allowed: "},
      {"php-empty", "installed files for \"php-empty\" do not look like a supported runtime"},
      {"php-404", "download failed: unexpected status: 404 Not Found"},
      {"php-unknown", "binary \"php-unknown\" not found in remote or custom catalog"},
  };
  // All cases share one root. That works because none of them succeeds, so the registry file is
  // still absent at each check.
  for (const auto& c : cases) {
    jobs::JobStatus job = WaitJob(StartInstall(c.id));
    EXPECT_TRUE(job.error.starts_with(c.error)) << c.id << ": " << job.error;
    EXPECT_FALSE(job.cancelled);
    ExpectNothingLeft(c.id);
  }
  // Where "../../evil.txt" would land depends on the folder it is unpacked in: two levels up from
  // bin/<id> is the root folder, two up from bin/.staging/<name> is bin. Both places are checked.
  EXPECT_FALSE(fs::exists(root() / "evil.txt"));
  EXPECT_FALSE(fs::exists(root() / "bin" / "evil.txt"));
  EXPECT_FALSE(fs::exists("/tmp/zentrova-evil.txt"));
}

// An entry without a digest cannot be checked, and an id such as ".." or "a/b" would not name a
// single folder directly below bin. The job has to end with an error before it creates anything.
TEST_F(Install, EntriesThatCannotBeVerifiedOrNamedAreRefusedBeforeDownloading) {
  RemoteBinary no_sum = Offer("php-no-sum", {Script("php", "true")});
  // A blank stands for a digest that is present but says nothing; it has to count as none.
  no_sum.checksum = " ";
  RemoteBinary dotted = no_sum;
  dotted.id = "..";
  dotted.checksum = "ab";
  RemoteBinary slashed = dotted;
  slashed.id = "a/b";
  PublishOfficial({no_sum, dotted, slashed});
  for (const std::string id : {"php-no-sum", "..", "a/b"}) {
    jobs::JobStatus job = WaitJob(StartInstall(id));
    EXPECT_FALSE(job.error.empty()) << id;
  }
  // The other two entries are copies of the first and share its address, so this one count covers
  // all three.
  EXPECT_EQ(peer_->Requests("/php-no-sum.zip"), 0);
  EXPECT_FALSE(fs::exists(root() / "downloads"));
  EXPECT_FALSE(fs::exists(root() / "bin"));

  // An id of blanks is empty after trimming and is refused by the route itself with a 400, whereas
  // the ids above got as far as a job that failed.
  auto w = Call("/v1/runtimes/install-binary", "POST", R"({"binaryId":"   "})");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "binaryId is required\n");
  EXPECT_EQ(Call("/v1/runtimes/install-binary", "GET").status, 405);
}

TEST_F(Install, CancelDuringTheDownloadRemovesThePartialFile) {
  // The transfer is slow enough to be still running when the cancel arrives. The digest is never
  // compared, so any 64 characters will do.
  peer_->ServeSlow("/php-slow.zip", std::string(64 << 10, 'z'), 20ms, 1 << 30);
  PublishOfficial(
      {{"php-slow", "php", "php", "", peer_->Url("/php-slow.zip"), std::string(64, 'a'), 0}});
  std::string id = StartInstall("php-slow");
  // The request shows that the job is past the catalogue lookup, so the cancel below hits the
  // download and not an earlier step.
  ASSERT_TRUE(peer_->WaitForRequests("/php-slow.zip", 1, 10s));
  // A second installation of the same entry is refused while this one runs.
  auto again = Call("/v1/runtimes/install-binary", "POST", R"({"binaryId":"php-slow"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "binary \"php-slow\" is already being installed\n");

  // The peer may see the request before the archive file is created. Waiting for the file makes
  // sure that there is a partial download for the cancel to remove.
  testing::WaitUntil(
      10s, [&] { return fs::exists(root() / "downloads" / "tmp-php-slow.zip"); }, 5ms);
  auto w = Call("/v1/jobs/cancel", "POST", R"({"jobID":" )" + id + R"( "})");
  EXPECT_EQ(w.status, 200) << w.body;
  jobs::JobStatus job = WaitJob(id);
  EXPECT_TRUE(job.cancelled);
  EXPECT_EQ(job.message, "Cancelled - partial download removed.");
  ExpectNothingLeft("php-slow");
  // The peer becomes idle only if the cancelled job really dropped its connection and did not
  // leave the transfer running.
  EXPECT_TRUE(peer_->WaitForIdle(10s));
}

// Removing the job of a running installation cancels it; the job stays
// listed until it has ended, and then the entry may be installed again.
TEST_F(Install, RemovingARunningInstallJobCancelsItAndFreesTheEntry) {
  peer_->ServeSlow("/php-slow.zip", std::string(64 << 10, 'z'), 20ms, 1 << 30);
  PublishOfficial(
      {{"php-slow", "php", "php", "", peer_->Url("/php-slow.zip"), std::string(64, 'a'), 0}});
  std::string id = StartInstall("php-slow");
  // Without this wait the job could be removed before its download began, and the test would not
  // cover ending a transfer.
  ASSERT_TRUE(peer_->WaitForRequests("/php-slow.zip", 1, 10s));

  auto w = Call("/v1/jobs/remove", "POST", R"({"jobID":")" + id + R"("})");
  EXPECT_EQ(w.status, 200) << w.body;
  auto listed = [&] {
    for (const auto& j : jobs_.List()) {
      if (j.id == id) return true;
    }
    return false;
  };
  testing::WaitUntil(
      10s, [&] { return !listed(); }, 5ms);
  // The wait above gives up quietly after 10 seconds, so the outcome is checked here. The job
  // leaves the list only when its thread has ended, which is why the files can be checked right
  // after.
  ASSERT_FALSE(listed()) << "the removed job did not end";
  ExpectNothingLeft("php-slow");

  // StartInstall expects a 200, so this fails with the 409 of a running installation if the
  // entry's id was not released.
  std::string again = StartInstall("php-slow");
  EXPECT_NE(again, id);
  // The peer counts requests over the whole test, and the first installation made one, so the
  // second download shows as 2.
  ASSERT_TRUE(peer_->WaitForRequests("/php-slow.zip", 2, 10s));
  // The key is spelled "jobId" here and "jobID" in the cancel of the test above; the route takes
  // both.
  EXPECT_EQ(Call("/v1/jobs/cancel", "POST", R"({"jobId":")" + again + R"("})").status, 200);
  EXPECT_TRUE(WaitJob(again).cancelled);
  EXPECT_TRUE(peer_->WaitForIdle(10s));
}

// An archive over the installer's limits fails with nothing left of it,
// whether the entry is new or replaces an installed runtime.
TEST_F(Install, ArchivesBeyondTheLimitsLeaveNothingAndKeepTheOldRuntime) {
  // Both limits lie far below the 64 MiB that even a tiny archive is allowed, so these caps decide
  // and the archives can stay small.
  const UnzipLimits caps{.max_bytes = 4096, .max_entries = 4};
  const ZipEntry php = Script("php", "echo 8.3.1");
  const ZipEntry filler{.name = "f", .content = "x"};
  // "./php" and "php" name the same file once the path is normalised, so the second would replace
  // the first. The entries php, f, g, h and i make 5 against 4. The script is 21 bytes (10 + 10 +
  // 1), which with the 8000 of `big` gives 8021 against 4096.
  struct Case {
    std::string label;
    std::vector<ZipEntry> entries;
    std::string error;
  } cases[] = {
      {"same name",
       {php, Script("./php", "echo evil")},
       "failed to extract archive: duplicate file path in archive: "},
      {"entries",
       {php, filler, ZipEntry{.name = "g"}, ZipEntry{.name = "h"}, ZipEntry{.name = "i"}},
       "failed to extract archive: archive has 5 entries, more than the 4 allowed"},
      {"size",
       {php, {.name = "big", .content = std::string(8000, '0')}},
       "failed to extract archive: archive unpacks to 8021 bytes, more than the 4096 bytes "
       "allowed"},
  };
  const std::string id = "php-8.3.1";
  const fs::path dir = root() / "bin" / id;
  // Calls the installer directly, as neither the route nor StartInstallJob has a way to pass
  // limits. The empty stop token can never ask for a stop.
  auto install = [&] {
    return InstallBinary(
        root(), id, {}, [](std::string_view) {}, caps);
  };
  // Each archive is tried twice: into an empty root, then over a working runtime of the same id.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The round before ended with a runtime installed and registered, and ExpectNothingLeft
    // requires that neither exists.
    fs::remove_all(dir);
    fs::remove(BinariesPath(root()));
    RemoteBinary bad = Offer(id, c.entries);
    PublishOfficial({bad});
    auto fresh = install();
    ASSERT_FALSE(fresh.has_value());
    EXPECT_TRUE(fresh.error().error.message().starts_with(c.error))
        << fresh.error().error.message();
    ExpectNothingLeft(id);

    PublishOfficial({Offer(id, {php})});
    ASSERT_TRUE(install().has_value());
    // The registry's text is kept to show that a failed reinstall does not rewrite it, not even
    // with changed fields.
    const std::string registry = ReadText(BinariesPath(root()));
    PublishOfficial({Offer(id, c.entries)});
    auto again = install();
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().error.message().starts_with(c.error))
        << again.error().error.message();
    EXPECT_EQ(ReadText(dir / "php"), "#!/bin/sh\necho 8.3.1\n");
    // A file of the refused archive that had been moved or unpacked here would show up in this
    // list beside the old script.
    EXPECT_EQ(Tree(dir), std::set<std::string>{"php"});
    EXPECT_EQ(ReadText(BinariesPath(root())), registry);
    EXPECT_FALSE(fs::exists(root() / "bin" / ".staging"));
    EXPECT_FALSE(fs::exists(root() / "downloads" / ("tmp-" + id + ".zip")));
  }
}

// The budget is 20 times the archive's size, raised to at least 64 MiB and then held to the cap.
// The factor takes over from the floor at 3.2 MiB, so 1000 bytes get 64 MiB and 4,000,000 bytes
// get 80,000,000.
TEST(InstallLimits, TheArchiveSizeBoundsWhatItMayUnpack) {
  // 64 bits wide, so that a product such as 6000 * MiB, about 6.3 thousand million, does not
  // overflow an int.
  constexpr uint64_t MiB = 1 << 20;
  // Multiplying UINT64_MAX / 2 by 20 would wrap around to some other number, so the size has to be
  // bounded before or instead of the multiplication. The last row shows that a small cap beats
  // both the factor and the floor.
  struct Case {
    uint64_t archive_bytes;
    UnzipLimits caps;
    uint64_t max_bytes;
  } cases[] = {
      {1000, {}, 64 * MiB},                     // small archives get the floor
      {4'000'000, {}, 80'000'000},              // two GiB of zeros in 4 MB: refused
      {300 * MiB, {}, 6000 * MiB},              // a large database server
      {1024 * MiB, {}, kMaxUnpackedBytes},      // never past the fixed cap
      {UINT64_MAX / 2, {}, kMaxUnpackedBytes},  // no overflow
      {300 * MiB, {.max_bytes = 4096}, 4096},   // a smaller cap wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive_bytes);
    UnzipLimits got = InstallUnzipLimits(c.archive_bytes, c.caps);
    EXPECT_EQ(got.max_bytes, c.max_bytes);
    // The archive's size has no say in the number of entries; that limit is passed on as given.
    EXPECT_EQ(got.max_entries, c.caps.max_entries);
  }
}

// Only what the installer itself names and makes is removed; nothing is
// followed through a link.
TEST(InstallLeftovers, RemovedAtStartUpAndNothingElse) {
  testing::TempDir tmp;
  const fs::path root = tmp.path() / "root";
  const fs::path outside = tmp.path() / "outside";
  WriteText(outside / "keep.txt", "keep");
  // Six letters and digits, the form of a staging folder's name: a clean-up that followed a link
  // to `outside` would take it for one of its own.
  fs::create_directories(outside / "AbC123");
  WriteText(root / "downloads" / "tmp-php-8.3.1.zip", "partial");
  WriteText(root / "downloads" / "tmp-mariadb-11.4-official.zip", "partial");
  WriteText(root / "downloads" / "mine.zip", "user");
  // The next four nearly match: no id between "tmp-" and ".zip", a further ending, a folder
  // instead of a file, and a link instead of a file.
  WriteText(root / "downloads" / "tmp-.zip", "user");
  WriteText(root / "downloads" / "tmp-a.zip.part", "user");
  fs::create_directories(root / "downloads" / "tmp-folder.zip");
  fs::create_symlink(outside / "keep.txt", root / "downloads" / "tmp-link.zip");
  const fs::path staging = root / "bin" / ".staging";
  WriteText(staging / "Xy09Az" / "php-8.3.1" / "php", "unpacked");
  // Lies inside a folder that is removed with its contents. The link itself must go while the
  // folder it points at keeps its files.
  fs::create_directory_symlink(outside, staging / "Xy09Az" / "php-8.3.1" / "ext");
  WriteText(staging / "q1W2e3" / "nginx" / "conf" / "nginx.conf", "unpacked");
  WriteText(staging / "notes", "user");
  // Six letters, so the name alone would match; the type has to be checked as well. The link
  // LnK123 below is the same case.
  WriteText(staging / "ABCDEF", "a file, not a staging folder");
  fs::create_directories(staging / "longer-name");
  fs::create_directory_symlink(outside, staging / "LnK123");
  WriteText(root / "bin" / "php-8.2" / "php", "installed");

  ASSERT_TRUE(RemoveInstallLeftovers(root));
  auto names = [](const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  };
  EXPECT_EQ(names(root / "downloads"),
            (std::set<std::string>{"mine.zip", "tmp-.zip", "tmp-a.zip.part", "tmp-folder.zip",
                                   "tmp-link.zip"}));
  // The two real staging folders are gone, and since other things remain, .staging itself stays.
  EXPECT_EQ(names(staging), (std::set<std::string>{"notes", "ABCDEF", "longer-name", "LnK123"}));
  EXPECT_EQ(ReadText(root / "bin" / "php-8.2" / "php"), "installed");
  EXPECT_EQ(names(outside), (std::set<std::string>{"keep.txt", "AbC123"}));
  EXPECT_EQ(ReadText(outside / "keep.txt"), "keep");

  // Emptied of leftovers, bin/.staging goes too.
  for (const char* name : {"notes", "ABCDEF", "longer-name", "LnK123"}) fs::remove(staging / name);
  // With the other things deleted, this leftover is all that .staging holds, so removing it leaves
  // the folder empty and .staging is removed too.
  fs::create_directories(staging / "Zz9Zz9");
  ASSERT_TRUE(RemoveInstallLeftovers(root));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(fs::exists(root / "bin" / "php-8.2"));
}

// Folders of leftovers that are links, or reached through one, are not
// looked into.
TEST(InstallLeftovers, NothingIsRemovedThroughALinkedFolder) {
  testing::TempDir tmp;
  const fs::path root = tmp.path() / "root";
  const fs::path other = tmp.path() / "other";
  WriteText(other / "tmp-php-8.3.1.zip", "not ours");
  WriteText(other / ".staging" / "AbC123" / "php", "not ours");
  fs::create_directories(root / "bin");
  fs::create_directory_symlink(other, root / "downloads");
  fs::create_directory_symlink(other / ".staging", root / "bin" / ".staging");
  // Succeeds although both folders are links: a link is passed over and is not an error. Both
  // targets hold names that the clean-up would remove from a real folder.
  ASSERT_TRUE(RemoveInstallLeftovers(root));

  const fs::path root2 = tmp.path() / "root2";
  fs::create_directories(root2);
  // Here .staging is a real folder and only its parent is a link, so checking the last part of the
  // path alone would not be enough.
  fs::create_directory_symlink(other, root2 / "bin");  // bin itself a link
  ASSERT_TRUE(RemoveInstallLeftovers(root2));

  EXPECT_EQ(ReadText(other / "tmp-php-8.3.1.zip"), "not ours");
  EXPECT_EQ(ReadText(other / ".staging" / "AbC123" / "php"), "not ours");
}

TEST_F(Install, AFailedReinstallKeepsTheOldFilesAndASuccessfulOneKeepsExtraFiles) {
  RemoteBinary v1 = Offer("mariadb-10.11.1", {Script("bin/mysqld", "echo v1")});
  v1.kind = "database";
  PublishOfficial({v1});
  ASSERT_TRUE(WaitJob(StartInstall("mariadb-10.11.1")).error.empty());
  fs::path dir = root() / "bin" / "mariadb-10.11.1";
  // A file that no archive of this entry holds, like what a database server writes while it runs.
  // It has to outlive both reinstalls.
  WriteText(dir / "data" / "ibdata1", "user data");
  auto registry = ReadText(BinariesPath(root()));

  // The same entry now serves an archive that holds no runtime.
  RemoteBinary broken = Offer("mariadb-10.11.1", {{.name = "bin/readme", .content = "x"}});
  broken.kind = "database";
  PublishOfficial({broken});
  jobs::JobStatus job = WaitJob(StartInstall("mariadb-10.11.1"));
  EXPECT_FALSE(job.error.empty());
  EXPECT_FALSE(fs::exists(dir / "bin" / "readme"));
  EXPECT_EQ(ReadText(dir / "bin" / "mysqld"), "#!/bin/sh\necho v1\n");
  EXPECT_EQ(ReadText(BinariesPath(root())), registry);

  RemoteBinary v2 = Offer("mariadb-10.11.1", {Script("bin/mysqld", "echo v2")});
  v2.kind = "database";
  PublishOfficial({v2});
  ASSERT_TRUE(WaitJob(StartInstall("mariadb-10.11.1")).error.empty());
  EXPECT_EQ(ReadText(dir / "bin" / "mysqld"), "#!/bin/sh\necho v2\n");
  EXPECT_EQ(ReadText(dir / "data" / "ibdata1"), "user data");
  auto list = *LoadBinariesFile(root());
  // The reinstall updates the existing record for this id; a second record would make the list
  // hold 2.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].data_dir, (dir / "data").string());
}

TEST_F(Install, CustomEntriesGetTheirOwnFolderReusedOnReinstall) {
  RemoteBinary entry = Offer("php-8.4-custom", {Script("php", "echo 8.4.0")});
  WriteText(CustomCatalogPath(root()), "[" + bj::serialize(ToJson(entry)) + "]");
  // With an empty official catalogue the lookup falls through to the custom file written above.
  PublishOfficial({});
  ASSERT_TRUE(WaitJob(StartInstall("php-8.4-custom")).error.empty());
  auto list = *LoadBinariesFile(root());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].id.starts_with("php-8.4-")) << list[0].id;
  EXPECT_TRUE(list[0].id.ends_with("-custom"));
  EXPECT_TRUE(list[0].is_custom);
  EXPECT_FALSE(list[0].managed_by_zentrova);
  // The catalogue's id is kept here, apart from the registry id, and so ties the installed runtime
  // to its entry.
  EXPECT_EQ(list[0].external_id, "php-8.4-custom");
  EXPECT_EQ(list[0].catalog_source, "local");

  ASSERT_TRUE(WaitJob(StartInstall("php-8.4-custom")).error.empty());
  auto again = *LoadBinariesFile(root());
  ASSERT_EQ(again.size(), 1u);
  // The second installation has to arrive at the same id; a newly made one would leave two folders
  // and two records for one entry.
  EXPECT_EQ(again[0].id, list[0].id);
}

// A real runtime: the test kit's nginx folder, archived with the files its
// links point at, installs and is found by the search of bin.
TEST_F(Install, ARealNginxArchiveInstallsAndIsFound) {
  // Fails instead of skipping, so a machine without the server programs does not pass the test
  // unnoticed.
  if (std::string missing = testing::MissingServerPrograms(); !missing.empty()) FAIL() << missing;
  fs::path src = archives_->path() / "nginx-src";
  testing::MakeNginxRuntime(src);
  WriteText(src / "conf" / "nginx.conf", "events {}\n");
  fs::path zip = archives_->path() / "nginx.zip";
  testing::ZipFolder(src, zip);
  RemoteBinary entry = OfferFile("nginx-1.22.1", zip);
  entry.kind = "webserver";
  entry.engine = "nginx";
  PublishOfficial({entry});
  jobs::JobStatus job = WaitJob(StartInstall("nginx-1.22.1"));
  ASSERT_TRUE(job.error.empty()) << job.error;

  auto w = Call("/v1/runtimes/search-installed", "GET");
  ASSERT_EQ(w.status, 200) << w.body;
  auto binaries = bj::parse(w.body).at("binaries").as_array();
  ASSERT_EQ(binaries.size(), 1u);
  EXPECT_EQ(binaries[0].at("ID"), "nginx-1.22.1");
  EXPECT_EQ(binaries[0].at("Engine"), "nginx");
  EXPECT_EQ(binaries[0].at("Version"), "1.22.1");
  std::string exe(binaries[0].at("Executable").as_string());
  // Runs the installed program itself. Only "1.22." is compared, so the patch number of the nginx
  // that the test kit used does not matter.
  EXPECT_TRUE(DetectVersionByCommand(exe, {"-v"}).starts_with("1.22."));
}

TEST_F(Install, TheCachedOfficialCatalogueServesWhenTheSiteIsDown) {
  RemoteBinary entry = Offer("php-8.3.1", {Script("php", "true")});
  PublishOfficial({entry});
  // This load, made while the peer still answers, leaves the copy that the next one falls back on.
  auto first = LoadRemoteCatalog(root());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 1u);
  peer_->Stop();
  auto cached = LoadRemoteCatalog(root());
  ASSERT_TRUE(cached) << cached.error().message();
  EXPECT_EQ(*cached, *first);
  // The route has to work from the copy as well, and answers 200 as if the site were up.
  auto w = Call("/v1/runtimes/list-with-remote?skipCustom=1", "GET");
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(bj::parse(w.body).at("binaries").as_array().size(), 1u);
}

// The steps build on each other: the local file, then a configured address that takes its place,
// then the address disabled and the local file in use again.
TEST_F(Install, CustomCatalogueRoutesRoundTrip) {
  auto w = Call("/v1/runtimes/custom-catalog", "GET");
  // The whole text is compared, so the order of the keys and the newline at the end count too.
  EXPECT_EQ(w.body, bj::serialize(bj::object{{"entries", bj::array()},
                                             {"exists", false},
                                             {"ok", true},
                                             {"path", CustomCatalogPath(root()).string()},
                                             {"source", "local"}}) +
                        "\n");
  w = Call("/v1/runtimes/custom-catalog/init");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(ReadText(CustomCatalogPath(root())), "[]\n");
  WriteText(CustomCatalogPath(root()), R"([{"id":"mine","kind":"php"}])");
  Call("/v1/runtimes/custom-catalog/init");  // leaves an existing file alone
  EXPECT_EQ(ReadText(CustomCatalogPath(root())), R"([{"id":"mine","kind":"php"}])");

  // An address is checked by fetching it before it is stored.
  peer_->Serve("/cat.json", 200, R"([{"id":"remote-one","kind":"php"}] trailing text)");
  // The peer answers 404 here, so the address is refused and no configuration file appears. The
  // key is "URL" here and "url" below, and the blanks around the address are dropped before it is
  // stored.
  w = Call("/v1/runtimes/catalog-config/set", "POST",
           R"({"URL":"  )" + peer_->Url("/missing") + R"( "})");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "catalog URL returned 404 Not Found\n");
  EXPECT_FALSE(fs::exists(CatalogConfigPath(root())));
  w = Call("/v1/runtimes/catalog-config/set", "POST",
           R"({"url":" )" + peer_->Url("/cat.json") + R"( "})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(ReadText(CatalogConfigPath(root())),
            "{\n  \"url\": \"" + peer_->Url("/cat.json") + "\",\n  \"enabled\": true\n}");
  w = Call("/v1/runtimes/catalog-fetch", "GET");
  auto fetched = bj::parse(w.body).as_object();
  EXPECT_EQ(fetched.at("configured"), true);
  EXPECT_EQ(fetched.at("binaries").as_array()[0].at("id"), "remote-one");
  w = Call("/v1/runtimes/custom-catalog", "GET");
  EXPECT_EQ(bj::parse(w.body).at("source").as_string(), peer_->Url("/cat.json"));

  // An address that stops working after it was stored does not make the route fail: the reply
  // stays 200 and carries the trouble in `error`.
  peer_->Serve("/cat.json", 500, "down");
  w = Call("/v1/runtimes/catalog-fetch", "GET");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(bj::parse(w.body).at("error"), "catalog URL returned 500 Internal Server Error");

  w = Call("/v1/runtimes/catalog-config/disable");
  // Disabling keeps the stored address and only clears the flag.
  EXPECT_EQ(w.body, bj::serialize(bj::object{
                        {"enabled", false}, {"ok", true}, {"url", peer_->Url("/cat.json")}}) +
                        "\n");
  w = Call("/v1/runtimes/catalog-config", "GET");
  EXPECT_EQ(bj::parse(w.body).at("enabled"), false);
  w = Call("/v1/runtimes/custom-catalog", "GET");
  // "mine" comes from the local file written earlier, which the configured address had hidden but
  // not changed.
  EXPECT_EQ(bj::parse(w.body).at("entries").as_array()[0].at("id"), "mine");
  EXPECT_EQ(bj::parse(Call("/v1/runtimes/catalog-fetch", "GET").body).at("configured"), false);
}

TEST_F(Install, MergedListReportsHiddenAndUnreadableCustomEntries) {
  PublishOfficial({Offer("php-8.3.1", {Script("php", "true")})});
  WriteText(CustomCatalogPath(root()), R"([{"id":"php-8.3.1"},{"id":"mine","kind":"php"}])");
  auto w = Call("/v1/runtimes/list-with-remote", "GET");
  ASSERT_EQ(w.status, 200) << w.body;
  auto reply = bj::parse(w.body).as_object();
  EXPECT_EQ(reply.at("customCatalogWarning").as_string(),
            "1 catalog entries skipped because their id already matches Zentrova's official "
            "catalog: php-8.3.1. Give them unique ids to see them here.");
  // The official php-8.3.1 and the custom "mine". The custom entry with the official id is left
  // out and named in the warning.
  EXPECT_EQ(reply.at("binaries").as_array().size(), 2u);
  EXPECT_FALSE(reply.contains("customCatalogError"));

  // A custom catalogue that does not parse costs only its own entries: the request still succeeds
  // and reports the error in a field.
  WriteText(CustomCatalogPath(root()), "[{");
  reply = bj::parse(Call("/v1/runtimes/list-with-remote", "GET").body).as_object();
  EXPECT_TRUE(reply.at("customCatalogError").is_string());
  EXPECT_EQ(reply.at("binaries").as_array().size(), 1u);  // the official entry alone
  // The broken file is still there, but with skipCustom its error is not reported.
  reply = bj::parse(Call("/v1/runtimes/list-with-remote?skipCustom=1", "GET").body).as_object();
  EXPECT_FALSE(reply.contains("customCatalogError"));
}

// A state file that cannot be read is a 500 naming the file; nothing is
// rewritten. (The search of bin rebuilds a registry that does not parse:
// registry_routes_test.cpp.)
TEST_F(Install, UnreadableStateFilesAreReported) {
  PublishOfficial({});
  fs::create_directories(root() / "bin");
  // An unclosed list, which a YAML parser has to reject.
  WriteText(BinariesPath(root()), "binaries: [\n");
  WriteText(CatalogConfigPath(root()), "{not json");
  struct Case {
    std::string target, prefix;
  };
  const std::string registry = BinariesPath(root()).string();
  const Case cases[] = {
      {"/v1/runtimes/get-binaries-config",
       "failed to read binaries.yaml: " + registry + ": yaml: "},
      {"/v1/runtimes/list-with-remote", "failed to read binaries.yaml: " + registry + ": yaml: "},
      {"/v1/runtimes/catalog-config", "failed to read catalog-binaries.json: "},
      {"/v1/runtimes/catalog-fetch", "failed to read catalog-binaries.json: "},
  };
  for (const auto& c : cases) {
    auto w = Call(c.target, "GET");
    EXPECT_EQ(w.status, 500) << c.target;
    EXPECT_TRUE(w.body.starts_with(c.prefix)) << c.target << ": " << w.body;
  }
  // This route would have to write the configuration it cannot read. It must refuse, or the user's
  // file would be replaced.
  auto w = Call("/v1/runtimes/catalog-config/disable");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(ReadText(BinariesPath(root())), "binaries: [\n");
  EXPECT_EQ(ReadText(CatalogConfigPath(root())), "{not json");
}

// Each record shows another way to tell the origin: an id in the official catalogue, an id in the
// custom one, and a folder name.
TEST_F(Install, BackfillSetsOriginFlagsOnce) {
  RemoteBinary official = Offer("php-8.3.1", {Script("php", "true")});
  PublishOfficial({official});
  WriteText(CustomCatalogPath(root()), R"([{"id":"local-one"}])");
  Binary a;
  a.id = "php-8.3.1";
  Binary b;
  b.id = "local-one";
  Binary c;
  c.id = "x";
  // The id "x" is in neither catalogue, so only the "-custom" ending of the folder can mark this
  // record as custom.
  c.root_dir = (root() / "bin" / "x-custom").string();
  ASSERT_TRUE(SaveBinariesFile(BinariesPath(root()), {a, b, c}));
  ASSERT_TRUE(BackfillLegacyBinaryFlags(root()));
  auto list = *LoadBinariesFile(root());
  EXPECT_TRUE(list[0].managed_by_zentrova);
  EXPECT_TRUE(list[1].is_custom);
  EXPECT_EQ(list[1].catalog_source, "local");
  EXPECT_EQ(list[1].external_id, "local-one");
  EXPECT_TRUE(list[2].is_custom);
  // The second run finds every flag set, so it must leave the file unwritten; a rewrite with the
  // same content would still move its time.
  auto mtime = fs::last_write_time(BinariesPath(root()));
  ASSERT_TRUE(BackfillLegacyBinaryFlags(root()));
  EXPECT_EQ(fs::last_write_time(BinariesPath(root())), mtime);
}

}  // namespace
}  // namespace zentrova::runtimes
