// The mail runtime folder as the installation lays it out: detection finds it
// as the mail catcher with maildev's own version, and its launcher, started
// with the mail engine's command line, catches a message PHP's mail() sends
// through zentrova-sendmail (the sendmail_path an instance's PHP gets) and
// shows it in maildev's HTTP API to a session of its inbox.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "install/install.h"
#include "platform/php_files.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/system_runtimes.h"
#include "runtimes/detect.h"
#include "testing/agent_process.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"

namespace zentrova::install {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kPhp[] = "/usr/bin/php8.2";

// The version in maildev's own package.json.
std::string MaildevVersion() {
  const std::string text =
      testing::ReadText(platform::MaildevFolder() / "node_modules/maildev/package.json");
  std::smatch m;
  static const std::regex kVersion(R"re("version"\s*:\s*"([^"]+)")re");
  return std::regex_search(text, m, kVersion) ? m[1].str() : "";
}

class MailRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& file : platform::SystemRuntimeOf(platform::RuntimeEngine::kMail).files) {
      if (!fs::exists(file.source)) {
        GTEST_SKIP() << file.source << " is missing: maildev is installed by "
                     << "scripts/setup-deps.sh --test";
      }
    }
    if (!fs::exists(kPhp)) GTEST_SKIP() << "php8.2-cli is missing: scripts/setup-deps.sh --test";
    const auto runtime = platform::SystemRuntimeOf(platform::RuntimeEngine::kMail);
    auto name = RuntimeFolderName(runtime);
    ASSERT_TRUE(name) << name.error().message();
    name_ = *name;
    folder_ = dir_.path() / "bin" / name_;
    auto s = LayOutRuntime(runtime, folder_);
    ASSERT_TRUE(s) << s.error().message();
  }

  testing::TempDir dir_;
  std::string name_;
  fs::path folder_;
};

TEST_F(MailRuntimeTest, DetectionFindsTheMailCatcherWithMaildevsVersion) {
  const std::string version = MaildevVersion();
  ASSERT_FALSE(version.empty());
  EXPECT_EQ(name_, "mailpit-" + version);
  auto found = runtimes::DetectBinaryFromDir(name_, folder_, runtimes::PhpIniEdit::kNone);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, "mailserver");
  EXPECT_EQ(found->engine, "mailpit");
  EXPECT_EQ(found->version, version);
  EXPECT_EQ(found->executable, (folder_ / "mailpit").string());
  // Asked the way detection asks a folder whose name carries no version.
  EXPECT_EQ(runtimes::DetectVersionByCommand(folder_ / "mailpit", {"version"}, 10s), version);
}

TEST_F(MailRuntimeTest, TheLauncherCatchesMailThatPhpSendsThroughZentrovaSendmail) {
  const int smtp = testing::FreePort();
  int web = testing::FreePort();
  while (web == smtp) web = testing::FreePort();
  const fs::path db = dir_.path() / "instance/mailpit.db";
  testing::ServerProcess catcher(
      {.program = folder_ / "mailpit",
       .args = {"--smtp", "127.0.0.1:" + std::to_string(smtp), "--listen",
                "127.0.0.1:" + std::to_string(web), "--db-file", db.string()},
       .work_dir = folder_});
  ASSERT_TRUE(testing::WaitForPort(smtp, 15s)) << catcher.Stderr();
  ASSERT_TRUE(testing::WaitForPort(web, 15s)) << catcher.Stderr();
  // The launcher became the server: one process, named after the folder's
  // node link.
  EXPECT_NE(platform::ProcessImageName(catcher.pid()).find("mailpit"), std::string::npos);

  // PHP's mail() with the sendmail_path an instance's PHP gets for this
  // catcher's SMTP port: zentrova-sendmail in the root's agent folder.
  testing::InstallProgram(dir_.path(), ZENTROVA_SENDMAIL_BINARY);
  auto sent = platform::RunCommand(
      {.program = kPhp,
       .args = {"-n", "-d",
                "sendmail_path=" +
                    platform::PhpSendmailPath({.root = dir_.path(), .smtp_port = smtp}),
                "-r",
                "exit(mail('b@example.test', 'Zentrova catch 7f3a', 'Hello.', "
                "'From: a@example.test') ? 0 : 1);"}},
      15s);
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_EQ(sent->status.code, 0) << sent->out << sent->err;

  // The message is stored by the time the catcher has answered, or shortly
  // after; the inbox shows it to a session.
  const std::string cookie = testing::InboxSessionCookie(db.parent_path() / "access", web);
  ASSERT_FALSE(cookie.empty());
  testing::HttpResponse list;
  testing::WaitUntil(
      10s,
      [&] {
        list = testing::Http(web, "GET", "/email", {{"Cookie", cookie}});
        return list.body.find("Zentrova catch 7f3a") != std::string::npos;
      },
      20ms);
  EXPECT_EQ(list.status, 200) << list.error;
  EXPECT_NE(list.body.find("\"subject\":\"Zentrova catch 7f3a\""), std::string::npos) << list.body;
  // Kept as a file beside the database path.
  EXPECT_FALSE(fs::is_empty(db.parent_path() / "mail"));

  EXPECT_TRUE(catcher.Stop());
  EXPECT_TRUE(testing::WaitForPortClosed(smtp, 5s));
}

TEST_F(MailRuntimeTest, TheLauncherRefusesAWrongCommandLine) {
  auto run = platform::RunCommand(
      {.program = folder_ / "mailpit", .args = {"--smtp", "1025", "--listen", "127.0.0.1:1"}}, 10s);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->status.code, 2);
  EXPECT_NE(run->err.find("usage: mailpit --smtp host:port"), std::string::npos) << run->err;
}

}  // namespace
}  // namespace zentrova::install
