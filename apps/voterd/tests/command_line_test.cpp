/*
 * Pins how voterd's arguments become a command: the first test lists refused argument lists with
 * their exact messages, the second accepted ones with the values and defaults they yield. Both go
 * through parse(), which only parses, so no file, key or address named here has to exist.
 */
#include <gtest/gtest.h>

#include "voterd/command_line.hpp"

namespace pb {
namespace {

const std::string kUsage(kVoterdUsage);

// Takes the vector by value so that a test can write the arguments as a braced list. The program's
// own name is not among them.
Result<VoterdCommand> parse(std::vector<std::string> args) { return parse_command_line(args); }

TEST(CommandLine, RefusalsWithTheirMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, kUsage},
      {{"keygen"}, kUsage},
      {{"keygen", "a", "b"}, kUsage},
      {{"KEYGEN", "a"}, kUsage},
      {{"frobnicate", "a"}, kUsage},
      {{"check-final", "127.0.0.1:1"}, kUsage},
      {{"check-final", "a", "1", "g", "extra"}, kUsage},
      {{"run", "0", "p", "k"}, kUsage},
      {{"run", "0", "p", "k", "s", "1", "0", "extra"}, kUsage},
      // Numbers: an optional "+", digits only, within the type.
      {{"check-final", "a", "-7"}, "height must be a number"},
      {{"check-final", "a", "18446744073709551616"}, "height must be a number"},
      {{"check-final", "a", ""}, "height must be a number"},
      {{"check-final", "a", "+"}, "height must be a number"},
      {{"check-final", "a", " 7"}, "height must be a number"},
      {{"check-final", "a", "7 "}, "height must be a number"},
      {{"check-final", "a", "0x7"}, "height must be a number"},
      {{"check-final", "a", "++7"}, "height must be a number"},
      {{"run", "65536", "p", "k", "s"}, "id must be a number"},
      {{"run", "-1", "p", "k", "s"}, "id must be a number"},
      {{"run", "0", "p", "k", "s", "x"}, "timeout must be milliseconds"},
      {{"run", "0", "p", "k", "s", "18446744073709551616"}, "timeout must be milliseconds"},
      {{"run", "0", "p", "k", "s", "1000", "-"}, "idle wait must be milliseconds"},
      // The order of the checks: the id before the timeout before the idle wait.
      {{"run", "x", "p", "k", "s", "x", "x"}, "id must be a number"},
      {{"run", "0", "p", "k", "s", "x", "x"}, "timeout must be milliseconds"},
  };
  // Limits are tested one past the type: 65536 for the 16-bit id, 18446744073709551616 for the
  // 64-bit numbers.
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_FALSE(r) << ::testing::PrintToString(c.args);
    // The whole text is compared, so a wrong count of arguments must give the usage and a bad
    // number the name of its field.
    EXPECT_EQ(r.error().text(), c.message) << ::testing::PrintToString(c.args);
  }
}

TEST(CommandLine, CommandsWithTheirValuesAndDefaults) {
  EXPECT_EQ(*parse({"keygen", "k"}), VoterdCommand(KeygenCommand{"k"}));
  EXPECT_EQ(*parse({"check-final", "h:1", "+7"}), VoterdCommand(CheckFinalCommand{"h:1", 7, std::nullopt}));
  // The largest 64-bit height is still accepted, as is the id 65535 below.
  EXPECT_EQ(*parse({"check-final", "h:1", "18446744073709551615", "g.json"}),
            VoterdCommand(CheckFinalCommand{"h:1", UINT64_MAX, "g.json"}));
  // Leading zeros are allowed. Left out, the timeout is 1000 ms and the idle wait 0.
  EXPECT_EQ(*parse({"run", "0007", "p", "k", "s"}), VoterdCommand(RunCommand{7, "p", "k", "s", 1000, 0}));
  EXPECT_EQ(*parse({"run", "65535", "p", "k", "s", "500"}), VoterdCommand(RunCommand{65535, "p", "k", "s", 500, 0}));
  // A timeout of 0 with a longer idle wait parses: each number is checked alone here, not against
  // the other.
  EXPECT_EQ(*parse({"run", "+1", "p", "k", "s", "0", "+250"}), VoterdCommand(RunCommand{1, "p", "k", "s", 0, 250}));
}

}  // namespace
}  // namespace pb
