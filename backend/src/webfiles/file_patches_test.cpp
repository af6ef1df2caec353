/*
 * Pins, character for character, what the edits of Apache and nginx configuration files produce,
 * including which line feeds and blanks go. RunTable does most of the work: it writes a row's
 * input to a fresh file, applies one Edit, compares text, inode and mode, then applies the edit
 * again to the result. Edits that need a port and a reach are first bound to them by ApacheBind or
 * NginxBind, so that they take a path alone. Separate tests cover arguments that mean "nothing to
 * do", read errors, edits running at the same time, and the two vhost functions that work on
 * strings without a file.
 */
#include "webfiles/file_patches.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "testing/test_support.h"

namespace zentrova::webfiles {
namespace {
namespace fs = std::filesystem;

using Edit = std::function<Status(const fs::path&)>;

using testing::FileState;

// Writes the file with mode 0600, which an edit must keep; a write by an edit
// shows as a new inode (the file is replaced, not written in place).
void WriteInput(const fs::path& path, const std::string& text) {
  // The file has to exist before its mode can be set. The mode also differs from the common
  // default of 0644, so an edit that replaced the file without carrying the mode over would be
  // caught.
  testing::WriteText(path, text);
  fs::permissions(path, fs::perms(0600));
}

// One row of a table. A row fills in twice only where the second run still changes the text;
// otherwise the second run must reproduce once.
struct Case {
  std::string name;
  std::string input;
  // The text after one run; nullopt: the file is not written.
  std::optional<std::string> once;
  // The text after a second run; nullopt: the text after one run.
  std::optional<std::string> twice = std::nullopt;
};

// What the second run may do to the file. With kRewrites only its text is compared, so a
// replacement by equal text passes; kWritesNothing also demands the same inode, which means the
// edit must recognise its own result.
enum class SecondRun { kRewrites, kWritesNothing };

// Each row gets a temporary folder of its own, so no row sees what another left. A failed ASSERT
// returns from this function and drops the remaining rows, while a failed EXPECT lets them run.
void RunTable(const std::vector<Case>& cases, const Edit& edit, SecondRun second) {
  for (const auto& c : cases) {
    // Puts the row's name into the failure messages of this pass; the line numbers alone would be
    // the same for every row.
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path path = dir.path() / "server.conf";
    WriteInput(path, c.input);
    // Taken after WriteInput, so the inode belongs to the input file and a later difference can
    // only come from the edit.
    const FileState before = testing::StateOf(path);

    auto status = edit(path);
    ASSERT_TRUE(status) << status.error().message();
    const FileState after = testing::StateOf(path);
    // The row expects no write, so text, inode and mode must all be those of the input. A second
    // run would start from the very same file and show nothing new, hence the continue.
    if (!c.once) {
      EXPECT_EQ(after.text, c.input);
      EXPECT_EQ(after.inode, before.inode);
      EXPECT_EQ(after.mode, 0600u);
      continue;
    }
    EXPECT_EQ(after.text, *c.once);
    EXPECT_NE(after.inode, before.inode);
    EXPECT_EQ(after.mode, 0600u);

    // The second run works on the output of the first, not on the input again. This is what shows
    // whether repeated runs pile up lines or settle.
    status = edit(path);
    ASSERT_TRUE(status) << status.error().message();
    const FileState again = testing::StateOf(path);
    // Falls back to the text of the first run when the row names no second text. The row "neither"
    // names one: its blank line before ServerName is there after run one and gone after run two.
    EXPECT_EQ(again.text, c.twice.value_or(*c.once));
    if (second == SecondRun::kWritesNothing) {
      EXPECT_EQ(again.inode, after.inode);
    }
    // The folder held server.conf alone at the start, so the count must be 1 again. A temporary or
    // lock file left beside it would make it 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "temporary files left behind";
  }
}

// Captures by value, because the returned Edit is called after this function has ended and
// references to port and reach would dangle.
Edit ApacheBind(int64_t port, Reach reach) {
  return [=](const fs::path& path) { return ApplyApacheBindAddress(path, port, reach); };
}
// The nginx counterpart of ApacheBind, with the same capture by value for the same reason.
Edit NginxBind(int64_t port, Reach reach) {
  return [=](const fs::path& path) { return ApplyNginxBindAddress(path, port, reach); };
}

// The rows fix how much blank space a rewritten directive takes with it. In "A\n\n\nListen
// 80\n\nB" both blank lines above and one line feed below go, which leaves Listen directly between
// A and B. At the end of the text the last line feed goes too, so the first row's result ends
// without one. The port already in the file plays no part: 80, 81 and 8080 are all replaced or
// commented out alike.
TEST(ApplyApacheBindAddressTest, RewritesListenAndServerName) {
  RunTable(
      {
          {"one of each, line feed at the end taken by ServerName",
           "Listen 8080\nServerName localhost:80\n",
           "Listen 127.0.0.1:8080\nServerName 127.0.0.1:8080"},
          {"no Listen: put in front; ServerName without port", "ServerRoot x\nServerName a\nEnd\n",
           "Listen 127.0.0.1:8080\nServerRoot x\nServerName 127.0.0.1:8080\nEnd\n"},
          {"neither: the appended ServerName loses its blank line on the second run", "# c\n",
           "Listen 127.0.0.1:8080\n# c\n\nServerName 127.0.0.1:8080\n",
           "Listen 127.0.0.1:8080\n# c\nServerName 127.0.0.1:8080"},
          {"blank lines above and below are taken", "A\n\n\nListen 80\n\nB\nServerName x\nC\n",
           "A\nListen 127.0.0.1:8080\nB\nServerName 127.0.0.1:8080\nC\n"},
          {"indented, CRLF: indentation and carriage return go",
           "ServerRoot x\r\n  Listen 80\r\nservername localhost:80\r\nEnd\r\n",
           "ServerRoot x\r\nListen 127.0.0.1:8080\nServerName 127.0.0.1:8080\nEnd\r\n"},
          {"several: the first rewritten, the others commented out, other forms kept",
           "Listen 80\nLISTEN 127.0.0.1:81\nListen 10.0.0.1:8443 https\nListen [::]:80\n"
           "Listen host:80\nServerName a:1\nServerName b\nEnd\n",
           "Listen 127.0.0.1:8080\n# LISTEN 127.0.0.1:81\nListen 10.0.0.1:8443 https\n"
           "Listen [::]:80\nListen host:80\nServerName 127.0.0.1:8080\nServerName "
           "127.0.0.1:8080\nEnd\n"},
          {"several with CRLF and blank lines: comments keep the blank space",
           "Listen 80\r\n\r\n  Listen 81\r\nServerName x\r\n\r\n\tListen 82\r\n",
           "Listen 127.0.0.1:8080\n  # Listen 81\r\nServerName 127.0.0.1:8080\n\t# Listen 82\r\n"},
          {"a directive across lines is commented line by line",
           "Listen 80\nListen\n81\nServerName x\nEnd\n",
           "Listen 127.0.0.1:8080\n# Listen\n# 81\nServerName 127.0.0.1:8080\nEnd\n"},
          {"empty file: the put-in-front line loses its line feed on the second run", "",
           "Listen 127.0.0.1:8080\n\nServerName 127.0.0.1:8080\n",
           "Listen 127.0.0.1:8080\nServerName 127.0.0.1:8080"},
      },
      ApacheBind(8080, Reach::kLoopback), SecondRun::kRewrites);
}

TEST(ApplyApacheBindAddressTest, LanListensOnAllInterfaces) {
  RunTable({{"LAN on", "Listen 8080\nServerName localhost:80\nEnd\n",
             "Listen 0.0.0.0:8085\nServerName 127.0.0.1:8085\nEnd\n"},
            {"LAN on, from 127.0.0.1 to 0.0.0.0, new port",
             "Listen 127.0.0.1:8080\nServerName 127.0.0.1:8080\nEnd\n",
             "Listen 0.0.0.0:8085\nServerName 127.0.0.1:8085\nEnd\n"}},
           ApacheBind(8085, Reach::kLan), SecondRun::kRewrites);
}

TEST(ApplyNginxBindAddressTest, RewritesListenAndBucketSize) {
  RunTable(
      {
          {"listen in a server block, existing bucket size",
           "http {\n    server_names_hash_bucket_size 64;\n    server {\n        listen 8080;\n"
           "    }\n}\n",
           "http {\nserver_names_hash_bucket_size 128;\n    server {\n    listen 0.0.0.0:8080;\n"
           "    }\n}\n"},
          {"no bucket size: inserted in the http block, unindented by the second run",
           "http {\n    server {\n        listen 127.0.0.1:80;\n    }\n}\n",
           "http {\n    server_names_hash_bucket_size 128;\n    server {\n"
           "    listen 0.0.0.0:8080;\n    }\n}\n",
           "http {\nserver_names_hash_bucket_size 128;\n    server {\n"
           "    listen 0.0.0.0:8080;\n    }\n}\n"},
          {"no listen, no http block: appended, its blank line taken by the second run",
           "events {}\n", "events {}\n\n    listen 0.0.0.0:8080;\n",
           "events {}\n    listen 0.0.0.0:8080;\n"},
          {"several listens, CRLF, blank line above, other forms kept",
           "http {\r\n  server {\r\n\r\n    LISTEN 80;\r\n    listen [::]:80;\r\n"
           "    listen 80 default_server;\r\n  }\r\n  server {\r\n    listen 10.1.2.3:81 ;\r\n"
           "  }\r\n}\r\n",
           "http {\n    server_names_hash_bucket_size 128;\r\n  server {\r\n"
           "    listen 0.0.0.0:8080;\r\n    listen [::]:80;\r\n    listen 80 default_server;\r\n"
           "  }\r\n  server {\r\n    listen 0.0.0.0:8080;\r\n  }\r\n}\r\n",
           "http {\nserver_names_hash_bucket_size 128;\r\n  server {\r\n"
           "    listen 0.0.0.0:8080;\r\n    listen [::]:80;\r\n    listen 80 default_server;\r\n"
           "  }\r\n  server {\r\n    listen 0.0.0.0:8080;\r\n  }\r\n}\r\n"},
          {"directives in any case",
           "HTTP {\n  listen 80;\n  Server_Names_Hash_Bucket_Size  32 ;\n}\n",
           "HTTP {\n    listen 0.0.0.0:8080;\nserver_names_hash_bucket_size 128;\n}\n"},
      },
      NginxBind(8080, Reach::kLan), SecondRun::kRewrites);
}

TEST(ApplyNginxBindAddressTest, LanOffListensOnLoopback) {
  RunTable({{"LAN off", "http {\n  server_names_hash_bucket_size 128;\n  listen 0.0.0.0:80;\n}\n",
             "http {\nserver_names_hash_bucket_size 128;\n    listen 127.0.0.1:9090;\n}\n"}},
           NginxBind(9090, Reach::kLoopback), SecondRun::kRewrites);
}

// Must equal the appended text exactly. The leading line feed ends an unfinished last line, as in
// the row "End", or leaves a blank line after a finished one. The IfModule guard loads the module
// only where it is not loaded yet, and it has to come before SetEnvIf, which that module provides.
constexpr char kApacheForwarded[] =
    "\n# Zentrova: trust the router's forwarded scheme (see EnsureApacheForwardedHTTPS)\n"
    "<IfModule !setenvif_module>\n"
    "    LoadModule setenvif_module modules/mod_setenvif.so\n"
    "</IfModule>\n"
    "SetEnvIf X-Forwarded-Proto \"^https$\" HTTPS=on\n";

// The edit looks for an active SetEnvIf line on exactly this header and does not compare the
// value, so a line set to "^http$" with HTTPS=off counts as present and is kept.
TEST(EnsureApacheForwardedHTTPSTest, AppendsOnce) {
  // A std::string, because the rows join it to literals with +, which two character arrays do not
  // support.
  const std::string added = kApacheForwarded;
  RunTable(
      {
          {"appended", "ServerRoot x\n", "ServerRoot x\n" + added},
          {"empty file", "", added},
          {"no line feed at the end", "End", "End" + added},
          {"present with another value, any case: nothing written",
           "  setenvif x-forwarded-proto \"^http$\" HTTPS=off\n", std::nullopt},
          {"present after a blank line, CRLF", "A\r\n\r\n\tSetEnvIf  X-Forwarded-Proto https\r\n",
           std::nullopt},
          {"a longer header name is not the marker", "SetEnvIf X-Forwarded-Protocol x Y=1\n",
           "SetEnvIf X-Forwarded-Protocol x Y=1\n" + added},
          {"a commented line is not the marker", "# SetEnvIf X-Forwarded-Proto x Y=1\n",
           "# SetEnvIf X-Forwarded-Proto x Y=1\n" + added},
      },
      EnsureApacheForwardedHTTPS, SecondRun::kWritesNothing);
}

// The maps turn the forwarded header into variables for PHP. Without the header the defaults
// apply: HTTPS off, nginx's own port and its own scheme. The value https gives on, 443 and https;
// the value http gives port 80 and leaves the other two at their defaults.
constexpr char kNginxMap[] =
    "\n"
    "    # Zentrova: trust the router's forwarded scheme (see EnsureNginxForwardedHTTPSMap)\n"
    "    map $http_x_forwarded_proto $zentrova_https {\n"
    "        default off;\n"
    "        https   on;\n"
    "    }\n"
    "    map $http_x_forwarded_proto $zentrova_server_port {\n"
    "        default $server_port;\n"
    "        http    80;\n"
    "        https   443;\n"
    "    }\n"
    "    map $http_x_forwarded_proto $zentrova_request_scheme {\n"
    "        default $scheme;\n"
    "        https   https;\n"
    "    }\n";

// The two maps an earlier release wrote.
constexpr char kEarlierNginxMap[] =
    "\n"
    "    # Zentrova: trust the router's forwarded scheme (see EnsureNginxForwardedHTTPSMap)\n"
    "    map $http_x_forwarded_proto $zentrova_https {\n"
    "        default off;\n"
    "        https   on;\n"
    "    }\n"
    "    map $http_x_forwarded_proto $zentrova_server_port {\n"
    "        default 80;\n"
    "        https   443;\n"
    "    }\n";

// The scheme map alone, under a comment of its own, as it is added to a file that already has the
// other maps. Its map lines equal the last map of kNginxMap, so a change to one needs the same
// change to the other.
constexpr char kSchemeMap[] =
    "\n"
    "    # Zentrova: the request's scheme as the client used it\n"
    "    map $http_x_forwarded_proto $zentrova_request_scheme {\n"
    "        default $scheme;\n"
    "        https   https;\n"
    "    }\n";

// The maps go right behind the brace, before the rest of that line, so "http{}" becomes "http{",
// the maps and "}". The row with nothing written holds the HTTPS and the scheme map but no port
// map, so a missing port map alone does not cause a write. The variable's whole name has to match:
// $zentrova_https2 does not count.
TEST(EnsureNginxForwardedHTTPSMapTest, InsertsOnceAfterTheHttpBrace) {
  const std::string map = kNginxMap;
  RunTable(
      {
          {"after the brace", "events {}\nhttp {\n    include mime.types;\n}\n",
           "events {}\nhttp {" + map + "\n    include mime.types;\n}\n"},
          {"no blank before the brace", "http{}", "http{" + map + "}"},
          {"blank line above, CRLF, blanks before the brace", "\r\n  http  {\r\n}\r\n",
           "\r\n  http  {" + map + "\r\n}\r\n"},
          {"only the first http block", "http {\n}\nhttp {\n}\n",
           "http {" + map + "\n}\nhttp {\n}\n"},
          {"present, any case: nothing written",
           "http {\n  MAP $HTTP_X_FORWARDED_PROTO   $Zentrova_HTTPS {\n  }\n"
           "  map $http_x_forwarded_proto $zentrova_request_scheme {\n  }\n}\n",
           std::nullopt},
          {"a longer variable name is not the marker",
           "http {\n  map $http_x_forwarded_proto $zentrova_https2 {\n  }\n}\n",
           "http {" + map + "\n  map $http_x_forwarded_proto $zentrova_https2 {\n  }\n}\n"},
      },
      EnsureNginxForwardedHTTPSMap, SecondRun::kWritesNothing);
}

// A file an earlier release patched: a direct request got port 80 and
// nothing told PHP the forwarded scheme.
TEST(EnsureNginxForwardedHTTPSMapTest, BringsAnEarlierReleasesMapsInLine) {
  const std::string earlier = kEarlierNginxMap;
  // Derived from the earlier text by one replacement, so the two differ in the port map's default
  // and nowhere else.
  std::string fixed = earlier;
  const std::string old_default = "        default 80;\n";
  // The line occurs once in the earlier text, since the other map's default is "off". One line
  // becomes two: the default turns into $server_port, and port 80 is now given only for the header
  // value http.
  fixed.replace(fixed.find(old_default), old_default.size(),
                "        default $server_port;\n        http    80;\n");
  // The scheme map lands directly behind the brace and so stands ahead of the older maps. In the
  // second row "default 80;" also appears inside a server block, where it must survive: the
  // replacement is confined to the port map.
  RunTable(
      {
          {"both changes", "http {" + earlier + "\n    include mime.types;\n}\n",
           "http {" + std::string(kSchemeMap) + fixed + "\n    include mime.types;\n}\n"},
          {"a port map of the user's own default stays",
           "http {\n    map $http_x_forwarded_proto $zentrova_https {\n    }\n"
           "    map $http_x_forwarded_proto $zentrova_server_port {\n        default 8443;\n"
           "    }\n    server { listen 80; default 80; }\n}\n",
           "http {" + std::string(kSchemeMap) +
               "\n    map $http_x_forwarded_proto $zentrova_https {\n    }\n"
               "    map $http_x_forwarded_proto $zentrova_server_port {\n        default 8443;\n"
               "    }\n    server { listen 80; default 80; }\n}\n"},
      },
      EnsureNginxForwardedHTTPSMap, SecondRun::kWritesNothing);
}

// The inputs lack an http block in four ways: another block only, the name in capitals, the
// opening behind a "#", and no text at all. The message has to name the file, and the equal inode
// shows that nothing was written before the error.
TEST(EnsureNginxForwardedHTTPSMapTest, NoHttpBlockIsAnErrorAndLeavesTheFile) {
  for (const std::string input : {"events {}\n", "HTTP {\n}\n", "# http {\n", ""}) {
    SCOPED_TRACE(input);
    testing::TempDir dir;
    const fs::path path = dir.path() / "nginx.conf";
    WriteInput(path, input);
    const FileState before = testing::StateOf(path);
    auto status = EnsureNginxForwardedHTTPSMap(path);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(),
              "EnsureNginxForwardedHTTPSMap: no http block found in " + path.string());
    const FileState after = testing::StateOf(path);
    EXPECT_EQ(after.text, input);
    EXPECT_EQ(after.inode, before.inode);
  }
}

// A port of zero or less, an empty path or an empty socket counts as success. The missing file
// proves that the path is not even opened: ReadErrorIsReturnedAsIs shows that the same bind calls
// fail on a missing file once the port is valid.
TEST(FilePatchesTest, NothingToDoLeavesTheFileUnread) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "server.conf";
  const fs::path missing = dir.path() / "missing.conf";
  WriteInput(path, "Listen 80\n");
  const FileState before = testing::StateOf(path);
  for (int64_t port : {0, -1}) {
    for (const fs::path& p : {path, missing}) {
      EXPECT_TRUE(ApplyApacheBindAddress(p, port, Reach::kLan));
      EXPECT_TRUE(ApplyNginxBindAddress(p, port, Reach::kLoopback));
    }
  }
  for (int64_t port : {0, -1}) {
    EXPECT_TRUE(ApplyNginxFastCgiSocket(path, port, "/i/run/php-cgi.sock"));
    EXPECT_TRUE(ApplyNginxFastCgiSocket(missing, port, "/i/run/php-cgi.sock"));
  }
  // From here on one argument is empty at a time while the others are usable, so each call
  // succeeds because of that one argument.
  EXPECT_TRUE(ApplyNginxFastCgiSocket(path, 9080, ""));
  EXPECT_TRUE(ApplyNginxFastCgiSocket("", 9080, "/i/run/php-cgi.sock"));
  EXPECT_TRUE(ApplyApacheBindAddress("", 8080, Reach::kLan));
  EXPECT_TRUE(ApplyNginxBindAddress("", 8080, Reach::kLan));
  EXPECT_TRUE(EnsureApacheForwardedHTTPS(""));
  EXPECT_TRUE(EnsureNginxForwardedHTTPSMap(""));
  const FileState after = testing::StateOf(path);
  EXPECT_EQ(after.text, before.text);
  EXPECT_EQ(after.inode, before.inode);
  // Nor may an edit with nothing to do create the file it was pointed at.
  EXPECT_FALSE(fs::exists(missing));
}

// Compares with what platform::ReadFile reports for the same path instead of a fixed text. Kind
// and message must both be equal, so an edit may not put a prefix of its own in front of a read
// error.
TEST(FilePatchesTest, ReadErrorIsReturnedAsIs) {
  testing::TempDir dir;
  const fs::path missing = dir.path() / "missing.conf";
  const Error read_error = platform::ReadFile(missing).error();
  for (const Edit& edit :
       std::vector<Edit>{ApacheBind(8080, Reach::kLoopback), NginxBind(8080, Reach::kLoopback),
                         EnsureApacheForwardedHTTPS, EnsureNginxForwardedHTTPSMap}) {
    auto status = edit(missing);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), read_error.kind());
    EXPECT_EQ(status.error().message(), read_error.message());
  }
  EXPECT_FALSE(fs::exists(missing));
}

// Two edits of one file at the same time both land: each holds the file's
// lock from its read to its write.
TEST(FilePatchesTest, ConcurrentEditsOfOneFileKeepBothChanges) {
  testing::TempDir dir;
  const fs::path apache = dir.path() / "httpd.conf";
  const fs::path nginx = dir.path() / "nginx.conf";
  // Lost changes depend on how the threads happen to interleave, so a single pass could succeed by
  // luck; fifty rounds make an overlap far more likely.
  for (int round = 0; round < 50; ++round) {
    // Both files are reset each round. With the text of the round before, the forwarded-HTTPS
    // edits would find their lines present and the checks below would pass without them.
    WriteInput(apache, "Listen 80\nServerName x\nEnd\n");
    WriteInput(nginx, "http {\n    listen 80;\n}\n");
    std::vector<std::jthread> editors;
    // The captured paths are declared outside the loop and the threads are joined within the
    // round, so capturing by reference holds.
    editors.emplace_back(
        [&] { EXPECT_TRUE(ApplyApacheBindAddress(apache, 8080, Reach::kLoopback)); });
    editors.emplace_back([&] { EXPECT_TRUE(EnsureApacheForwardedHTTPS(apache)); });
    editors.emplace_back(
        [&] { EXPECT_TRUE(ApplyNginxBindAddress(nginx, 8080, Reach::kLoopback)); });
    editors.emplace_back([&] { EXPECT_TRUE(EnsureNginxForwardedHTTPSMap(nginx)); });
    // Destroying a jthread joins it, so all four edits are finished here. Without this line the
    // reads below would race with them.
    editors.clear();
    // The checks do not depend on which edit ran first. If one had written over a text read before
    // the other's write, one of the two strings would be missing.
    const std::string apache_text = testing::ReadText(apache);
    ASSERT_NE(apache_text.find("Listen 127.0.0.1:8080\n"), std::string::npos) << apache_text;
    ASSERT_NE(apache_text.find("SetEnvIf X-Forwarded-Proto"), std::string::npos) << apache_text;
    const std::string nginx_text = testing::ReadText(nginx);
    ASSERT_NE(nginx_text.find("    listen 127.0.0.1:8080;"), std::string::npos) << nginx_text;
    ASSERT_NE(nginx_text.find("map $http_x_forwarded_proto $zentrova_https {"), std::string::npos)
        << nginx_text;
  }
}

TEST(MoveVhostPortTest, ApacheOpeningTags) {
  const struct {
    std::string name, input, want;
  } cases[] = {
      {"every opening tag, any case and blank space",
       "<VirtualHost *:8080>\n  ServerName a\n</VirtualHost>\n<virtualhost\t *:80>\n",
       "<VirtualHost *:8085>\n  ServerName a\n</VirtualHost>\n<VirtualHost *:8085>\n"},
      {"the forwarded-HTTPS address and its listener",
       "Listen 127.0.0.2:8080\n<VirtualHost 127.0.0.2:8080>\n</VirtualHost>\n",
       "Listen 127.0.0.2:8085\n<VirtualHost 127.0.0.2:8085>\n</VirtualHost>\n"},
      {"other forms kept",
       "<VirtualHost 127.0.0.1:8080>\n<VirtualHost *>\n<VirtualHost *:8080 *:8443>\n",
       "<VirtualHost 127.0.0.1:8080>\n<VirtualHost *>\n<VirtualHost *:8080 *:8443>\n"},
      {"nothing to move", "# Zentrova vhosts\n", "# Zentrova vhosts\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(MoveApacheVhostPort(c.input, 8085), c.want) << c.name;
}

// Each plain listen line gets the new address and four blanks of indentation. A listen on [::] is
// not counted, so a block with only that gets a new line after its brace, and only the first
// server block does. The fastcgi_pass address must not be taken for a listen address.
TEST(MoveVhostPortTest, NginxListen) {
  const struct {
    std::string name, input;
    Reach reach;
    std::string want;
  } cases[] = {
      {"listen with the blanks before it; PHP's address stays",
       "server {\n        listen 127.0.0.1:8080;\n        location ~ \\.php$ {\n"
       "            fastcgi_pass \"unix:/i/run/php-cgi.sock\";\n        }\n}\n",
       Reach::kLoopback,
       "server {\n    listen 127.0.0.1:8085;\n        location ~ \\.php$ {\n"
       "            fastcgi_pass \"unix:/i/run/php-cgi.sock\";\n        }\n}\n"},
      {"several, any case, CRLF, LAN",
       "SERVER {\r\n  LISTEN 80;\r\n  listen 10.0.0.1:81 ;\r\n}\r\n", Reach::kLan,
       "SERVER {\r\n    listen 0.0.0.0:8085;\r\n    listen 0.0.0.0:8085;\r\n}\r\n"},
      {"no listen line: one after the first server {",
       "server {\n    listen [::]:80;\n}\nserver {\n}\n", Reach::kLoopback,
       "server {\n    listen 127.0.0.1:8085;\n    listen [::]:80;\n}\nserver {\n}\n"},
      {"neither listen nor server block", "# Zentrova vhosts\n", Reach::kLoopback,
       "# Zentrova vhosts\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MoveNginxVhostPort(c.input, 8085, c.reach), c.want) << c.name;
  }
}

// Files written when php-cgi listened on TCP: the pass to its port becomes
// the socket's address, whatever else is there stays.
TEST(ApplyNginxFastCgiSocketTest, ThePassToTheFormerPortGoesToTheSocket) {
  RunTable(
      {
          {"a vhost block and the main file's location, any case and blanks, CRLF",
           "    location ~ \\.php$ {\n        fastcgi_pass   127.0.0.1:9080;\n"
           "\t\t\tFASTCGI_PASS 127.0.0.1:9080 ;\r\n    }\n",
           "    location ~ \\.php$ {\n        fastcgi_pass   \"unix:/i/run/php-cgi.sock\";\n"
           "\t\t\tFASTCGI_PASS \"unix:/i/run/php-cgi.sock\";\r\n    }\n"},
          {"another port, a socket, a host, a comment's example: somebody's own, kept",
           "fastcgi_pass 127.0.0.1:9000;\nfastcgi_pass unix:/run/php.sock;\n"
           "fastcgi_pass 10.0.0.1:9080;\n#    fastcgi_pass   127.0.0.1:90800;\n",
           std::nullopt},
      },
      [](const fs::path& path) {
        // 9080 is the former port to look for, not one to write. Once it is replaced nothing
        // matches any more, so a second run has nothing to write.
        return ApplyNginxFastCgiSocket(path, 9080, "/i/run/php-cgi.sock");
      },
      SecondRun::kWritesNothing);
}

}  // namespace
}  // namespace zentrova::webfiles
