/*
 * Checks the PHP command line and environment as plain values, from a configuration built in
 * memory. The first test runs a table of web server settings through SitePhpCommand and compares
 * program, arguments and variables exactly, order included. The other two set variables of the
 * test process itself, since EnvironmentWith starts from the live environment, and look for whole
 * entries in the result.
 */
#include "zova/php_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/php_files.h"

namespace zentrova::zova {
namespace {

using Strings = std::vector<std::string>;

TEST(SitePhpCommandTest, TheWebServersPhpWithItsIniAndMail) {
  config::Config doc;
  config::MailServerInstance mail;
  mail.id = "mail-1";
  mail.smtp_port = 1025;
  doc.mail_servers = {mail};
  doc.preferences.approot = "/r";
  const std::string sendmail = platform::PhpSendmailPath({.root = "/r", .smtp_port = 1025});
  Strings with_mail = {"-c", "/r/bin/php-8.2/php.ini", "-d", "SMTP=127.0.0.1",
                       "-d", "smtp_port=1025"};
  // The expected sendmail_path comes from the same platform function the command's settings rest
  // on, and comes last because the argument lists are compared in order.
  if (!sendmail.empty()) with_mail.insert(with_mail.end(), {"-d", "sendmail_path=" + sendmail});
  // Without a catcher, mail() fails saying so.
  const std::string none = platform::PhpSendmailPath({.root = "/r", .smtp_port = 0});
  EXPECT_EQ(none, "/r/agent/zentrova-sendmail --no-catcher -t -i");
  // A path the shell would split is quoted.
  EXPECT_EQ(platform::PhpSendmailPath({.root = "/my root/it's", .smtp_port = 0}),
            "'/my root/it'\\''s/agent/zentrova-sendmail' --no-catcher -t -i");
  // The arguments expected when no catcher is found: the given ones plus the sendmail_path made
  // for port 0, with no SMTP or smtp_port.
  auto without_mail = [&none](Strings args) {
    if (!none.empty()) args.insert(args.end(), {"-d", "sendmail_path=" + none});
    return args;
  };

  struct Case {
    const char* name;
    std::string bin_path, ini_path, mail_server_id;
    Strings args;
  };
  // The second case pads both paths with blanks, which must be trimmed away. The last names
  // "mail-2", which `doc` does not hold, and must give the same arguments as naming no mail
  // server.
  const Case cases[] = {
      {"the php.ini beside the program", "/r/bin/php-8.2/php", "", "",
       without_mail({"-c", "/r/bin/php-8.2/php.ini"})},
      {"the instance's own php.ini", " /r/bin/php-8.2/php ", " /r/instances/web/w/php.ini ", "",
       without_mail({"-c", "/r/instances/web/w/php.ini"})},
      {"mail into the web server's catcher", "/r/bin/php-8.2/php", "", "mail-1", with_mail},
      {"a mail server that is gone", "/r/bin/php-8.2/php", "", "mail-2",
       without_mail({"-c", "/r/bin/php-8.2/php.ini"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::WebServerInstance web;
    web.php = {.enabled = true, .mode = "module", .bin_path = c.bin_path, .ini_path = c.ini_path};
    web.mail_server_id = c.mail_server_id;
    const PhpCommand command = SitePhpCommand(doc, web);
    EXPECT_EQ(command.program, "/r/bin/php-8.2/php");
    EXPECT_EQ(command.args, c.args);
    // c.args[1] is the path after "-c", so PHPRC must name the very php.ini the command line does.
    EXPECT_EQ(command.env, (Strings{"PHP_INI_SCAN_DIR=", "PHPRC=" + c.args[1]}));
  }
}

TEST(PhpEnvironmentTest, TheProgramsFolderLeadsPath) {
  const char* saved = std::getenv("PATH");
  // Copied, because the setenv below may invalidate the pointer getenv returned.
  const std::string path = saved ? saved : "";
  ::setenv("PATH", "/usr/bin:/bin", 1);
  const PhpCommand command{.program = "/r/bin/php-8.2/php", .env = {"PHPRC=/r/php.ini"}};
  // Built while the test's PATH is in place; the checks work on this copy, after PATH is put back.
  const Strings env = PhpEnvironment(command);
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(std::ranges::count(env, "PATH=/r/bin/php-8.2:/usr/bin:/bin"), 1);
  // The old entry must be rewritten in place, not joined by a second PATH.
  EXPECT_EQ(std::ranges::count_if(env, [](const std::string& e) { return e.starts_with("PATH="); }),
            1);
  EXPECT_EQ(std::ranges::count(env, "PHPRC=/r/php.ini"), 1);
}

TEST(EnvironmentWithTest, ReplacesByName) {
  ::setenv("ZOVA_TEST_A", "old", 1);
  ::setenv("ZOVA_TEST_AB", "kept", 1);
  // ZOVA_TEST_A is also the beginning of ZOVA_TEST_AB, which must survive; an empty value must
  // still yield an entry.
  const Strings env = EnvironmentWith({"ZOVA_TEST_A=new", "ZOVA_TEST_EMPTY="});
  auto count = [&](const std::string& entry) { return std::ranges::count(env, entry); };
  EXPECT_EQ(count("ZOVA_TEST_A=new"), 1);
  EXPECT_EQ(count("ZOVA_TEST_A=old"), 0);
  EXPECT_EQ(count("ZOVA_TEST_AB=kept"), 1);
  EXPECT_EQ(count("ZOVA_TEST_EMPTY="), 1);
}

}  // namespace
}  // namespace zentrova::zova
