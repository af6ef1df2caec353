// The built shim run as a process from folders of a root: the installed one
// (zentrova-install places the shim in cli/ and lays out PHP and Node in
// bin/) with nested sites and an ambiguous pair, and hand-made roots for the
// root search, Corepack with fake programs and Composer from a loopback
// peer.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config_file.h"
#include "platform/file_io.h"
#include "platform/php_files.h"
#include "platform/process.h"
#include "runtimes/binary.h"
#include "testing/agent_process.h"
#include "testing/http_peer.h"
#include "testing/test_support.h"

namespace zentrova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadText;
using testing::WriteText;

// What one run of the shim gave. A normal end leaves the exit code in `code`, an end by a signal
// the negated signal number, so SIGTERM (15) is kept as -15. The default -1 stays when the program
// could not be run, and `err` then starts with "run failed: ".
struct Outcome {
  std::string out;
  std::string err;
  int code = -1;
};

// Runs the shim in `cwd` with PATH=/usr/bin:/bin and `env` besides, as
// `user` (its own groups only) when one is named.
Outcome RunZova(const fs::path& zova, const fs::path& cwd, const std::vector<std::string>& args,
                const std::vector<std::string>& env = {}, const std::string& user = "") {
  platform::SpawnOptions options;
  options.program = zova;
  options.args = args;
  options.work_dir = cwd;
  options.user = user;
  // The base PATH is written out because expected outputs spell it: the rows that print Node's
  // PATH want the runtime's folder followed by exactly ":/usr/bin:/bin". The entries of `env` are
  // added after it.
  options.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  options.env->insert(options.env->end(), env.begin(), env.end());
  auto ran = platform::RunCommand(options, 60s);
  // A failed start becomes an ordinary result instead of a test failure here, so the caller's
  // comparison of `err` and `code` shows it together with its own context. This also lets the
  // function be called from threads that only store the result.
  if (!ran) return {.err = "run failed: " + ran.error().message()};
  return {ran->out, ran->err, ran->status.signaled() ? -ran->status.signal : ran->status.code};
}

// Missing parent folders are created first. The mode ends as 0755, not just owner-executable,
// because a fake program may be run as another account: a shell script needs the read bit as well
// as the execute bit for that.
void MakeExecutable(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  WriteText(path, text);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// Gives the digest as lower-case hex, high half of each byte first: 0xa3 gives 'a' (0xa3 >> 4 is
// 10) and then '3'. The 32 bytes of SHA-256 make 64 characters, the form the digest variables take
// and the form the shim's mismatch message is compared with.
std::string Sha256Hex(std::string_view data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(data.data(), data.size(), sum, &size, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += kDigits[sum[i] >> 4];
    out += kDigits[sum[i] & 0xf];
  }
  return out;
}

// Names of the entries directly in `dir`. Hidden files are included, so a comparison with an exact
// list also catches a leftover temporary file. The iterator throws when the folder does not exist,
// so even an expected empty list shows that the folder is there.
std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  // The iterator's order is unspecified; the callers compare with lists written in sorted order.
  std::sort(names.begin(), names.end());
  return names;
}

// The help text of a shim in `cli`.
std::string HelpFor(const fs::path& cli) {
  // Tests compare this text with the shim's output as a whole, so a change to the wording or
  // spacing of the help has to be made here too. The one variable part is the path of
  // composer.phar, which follows the folder the shim lies in.
  return "Zentrova CLI\n"
         "\n"
         "Usage:\n"
         "  zova php <args...>            Run site-scoped PHP (resolved from current directory)\n"
         "  zova php -v\n"
         "  zova which php|node          Show which PHP/Node would run for current directory\n"
         "  zova composer <args...>      Run Composer using the site-scoped PHP\n"
         "  zova php composer <args...>  Alias of \"zova composer\"\n"
         "\n"
         "  zova node <args...>           Run the site's assigned Node version\n"
         "  zova npm <args...>            Run npm (bundled with the site's Node version)\n"
         "  zova npx <args...>            Run npx\n"
         "  zova corepack <args...>       Run Corepack\n"
         "  zova yarn <args...>           Run Yarn (via Corepack, enabled on first use)\n"
         "  zova pnpm <args...>           Run pnpm (via Corepack, enabled on first use)\n"
         "\n"
         "Notes:\n"
         "  - Run these commands from inside a Zentrova site folder.\n"
         "  - For Composer, place composer.phar next to zova:\n"
         "      " +
         (cli / "composer.phar").string() +
         "\n"
         "  - Node/npm/npx/corepack/yarn/pnpm are resolved per-site (assign a Node\n"
         "    version to the site in the Zentrova UI first). These never touch any\n"
         "    Node/npm you already have installed globally.\n"
         "  - If the same folder is served by two sites (e.g. two domains on different\n"
         "    PHP versions), zova can't guess which one you mean. Put env1/env2 before\n"
         "    the command to pick explicitly (zova will list the options), e.g.:\n"
         "      zova env2 php -v\n"
         "\n";
}

// Shared tail of the message; each command puts its own prefix before it, such as "zova which php:
// ".
const std::string kNoSite =
    "no Zentrova site matched current directory (cd into a site folder under Zentrova)";

// Checks the expected text itself, without running the shim. The other tests tie the shim's real
// output to the same text.
TEST(ZovaHelpTest, DescriptionsStartInTheirColumns) {
  std::istringstream lines(HelpFor("/opt/zentrova/cli"));
  std::string line;
  while (std::getline(lines, line)) {
    // "  zova " is 7 characters, so the search for two spaces starts after the indent. A command
    // line without a description, such as "  zova php -v", has no such gap and is skipped, and the
    // examples in the notes are indented deeper and do not match the prefix.
    if (!line.starts_with("  zova ") || line.find("  ", 7) == std::string::npos) continue;
    // The column counts from 1. "  zova php <args...>" is 20 characters and 12 spaces follow, so
    // the description has index 32 and column 33. "  zova which php|node" is 21 characters with 10
    // spaces after it, which gives index 31 and column 32.
    const size_t column = line.find_first_not_of(' ', line.find("  ", 7)) + 1;
    const bool short_column = line.starts_with("  zova which") ||
                              line.starts_with("  zova composer") ||
                              line.starts_with("  zova php composer");
    EXPECT_EQ(column, short_column ? 32u : 33u) << line;
  }
}

// ---- the installed root ----

// A root laid out by the built installer, with sites written over its
// first-run configuration:
//   sites/alpha        Alpha   (web-a: the installed PHP)
//   sites/alpha/inner  Inner   (web-a, the installed Node)
//   sites/shared       Twin A  (web-a) and Twin B (no such web server)
//   sites/nophp        No PHP  (web-off: PHP turned off)
//   sites/gone         Gone    (web-gone: a PHP program that does not exist)
//   sites/app          App Apache (web-a) and App nginx (web-n: the same PHP
//                      and mail), both with the installed Node
class ZovaInstalledTest : public ::testing::Test {
 protected:
  // The order matters: the installer's list fills `php_` and `node_`, and Config() writes their
  // paths and versions into the sites. The configuration is written last so that it replaces the
  // one the installer left.
  void SetUp() override {
    root_ = dir_.path() / "root";
    auto list = testing::RunInstaller(ZENTROVA_INSTALL_BINARY, root_);
    php_ = testing::RuntimeOf(list, "php");
    node_ = testing::RuntimeOf(list, "node");
    zova_ = root_ / "cli" / "zova";
    // These folders serve as working directories, so they must exist before the shim is started in
    // them. sites/stray/deep is named by no site in Config() and is there for the climb out of a
    // folder without one.
    for (const char* sub : {"sites/alpha/src", "sites/alpha/inner/src", "sites/shared/x",
                            "sites/nophp", "sites/gone", "sites/stray/deep", "sites/app/public"}) {
      fs::create_directories(root_ / sub);
    }
    WriteText(root_ / "Zentrova.yaml", Config());
  }

  // Several paths are spelled oddly on purpose of comparison: a trailing slash on Inner and App
  // Apache, "//sites/./shared" for Twin A, and a slash after App nginx's Node folder. The tests
  // expect these to count as the same folders as the plain spellings. Twin B and App nginx also
  // come before their partners here, while the shim is expected to list the partners first, so
  // file order does not decide the numbering.
  std::string Config() const {
    const std::string r = root_.string();
    return "preferences:\n"
           "  approot: " +
           r +
           "\n"
           "sites:\n"
           "  - id: alpha\n    name: Alpha\n    path: " +
           r +
           "/sites/alpha\n"
           "    domains: [alpha.test]\n    webServerId: web-a\n"
           "  - id: inner\n    name: Inner\n    path: " +
           r +
           "/sites/alpha/inner/\n"
           "    domains: [inner.test]\n    webServerId: web-a\n"
           "    node:\n      enabled: true\n      rootDir: " +
           node_.root_dir +
           "\n"
           "      version: " +
           node_.version +
           "\n"
           "  - id: twin-b\n    name: Twin B\n    path: " +
           r +
           "/sites/shared\n"
           "    domains: [b.test]\n    webServerId: web-none\n"
           "  - id: twin-a\n    name: Twin A\n    path: " +
           r +
           "//sites/./shared\n"
           "    domains: [a.test]\n    webServerId: web-a\n"
           "  - id: app-nginx\n    name: App nginx\n    path: " +
           r +
           "/sites/app\n"
           "    domains: [app-n.test]\n    webServerId: web-n\n"
           "    node:\n      enabled: true\n      rootDir: " +
           node_.root_dir +
           "/\n"
           "  - id: app-apache\n    name: App Apache\n    path: " +
           r +
           "/sites/app/\n"
           "    domains: [app-a.test]\n    webServerId: web-a\n"
           "    node:\n      enabled: true\n      rootDir: " +
           node_.root_dir +
           "\n"
           "  - id: nophp\n    name: No PHP\n    path: " +
           r +
           "/sites/nophp\n"
           "    domains: [nophp.test]\n    webServerId: web-off\n"
           "  - id: gone\n    name: Gone\n    path: " +
           r +
           "/sites/gone\n"
           "    domains: [gone.test]\n    webServerId: web-gone\n"
           "webServers:\n"
           "  - id: web-a\n    mailServerId: mail-a\n    php:\n      enabled: true\n"
           "      binPath: " +
           php_.executable +
           "\n"
           "      version: " +
           php_.version +
           "\n"
           "  - id: web-n\n    mailServerId: mail-a\n    php:\n      enabled: true\n"
           "      binPath: " +
           php_.executable +
           "\n"
           "      version: " +
           php_.version +
           "\n"
           "  - id: web-off\n    php:\n      enabled: false\n      binPath: " +
           php_.executable +
           "\n"
           "  - id: web-gone\n    php:\n      enabled: true\n      binPath: " +
           r + "/bin/php-gone/php\n      version: '9.9'\n" +
           "mailServers:\n  - id: mail-a\n    smtpPort: 2525\n";
  }

  testing::TempDir dir_;
  fs::path root_;
  fs::path zova_;
  // Taken from the installer's own list, so the expected paths and versions follow the runtimes
  // that were really laid out and need no edit when those change.
  runtimes::Binary php_;
  runtimes::Binary node_;
};

TEST_F(ZovaInstalledTest, InstallerPlacesTheShim) {
  // Compares the contents byte for byte with the built program.
  EXPECT_EQ(ReadText(zova_), ReadText(ZENTROVA_ZOVA_BINARY));
  // The mask keeps the permission bits and drops the file type, so the comparison is with the mode
  // alone.
  EXPECT_EQ(fs::status(zova_).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  // A second installation keeps the same file.
  const auto before = testing::StateOf(zova_);
  (void)testing::RunInstaller(ZENTROVA_INSTALL_BINARY, root_);
  // An unchanged inode means the file was not replaced by a new one; equal contents alone would
  // not show that.
  EXPECT_EQ(testing::StateOf(zova_).inode, before.inode);
}

// Runs one command per row and compares both streams and the exit code in full. Errors the shim
// reports itself end with 2, a program that cannot be executed with 1, and a tool that ran passes
// on its own end. An unknown command prints the help on stdout as well as its one line on stderr.
TEST_F(ZovaInstalledTest, CommandTable) {
  const std::string r = root_.string();
  const std::string v = php_.version;
  // Also expected for "env5 which php" in the same folder: where a single site matches, the
  // selector has nothing to choose and its number is not checked.
  const std::string which_alpha = "Zentrova root: " + r + "\nCWD: " + r +
                                  "/sites/alpha/src\nMatched site: Alpha\nPHP: " + php_.executable +
                                  "\nPHP version: " + v + "\n";
  // Builds the message for a folder whose sites differ in PHP. The last line always names "env2
  // php -v"; the Node message in the rows below ends in the command that was typed instead, so it
  // is written out there.
  auto ambiguous = [&](const std::string& folder, const std::vector<std::string>& rows) {
    std::string text =
        "zova: multiple sites match this folder \u2014 cannot pick a PHP version "
        "automatically.\n  folder: " +
        folder + "\n";
    for (const auto& row : rows) text += row + "\n";
    return text +
           "Use env1, env2, ... before the command to pick which one, e.g.: zova env2 php -v\n";
  };
  // Twin B names a web server that is not in the configuration, so its PHP shows as unknown. That
  // is enough to make the pair ambiguous, although only Twin A could run.
  const std::string twins = ambiguous(
      r + "/sites/shared", {"  [1] Twin A  (domains: a.test, php: " + v + ")  -> run with env1",
                            "  [2] Twin B  (domains: b.test, php: unknown)  -> run with env2"});
  // Selectors count from 1, so env0 is no selector and falls through to the unknown commands.
  const std::string unknown_env0 = "zova: unknown command: env0\n";
  // The help names this installation's cli folder.
  const std::string kHelp = HelpFor(root_ / "cli");

  // One call and its full result. `code` follows Outcome, so a negative number is a signal.
  struct Row {
    std::string cwd;  // below the root
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int code;
  };
  // Selectors are tried in several spellings: ENV1 is accepted in capitals and env02 means 2, but
  // env2x is an unknown command, as is PHP in capitals. A number above the matches is refused, so
  // env3 fails for the two twins, yet a help request wins over that check. In the long list from
  // sites/stray/deep the order is that of the domains, a.test, alpha.test, app-a.test and so on,
  // not that of the names or of the file. Gone shows 9.9, which is the configured version, as its
  // program does not exist.
  const std::vector<Row> rows = {
      // Help forms, before anything is looked up.
      {"sites/alpha/src", {}, kHelp, "", 0},
      {"sites/alpha/src", {"help"}, kHelp, "", 0},
      {"sites/alpha/src", {"/?"}, kHelp, "", 0},
      {"sites/alpha/src", {"-H"}, kHelp, "", 0},
      {"sites/alpha/src", {" --help "}, kHelp, "", 0},
      {"sites/shared", {"env3"}, kHelp, "", 0},
      {"sites/shared", {"env3", "--help"}, kHelp, "", 0},
      // The site of the folder, nested sites and the climb.
      {"sites/alpha/src", {"which", "php"}, which_alpha, "", 0},
      {"sites/alpha/inner/src",
       {"which", "php"},
       "Zentrova root: " + r + "\nCWD: " + r +
           "/sites/alpha/inner/src\nMatched site: Inner\nPHP: " + php_.executable +
           "\nPHP version: " + v + "\n",
       "",
       0},
      {"sites/alpha/inner",
       {"which", "node"},
       "Zentrova root: " + r + "\nCWD: " + r +
           "/sites/alpha/inner\nMatched site: Inner\nNode root: " + node_.root_dir +
           "\nNode version: " + node_.version + "\n",
       "",
       0},
      // The folder of a site that holds another site: both match. They run
      // the same PHP, the first is taken; their Node differs.
      {"sites/alpha",
       {"which", "php"},
       "Zentrova root: " + r + "\nCWD: " + r + "/sites/alpha\nMatched site: Alpha\nPHP: " +
           php_.executable + "\nPHP version: " + v + "\n",
       "",
       0},
      {"sites/alpha",
       {"npm", "-v"},
       "",
       "zova: multiple sites match this folder \u2014 cannot pick a Node version "
       "automatically.\n  folder: " +
           r +
           "/sites/alpha\n"
           "  [1] Alpha  (domains: alpha.test, node: none)  -> run with env1\n"
           "  [2] Inner  (domains: inner.test, node: " +
           node_.version +
           ")  -> run with env2\n"
           "Use env1, env2, ... before the command to pick which one, e.g.: zova env2 npm -v\n",
       2},
      // One application on two web servers with the same PHP and Node.
      {"sites/app/public",
       {"php", "-r", "echo PHP_VERSION, ' ', ini_get('smtp_port');"},
       v + " 2525",
       "",
       0},
      {"sites/app/public",
       {"which", "node"},
       "Zentrova root: " + r + "\nCWD: " + r +
           "/sites/app/public\nMatched site: App Apache\nNode root: " + node_.root_dir + "\n",
       "",
       0},
      {"sites/app/public",
       {"node", "-e", "console.log(process.version)"},
       "v" + node_.version + "\n",
       "",
       0},
      {"sites/app/public",
       {"env2", "which", "php"},
       "Zentrova root: " + r + "\nCWD: " + r + "/sites/app/public\nMatched site: App nginx\nPHP: " +
           php_.executable + "\nPHP version: " + v + "\n",
       "",
       0},
      // The ambiguous pair (one site has no web server) and the selectors.
      {"sites/shared", {"php", "-v"}, "", twins, 2},
      {"sites/shared",
       {"which", "node"},
       "",
       "zova which node: no Node version assigned to site: Twin A\n",
       2},
      {"sites/shared", {"frobnicate"}, kHelp, "zova: unknown command: frobnicate\n", 2},
      {"sites/shared", {"env3", "php", "-v"}, "", "zova env3: only 2 sites match this folder\n", 2},
      {"sites/shared/x",
       {"ENV1", "which", "php"},
       "Zentrova root: " + r + "\nCWD: " + r + "/sites/shared/x\nMatched site: Twin A\nPHP: " +
           php_.executable + "\nPHP version: " + v + "\n",
       "",
       0},
      {"sites/shared",
       {"env02", "php", "-v"},
       "",
       "zova php: web server not found for site: Twin B\n",
       2},
      {"sites/alpha/src", {"env5", "which", "php"}, which_alpha, "", 0},
      {"sites/alpha/src", {"env0", "php", "-v"}, kHelp, unknown_env0, 2},
      {"sites/alpha/src", {"env2x", "php"}, kHelp, "zova: unknown command: env2x\n", 2},
      {"sites/alpha/src", {"PHP", "-v"}, kHelp, "zova: unknown command: PHP\n", 2},
      // A folder below the sites folder that belongs to no site climbs to
      // the sites folder, which holds every site.
      {"sites/stray/deep",
       {"which", "php"},
       "",
       ambiguous(r + "/sites/stray/deep",
                 {"  [1] Twin A  (domains: a.test, php: " + v + ")  -> run with env1",
                  "  [2] Alpha  (domains: alpha.test, php: " + v + ")  -> run with env2",
                  "  [3] App Apache  (domains: app-a.test, php: " + v + ")  -> run with env3",
                  "  [4] App nginx  (domains: app-n.test, php: " + v + ")  -> run with env4",
                  "  [5] Twin B  (domains: b.test, php: unknown)  -> run with env5",
                  "  [6] Gone  (domains: gone.test, php: 9.9)  -> run with env6",
                  "  [7] Inner  (domains: inner.test, php: " + v + ")  -> run with env7",
                  "  [8] No PHP  (domains: nophp.test, php: unknown)  -> run with env8"}),
       2},
      // Outside the sites folder: no site.
      {"bin", {"php", "-v"}, "", "zova php: " + kNoSite + "\n", 2},
      {"bin", {"composer", "install"}, "", "zova composer: " + kNoSite + "\n", 2},
      {"bin", {"which", "php"}, "", "zova which php: " + kNoSite + "\n", 2},
      {"bin", {"node", "-v"}, "", "zova node: " + kNoSite + "\n", 2},
      {"bin", {"which"}, "Usage: zova which php|node\n", "", 0},
      {"sites/alpha/src", {"which", "help"}, "Usage: zova which php|node\n", "", 0},
      {"sites/alpha/src",
       {"which", "PHP"},
       "",
       "zova which: only 'php' or 'node' are supported\n",
       2},
      {"sites/alpha/src",
       {"which", "node"},
       "",
       "zova which node: no Node version assigned to site: Alpha\n",
       2},
      {"sites/alpha/src",
       {"npm", "-v"},
       "",
       "zova npm: no Node version assigned to site: Alpha\n",
       2},
      {"sites/nophp",
       {"php", "-v"},
       "",
       "zova php: PHP is disabled or missing for site web server: No PHP\n",
       2},
      {"sites/gone",
       {"php", "-v"},
       "",
       "zova: failed to run: exec " + r + "/bin/php-gone/php: no such file or directory\n",
       1},
      // The tools themselves: exit codes, the folder, Node's PATH. The tool
      // is the process the caller started: a signal it gets ends it as such.
      {"sites/alpha/inner", {"node", "-e", "process.kill(process.pid, 'SIGTERM')"}, "", "", -15},
      {"sites/alpha/src", {"php", "-r", "exit(3);"}, "", "", 3},
      {"sites/alpha/src",
       {"php", "-r", "echo getcwd(), ' ', $argv[1];", "x y"},
       r + "/sites/alpha/src x y",
       "",
       0},
      {"sites/alpha/inner",
       {"node", "-e", "console.log(process.version, process.env.PATH); process.exit(4)"},
       "v" + node_.version + " " + node_.root_dir + ":/usr/bin:/bin\n",
       "",
       4},
  };
  // Taken before the first row, so one comparison after the loop covers the whole table.
  const auto config_before = testing::StateOf(root_ / "Zentrova.yaml");
  // The checks in the loop are EXPECT and not ASSERT, so a failing row does not hide those after
  // it. The index and the command are printed with each failure because the rows share these same
  // three checks.
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const Outcome got = RunZova(zova_, root_ / row.cwd, row.args);
    std::string shown = row.cwd + ":";
    for (const auto& a : row.args) shown += " " + a;
    EXPECT_EQ(got.out, row.out) << "row " << i << " " << shown;
    EXPECT_EQ(got.err, row.err) << "row " << i << " " << shown;
    EXPECT_EQ(got.code, row.code) << "row " << i << " " << shown;
  }
  // The shim only reads the configuration.
  const auto config_after = testing::StateOf(root_ / "Zentrova.yaml");
  EXPECT_EQ(config_after.text, config_before.text);
  // The inode is compared besides the text, since a rewrite that puts a new file in place would
  // leave the text equal.
  EXPECT_EQ(config_after.inode, config_before.inode);
}

TEST_F(ZovaInstalledTest, SitePhpAndNpm) {
  const Outcome version = RunZova(zova_, root_ / "sites/alpha/src", {"php", "-v"});
  EXPECT_EQ(version.code, 0) << version.err;
  // The space after the version matters: without it an expected 8.1.2 would also accept 8.1.20.
  EXPECT_TRUE(version.out.starts_with("PHP " + php_.version + " ")) << version.out;
  // The php.ini and mail of the site's web server, nothing of the system's.
  const Outcome settings = RunZova(
      zova_, root_ / "sites/alpha/src",
      {"php", "-r",
       "echo php_ini_loaded_file(), '|', var_export(php_ini_scanned_files(), true), '|', "
       "ini_get('memory_limit'), '|', ini_get('smtp_port'), '|', ini_get('sendmail_path');"});
  // The four separators split five values. php_ini_scanned_files() gives false when no folder is
  // scanned for further ini files, and var_export makes that visible as "false", where a plain
  // echo would print nothing. The port 2525 comes from mail-a, which Alpha reaches through web-a,
  // and the sendmail command is built by the same helper with the same root and port.
  EXPECT_EQ(settings.out, (fs::path(php_.executable).parent_path() / "php.ini").string() +
                              "|false|512M|2525|" +
                              platform::PhpSendmailPath({.root = root_, .smtp_port = 2525}))
      << settings.err;

  const Outcome npm = RunZova(zova_, root_ / "sites/alpha/inner", {"npm", "--version"});
  EXPECT_EQ(npm.code, 0) << npm.err;
  // The installer's list gives Node's version but not npm's, so the test asks for success and some
  // output and compares no number.
  EXPECT_FALSE(npm.out.empty());
}

// Composer from a loopback peer, with its digest checked; the archives land
// in cli/ beside the shim.
TEST_F(ZovaInstalledTest, ComposerDownload) {
  // Small PHP programs stand in for the archives. They print their name and arguments, with
  // array_slice dropping the script's own path, so the output shows which archive ran and what
  // reached it. Exit code 5 tells the program's own end from the shim's 0, 1 and 2.
  const std::string composer2 =
      "<?php echo 'composer2 ', implode(' ', array_slice($argv, 1)), \"\\n\"; exit(5);\n";
  const std::string composer1 =
      "<?php echo 'composer1 ', implode(' ', array_slice($argv, 1)), \"\\n\";\n";
  testing::HttpPeer peer;
  peer.Serve("/2.8.10/composer.phar", 200, composer2);
  peer.Serve("/1.10.27/composer.phar", 200, composer1);
  // The order is relied on below: index 0 is the Composer 2 address and index 1 its digest, and
  // the failing cases copy the list and replace one of these.
  const std::vector<std::string> env = {
      "ZENTROVA_COMPOSER2_URL=" + peer.Url("/2.8.10/composer.phar"),
      "ZENTROVA_COMPOSER2_SHA256=" + Sha256Hex(composer2),
      "ZENTROVA_COMPOSER1_URL=" + peer.Url("/1.10.27/composer.phar"),
      "ZENTROVA_COMPOSER1_SHA256=" + Sha256Hex(composer1),
  };
  const fs::path site = root_ / "sites/alpha/src";
  const fs::path cli = root_ / "cli";
  const std::string downloading = "zova: downloading required composer ...\n";

  // Wrong digest, then a missing archive: nothing stays in cli/, exit 2.
  std::vector<std::string> wrong = env;
  // Has the length of a real digest, so the refusal comes from comparing it with the received
  // archive: the expected message quotes both values.
  wrong[1] = "ZENTROVA_COMPOSER2_SHA256=" + std::string(64, '0');
  Outcome got = RunZova(zova_, site, {"composer", "install"}, wrong);
  EXPECT_EQ(got.err, downloading + "zova composer: failed to download: download failed: " +
                         peer.Url("/2.8.10/composer.phar") + " has SHA-256 " +
                         Sha256Hex(composer2) + ", expected " + std::string(64, '0') + "\n");
  EXPECT_EQ(got.code, 2);
  EXPECT_EQ(Listing(cli), std::vector<std::string>{"zova"});

  std::vector<std::string> missing = env;
  missing[0] = "ZENTROVA_COMPOSER2_URL=" + peer.Url("/nothing/composer.phar");
  // The alias form is used here; the message still carries the "zova composer: " prefix.
  got = RunZova(zova_, site, {"php", "composer", "install"}, missing);
  EXPECT_EQ(got.err,
            downloading + "zova composer: failed to download: download failed: 404 Not Found\n");
  EXPECT_EQ(got.code, 2);
  EXPECT_EQ(Listing(cli), std::vector<std::string>{"zova"});

  // An archive over the size bound is refused while it arrives.
  peer.Serve("/huge/composer.phar", 200, std::string((16 << 20) + 1, 'x'));
  std::vector<std::string> huge = env;
  huge[0] = "ZENTROVA_COMPOSER2_URL=" + peer.Url("/huge/composer.phar");
  got = RunZova(zova_, site, {"composer", "install"}, huge);
  // The archive is (16 << 20) + 1 = 16777217 bytes, one over the bound named in the message.
  // `huge` still carries the digest of the small archive, which could not match either, so the
  // test looks for the size in the text to make sure that check stopped the download.
  EXPECT_TRUE(got.err.starts_with(downloading + "zova composer: failed to download: ")) << got.err;
  EXPECT_NE(got.err.find("larger than 16777216 bytes"), std::string::npos) << got.err;
  EXPECT_EQ(got.code, 2);
  EXPECT_EQ(Listing(cli), std::vector<std::string>{"zova"});

  // Several shims at once: each downloads into its own temporary file.
  std::vector<Outcome> racing(4);
  {
    // Leaving this block destroys the jthreads, which joins them, so the results are complete
    // before the next loop reads them. `racing` has its full size from the start and each thread
    // writes only its own slot, so no reference goes stale and no lock is needed.
    std::vector<std::jthread> threads;
    for (auto& slot : racing) {
      threads.emplace_back([&] { slot = RunZova(zova_, site, {"composer2", "--version"}, env); });
    }
  }
  for (const auto& r : racing) {
    EXPECT_EQ(r.out, "composer2 --version\n");
    EXPECT_EQ(r.code, 5) << r.err;
  }
  EXPECT_EQ(ReadText(cli / "composer.phar"), composer2);
  // No temporary file of the four runs may remain beside the finished archive.
  EXPECT_EQ(Listing(cli), (std::vector<std::string>{"composer.phar", "zova"}));

  // An archive in place is used as it is: no download.
  const int requests = peer.Requests("/2.8.10/composer.phar");
  // The request count was taken just before because the race above does not fix how many of its
  // shims downloaded. Equal counts before and after show that this run fetched nothing, and the
  // empty stderr shows that it announced no download either.
  got = RunZova(zova_, site, {"php", "composer", "install", "--no-dev"}, env);
  EXPECT_EQ(got.out, "composer2 install --no-dev\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.code, 5);
  EXPECT_EQ(peer.Requests("/2.8.10/composer.phar"), requests);

  // Composer 1 keeps its own archive beside the other.
  got = RunZova(zova_, site, {"php", "composer1", "self-update"}, env);
  EXPECT_EQ(got.out, "composer1 self-update\n");
  EXPECT_EQ(got.err, downloading);
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(Listing(cli), (std::vector<std::string>{"composer.phar", "composer1.phar", "zova"}));
  const auto received = peer.ReceivedFor("/1.10.27/composer.phar");
  // ASSERT, since the next line reads the first element. The header name is looked up in lower
  // case.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].headers.at("user-agent"), "Zentrova zova/1.0");
}

// The user's own shim run as another account than root's, who owns the
// installation (cli/ included) and wrote the configuration: once with a
// token, then without. The configuration must be readable again, and
// Composer, which cannot land in cli/, goes to a private folder of the
// user's, checked against its digest on every use.
TEST_F(ZovaInstalledTest, AnotherAccountAfterTheTokenWasRemoved) {
  const fs::path config_path = root_ / "Zentrova.yaml";
  // The configuration is read once and then written back changed, so sites and web servers stay as
  // Config() set them.
  auto doc = config::ReadConfigFile(config_path);
  ASSERT_TRUE(doc) << doc.error().message();
  // The order carries the test: the token is written first and the empty one last, which leaves
  // the file as it is after a token was removed.
  for (const char* token : {"s3cret", ""}) {
    doc->daemon.require_token = *token != '\0';
    doc->daemon.token = token;
    ASSERT_TRUE(config::WriteConfigFile(config_path, *doc));
    // With a token the file is for its owner alone (0600); without one it opens to others again
    // (0644). If the second write kept the narrow mode, the account used below could not read the
    // configuration and its first command would fail.
    EXPECT_EQ(testing::StateOf(config_path).mode, *token ? 0600u : 0644u) << token;
  }
  auto nobody = platform::AccountOwner("nobody");
  ASSERT_TRUE(nobody) << nobody.error().message();
  const fs::path home = dir_.path() / "home";
  fs::create_directories(home);
  // The shim creates its cache below this folder as that account, so the folder must belong to it.
  // Handing it over needs root's rights, and so does running the shim under another account.
  ASSERT_EQ(::chown(home.c_str(), nobody->user, nobody->group), 0);
  const fs::path site = root_ / "sites/alpha/src";
  // `env` is taken by value because HOME is added to it; the caller's list stays as it was and can
  // be used for the next run.
  auto as_nobody = [&](const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    env.push_back("HOME=" + home.string());
    return RunZova(zova_, site, args, env, "nobody");
  };

  Outcome got = as_nobody({"which", "php"});
  EXPECT_EQ(got.out, "Zentrova root: " + root_.string() + "\nCWD: " + site.string() +
                         "\nMatched site: Alpha\nPHP: " + php_.executable +
                         "\nPHP version: " + php_.version + "\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.code, 0);
  got = as_nobody({"php", "-r", "echo 'ran';"});
  EXPECT_EQ(got.out, "ran");
  EXPECT_EQ(got.code, 0) << got.err;

  const std::string composer2 =
      "<?php echo 'composer2 ', implode(' ', array_slice($argv, 1)), \"\\n\";\n";
  const std::string composer1 = "<?php echo 'composer1 ', $argv[1], \"\\n\";\n";
  testing::HttpPeer peer;
  peer.Serve("/c2/composer.phar", 200, composer2);
  peer.Serve("/c1/composer.phar", 200, composer1);
  const std::vector<std::string> env = {
      "ZENTROVA_COMPOSER2_URL=" + peer.Url("/c2/composer.phar"),
      "ZENTROVA_COMPOSER2_SHA256=" + Sha256Hex(composer2),
      "ZENTROVA_COMPOSER1_URL=" + peer.Url("/c1/composer.phar"),
      "ZENTROVA_COMPOSER1_SHA256=" + Sha256Hex(composer1),
  };
  const std::string downloading = "zova: downloading required composer ...\n";
  const std::string ran = "composer2 --version\n";
  // Where the archive is expected when XDG_CACHE_HOME is not set.
  const fs::path kept = home / ".cache/zentrova/composer";

  // A download whose digest is wrong leaves nothing, in cli/ or the user's
  // folder.
  std::vector<std::string> wrong = env;
  wrong[1] = "ZENTROVA_COMPOSER2_SHA256=" + std::string(64, '0');
  got = as_nobody({"composer", "--version"}, wrong);
  EXPECT_EQ(got.err, downloading + "zova composer: failed to download: download failed: " +
                         peer.Url("/c2/composer.phar") + " has SHA-256 " + Sha256Hex(composer2) +
                         ", expected " + std::string(64, '0') + "\n");
  EXPECT_EQ(got.code, 2);
  EXPECT_EQ(Listing(root_ / "cli"), std::vector<std::string>{"zova"});
  // The folder itself is there already, made by the failed attempt: Listing would throw if it were
  // missing.
  EXPECT_EQ(Listing(kept), std::vector<std::string>{});

  // Downloaded into the user's private folder, then used from there.
  got = as_nobody({"composer", "--version"}, env);
  EXPECT_EQ(got.out, ran);
  EXPECT_EQ(got.err, downloading);
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(Listing(root_ / "cli"), std::vector<std::string>{"zova"});
  EXPECT_EQ(Listing(kept), std::vector<std::string>{"composer.phar"});
  EXPECT_EQ(ReadText(kept / "composer.phar"), composer2);
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  // The mask includes the setuid, setgid and sticky bits, so the mode must be exactly 0700, closed
  // to other accounts.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, nobody->user);
  // The failed attempt above also asked for this address, so later checks compare with this count
  // and not with a fixed number.
  const int requests = peer.Requests("/c2/composer.phar");
  got = as_nobody({"php", "composer", "--version"}, env);
  EXPECT_EQ(got.out, ran);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(peer.Requests("/c2/composer.phar"), requests);

  // A copy that no longer has the pinned digest is never run: it is
  // downloaded again.
  WriteText(kept / "composer.phar", "<?php echo 'changed';\n");
  got = as_nobody({"composer2", "--version"}, env);
  EXPECT_EQ(got.out, ran);
  EXPECT_EQ(got.err, downloading);
  // Exactly one more request: the changed copy was noticed and replaced, and the line after this
  // shows that the right contents were stored again.
  EXPECT_EQ(peer.Requests("/c2/composer.phar"), requests + 1);
  EXPECT_EQ(ReadText(kept / "composer.phar"), composer2);

  // $XDG_CACHE_HOME, when set, is the user's cache.
  const fs::path xdg = home / "xdg";
  // The lambda is called at once and returns a copy of `env` with the one extra entry, so the
  // shared list stays free of it. as_nobody still adds HOME, so both variables are set and the
  // first one has to win.
  got = as_nobody({"composer1", "install"}, [&] {
    auto e = env;
    e.push_back("XDG_CACHE_HOME=" + xdg.string());
    return e;
  }());
  EXPECT_EQ(got.out, "composer1 install\n");
  EXPECT_EQ(got.code, 0) << got.err;
  // The cache variable names the cache folder itself, so there is no ".cache" part here, unlike in
  // `kept`.
  EXPECT_EQ(ReadText(xdg / "zentrova/composer/composer1.phar"), composer1);
  EXPECT_EQ(Listing(root_ / "cli"), std::vector<std::string>{"zova"});
}

// ---- hand-made roots ----

// A root with Zentrova.yaml and a site at sites/s whose PHP is the system's.
fs::path MakeRoot(const fs::path& root, const std::string& node_yaml = "") {
  // `node_yaml` is inserted between the site's own keys and the web servers. It therefore has to
  // be indented by four spaces, as keys of that site, and end with a newline. The web server gets
  // no version, which is why "which php" prints no version line for such a root.
  fs::create_directories(root / "sites/s");
  WriteText(root / "Zentrova.yaml",
            "preferences:\n  approot: " + root.string() +
                "\n"
                "sites:\n  - id: s\n    name: S\n    path: " +
                root.string() + "/sites/s\n    domains: [s.test]\n    webServerId: web\n" +
                node_yaml +
                "webServers:\n  - id: web\n    php:\n      enabled: true\n      binPath: "
                "/usr/bin/php\n");
  return root;
}

void PlaceZova(const fs::path& dir) {
  fs::create_directories(dir);
  // A copy and not a link, because the search for the root and the path in the help start from the
  // folder the shim lies in. Several copies in one root can so be tried from different depths.
  fs::copy_file(ZENTROVA_ZOVA_BINARY, dir / "zova", fs::copy_options::overwrite_existing);
}

// From a/b/c/d/e the steps up are d, c, b, a and the root, which is the fifth; from the folder f
// below it the root is the sixth and is no longer reached. Both runs use the same working
// directory inside the root, so it is the shim's place that decides, not the caller's.
TEST(ZovaRootTest, FoundFiveFoldersUpNotSix) {
  testing::TempDir dir;
  const fs::path root = MakeRoot(dir.path() / "root");
  const fs::path five = root / "a/b/c/d/e";
  const fs::path six = five / "f";
  PlaceZova(five);
  PlaceZova(six);

  Outcome got = RunZova(five / "zova", root / "sites/s", {"which", "php"});
  EXPECT_EQ(got.out, "Zentrova root: " + root.string() + "\nCWD: " + root.string() +
                         "/sites/s\nMatched site: S\nPHP: /usr/bin/php\n");
  EXPECT_EQ(got.code, 0) << got.err;

  // The help names the folder the shim lies in.
  EXPECT_EQ(RunZova(five / "zova", root / "sites/s", {"--help"}).out, HelpFor(five));

  got = RunZova(six / "zova", root / "sites/s", {"which", "php"});
  EXPECT_EQ(got.err,
            "zova: could not locate zentrova.yaml (expected to find it by walking up from: " +
                six.string() + ")\n");
  EXPECT_EQ(got.code, 2);
}

TEST(ZovaRootTest, FileNamesAndBadConfiguration) {
  testing::TempDir dir;
  // This system tells letter case apart: zentrova.yaml is another file.
  const fs::path lower = dir.path() / "lower";
  fs::create_directories(lower);
  WriteText(lower / "zentrova.yaml", "sites: []\n");
  PlaceZova(lower / "cli");
  // The working directory holds the lower-case file itself, and it is still not taken.
  Outcome got = RunZova(lower / "cli/zova", lower, {"php", "-v"});
  EXPECT_EQ(got.err,
            "zova: could not locate zentrova.yaml (expected to find it by walking up from: " +
                (lower / "cli").string() + ")\n");
  EXPECT_EQ(got.code, 2);

  const fs::path bad = dir.path() / "bad";
  fs::create_directories(bad);
  // The list is never closed, so the file cannot be parsed.
  WriteText(bad / "Zentrova.yaml", "sites: [\n");
  PlaceZova(bad / "cli");
  got = RunZova(bad / "cli/zova", bad, {"php", "-v"});
  EXPECT_TRUE(got.err.starts_with("zova: failed to load zentrova.yaml: yaml: ")) << got.err;
  // The first newline is also the last character: the parser's message has to reach the user as a
  // single line.
  EXPECT_EQ(got.err.find('\n'), got.err.size() - 1) << got.err;
  EXPECT_EQ(got.code, 2);
  // A help request needs no configuration.
  EXPECT_EQ(RunZova(bad / "cli/zova", bad, {"help"}).code, 0);
}

// A corepack whose `enable --install-directory <folder>` logs its command
// line to `log`, prints `say` and writes yarn and pnpm programs that echo
// their arguments into the folder.
void MakeFakeCorepack(const fs::path& path, const fs::path& log, const std::string& say = "") {
  // In the call "enable --install-directory <folder>" the folder is the third argument, hence $3.
  // printf fills %s with the tool's name, while $* stands in single quotes and is written as it
  // is, to be expanded when the made program runs: "yarn add x" then prints "yarn add x". `say` is
  // shell text placed in the script, so it must be a whole command with its newline.
  MakeExecutable(path,
                 "#!/bin/sh\n"
                 "echo \"corepack $*\" >> '" +
                     log.string() + "'\n" + say +
                     "for t in yarn pnpm; do\n"
                     "  printf '#!/bin/sh\\necho \"%s $*\"\\n' \"$t\" > \"$3/$t\"\n"
                     "  chmod +x \"$3/$t\"\n"
                     "done\n");
}

// A root whose sites run a fake Node runtime that keeps its programs in
// bin/ (as Node's release archives do), with zova placed in it.
class ZovaCorepackTest : public ::testing::Test {
 protected:
  // Only the configuration names the Node folder here. Each test creates the programs it needs in
  // it, so a test can leave one out or choose between bin/ and the folder itself.
  void SetUp() override {
    MakeRoot(root, "    node:\n      enabled: true\n      rootDir: " + node_root.string() +
                       "\n      version: 0.0.1\n");
    PlaceZova(root / "cli");
  }

  // The constant paths below are built from `dir` and from each other in the order of declaration,
  // so `dir` has to stay first.
  testing::TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path node_root = root / "bin/node-fake";
  const fs::path log = dir.path() / "corepack.log";
};

// yarn and pnpm through Corepack.
TEST_F(ZovaCorepackTest, ShimsMadeOnceThenUsed) {
  MakeExecutable(node_root / "bin/node", "#!/bin/sh\necho \"node $* PATH=$PATH\"\n");
  MakeFakeCorepack(node_root / "bin/corepack", log, "echo enabling\n");
  const fs::path site = root / "sites/s";
  // Both the runtime's folder and its bin/ are expected on PATH, in this order and before the
  // inherited folders.
  const std::string path = node_root.string() + ":" + (node_root / "bin").string();

  // The fake joins its arguments with spaces, so "a b" and "c" print as "a b c".
  Outcome got = RunZova(root / "cli/zova", site, {"node", "a b", "c"});
  EXPECT_EQ(got.out, "node a b c PATH=" + path + ":/usr/bin:/bin\n");
  EXPECT_EQ(got.code, 0) << got.err;

  got = RunZova(root / "cli/zova", site, {"yarn", "install", "--frozen-lockfile"});
  EXPECT_EQ(got.out, "yarn install --frozen-lockfile\n");
  // The fake corepack prints this on stdout, yet it must arrive on stderr: stdout belongs to
  // yarn's own output, which a script may be reading.
  EXPECT_EQ(got.err, "enabling\n");
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(ReadText(log),
            "corepack enable --install-directory " + (node_root / "bin").string() + "\n");

  // The run for yarn made both programs, so pnpm is already there. The empty stderr and the log,
  // still a single line, show that Corepack was not called again.
  got = RunZova(root / "cli/zova", site, {"pnpm", "add", "x"});
  EXPECT_EQ(got.out, "pnpm add x\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(ReadText(log),
            "corepack enable --install-directory " + (node_root / "bin").string() + "\n");

  // npx is no Corepack program and this runtime has none, so the search fails and nothing is
  // enabled.
  got = RunZova(root / "cli/zova", site, {"npx", "-v"});
  EXPECT_EQ(got.err, "zova npx: could not find npx in " + node_root.string() + "\n");
  EXPECT_EQ(got.code, 2);
}

// A user who cannot write the Node runtime's folder (root's) gets yarn's and
// pnpm's start files in a folder of their own, made once.
TEST_F(ZovaCorepackTest, ShimsOfAUserGoToTheirOwnFolder) {
  MakeFakeCorepack(node_root / "bin/corepack", log);
  auto nobody = platform::AccountOwner("nobody");
  ASSERT_TRUE(nobody) << nobody.error().message();
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), nobody->user, nobody->group), 0);
  // The fake corepack runs as the other account and appends to this log, so the file is made
  // beforehand and handed over.
  WriteText(log, "");
  ASSERT_EQ(::chown(log.c_str(), nobody->user, nobody->group), 0);
  // The last part is the name of the runtime's folder, node-fake.
  const fs::path shims = home / ".cache/zentrova/corepack/node-fake";
  for (const char* tool : {"yarn", "pnpm"}) {
    Outcome got = RunZova(root / "cli/zova", root / "sites/s", {tool, "add", "x"},
                          {"HOME=" + home.string()}, "nobody");
    EXPECT_EQ(got.out, std::string(tool) + " add x\n") << got.err;
    EXPECT_EQ(got.code, 0);
  }
  // One line after two tools: the run for yarn made the programs for both in the user's folder,
  // and the run for pnpm found its own there.
  EXPECT_EQ(ReadText(log), "corepack enable --install-directory " + shims.string() + "\n");
  EXPECT_FALSE(fs::exists(node_root / "bin/yarn"));
  // Readable and writable by the user alone, like the private Composer folder.
  EXPECT_EQ(fs::status(shims).permissions(), fs::perms(0700));
}

TEST_F(ZovaCorepackTest, FailuresOfTheShims) {
  // The folder exists but is empty, so what is missing is Corepack and not the runtime's folder.
  fs::create_directories(node_root);
  const fs::path site = root / "sites/s";

  Outcome got = RunZova(root / "cli/zova", site, {"pnpm", "-v"});
  EXPECT_EQ(got.err, "zova pnpm: failed to enable corepack shims: corepack not found in " +
                         node_root.string() + " (this Node install may not bundle Corepack)\n");
  EXPECT_EQ(got.code, 2);

  // Placed in the folder itself and not in bin/. Its "refused" in the expected output shows that
  // it was found and run from there.
  MakeExecutable(node_root / "corepack", "#!/bin/sh\necho refused >&2\nexit 3\n");
  got = RunZova(root / "cli/zova", site, {"yarn"});
  // Corepack's own stderr comes through first. Its status 3 is named in the shim's message, while
  // the shim itself ends with 2, unlike a tool run directly, whose code is passed on.
  EXPECT_EQ(got.err, "refused\nzova yarn: failed to enable corepack shims: exit status 3\n");
  EXPECT_EQ(got.code, 2);
  // With PATH unset the Node root is the whole PATH; the program's own exit
  // code passes through.
  MakeExecutable(node_root / "node", "#!/bin/sh\necho \"PATH=$PATH\"\nexit 7\n");
  // Built by hand because RunZova always sets PATH. The empty list assigned next gives the shim no
  // variables, which is different from leaving `env` unset.
  platform::SpawnOptions options{.program = root / "cli/zova", .args = {"node"}, .work_dir = site};
  options.env = std::vector<std::string>{};
  auto ran = platform::RunCommand(options, 30s);
  ASSERT_TRUE(ran) << ran.error().message();
  // No bin/ was made in this runtime, so its folder stands alone on PATH, without a trailing
  // colon; an empty entry there would mean the current directory.
  EXPECT_EQ(ran->out, "PATH=" + node_root.string() + "\n");
  EXPECT_EQ(ran->status.code, 7);
}

}  // namespace
}  // namespace zentrova
