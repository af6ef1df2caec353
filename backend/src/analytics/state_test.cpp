/*
 * Checks the usage-snapshot state in three stages: the text form through EncodeState and
 * DecodeState, the two random generators, and then Load and Mutate on a file in the fixture's root
 * folder. The file tests leave the state file missing or prepare it by hand, call Load, and
 * compare the returned state with what the file holds afterwards. That second look matters because
 * Load repairs what it reads and saves the repair at once.
 */
#include "analytics/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/route_fixture.h"
#include "testing/test_support.h"

namespace zentrova::analytics {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::WriteText;

TEST(StateFile, EncodeAndDecode) {
  State s{.enabled = true,
          .long_term_enabled = true,
          .daily_random_id = "c2VlZA==",
          .install_id = "0123456789abcdef0123456789abcdef",
          .notice_pending = false};
  const std::string text = EncodeState(s);
  // The whole text is compared, so key order, the quotes around both strings and the final newline
  // all belong to the file form.
  EXPECT_EQ(text,
            "schemaVersion: 1\nenabled: true\nlongTermEnabled: true\n"
            "dailyRandomId: \"c2VlZA==\"\ninstallId: \"0123456789abcdef0123456789abcdef\"\n"
            "noticePending: false\n");
  EXPECT_EQ(DecodeState(text), s);
  s.install_id.clear();
  EXPECT_EQ(EncodeState(s).find("installId"), std::string::npos);

  // An empty text decodes to a State of defaults, which is not the same as nullopt: only nullopt
  // makes Load treat the file as damaged.
  struct Case {
    const char* name;
    const char* text;
    std::optional<State> want;
  } cases[] = {
      {"missing keys read as false", "enabled: true\n", State{.enabled = true}},
      {"empty file", "", State{}},
      {"schemaVersion ignored", "schemaVersion: 7\nnoticePending: true\ndailyRandomId: abc+/=\n",
       State{.daily_random_id = "abc+/=", .notice_pending = true}},
      {"not YAML", "enabled: [true\n", std::nullopt},
      {"not a map", "- 1\n- 2\n", std::nullopt},
      {"wrong kind", "enabled: maybe\n", std::nullopt},
      {"seed not a text", "dailyRandomId: [1, 2]\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeState(c.text), c.want) << c.name;
}

TEST(StateFile, RandomValues) {
  auto seed = NewDailyRandomID();
  ASSERT_TRUE(seed);
  // 32 bytes in Base64 fill 11 groups of 4 characters, the last one padded: 44.
  EXPECT_EQ(seed->size(), 44u);
  EXPECT_NE(*seed, NewDailyRandomID().value());
  auto id = NewInstallID();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
}

class StateTest : public testing::RouteFixture {
 protected:
  static unsigned ModeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file type bits, so a regular file compares as 0600 and not as 0100600.
    return st.st_mode & 07777;
  }
};

TEST_F(StateTest, ANewFileWaitsForTheNotice) {
  auto state = Load(root());
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_TRUE(state->enabled);
  EXPECT_FALSE(state->long_term_enabled);
  EXPECT_TRUE(state->notice_pending);
  EXPECT_EQ(state->daily_random_id.size(), 44u);
  EXPECT_TRUE(state->install_id.empty());
  EXPECT_EQ(DecodeState(ReadText(StatePath(root()))), *state);
  EXPECT_EQ(ModeOf(StatePath(root())), 0600u);
  // Read again: the same.
  EXPECT_EQ(Load(root()).value(), *state);
}

TEST_F(StateTest, ADamagedFileTurnsSendingOff) {
  fs::create_directories(StatePath(root()).parent_path());
  // The unclosed bracket keeps the text from decoding.
  WriteText(StatePath(root()), "enabled: false\n\tgarbage: [\n");
  auto state = Load(root());
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_FALSE(state->enabled);
  EXPECT_TRUE(state->notice_pending);
  EXPECT_EQ(state->daily_random_id.size(), 44u);
  EXPECT_EQ(DecodeState(ReadText(StatePath(root()))), *state);
}

TEST_F(StateTest, ASeedIsAddedAndTheFileMadePrivate) {
  fs::create_directories(StatePath(root()).parent_path());
  // The seed is missing, so Load has a reason to save; the save shows as version 1 in place of 7.
  WriteText(StatePath(root()), "schemaVersion: 7\nenabled: true\nnoticePending: false\n");
  // Starting at 0644 proves that saving tightens a file that already exists.
  fs::permissions(StatePath(root()), fs::perms(0644));
  auto state = Load(root());
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->enabled);
  EXPECT_FALSE(state->notice_pending);
  EXPECT_EQ(state->daily_random_id.size(), 44u);
  EXPECT_TRUE(ReadText(StatePath(root())).starts_with("schemaVersion: 1\n"));
  EXPECT_EQ(ModeOf(StatePath(root())), 0600u);
}

TEST_F(StateTest, AnUnreadableFileIsAnError) {
  fs::create_directories(StatePath(root()));  // a folder where the file should be
  auto state = Load(root());
  ASSERT_FALSE(state);
  // The change itself succeeds, so the failure can only come from reading or saving the state.
  auto changed = Mutate(root(), [](State& s) -> Status {
    s.enabled = true;
    return {};
  });
  EXPECT_FALSE(changed);
  EXPECT_TRUE(fs::is_directory(StatePath(root())));
}

}  // namespace
}  // namespace zentrova::analytics
