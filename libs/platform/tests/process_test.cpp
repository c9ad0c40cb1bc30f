#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace pb {
namespace {

TEST(RunCommandOutput, ReturnsStandardOutputUntrimmed) {
  auto r = run_command_output("sh", {"-c", "printf ' two words \\n'; echo ignored >&2"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, " two words \n");
  // Arguments are passed as they are, with no shell in between.
  EXPECT_EQ(*run_command_output("printf", {"%s|", "a b", "$HOME", "*"}), "a b|$HOME|*|");
  // Standard input is empty.
  EXPECT_EQ(*run_command_output("cat", {}), "");
}

TEST(RunCommandOutput, FailureCarriesTheTrimmedStandardError) {
  auto r = run_command_output("sh", {"-c", "echo out; printf '  access denied \\r\\n' >&2; exit 1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sh failed: access denied");
  auto killed = run_command_output("sh", {"-c", "kill -9 $$"});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().text(), "sh failed: killed by signal 9");
}

TEST(RunCommandOutput, ProgramThatCannotStart) {
  auto r = run_command_output("pb-no-such-program", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "starting pb-no-such-program: No such file or directory");
}

TEST(RunCommandOutput, DrainsBothPipesOfAChattyProgram) {
  // Far more than a pipe holds on either stream: reading one after the other would stall.
  auto r = run_command_output(
      "sh", {"-c", "head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 3000000 /dev/zero | tr '\\0' o"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->size(), 3000000u);
  EXPECT_EQ(r->find_first_not_of('o'), std::string::npos);
}

TEST(RunCommandOutput, InvalidUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(*run_command_output("printf", {"a\\377b"}),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace pb
