/*
 * Checks the host-wide functions against the platform's own table, and the JSON form of AppInfo.
 * The host checks compare ids and counts, which do not depend on what is installed.
 */
#include "apps/apps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/app_info.h"
#include "base/json.h"
#include "platform/app_table.h"

namespace zentrova::apps {
namespace {

std::vector<std::string> Ids(const std::vector<AppEntry>& rows) {
  std::vector<std::string> out;
  for (const AppEntry& row : rows) out.push_back(row.id);
  return out;
}

std::vector<std::string> Ids(const std::vector<AppInfo>& apps) {
  std::vector<std::string> out;
  for (const AppInfo& app : apps) out.push_back(app.id);
  return out;
}

TEST(HostTest, LinuxTableAndRules) {
  EXPECT_EQ(platform::Host(), platform::HostSystem::kLinux);
  EXPECT_EQ(PreferredTerminalOrder(), platform::HostAppTable().terminal_order);
  // Detection returns a row for each table entry, found or not, so the ids match even where none
  // of the programs exists.
  EXPECT_EQ(Ids(DetectTerminals()), Ids(platform::HostAppTable().terminals));
  EXPECT_EQ(Ids(DetectCodeEditors()), Ids(platform::HostAppTable().code_editors));
  EXPECT_EQ(DetectLogsEditors().size(), 13u);
  // Only the file name counts: "Code" is lower-cased to "code", and the file need not exist.
  EXPECT_EQ(RecognizeByExeName("/usr/bin/Code")->id, "vscode");
}

TEST(AppInfoTest, Json) {
  struct Case {
    AppInfo app;
    std::string want;
  };
  const Case cases[] = {
      {{"vscode", "VS Code", true, "/usr/bin/code"},
       R"({"id":"vscode","name":"VS Code","available":true,"exe":"/usr/bin/code"})"
       "\n"},
      {{"cmder", "Cmder", false, ""},
       R"({"id":"cmder","name":"Cmder","available":false})"
       "\n"},
  };
  for (const Case& c : cases) {
    // The expected texts end in a newline because the encoder adds one.
    auto text = json::Encode(ToJson(c.app));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.want);
  }
  auto list = json::Encode(ToJson(std::vector<AppInfo>{{"a", "A", false, ""}}));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, "[{\"id\":\"a\",\"name\":\"A\",\"available\":false}]\n");
}

}  // namespace
}  // namespace zentrova::apps
