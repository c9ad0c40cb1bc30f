#include <gtest/gtest.h>

#include <cstdio>

#include "platform/console.hpp"
#include "platform/testing/child.hpp"

namespace pb {
namespace {

TEST(VoterFatal, WritesOneLineAndExitsWithStatusTwo) {
  auto r = testing::run_in_child([] {
    std::fputs("buffered result", stdout);  // not yet flushed: a pipe is fully buffered
    voter_fatal("need at least 4 voters");
  });
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "voterd: need at least 4 voters\n");
  EXPECT_EQ(r.out, "buffered result");
}

TEST(VoterFatal, PrintErrorLineAddsOneLineEnd) {
  auto r = testing::run_in_child([] {
    print_error_line("mirror: connected to 10.0.0.7:7001");
    print_error_line("");
  });
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "mirror: connected to 10.0.0.7:7001\n\n");
}

}  // namespace
}  // namespace pb
