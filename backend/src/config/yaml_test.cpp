/*
 * Checks the YAML reader and writer of the configuration, each alone and against one another. A
 * filled document is compared with a stored file in both directions, and a long list of awkward
 * texts is written and read back. Tables of small inputs then fix the exact scalar forms, the
 * accepted values, the error messages and the way a text is decoded over a document that already
 * has values. Most reading tests go through Decode, which starts from a default Config; the test
 * of decoding over old values calls DecodeYaml itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/yaml_read.h"
#include "config/yaml_write.h"
#include "testing/test_support.h"

namespace zentrova::config {
namespace {

// The document of testdata/full.yaml.
Config FullDocument() {
  // The values are picked to meet the quoting rules as well as to fill fields. A change here has
  // to go together with a change to the golden file, because both golden tests compare the two.
  Config c;
  auto& p = c.preferences;
  p.theme = "dark";
  p.approot = R"(C:\Zentrova)";
  // Positional: enabled, path, web server id. The id is the same text as that of w1 below.
  p.localhost = {true, R"(C:\x\y)", "web-default"};
  p.startup.restore_previous_services = true;
  p.lan.enabled = true;
  p.close_action = "tray";
  p.preferred_apps.terminal = {"wt", "Windows Terminal",
                               R"(C:\Users\dev\AppData\Local\Microsoft\WindowsApps\wt.exe)"};
  p.preferred_apps.logs_editor = {"notepad", "", ""};
  // The token is a text that spells a boolean, so the writer has to put it in quotes.
  c.daemon = {39055, true, "true"};

  Site s1;
  s1.id = "site-default";
  s1.name = "Default";
  s1.path = R"(C:\Zentrova\sites\default)";
  s1.domains = {"default.test", "www.default.test"};
  s1.web_server_id = "web-default";
  s1.ssl = {true, false};
  s1.allow_directory_listing = true;
  // In order: enabled, binary path, root directory, version, binary id. The record is disabled but
  // not empty, so it must still be written, and the version "20" needs quotes because it reads as
  // an integer.
  s1.node = {false, "", "", "20", "node-20.11.1"};
  Site s2;
  s2.id = "site-2";
  // Resolves to a float when plain, so it needs quotes. This site leaves ssl and node at their
  // defaults, which covers a site written without those records.
  s2.name = "8.0";
  s2.path = "/srv/sites/two";
  c.sites = {s1, s2};

  WebServerInstance w1;
  w1.id = "web-default";
  w1.name = "default";
  w1.type = "apache";
  // Two points make this no number, so it stays plain, unlike "8.0".
  w1.version = "2.4.43";
  w1.config_path = R"(C:\Zentrova\instances\web\web-default\apache\conf\httpd.conf)";
  w1.vhosts_path = R"(C:\Zentrova\instances\web\web-default\apache\conf\sites-enabled\vhosts.conf)";
  w1.logs_dir = R"(C:\Zentrova\instances\web\web-default\apache\logs)";
  // Plain, the leading # would start a comment and the value would be lost.
  w1.color = "#2563eb";
  w1.ports.http = 8080;
  w1.php = {true, "module", "", R"(C:\Zentrova\bin\php\php7.4\php.ini)", "7.4.33", ""};
  WebServerInstance w2;
  w2.id = "web-nginx-1-22-1";
  // A reader trims blanks around a plain scalar, so this name keeps its padding only in quotes.
  w2.name = " padded ";
  w2.type = "nginx";
  w2.version = "1.22.1";
  w2.doc_root = "/srv/www";
  w2.bin_path = "/opt/nginx/sbin/nginx";
  w2.last_running = true;
  w2.mail_server_id = "mail-mailpit-1-20-0-1";
  w2.ports = {8081, 8443};
  w2.php = {false, "fastcgi", "/usr/bin/php-cgi", "", "8.0", "php-8.0"};
  c.web_servers = {w1, w2};

  DatabaseInstance d;
  d.id = "db-default";
  d.name = "Default MySQL";
  d.color = "#2563eb";
  d.type = "mysql";
  d.version = "v10.4.11";
  d.port = 3306;
  d.data_dir = R"(C:\Zentrova\databases\db-default\data)";
  d.ini_path = R"(C:\Zentrova\databases\db-default\my.ini)";
  d.instance_dir = R"(C:\Zentrova\databases\db-default)";
  d.logs_dir = R"(C:\Zentrova\databases\db-default\logs)";
  d.tmp_dir = R"(C:\Zentrova\databases\db-default\tmp)";
  d.bin_path = R"(C:\Zentrova\bin\mariadb\bin\mysqld.exe)";
  c.databases = {d};

  MailServerInstance m;
  m.id = "mail-mailpit-1-20-0-1";
  m.name = "Mailpit";
  m.version = "1.20.0";
  m.smtp_port = 1025;
  m.http_port = 8025;
  m.last_running = true;
  c.mail_servers = {m};

  CacheServerInstance k;
  k.id = "cache-redis-7-2-4-1";
  // A name that would read as null if it were written plain.
  k.name = "null";
  k.color = "red";
  k.engine = "redis";
  k.version = "7.2.4";
  k.conf_path = "/srv/redis/redis.conf";
  k.port = 6379;
  c.cache_servers = {k};
  return c;
}

// Decodes into a default Config, so a field the text does not set compares equal to its default. A
// failure is handed on with its error, which lets tests look at the message.
Result<Config> Decode(const std::string& text) {
  Config doc;
  if (auto st = DecodeYaml(text, doc); !st) return Fail(st.error());
  return doc;
}

// The macro has to expand to a string literal, since it is joined to the file name by literal
// concatenation.
std::string Golden() { return testing::ReadText(ZENTROVA_CONFIG_TESTDATA "/full.yaml"); }

// Compares the whole output as one string, so key order, indentation and quoting all count.
TEST(YamlGoldenTest, WritesTheFullDocumentExactly) {
  EXPECT_EQ(EncodeYaml(FullDocument()), Golden());
}

// Writing the decoded document again shows that nothing of the file was lost or reshaped on the
// way through Config.
TEST(YamlGoldenTest, ReadsTheFullDocument) {
  auto doc = Decode(Golden());
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(*doc, FullDocument());
  EXPECT_EQ(EncodeYaml(*doc), Golden());
}

// Keys listed here are written even when their value is empty, zero or false. Empty top-level
// lists such as sites leave no key at all, and an app without a name or path shows only its id.
TEST(YamlWriteTest, EmptyDocumentWritesOnlyTheAlwaysKeys) {
  EXPECT_EQ(EncodeYaml(Config{}),
            "preferences:\n"
            "    theme: \"\"\n"
            "    approot: \"\"\n"
            "    localhost:\n"
            "        enabled: false\n"
            "        path: \"\"\n"
            "        webServerID: \"\"\n"
            "    startup:\n"
            "        restorePreviousServices: false\n"
            "    lan:\n"
            "        enabled: false\n"
            "    closeAction: \"\"\n"
            "    preferredApps:\n"
            "        terminal:\n"
            "            id: \"\"\n"
            "        logsEditor:\n"
            "            id: \"\"\n"
            "        codeEditor:\n"
            "            id: \"\"\n"
            "daemon:\n"
            "    apiPort: 0\n"
            "    requireToken: false\n"
            "    token: \"\"\n");
}

// A record of a site is left out only when it is entirely default. One set flag brings out the
// whole ssl record with both flags, and a binary id alone brings out all five node keys. The
// wanted tails also fix the indentation: keys of a list item stand at column 6 and those of a
// record inside it at column 10, four further.
TEST(YamlWriteTest, OptionalRecordsOfASite) {
  struct Case {
    const char* name;
    SiteSSL ssl;
    NodeConfig node;
    std::string want_tail;  // the site's lines after webServerId
  } cases[] = {
      {"both ssl flags false", {false, false}, {}, ""},
      {"ssl enabled only",
       {true, false},
       {},
       "      ssl:\n          enabled: true\n          forceHttps: false\n"},
      {"force https only",
       {false, true},
       {},
       "      ssl:\n          enabled: false\n          forceHttps: true\n"},
      {"node with only a binary id",
       {},
       {false, "", "", "", "node-20"},
       "      node:\n          enabled: false\n          binPath: \"\"\n          rootDir: \"\"\n"
       "          version: \"\"\n          binaryId: node-20\n"},
  };
  for (const auto& c : cases) {
    Config doc;
    Site site;
    site.id = "s";
    site.ssl = c.ssl;
    site.node = c.node;
    doc.sites.push_back(site);
    std::string text = EncodeYaml(doc);
    std::string head =
        "sites:\n    - id: s\n      name: \"\"\n      path: \"\"\n      domains: []\n"
        "      webServerId: \"\"\n";
    // The other lists are empty and unwritten, so the sites block runs to the end of the text and
    // one substr takes it whole. An unexpected extra key after it would fail the comparison too.
    auto at = text.find("sites:\n");
    ASSERT_NE(at, std::string::npos) << c.name;
    EXPECT_EQ(text.substr(at), head + c.want_tail) << c.name;
  }
}

// Pairs that differ in one character show where a rule begins: "-a" is plain and "- a" is quoted,
// "a:b" is plain and "a: b" is quoted, "a#b" is plain and "a #b" is quoted. "190:20:30" is quoted
// because YAML 1.1 reads it in base 60, as 190 * 3600 + 20 * 60 + 30 = 685230.
TEST(YamlTextTest, ExactScalarForms) {
  // The text ending in NUL is built with its length, 4, because a plain C string would stop before
  // that byte. The literal with the byte order mark is split before "bom", since the b would
  // otherwise be taken as another hex digit of the escape.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", "plain text"},
      {"#2563eb", R"("#2563eb")"},
      {"8.0", R"("8.0")"},
      {"true", R"("true")"},
      {"Yes", R"("Yes")"},
      {"off", R"("off")"},
      {"n", R"("n")"},
      {"~", R"("~")"},
      {"null", R"("null")"},
      {"0x1F", R"("0x1F")"},
      {"1_000", R"("1_000")"},
      {"190:20:30", R"("190:20:30")"},
      {"1e3", R"("1e3")"},
      {".5", R"(".5")"},
      {".inf", R"(".inf")"},
      {"2001-12-14", R"("2001-12-14")"},
      {"2.4.43", "2.4.43"},
      {"v10.4.11", "v10.4.11"},
      {R"(C:\x\y)", R"(C:\x\y)"},
      {"-a", "-a"},
      {"- a", R"("- a")"},
      {"-", R"("-")"},
      {":", R"(":")"},
      {"a:", R"("a:")"},
      {"a: b", R"("a: b")"},
      {"a:b", "a:b"},
      {"a #b", R"("a #b")"},
      {"a#b", "a#b"},
      {" lead", R"(" lead")"},
      {"trail ", R"("trail ")"},
      {"a\"b", "a\"b"},
      {"\"q\"", R"("\"q\"")"},
      {"'q'", R"("'q'")"},
      {"back\\slash", "back\\slash"},
      {"tab\there", R"("tab\there")"},
      {"two\nlines", R"("two\nlines")"},
      {"\\ and \n", R"("\\ and \n")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"\x01\x1b\x7f", R"("\x01\e\x7F")"},
      {"nel\xC2\x85", R"("nel\u0085")"},
      {"ls\xE2\x80\xA8", R"("ls\u2028")"},
      {"\xEF\xBB\xBF"
       "bom",
       R"("\uFEFFbom")"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
  };
  // A backslash stays single in plain text and is doubled only once something else, such as a
  // newline, forces quotes. The invalid byte 0xFF comes out as U+FFFD, so that one input would not
  // read back as itself and is missing from the round-trip list below.
  for (const auto& c : cases) EXPECT_EQ(YamlText(c.in), c.want) << c.in;
}

// Every tricky text, wherever it stands, reads back as itself.
TEST(YamlRoundTripTest, TrickyTextsReadBackUnchanged) {
  // Covers the indicators alone, before a blank and before a letter, then the typed forms, line
  // breaks, control characters and non-ASCII code points. A new quoting rule should gain its texts
  // here, on both sides of the rule. The text with NUL inside needs its length, 3 + 1 + 4 = 8.
  const std::vector<std::string> texts = {
      "",
      " ",
      "  ",
      "a ",
      " a",
      "a  b",
      "true",
      "True",
      "TRUE",
      "false",
      "FALSE",
      "yes",
      "No",
      "ON",
      "off",
      "y",
      "Y",
      "n",
      "N",
      "null",
      "Null",
      "NULL",
      "~",
      "0",
      "-1",
      "+1",
      "007",
      "0x1F",
      "0o17",
      "0b101",
      "1_000",
      "190:20:30",
      "8.0",
      "1.",
      "1e3",
      "1E+3",
      ".5",
      "-.inf",
      ".NaN",
      "2001-12-14",
      "2001-12-14t21:59:43.10-05:00",
      "2001-12-14 21:59:43.10",
      "<<",
      "=",
      "#2563eb",
      "a #b",
      "a#b",
      "a: b",
      "a:b",
      "a:",
      ":",
      "::",
      "-",
      "--",
      "- a",
      "-a",
      "?",
      "? a",
      "?a",
      ":a",
      "---",
      "...",
      "--- a",
      "[x]",
      "]",
      "{x}",
      "}",
      ",x",
      "x,y",
      "x, y",
      "&a",
      "*a",
      "!a",
      "!!str",
      "|",
      ">",
      "'q'",
      "\"q\"",
      "a'b",
      "a\"b",
      "%x",
      "@x",
      "`x`",
      "a\tb",
      "\t",
      "line1\nline2",
      "\n",
      "trail\n",
      "cr\r",
      "\r\n",
      std::string("nul\0byte", 8),
      "\x01\x02\x1b\x7f",
      "\\",
      "\\n",
      "back\\slash",
      R"(C:\x\y)",
      R"(\\server\share)",
      "caf\xC3\xA9",
      "\xC2\x85",
      "\xC2\xA0",
      "\xE2\x80\xA8",
      "\xE2\x80\xA9",
      "\xEF\xBB\xBF"
      "bom",
      "mid\xEF\xBB\xBF",
      "\xEF\xBF\xBE",
      "\xEF\xBF\xBF",
      "emoji \xF0\x9F\x98\x80",
      "key: value # c",
      "2.4.43",
      "v10.4.11",
      "#",
      "# c",
      "a # b",
      "http://x:8080/p?q=1#f",
      "x: ",
      "{}",
      "[]",
      "\"\"",
      "''",
      "- - x",
      "1:2",
      "12:30",
  };
  for (const auto& t : texts) {
    Config doc;
    // The same text is put at several depths, in keys that are always written and in optional
    // ones. An optional empty text may be left out, as its default reads back equal.
    doc.preferences.theme = t;
    doc.preferences.preferred_apps.terminal.name = t;
    doc.daemon.token = t;
    Site site;
    site.id = t;
    // Lists are the strictest place: the reader drops null items, so an unquoted "~" would shorten
    // this list instead of just leaving a field empty. The text stands both first and last to show
    // that its neighbours survive.
    site.domains = {t, "x", t};
    site.node.binary_id = t;
    // The id is the first key of an item, right after the dash, and the second copy shows that the
    // first one ended where it should.
    doc.sites = {site, site};
    WebServerInstance web;
    web.name = t;
    web.color = t;
    web.php.version = t;
    doc.web_servers = {web};
    std::string text = EncodeYaml(doc);
    auto back = Decode(text);
    // The assertion ends the test at the first text that fails to decode, because there is no
    // document to compare. PrintToString makes control characters visible in the message.
    ASSERT_TRUE(back) << "text " << ::testing::PrintToString(t) << ": " << back.error().message()
                      << "\n"
                      << text;
    EXPECT_EQ(*back, doc) << "text " << ::testing::PrintToString(t) << "\n" << text;
  }
}

// The wanted record lists port, token requirement and token, and the fields a case does not name
// must keep their defaults. Integers follow the prefixes: 0x1F is 1 * 16 + 15 = 31, and both 0o17
// and 017 are 1 * 8 + 7 = 15. Floats lose their fraction, so 8.9 gives 8. Text fields keep the
// spelling, so 8.0 stays "8.0" and 0x1F is not converted.
TEST(YamlReadTest, AcceptedValues) {
  // The words yes, on and n resolve to plain text in ResolvePlainScalar, so the boolean field
  // itself has to accept them. That is why "on" works even in quotes, while a quoted "true" is an
  // error in the next test.
  struct Case {
    std::string yaml;
    DaemonConfig want;
  } cases[] = {
      {"apiPort: 8080", {8080, false, ""}},
      {"apiPort: 0x1F", {31, false, ""}},
      {"apiPort: 0o17", {15, false, ""}},
      {"apiPort: 017", {15, false, ""}},
      {"apiPort: 1_000", {1000, false, ""}},
      {"apiPort: +5", {5, false, ""}},
      {"apiPort: -3", {-3, false, ""}},
      {"apiPort: 8.9", {8, false, ""}},
      {"apiPort: 1e3", {1000, false, ""}},
      {"apiPort: 9223372036854775807", {INT64_MAX, false, ""}},
      {"requireToken: true", {0, true, ""}},
      {"requireToken: True", {0, true, ""}},
      {"requireToken: yes", {0, true, ""}},
      {"requireToken: \"on\"", {0, true, ""}},
      {"requireToken: n", {0, false, ""}},
      {"token: 8.0", {0, false, "8.0"}},
      {"token: 0x1F", {0, false, "0x1F"}},
      {"token: true", {0, false, "true"}},
      {"token: 'it''s'", {0, false, "it's"}},
      {"token: \"a\\tb\\u00e9\"", {0, false, "a\tb\xC3\xA9"}},
      {"token: 2001-12-14", {0, false, "2001-12-14"}},
      {"token: |\n        two\n        lines", {0, false, "two\nlines\n"}},
      {"Token: x\n    APIPORT: 1\n    other: [1, 2]", {0, false, ""}},
  };
  for (const auto& c : cases) {
    // Puts the case under daemon with four blanks, so a case with further lines has to bring its
    // own indentation.
    auto doc = Decode("daemon:\n    " + c.yaml + "\n");
    ASSERT_TRUE(doc) << c.yaml << ": " << doc.error().message();
    EXPECT_EQ(doc->daemon, c.want) << c.yaml;
  }
}

TEST(YamlReadTest, WrongKindsAreErrors) {
  // The last case has two faults and wants two lines, so decoding must go on after the first one,
  // and further lines carry the same two-blank indent.
  const std::string kHead = "yaml: unmarshal errors:\n  ";
  struct Case {
    std::string yaml, want;
  } cases[] = {
      {"daemon:\n    apiPort: abc\n", "line 2: cannot unmarshal !!str `abc` into int64"},
      {"daemon:\n    apiPort: \"8080\"\n", "line 2: cannot unmarshal !!str `8080` into int64"},
      {"daemon:\n    apiPort: abcdefghijklmnop\n",
       "line 2: cannot unmarshal !!str `abcdefg...` into int64"},
      {"daemon:\n    apiPort: 9223372036854775808\n",
       "line 2: cannot unmarshal !!int `9223372...` into int64"},
      {"daemon:\n    apiPort: true\n", "line 2: cannot unmarshal !!bool `true` into int64"},
      {"daemon:\n    apiPort: [1]\n", "line 2: cannot unmarshal !!seq into int64"},
      {"daemon:\n    requireToken: maybe\n", "line 2: cannot unmarshal !!str `maybe` into bool"},
      {"daemon:\n    requireToken: 1\n", "line 2: cannot unmarshal !!int `1` into bool"},
      {"daemon:\n    requireToken: \"true\"\n", "line 2: cannot unmarshal !!str `true` into bool"},
      {"preferences:\n    - a\n", "line 2: cannot unmarshal !!seq into config.Preferences"},
      {"preferences: dark\n", "line 1: cannot unmarshal !!str `dark` into config.Preferences"},
      {"preferences:\n    theme:\n        a: b\n", "line 3: cannot unmarshal !!map into string"},
      {"sites: abc\n", "line 1: cannot unmarshal !!str `abc` into []config.Site"},
      {"sites:\n    id: x\n", "line 2: cannot unmarshal !!map into []config.Site"},
      {"sites:\n    - x\n", "line 2: cannot unmarshal !!str `x` into config.Site"},
      {"sites:\n    - domains: a.test\n", "line 2: cannot unmarshal !!str `a.test` into []string"},
      {"webServers:\n    - ports:\n          http: 80.5x\n",
       "line 3: cannot unmarshal !!str `80.5x` into int64"},
      {"abc\n", "line 1: cannot unmarshal !!str `abc` into config.Config"},
      {"- 1\n", "line 1: cannot unmarshal !!seq into config.Config"},
      {"daemon:\n    apiPort: 1\n    apiPort: 2\n",
       "line 3: mapping key \"apiPort\" already defined at line 2"},
      {"daemon:\n    apiPort: x\n    requireToken: y2\n",
       "line 2: cannot unmarshal !!str `x` into int64\n"
       "  line 3: cannot unmarshal !!str `y2` into bool"},
  };
  for (const auto& c : cases) {
    auto doc = Decode(c.yaml);
    ASSERT_FALSE(doc) << c.yaml;
    EXPECT_EQ(doc.error().message(), kHead + c.want) << c.yaml;
  }
}

TEST(YamlReadTest, SyntaxErrorNamesTheLine) {
  auto doc = Decode("daemon:\n    apiPort: [1, 2\n");
  ASSERT_FALSE(doc);
  // Only the start of the message is checked, so the number and the wording after it are left
  // open.
  EXPECT_TRUE(doc.error().message().starts_with("yaml: line ")) << doc.error().message();
}

TEST(YamlReadTest, EmptyTextIsAnEmptyDocument) {
  // Nothing, a blank line, a comment, a null and a bare document marker must all leave the default
  // Config untouched.
  for (const std::string text : {"", "\n", "# only a comment\n", "~\n", "---\n"}) {
    auto doc = Decode(text);
    ASSERT_TRUE(doc) << text << ": " << doc.error().message();
    EXPECT_EQ(*doc, Config{}) << text;
  }
}

TEST(YamlReadTest, DecodesOverTheExistingDocument) {
  // The base holds values other than the defaults, since a field reset by mistake would otherwise
  // look the same as one left alone.
  Config base;
  base.preferences.theme = "old";
  base.preferences.lan.detected_ip = "192.168.1.5";
  base.daemon = {39055, true, "secret"};
  Site old_site;
  old_site.id = "a";
  old_site.name = "Old";
  old_site.domains = {"a.test"};
  base.sites = {old_site};

  struct Case {
    const char* name;
    std::string yaml;
    // Turns a copy of the base into the wanted result, so a case states only what differs; an
    // empty body means that decoding must change nothing. These lambdas capture nothing, which
    // lets them convert to a plain function pointer.
    void (*change)(Config&);
  } cases[] = {
      {"missing keys keep their values", "daemon:\n    apiPort: 1\n",
       [](Config& c) { c.daemon.api_port = 1; }},
      {"null leaves texts, numbers and records", "preferences:\n    theme: ~\ndaemon:\n",
       [](Config&) {}},
      {"empty value leaves a text", "preferences:\n    theme:\n", [](Config&) {}},
      {"null empties a list", "sites: null\n", [](Config& c) { c.sites.clear(); }},
      {"a list is replaced by fresh items", "sites:\n    - id: b\n",
       [](Config& c) {
         // Built from a new Site: the name "Old" and the old domains must not leak into the item
         // that replaces the first one.
         Site b;
         b.id = "b";
         c.sites = {b};
       }},
      {"null items are dropped", "sites:\n    - id: a\n      domains: [x, ~, y]\n    - ~\n",
       [](Config& c) {
         // Has the same id as the old site and still gets no old name, so items are not merged by
         // id. The null inside domains and the null site both vanish.
         Site a;
         a.id = "a";
         a.domains = {"x", "y"};
         c.sites = {a};
       }},
      {"unknown and differently cased keys are ignored",
       "Preferences:\n    theme: x\nextra: 1\npreferences:\n    Theme: y\n    lan:\n        "
       "detectedIP: 10.0.0.1\n",
       [](Config&) {}},
  };
  for (const auto& c : cases) {
    // DecodeYaml works in place, so each case needs its own copy of the base.
    Config doc = base;
    ASSERT_TRUE(DecodeYaml(c.yaml, doc)) << c.name;
    Config want = base;
    c.change(want);
    EXPECT_EQ(doc, want) << c.name;
  }
}

}  // namespace
}  // namespace zentrova::config
