/*
 * Runs the PHP configuration writers and the bulk web server edits against real files under a
 * temporary root. One fixture supplies an Apache instance with a small PHP folder, the other
 * builds nginx and Apache records with short main files. The tests call a function and then read
 * back what is on disk. Where a second run must not write, they compare inode numbers as well as
 * text, because an atomic write puts a new file in place of the old one.
 */
#include "webfiles/php_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/store.h"
#include "runtimes/php_setup.h"
#include "testing/route_fixture.h"
#include "testing/test_support.h"

namespace zentrova::webfiles {
namespace {
namespace fs = std::filesystem;
using testing::ReadText;
using testing::WriteText;

// The configuration store over a temporary root; a PHP folder without a php
// program (nothing is built in) whose ext/ holds mysqli and gd2.
class PhpConfigTest : public testing::RouteFixture {
 protected:
  void SetUp() override {
    // Comes first because the folders below are made under the base fixture's root.
    RouteFixture::SetUp();
    php_ = root() / "bin/php-8.3.14";
    fs::create_directories(php_ / "ext");
    // Empty files are enough, since an extension only has to be present by name to be enabled in
    // php.ini.
    for (const char* f : {"mysqli.so", "gd2.so"}) WriteText(php_ / "ext" / f, "");
    fs::create_directories(root() / "instances/web/web-1/conf");
  }

  // A valid module instance that tests copy and then alter. The mode is spelled "Module" so that
  // the tests also cover the comparison without regard to case. The empty ini path puts php.ini in
  // the PHP folder itself.
  config::WebServerInstance Apache() const {
    config::WebServerInstance web;
    web.id = "web-1";
    web.type = "apache";
    web.config_path = (root() / "instances/web/web-1/conf/httpd.conf").string();
    web.logs_dir = (root() / "instances/web/web-1/logs").string();
    web.php = {.enabled = true,
               .mode = "Module",
               .bin_path = (php_ / "php").string(),
               .ini_path = "",
               .version = "8.3.14"};
    return web;
  }

  fs::path PhpConf() const { return root() / "instances/web/web-1/conf/php.conf"; }

  fs::path php_;
};

TEST_F(PhpConfigTest, NewPhpIniFromTheTemplatesAndPhpConf) {
  // The template names gd2 in a commented-out line and mysqli not at all, which covers both ways
  // of enabling an extension.
  WriteText(php_ / "php.ini-development", "dev\n;extension=gd2\n");
  const auto web = Apache();
  ASSERT_TRUE(WriteInstancePHPConfigFromYAML(store().Snapshot(), root(), &web));

  const std::string ini = ReadText(php_ / "php.ini");
  // gd2 is enabled at the line where the template had it, and the product's section follows the
  // template's text.
  EXPECT_TRUE(ini.starts_with("dev\nextension=gd2\n\n[Zentrova]\n" +
                              runtimes::ProductSectionComment(runtimes::HeaderDash::kEnDash) +
                              "\n"))
      << ini;
  // mysqli had no line to enable, so one is added after the extension folder.
  EXPECT_NE(ini.find("\nextension_dir=\"" + (php_ / "ext").string() + "\"\n\nextension=mysqli\n"),
            std::string::npos)
      << ini;
  // The OPcache step runs after the fallback log step, yet the error_log line is still the last
  // one here.
  EXPECT_TRUE(ini.ends_with("\nerror_log=\"" +
                            (root() / "logs/php-fallback/php-8.3.14.log").string() + "\"\n"))
      << ini;

  const std::string conf = ReadText(PhpConf());
  // The module is named although the fixture's PHP folder holds no such file: rendering php.conf
  // doesn't depend on it.
  EXPECT_NE(conf.find("\t\tLoadModule php_module \"" + php_.string() + "/libphp8.so\"\n"),
            std::string::npos)
      << conf;
  // This is the instance's own log, set over the fallback log that the shared php.ini names.
  EXPECT_NE(conf.find("php_admin_value error_log \"" + web.logs_dir + "/php_error.log\""),
            std::string::npos)
      << conf;
  EXPECT_EQ(conf.find("smtp_port"), std::string::npos) << "no mail server";

  // Again: nothing changes, not even the files' identity.
  const auto ini_inode = testing::StateOf(php_ / "php.ini").inode;
  const auto conf_inode = testing::StateOf(PhpConf()).inode;
  ASSERT_TRUE(WriteInstancePHPConfigFromYAML(store().Snapshot(), root(), &web));
  EXPECT_EQ(ReadText(php_ / "php.ini"), ini);
  EXPECT_EQ(ReadText(PhpConf()), conf);
  // Equal text alone would also be seen after a needless rewrite; an unchanged inode shows that
  // the file wasn't replaced.
  EXPECT_EQ(testing::StateOf(php_ / "php.ini").inode, ini_inode);
  EXPECT_EQ(testing::StateOf(PhpConf()).inode, conf_inode);
}

// php.conf as an earlier release wrote it overrode php.ini's
// upload_max_filesize and post_max_size: those lines go, the rest stays.
TEST_F(PhpConfigTest, AnEarlierPhpConfLosesItsPhpValues) {
  const auto web = Apache();
  // The php_admin_value line must stay: only php_value lines with the two size settings are
  // dropped.
  const std::string kept =
      "\t\t<IfModule php_module>\n\t\t  php_admin_value error_log \"/l/php_error.log\"\n";
  fs::create_directories(PhpConf().parent_path());
  // The two lines are indented differently, with blanks and with tabs, and the text ends without a
  // line feed. All of that tests the matching on trimmed lines and the exact rejoining of the
  // rest.
  WriteText(PhpConf(), kept +
                           "  php_value upload_max_filesize 50M\n\t\tphp_value post_max_size 60M\n"
                           "\t\t</IfModule>\n\t\t");
  ASSERT_TRUE(DropPhpConfValueLines(web));
  EXPECT_EQ(ReadText(PhpConf()), kept + "\t\t</IfModule>\n\t\t");
  const auto inode = testing::StateOf(PhpConf()).inode;
  ASSERT_TRUE(DropPhpConfValueLines(web));
  EXPECT_EQ(testing::StateOf(PhpConf()).inode, inode) << "nothing to drop: not written";
}

TEST_F(PhpConfigTest, AnExistingSectionKeepsItsValues) {
  // The section already sets memory_limit to 1G, while the product's own value would be 512M.
  WriteText(php_ / "php.ini", "[Zentrova]\nmemory_limit=1G\n");
  const auto web = Apache();
  ASSERT_TRUE(WriteInstancePHPConfigFromYAML(store().Snapshot(), root(), &web));
  const std::string ini = ReadText(php_ / "php.ini");
  EXPECT_TRUE(ini.starts_with("[Zentrova]\nmemory_limit=1G\n")) << ini;
  // PHP uses the last value php.ini gives a setting, so a second memory_limit further down would
  // silently undo the user's 1G.
  EXPECT_EQ(ini.find("memory_limit=512M"), std::string::npos) << ini;
}

TEST_F(PhpConfigTest, AnUnreadablePhpIniIsAnErrorNotATemplate) {
  // A php.ini that exists but cannot be read as a file.
  fs::create_directories(php_ / "php.ini");
  // The template is present on purpose: if the failed read were taken for a missing file, there
  // would be a text to start from and the write would go on.
  WriteText(php_ / "php.ini-development", "dev\n");
  const auto web = Apache();
  auto s = WriteInstancePHPConfigFromYAML(store().Snapshot(), root(), &web);
  ASSERT_FALSE(s);
  // The prefix shows that the first step failed.
  EXPECT_TRUE(s.error().message().starts_with("write php.ini: ")) << s.error().message();
  EXPECT_TRUE(fs::is_directory(php_ / "php.ini"));
  // php.conf comes after php.ini in the order of steps, so the failure must keep it from being
  // created.
  EXPECT_FALSE(fs::exists(PhpConf()));
}

TEST_F(PhpConfigTest, TheAssignedMailServerGoesIntoPhpConf) {
  ASSERT_TRUE(store().Mutate([](config::Config& doc) -> Status {
    config::MailServerInstance mail;
    mail.id = "mail-1";
    mail.smtp_port = 1025;
    doc.mail_servers.push_back(mail);
    return {};
  }));
  auto web = Apache();
  // The blanks around the id must not keep the mail server from being found.
  web.mail_server_id = " mail-1 ";
  // Without a logs folder the error log path is empty, and php.conf must then have no error_log
  // line at all, not one with an empty value.
  web.logs_dir = "";
  ASSERT_TRUE(WriteInstancePHPConfigFromYAML(store().Snapshot(), root(), &web));
  const std::string conf = ReadText(PhpConf());
  EXPECT_EQ(conf.find("error_log"), std::string::npos) << "no logs folder:\n" << conf;
  // The first mail line stands behind the indentation of the surrounding block, the following ones
  // have only their own two blanks.
  EXPECT_NE(conf.find("\t\t  php_admin_value SMTP \"127.0.0.1\"\n"
                      "  php_admin_value smtp_port \"1025\"\n"),
            std::string::npos)
      << conf;
  // The check stops at "--account " and leaves the value after it open.
  EXPECT_NE(conf.find("  php_admin_value sendmail_path \"" +
                      (root() / "agent/zentrova-sendmail").string() + " --port 1025 --account "),
            std::string::npos)
      << conf;
  EXPECT_TRUE(conf.ends_with("\n</IfModule>\n\t\t")) << conf;

  // No catcher: mail() fails, and says why in PHP's error log.
  for (const char* id : {"mail-2", ""}) {
    // An id that names no server and an empty id give the same line: the sender is told that there
    // is no catcher and which log to write the reason to.
    EXPECT_EQ(MailServerPHPConfLines(store().Snapshot(), id, root(), "/l/php_error.log"),
              "  php_admin_value sendmail_path \"" + (root() / "agent/zentrova-sendmail").string() +
                  " --no-catcher --error-log /l/php_error.log -t -i\"\n");
  }
}

// Each web server's PHP keeps sessions in a folder of its own, and its
// "localhost" is the default database: the first run's, else the first.
TEST_F(PhpConfigTest, SessionsOfItsOwnAndTheDefaultDatabasesSocket) {
  // Only the id and the temporary folder matter here: the id decides which database is the
  // default, and the socket is mysqld.sock in that folder.
  auto db = [](std::string id, std::string tmp) {
    config::DatabaseInstance d;
    d.id = std::move(id);
    d.tmp_dir = std::move(tmp);
    return d;
  };
  const auto web = Apache();
  const std::string sessions = (root() / "instances/web/web-1/sessions").string();
  // Expected in every case below, since the session settings don't depend on a database.
  const std::vector<PhpSetting> own = {{"session.save_path", sessions},
                                       {"session.gc_probability", "1"}};
  // The expected list with a socket: the session settings first, then the three socket settings at
  // system level. The order counts, because whole vectors are compared.
  auto with_socket = [&](const std::string& socket) {
    std::vector<PhpSetting> out = own;
    for (const char* name :
         {"pdo_mysql.default_socket", "mysqli.default_socket", "mysql.default_socket"}) {
      out.push_back({name, socket, PhpLevel::kSystem});
    }
    return out;
  };
  // db-default wins although it is second in the list, and the slash at the end of its folder
  // isn't doubled in the socket path. Without that id the first database is taken. A quote in the
  // folder drops the three socket settings but leaves the session settings in place.
  struct Case {
    std::string name;
    std::vector<config::DatabaseInstance> databases;
    std::vector<PhpSetting> want;
  } cases[] = {
      {"no database", {}, own},
      {"the first run's among others",
       {db("db-a", "/i/a/tmp"), db("db-default", "/i/default/tmp/")},
       with_socket("/i/default/tmp/mysqld.sock")},
      {"else the first",
       {db("db-a", "/i/a/tmp"), db("db-b", "/i/b/tmp")},
       with_socket("/i/a/tmp/mysqld.sock")},
      {"a socket a server file cannot hold", {db("db-a", "/i/a\"b/tmp")}, own},
  };
  for (const Case& c : cases) {
    config::Config doc;
    doc.databases = c.databases;
    EXPECT_EQ(InstancePhpSettings(doc, web), c.want) << c.name;
  }

  // Apache's php.conf carries them.
  config::Config doc = store().Snapshot();
  // An actual write, to check how the levels turn into directives: the session settings become
  // php_value lines, the socket settings php_admin_value lines, in the order of the list.
  doc.databases = {db("db-default", "/i/default/tmp")};
  ASSERT_TRUE(WriteInstancePHPConfigFromYAML(doc, root(), &web));
  EXPECT_TRUE(ReadText(PhpConf()).ends_with(
      "  php_value session.save_path \"" + sessions +
      "\"\n"
      "  php_value session.gc_probability \"1\"\n"
      "  php_admin_value pdo_mysql.default_socket \"/i/default/tmp/mysqld.sock\"\n"
      "  php_admin_value mysqli.default_socket \"/i/default/tmp/mysqld.sock\"\n"
      "  php_admin_value mysql.default_socket \"/i/default/tmp/mysqld.sock\"\n"
      "</IfModule>\n\t\t"))
      << ReadText(PhpConf());
}

// An earlier release had PHP run forwarded-scheme.php before the scripts of
// each site reached over both schemes: brought in line, php.conf prepends
// nothing and the file is gone (the vhost blocks name the scheme now).
TEST_F(PhpConfigTest, AnEarlierReleasesPrependGoes) {
  const auto web = Apache();
  config::Config doc = store().Snapshot();
  config::Site site;
  site.id = "both";
  site.domains = {"both.test"};
  site.path = "/srv/both";
  site.web_server_id = web.id;
  site.ssl = {true, false};
  doc.sites = {site};
  // Writes a current php.conf first, because kLeave below does nothing for an instance without
  // one.
  ASSERT_TRUE(WriteInstancePHPConfigFromYAML(doc, root(), &web));
  const fs::path prepend = root() / "instances/web/web-1/conf/forwarded-scheme.php";
  WriteText(prepend, "<?php\n");
  // Adds the old block to the end of the current text. It must vanish because php.conf is rendered
  // whole and not patched.
  WriteText(PhpConf(), ReadText(PhpConf()) +
                           "  <Directory \"/srv/both\">\n    php_value auto_prepend_file \"" +
                           prepend.string() + "\"\n  </Directory>\n");
  ASSERT_TRUE(WriteInstancePhpConf(doc, root(), web, PhpConfMissing::kLeave));
  EXPECT_EQ(ReadText(PhpConf()).find("auto_prepend_file"), std::string::npos)
      << ReadText(PhpConf());
  // The script is removed only after php.conf has been written without its name.
  EXPECT_FALSE(fs::exists(prepend));
}

TEST_F(PhpConfigTest, WhatIsNotAModuleInstanceOrIsUnsafe) {
  auto fastcgi = Apache();
  // Another mode is no error: the call succeeds and writes neither file.
  fastcgi.php.mode = "fastcgi";
  ASSERT_TRUE(WriteInstancePHPConfigFromYAML(store().Snapshot(), root(), &fastcgi));
  EXPECT_FALSE(fs::exists(php_ / "php.ini"));
  EXPECT_FALSE(fs::exists(PhpConf()));

  EXPECT_EQ(WriteInstancePHPConfigFromYAML(store().Snapshot(), root(), nullptr).error().message(),
            "nil web server instance");
  auto no_bin = Apache();
  // Blanks only count as an empty path, since the path is trimmed before the test.
  no_bin.php.bin_path = "  ";
  EXPECT_EQ(WriteInstancePHPConfigFromYAML(store().Snapshot(), root(), &no_bin).error().message(),
            "PHP binPath is empty in instance web-1");

  // Each name has one character that means something in a server file or in php.ini. The folders
  // really exist, so the refusal can only come from the name.
  for (const char* name : {"php;x", "php$x", "php\"x"}) {
    auto unsafe = Apache();
    fs::create_directories(root() / name);
    unsafe.php.bin_path = (root() / name / "php").string();
    auto s = WriteInstancePHPConfigFromYAML(store().Snapshot(), root(), &unsafe);
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error().kind(), ErrorKind::kBadInput);
    // The paths are checked before the first write, so a refusal leaves neither php.ini nor
    // php.conf behind.
    EXPECT_FALSE(fs::exists(root() / name / "php.ini"));
    EXPECT_FALSE(fs::exists(PhpConf()));
  }
}

TEST_F(PhpConfigTest, PhpIncludeOnceAndOthersCommentedOut) {
  const auto web = Apache();
  const std::string own = "Include \"" + PhpConf().string() + "\"";
  // Two foreign includes in different forms: an absolute Include and a relative IncludeOptional
  // with the name in another case. Both must be commented out, not deleted.
  WriteText(web.config_path, "A\nInclude \"/old/conf/php.conf\"\nIncludeOptional conf/PHP.conf\n");
  ASSERT_TRUE(PatchInstancePHPInclude(web));
  const std::string once = ReadText(web.config_path);
  // The text's final line feed leaves an empty last line before the added
  // empty line.
  EXPECT_EQ(once,
            "A\n# Include \"/old/conf/php.conf\"\n# IncludeOptional conf/PHP.conf\n\n\n"
            "# Zentrova instance PHP\n" +
                own);
  // The own line is found on the second run, so it is neither commented out nor added again.
  ASSERT_TRUE(PatchInstancePHPInclude(web));
  EXPECT_EQ(ReadText(web.config_path), once);
}

// Two web servers whose files and vhosts the bulk steps touch.
class BulkTest : public testing::RouteFixture {
 protected:
  // Builds the record and its conf folders. Empty `text` leaves the main file missing, which a
  // test uses to make the edit of that server fail. The vhosts file isn't created here, so its
  // presence later shows that a refresh has run.
  config::WebServerInstance Web(const std::string& id, const std::string& type,
                                const std::string& text) const {
    config::WebServerInstance web;
    web.id = id;
    web.type = type;
    const fs::path conf = root() / "instances/web" / id / "conf";
    web.config_path = (conf / (type == "nginx" ? "nginx.conf" : "httpd.conf")).string();
    web.vhosts_path = (conf / "sites-enabled/vhosts.conf").string();
    fs::create_directories(conf / "sites-enabled");
    if (!text.empty()) WriteText(web.config_path, text);
    return web;
  }
};

// With LAN access on too, the web servers listen on loopback: the router
// alone is on the LAN.
TEST_F(BulkTest, LanStateUsesPort80ForAnUnsetPortAndRefreshesVhosts) {
  config::Config doc;
  doc.preferences.lan.enabled = true;
  doc.web_servers = {
      Web("web-n", "nginx", "http {\n    server {\n        listen 8080;\n    }\n}\n"),
      Web("web-a", "apache", "Listen 8081\n")};
  doc.web_servers[1].ports.http = 8081;
  auto applied = ApplyLANStateToAllWebServers(root(), &doc);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_NE(ReadText(doc.web_servers[0].config_path).find("listen 127.0.0.1:80;"),
            std::string::npos)
      << ReadText(doc.web_servers[0].config_path);
  EXPECT_NE(ReadText(doc.web_servers[1].config_path).find("Listen 127.0.0.1:8081"),
            std::string::npos);
  for (const auto& web : doc.web_servers) EXPECT_TRUE(fs::exists(web.vhosts_path)) << web.id;

  EXPECT_EQ(ApplyLANStateToAllWebServers(root(), nullptr).error().message(),
            "nil config passed to instances manager");
}

TEST_F(BulkTest, ForwardingFailureRegeneratesNoVhostsFile) {
  config::Config doc;
  // web-b has no httpd.conf, so its edit fails after that of web-a has succeeded.
  doc.web_servers = {Web("web-a", "apache", "Listen 8081\n"), Web("web-b", "apache", "")};
  auto s = EnsureHTTPSForwardingForAllWebServers(root(), &doc);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("apache https forwarding for web-b: "))
      << s.error().message();
  // The edit made before the failure stays in web-a's file; nothing is rolled back.
  EXPECT_NE(ReadText(doc.web_servers[0].config_path).find("SetEnvIf X-Forwarded-Proto"),
            std::string::npos);
  // Not even web-a gets a vhosts file, because the refreshes start only after every edit has
  // succeeded.
  for (const auto& web : doc.web_servers) EXPECT_FALSE(fs::exists(web.vhosts_path)) << web.id;

  // With the missing file in place, a new run passes over web-a, already edited, and goes on to
  // refresh both vhosts files.
  WriteText(doc.web_servers[1].config_path, "Listen 8082\n");
  auto again = EnsureHTTPSForwardingForAllWebServers(root(), &doc);
  ASSERT_TRUE(again) << again.error().message();
  for (const auto& web : doc.web_servers) EXPECT_TRUE(fs::exists(web.vhosts_path)) << web.id;
}

}  // namespace
}  // namespace zentrova::webfiles
