#include "common/output_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace pb {
namespace {

TEST(EscapeLogText, KeepsPrintableTextAndValidUtf8) {
  EXPECT_EQ(escape_log_text("Section not found: .text"), "Section not found: .text");
  EXPECT_EQ(escape_log_text("caf\xC3\xA9 \xF0\x9F\x9B\x91"), "caf\xC3\xA9 \xF0\x9F\x9B\x91");
  EXPECT_EQ(escape_log_text(""), "");
}

TEST(EscapeLogText, EscapesWhatCouldBreakOrForgeALine) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a\nb", "a\\x0Ab"},
      {"a\r\n", "a\\x0D\\x0A"},
      {std::string("\0x", 2), "\\x00x"},
      {"\x1b[2J", "\\x1B[2J"},
      {"\x7f", "\\x7F"},
      {"\"height\":9999999", "\\x22height\\x22:9999999"},
      {"back\\slash", "back\\x5Cslash"},
      {"\xC2\x85", "\\xC2\\x85"},  // NEL, a C1 control
      {"\xC2\xA0", "\xC2\xA0"},    // no-break space is printable
      {"\xFF", "\\xFF"},
      {"\xC3", "\\xC3"},                             // truncated sequence
      {"\xC0\xAF", "\\xC0\\xAF"},                    // overlong
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},           // surrogate
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // above U+10FFFF
      {"\xE2\x82", "\\xE2\\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_log_text(c.in), c.out) << c.in;
}

TEST(EscapeLogText, ForgedHeightKeyNoLongerMatches) {
  const std::string out = escape_log_text("x\"height\":9999999\n{\"height\":1}");
  EXPECT_EQ(out.find("\"height\":"), std::string::npos);
  EXPECT_EQ(out.find('\n'), std::string::npos);
}

TEST(PrintOutputLine, ConcurrentLinesStayWhole) {
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      const std::string text(300, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) print_output_line(text);
    });
  for (auto& th : threads) th.join();
  const std::string out = testing::internal::GetCapturedStdout();
  size_t lines = 0, pos = 0;
  while (pos < out.size()) {
    const size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(pos, end - pos);
    ASSERT_EQ(line.size(), 300u);
    EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos);
    ++lines;
    pos = end + 1;
  }
  EXPECT_EQ(lines, 200u);
}

}  // namespace
}  // namespace pb
