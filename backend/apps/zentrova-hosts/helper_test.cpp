/*
 * Checks the steps of a refresh run one by one: building and splicing the hosts block, choosing
 * names from the sites, finding and loading the YAML configuration, the certificate path, the
 * status JSON and the command line. Several tests are tables whose rows hold an input and the
 * exact result wanted, with the row printed on failure. Tests that need files work in a temporary
 * directory, so the machine's own hosts file stays out of it. Messages and JSON are compared
 * literally, so a change of wording has to be made here too. The test that changes file owners
 * needs root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "testing/test_support.h"
#include "zentrova-hosts/command_line.h"
#include "zentrova-hosts/config.h"
#include "zentrova-hosts/hosts_block.h"
#include "zentrova-hosts/refresh.h"
#include "zentrova-hosts/status.h"
#include "zentrova-hosts/trust.h"

namespace zentrova::hosts {
namespace {
namespace fs = std::filesystem;
using testing::WriteText;

// As std::string the markers can be joined with + to literals and to each other, which the
// string_view constants cannot.
const std::string S(kStartMarker);
const std::string E(kEndMarker);

TEST(HostsBlock, ExactLines) {
  // An existing block is found by these exact bytes: with a changed marker the old block would
  // stay and a second one be appended. The comparisons below use the same constants and would not
  // notice such an edit; the lengths may.
  EXPECT_EQ(kStartMarker.size(), 54u);
  EXPECT_EQ(kEndMarker.size(), 28u);
  // Without names the two marker lines are still written, which gives the next run a block to
  // replace.
  EXPECT_EQ(BuildBlock({}), S + "\r\n" + E + "\r\n");
  EXPECT_EQ(BuildBlock({"A.test", "b.test"}),
            S + "\r\n127.0.0.1 A.test # Zentrova\r\n127.0.0.1 b.test # Zentrova\r\n" + E + "\r\n");
}

TEST(HostsBlock, SpliceTable) {
  // SpliceBlock inserts the block as given, so a short one without a line break shows exactly
  // which bytes around it are kept or removed.
  const std::string B = "<block>";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // With both markers, the cut runs from the start marker through one line break after the end
  // marker: "a\n", the old block and "b\n" become "a\n<block>b\n". Otherwise the block is appended
  // after an empty line, so "localhost" without a break gains CR LF twice, and with a lone CR,
  // which counts as a break, once. An end marker before the start does not close the block, and of
  // two blocks the second stays as it was.
  const Case cases[] = {
      {"empty file", "", "\r\n" + B},
      {"no block, LF end", "127.0.0.1 localhost\n", "127.0.0.1 localhost\n\r\n" + B},
      {"no block, CRLF end", "127.0.0.1 localhost\r\n", "127.0.0.1 localhost\r\n\r\n" + B},
      {"no block, CR end", "127.0.0.1 localhost\r", "127.0.0.1 localhost\r\r\n" + B},
      {"no trailing break", "127.0.0.1 localhost", "127.0.0.1 localhost\r\n\r\n" + B},
      {"one block CRLF", "a\r\n" + S + "\r\nold\r\n" + E + "\r\nb\r\n", "a\r\n" + B + "b\r\n"},
      {"one block LF", "a\n" + S + "\nold\n" + E + "\nb\n", "a\n" + B + "b\n"},
      {"lone CR after end", S + "\r" + E + "\rb", B + "b"},
      {"end marker at end of file", "a\n" + S + "\n" + E, "a\n" + B},
      {"text behind end marker", S + "\r\n" + E + " tail\r\n", B + " tail\r\n"},
      {"start without end", "x\r\n" + S + "\r\nfoo\r\n", "x\r\n" + S + "\r\nfoo\r\n\r\n" + B},
      {"end before start only", E + "\r\n" + S + "\r\n", E + "\r\n" + S + "\r\n\r\n" + B},
      {"two blocks", S + "\r\n1\r\n" + E + "\r\nmid\r\n" + S + "\r\n2\r\n" + E + "\r\n",
       B + "mid\r\n" + S + "\r\n2\r\n" + E + "\r\n"},
      {"mixed line ends kept", "a\r\nb\nc\r" + S + "\n" + E + "\r\nd", "a\r\nb\nc\r" + B + "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SpliceBlock(c.text, B), c.want) << c.name;
  }
}

TEST(HostsBlock, WriteBlockFiles) {
  testing::TempDir dir;
  fs::path hosts = dir.path() / "hosts";
  ASSERT_TRUE(WriteBlock(hosts, {"a.test"}));  // missing: the block alone
  EXPECT_EQ(testing::ReadText(hosts), BuildBlock({"a.test"}));
  // A file created here has no earlier mode to keep, so 0644 is expected: accounts other than the
  // owner must be able to read it to resolve names.
  EXPECT_EQ(fs::status(hosts).permissions() & fs::perms::all, fs::perms(0644));
  // Text on both sides of the old block, ended by LF: the second write must swap a.test for b.test
  // and leave the neighbours alone.
  WriteText(hosts, "127.0.0.1 localhost\n" + BuildBlock({"a.test"}) + "::1 localhost\n");
  ASSERT_TRUE(WriteBlock(hosts, {"b.test"}));
  EXPECT_EQ(testing::ReadText(hosts),
            "127.0.0.1 localhost\n" + BuildBlock({"b.test"}) + "::1 localhost\n");
  // No temporary file is left beside it.
  int files = 0;
  // A regular file adds 1 to the sum, so a leftover beside hosts would make it 2.
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

// Whatever hands WriteBlock its names, one that would add lines of its own
// or mark a comment never reaches the file.
TEST(HostsBlock, WriteBlockTakesOnlyHostNames) {
  testing::TempDir dir;
  fs::path hosts = dir.path() / "hosts";
  WriteText(hosts, "127.0.0.1 localhost\n");
  // A line feed would start a second entry, "#" a comment, and a CR could end the line early. The
  // name with a NUL byte is built with its length, 7, because a bare literal would be cut at the
  // NUL.
  const std::vector<std::string> names = {
      "a.test\n10.0.0.1 bank.test", "a.test # x", "a.test\r", "127.0.0.1", "-x.test",
      std::string("a\0.test", 7)};
  for (const std::string& bad : names) {
    // The good name comes first to show that the whole list is checked before anything is written:
    // one bad name keeps ok.test out as well.
    Status st = WriteBlock(hosts, {"ok.test", bad});
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().kind(), ErrorKind::kBadInput);
    EXPECT_TRUE(st.error().message().starts_with("not a host name: ")) << st.error().message();
    EXPECT_EQ(testing::ReadText(hosts), "127.0.0.1 localhost\n") << bad;
  }
}

// A hosts file reached through a link (as /etc/hosts may be) is replaced
// with the owner and mode its target had.
TEST(HostsBlock, WriteThroughALinkKeepsTheTargetsOwnerAndMode) {
  // Fails instead of skipping, so that a run without root cannot pass with the owners unchecked.
  ASSERT_EQ(::geteuid(), 0u) << "changes owners: run as root";
  // Modes and owners chosen so that a file replaced with defaults would show: 0600 must not be
  // widened to 0644, and 0664 must keep its group write bit. The last row has different numbers
  // for uid and gid, so mixing up the two would fail.
  struct Case {
    unsigned mode;
    uid_t uid;
    gid_t gid;
  } cases[] = {{0600, 0, 0}, {0640, 65534, 65534}, {0664, 65534, 0}};
  for (const auto& c : cases) {
    testing::TempDir dir;
    fs::path target = dir.path() / "real-hosts";
    fs::path hosts = dir.path() / "hosts";
    WriteText(target, "127.0.0.1 localhost\n");
    ASSERT_EQ(::chown(target.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    fs::create_symlink(target, hosts);

    ASSERT_TRUE(WriteBlock(hosts, {"a.test"})) << c.mode;
    // Renaming a new file onto the link's own path would turn the link into a plain file and leave
    // the target with its old text.
    EXPECT_TRUE(fs::is_symlink(hosts));
    EXPECT_EQ(testing::ReadText(target), "127.0.0.1 localhost\n\r\n" + BuildBlock({"a.test"}));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask 07777 includes the set-id and sticky bits, so one gained during the write fails the
    // test too.
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, c.uid) << c.mode;
    EXPECT_EQ(st.st_gid, c.gid) << c.mode;
  }
}

// Makes one site per inner list, so that a row can spread its names over several sites. The lists
// are passed by value, which makes them free to be moved from.
Config Sites(std::vector<std::vector<std::string>> domains) {
  Config config;
  for (auto& d : domains) config.sites.push_back(Site{.domains = std::move(d)});
  return config;
}

TEST(UniqueDomains, Table) {
  struct Case {
    const char* name;
    Config config;
    std::vector<std::string> want;
  };
  // "example.TEST " equals "Example.test" once trimmed and compared without case, so the later one
  // is dropped although it comes from another site. Sorting also runs across sites: b, A and c
  // come out as A, b, c.
  const Case cases[] = {
      {"no sites", Config{}, {}},
      {"blank names only", Sites({{"", "  "}}), {}},
      {"duplicates in any case, first spelling kept",
       Sites({{"Example.test"}, {"example.TEST "}}),
       {"Example.test"}},
      {"sorted without regard to case",
       Sites({{"b.test", "A.test"}, {"c.test"}}),
       {"A.test", "b.test", "c.test"}},
      {"trimmed", Sites({{"  spaced.test\t"}}), {"spaced.test"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UniqueDomains(c.config).domains, c.want) << c.name;
  }
}

// Names the hosts file cannot hold stay out of it, each listed once with why.
TEST(UniqueDomains, SkippedNamesAndWhy) {
  const std::string chars = R"(only letters, digits, ".", "-", "_" and "*" are allowed)";
  const std::string label63(63, 'a');
  // Three labels of 63, three dots and one label of 62 make 189 + 3 + 62 = 254, one over the
  // limit, while no single label is too long. The length of the whole name is thus the one thing
  // wrong with it.
  const std::string name254 = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b');
  // The reason shows which check answers. "10.1" and "0x7f.1" are short and hexadecimal spellings
  // of IPv4 addresses and count as addresses, while "::1" already fails on its colons. A first
  // label of 64 characters is refused, and one of exactly 63 is written.
  struct Case {
    std::string domain;
    std::string reason;  // "" when written
  } cases[] = {
      {"line\nbreak.test", chars},
      {"has blank.test", chars},
      {"a.test#comment", chars},
      {"tab\t.test", chars},
      {"m\xC3\xBCnchen.test", chars},
      {"127.0.0.1", "an IP address, not a name"},
      {"10.1", "an IP address, not a name"},
      {name254, "longer than 253 characters"},
      {label63 + "a.test", "a label is longer than 63 characters"},
      {"*.wild.test", "a pattern, which the hosts file cannot hold"},
      {"under_score.test", R"("_" is not allowed in a host name)"},
      {"localhost", "a single label; two or more needed"},
      {"a..test", "an empty label"},
      {"a.test.", "an empty label"},
      {"-lead.test", R"(a label begins or ends with "-")"},
      {"trail-.test", R"(a label begins or ends with "-")"},
      {"cr\r.test", chars},
      {std::string("nul\0.test", 9), chars},
      {"::1", chars},
      {"0x7f.1", "an IP address, not a name"},
      {label63 + ".test", ""},
      {"Ok-1.a.test", ""},
      {"x.y", ""},
  };
  Site site;
  // Both lists are compared in order. Written names come back sorted, so the rows with an empty
  // reason must stand in sorted order in the table (a…, Ok-1, x.y); skipped names come back in the
  // order of the site's list.
  std::vector<std::string> written;
  std::vector<SkippedDomain> skipped;
  for (const auto& c : cases) {
    site.domains.push_back(c.domain);
    if (c.reason.empty()) {
      written.push_back(c.domain);
    } else {
      skipped.push_back({c.domain, c.reason});
    }
  }
  site.domains.push_back("LOCALHOST");  // listed once, as first written
  auto names = UniqueDomains(Config{.sites = {site}});
  EXPECT_EQ(names.domains, written);
  // An ASSERT, because the loop below indexes names.skipped by the expected size and would read
  // past the end of a shorter list.
  ASSERT_EQ(names.skipped.size(), skipped.size());
  for (size_t i = 0; i < skipped.size(); ++i) {
    EXPECT_EQ(names.skipped[i].domain, skipped[i].domain);
    EXPECT_EQ(names.skipped[i].reason, skipped[i].reason) << skipped[i].domain;
  }
}

TEST(Config, LoadsOnlyItsKeys) {
  testing::TempDir dir;
  fs::path file = dir.path() / "Zentrova.yaml";
  // The theme, the webservers and the ids are there to be passed over: a key the helper does not
  // use must not make the load fail.
  WriteText(file,
            "preferences:\n  approot: /srv/zentrova\n  theme: dark\n"
            "webservers:\n  - id: w1\n"
            "sites:\n"
            "  - id: s1\n    domains: [one.test, Two.test]\n    ssl:\n      enabled: true\n"
            "  - id: s2\n    domains:\n      - 42\n"
            "  - id: s3\n");
  auto config = LoadConfig(file);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->app_root, "/srv/zentrova");
  ASSERT_EQ(config->sites.size(), 3u);
  EXPECT_EQ(config->sites[0].domains, (std::vector<std::string>{"one.test", "Two.test"}));
  EXPECT_TRUE(config->sites[0].ssl_enabled);
  // The YAML number 42 is taken as the text "42", not refused for its type.
  EXPECT_EQ(config->sites[1].domains, std::vector<std::string>{"42"});
  EXPECT_FALSE(config->sites[1].ssl_enabled);
  // A site with neither domains nor ssl still counts as a site, with an empty list.
  EXPECT_TRUE(config->sites[2].domains.empty());

  // An empty file is a valid configuration without sites, not an error.
  WriteText(file, "");
  ASSERT_TRUE(LoadConfig(file));
  EXPECT_TRUE(LoadConfig(file)->sites.empty());
}

TEST(Config, LoadErrors) {
  testing::TempDir dir;
  fs::path file = dir.path() / "Zentrova.yaml";
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"sites: {a: 1}\n", "yaml: line 1: cannot decode sites as a list"},
      {"sites:\n  - domains: one.test\n", "yaml: line 2: cannot decode sites[0].domains as a list"},
      {"sites:\n  - ssl:\n      enabled: maybe\n",
       "yaml: line 3: cannot decode sites[0].ssl.enabled as a boolean"},
      {"preferences: [1]\n", "yaml: line 1: cannot decode preferences as a mapping"},
      // The text itself is never quoted.
      {"sites:\n  - domains: [\"a\\qs3cret.test\"]\n", "yaml: line 2: unknown escape character"},
      {"sites: [\n", "yaml: line 2: end of sequence flow not found"},
  };
  for (const auto& c : cases) {
    WriteText(file, c.text);
    auto config = LoadConfig(file);
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().message(), c.want);
  }
  auto missing = LoadConfig(dir.path() / "none.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + (dir.path() / "none.yaml").string() + ": no such file or directory");
}

TEST(Config, ResolveConfigPath) {
  testing::TempDir dir;
  // The search goes through agent, b, a and the temporary directory itself. The program file is
  // not created; its path is enough.
  fs::path exe = dir.path() / "a" / "b" / "agent" / "zentrova-hosts";
  fs::create_directories(exe.parent_path());

  auto none = ResolveConfigPath("", exe);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Zentrova.yaml not found (use --config to specify)");

  // The fourth folder (the executable's, then three above) is still searched.
  WriteText(dir.path() / "Zentrova.yaml", "");
  EXPECT_EQ(ResolveConfigPath("", exe).value(), dir.path() / "Zentrova.yaml");
  WriteText(dir.path() / "a" / "b" / "Zentrova.yaml", "");
  // Both files exist now, and the one nearer to the executable wins.
  EXPECT_EQ(ResolveConfigPath("", exe).value(), dir.path() / "a" / "b" / "Zentrova.yaml");

  // A flag that names a missing file fails, even with a file found by search.
  auto flagged = ResolveConfigPath(" " + dir.path().string() + "/x/../none.yaml", exe);
  ASSERT_FALSE(flagged);
  // The path is cleaned but not trimmed: "x/.." is gone from the message although no x exists, and
  // the leading blank is still there.
  EXPECT_EQ(flagged.error().message(),
            "config not found: " + std::string(" ") + dir.path().string() + "/none.yaml");
  EXPECT_EQ(ResolveConfigPath(dir.path().string() + "/a/./b/Zentrova.yaml", exe).value(),
            dir.path() / "a" / "b" / "Zentrova.yaml");

  // With no flag and no executable path there is no folder to search from, so the cause is passed
  // on behind a prefix.
  Result<fs::path> no_exe = Fail(ErrorKind::kInternal, "readlink /proc/self/exe: gone");
  EXPECT_EQ(ResolveConfigPath("", no_exe).error().message(),
            "cannot resolve executable path: readlink /proc/self/exe: gone");
}

// Works on the text alone: ".." removes the folder before it, so "/a/b/../c/" becomes "/a/c", and
// doubled or trailing slashes go, except for the root's own.
TEST(Config, CleanPath) {
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("/a/b/../c/"), "/a/c");
  EXPECT_EQ(CleanPath("a/./b//c"), "a/b/c");
  EXPECT_EQ(CleanPath("/"), "/");
}

TEST(Trust, CAPath) {
  Config config;
  // With app_root empty, the configuration file's folder takes its place.
  EXPECT_EQ(ZentrovaCAPath(config, "/r/Zentrova.yaml"), "/r/certs/ca/zentrova-root-ca.pem");
  // Blanks around the value and the trailing slash must go, or they would end up inside the
  // certificate's path.
  config.app_root = "  /srv/z/ ";
  EXPECT_EQ(ResolveAppRoot(config, "/r/Zentrova.yaml"), "/srv/z");
  EXPECT_EQ(ZentrovaCAPath(config, "/r/Zentrova.yaml"), "/srv/z/certs/ca/zentrova-root-ca.pem");
}

TEST(Status, ExactForm) {
  RunStatus full;
  full.run_id = "r<1>";
  full.config_path = "/r/Zentrova.yaml";
  full.started_at = "2026-01-02T03:04:05.5Z";
  full.finished_at = "2026-01-02T03:04:06Z";
  full.ok = true;
  full.warnings = {"w1"};
  full.browser_trust = {"/home/u/.pki/nssdb: added"};
  full.domains = {"a.test", "b.test"};
  full.skipped = {{"a\nb.test", "why"}, {"localhost", "one label"}};
  full.hosts_path = "/etc/hosts";
  // Set by hand because a fresh RunStatus holds 1; the 0 must still be written, not left out as
  // empty.
  full.exit_code = 0;
  full.environment = "linux/amd64";
  EXPECT_EQ(EncodeStatus(full),
            "{\n"
            "  \"runId\": \"r\\u003c1\\u003e\",\n"
            "  \"mode\": \"refresh\",\n"
            "  \"configPath\": \"/r/Zentrova.yaml\",\n"
            "  \"startedAt\": \"2026-01-02T03:04:05.5Z\",\n"
            "  \"finishedAt\": \"2026-01-02T03:04:06Z\",\n"
            "  \"ok\": true,\n"
            "  \"warnings\": [\n"
            "    \"w1\"\n"
            "  ],\n"
            "  \"browserTrust\": [\n"
            "    \"/home/u/.pki/nssdb: added\"\n"
            "  ],\n"
            "  \"domains\": [\n"
            "    \"a.test\",\n"
            "    \"b.test\"\n"
            "  ],\n"
            "  \"skipped\": [\n"
            "    {\n"
            "      \"domain\": \"a\\nb.test\",\n"
            "      \"reason\": \"why\"\n"
            "    },\n"
            "    {\n"
            "      \"domain\": \"localhost\",\n"
            "      \"reason\": \"one label\"\n"
            "    }\n"
            "  ],\n"
            "  \"hostsPath\": \"/etc/hosts\",\n"
            "  \"exitCode\": 0,\n"
            "  \"environment\": \"linux/amd64\"\n"
            "}");

  // Empty texts and lists are left out, but mode, ok and exitCode stay. Neither ok nor exit_code
  // is set here, so a status reads as a failure until a run marks it as a success.
  RunStatus failed;
  failed.started_at = "t";
  failed.error = "config not found: /x";
  EXPECT_EQ(EncodeStatus(failed),
            "{\n"
            "  \"mode\": \"refresh\",\n"
            "  \"startedAt\": \"t\",\n"
            "  \"ok\": false,\n"
            "  \"error\": \"config not found: /x\",\n"
            "  \"exitCode\": 1\n"
            "}");
}

TEST(Status, Path) {
  // Beside the program at first; with the program's path unknown, a bare name in the working
  // directory. StatusPathIn gives the place RunRefresh switches to once the configuration's
  // account is known.
  EXPECT_EQ(StatusPath(fs::path("/r/agent/zentrova-hosts")), "/r/agent/hosts_last_run.json");
  EXPECT_EQ(StatusPath(Fail(ErrorKind::kInternal, "x")), "hosts_last_run.json");
  EXPECT_EQ(StatusPathIn("/home/u/Zentrova/Zentrova.yaml"),
            "/home/u/Zentrova/agent/hosts_last_run.json");
}

TEST(CommandLine, FlagsAnywhere) {
  struct Case {
    std::vector<std::string> args;
    CommandLine want;
  };
  // One dash or two, "=value" or the next word, before or after the command: these mean the same.
  // The command is trimmed and lower-cased, and a word after it is ignored. A lone "-" can be a
  // flag's value, and "--" ends the flags, which makes "-h" a command.
  const Case cases[] = {
      {{}, {}},
      {{"refresh", "--config", "/c.yaml"}, {.config = "/c.yaml", .command = "refresh"}},
      {{"--config", "/c.yaml", "refresh"}, {.config = "/c.yaml", .command = "refresh"}},
      {{"-config=/c.yaml", "REFRESH"}, {.config = "/c.yaml", .command = "refresh"}},
      {{" Refresh ", "--runid", "7", "-no-flushdns"},
       {.run_id = "7", .no_flush = true, .command = "refresh"}},
      {{"--no-flushdns=false", "task-install", "extra"}, {.command = "task-install"}},
      {{"--config", "-", "x"}, {.config = "-", .command = "x"}},
      {{"--", "-h"}, {.command = "-h"}},
      {{"--runid=", "help"}, {.command = "help"}},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    auto got = ParseCommandLine(c.args, err);
    // -1 lies outside the real exit codes and means that parsing did not end the run; help and
    // flag errors give 0 or 2 instead.
    EXPECT_EQ(got.exit_code, -1) << err.str();
    EXPECT_EQ(got.line.config, c.want.config);
    EXPECT_EQ(got.line.run_id, c.want.run_id);
    EXPECT_EQ(got.line.no_flush, c.want.no_flush);
    EXPECT_EQ(got.line.command, c.want.command);
  }
}

TEST(CommandLine, FlagErrors) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string first_line;
  };
  // Messages name a flag with one dash however it was typed, but a malformed one is repeated as it
  // stood. Asking for help through a flag gives 0, a mistake 2.
  const Case cases[] = {
      {{"--verbose"}, 2, "flag provided but not defined: -verbose"},
      {{"refresh", "--config"}, 2, "flag needs an argument: -config"},
      {{"---config=x"}, 2, "bad flag syntax: ---config=x"},
      {{"--no-flushdns=maybe"}, 2, "invalid boolean value \"maybe\" for -no-flushdns: parse error"},
      {{"refresh", "-h"}, 0, "Usage of zentrova-hosts:"},
      {{"--help"}, 0, "Usage of zentrova-hosts:"},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    auto got = ParseCommandLine(c.args, err);
    EXPECT_EQ(got.exit_code, c.exit_code) << c.first_line;
    EXPECT_EQ(err.str().substr(0, err.str().find('\n')), c.first_line);
    // The usage text follows an error as well, not just a request for help.
    EXPECT_NE(err.str().find("  -config string\n    \tPath to Zentrova.yaml"), std::string::npos);
  }
}

TEST(CommandLine, HelpAndUnknownWords) {
  const std::string help =
      "zentrova-hosts\n\nUsage:\n"
      "  zentrova-hosts refresh [--config PATH] [--runid ID] [--no-flushdns]\n\n"
      "Notes:\n"
      "  - Reads Zentrova.yaml, builds a Zentrova block in the hosts file.\n"
      "  - Writes a status JSON file next to the executable (e.g. "
      "<Zentrova>/agent/hosts_last_run.json).\n\n"
      "Exit codes:\n  0 = success\n  5 = access denied / requires admin\n  1 = other failure\n\n";
  // After "--" the word "-h" reaches Main as a command, so the help goes to standard output; as a
  // flag it would print the usage to the error stream.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"help"}, {"HELP"}, {"--", "-h"}, {"--", "--help"}}) {
    std::ostringstream out, err;
    EXPECT_EQ(Main(args, out, err), 0);
    EXPECT_EQ(out.str(), help);
    EXPECT_EQ(err.str(), "");
  }
  std::ostringstream out, err;
  // The message shows the word lower-cased, as the parser left it. The help still goes to standard
  // output, apart from the error.
  EXPECT_EQ(Main({"Refresh-now"}, out, err), 2);
  EXPECT_EQ(err.str(), "unknown command: refresh-now\n\n");
  EXPECT_EQ(out.str(), help);
}

}  // namespace
}  // namespace zentrova::hosts
