// The help against the command table it is printed from.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "zova/shim.h"

namespace zentrova::zova {
namespace {

// The command word of each "  zova <word> ..." line of the help.
std::multiset<std::string> WordsOfHelpLines(const std::string& help) {
  std::multiset<std::string> words;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    constexpr std::string_view kLead = "  zova ";
    if (!line.starts_with(kLead)) continue;
    const std::string rest = line.substr(kLead.size());
    words.insert(rest.substr(0, rest.find(' ')));
  }
  return words;
}

TEST(ZovaHelpTest, NamesEveryCommandOfTheTable) {
  std::ostringstream out;
  PrintHelp(out, "/opt/zentrova/cli");
  const std::multiset<std::string> named = WordsOfHelpLines(out.str());
  std::set<std::string> table;
  for (const CommandWord& command : CommandWords()) {
    ASSERT_TRUE(table.insert(std::string(command.word)).second) << "twice: " << command.word;
    if (command.in_help) {
      EXPECT_TRUE(named.contains(std::string(command.word))) << command.word;
    } else {
      // Left out only where the help's line of the same command covers it.
      EXPECT_TRUE(command.word.starts_with("composer")) << command.word;
    }
  }
  // No line of the help names a word the table does not run.
  for (const std::string& word : named) EXPECT_TRUE(table.contains(word)) << word;
  EXPECT_TRUE(table.contains("composer1"));
  EXPECT_TRUE(table.contains("composer2"));
}

}  // namespace
}  // namespace zentrova::zova
