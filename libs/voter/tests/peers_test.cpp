/*
 * Checks the reading of the peers file, from text through parse_peers and from disk through
 * read_peers_file, along with voter_addresses and hex32, which work on the entries' fields. A
 * valid file has at least four voter lines whose ids count up from 0, with comments and blank
 * lines between them. parse_peers returns its error to the caller, whereas read_peers_file prints
 * it and ends the process, so those failures run in a child process.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/testing/child.hpp"
#include "platform/testing/temp_dir.hpp"
#include "voter/peers.hpp"

namespace pb {
namespace {

// Public keys of RFC 8032 section 7.1 (tests 1 to 4): valid curve points from an outside source.
const char* kKeys[] = {
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
    "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025",
    "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
};
// y = 2: (y^2 - 1) / (d y^2 + 1) is not a square mod 2^255 - 19 (checked in Python), so no x.
const char* kNotAPoint = "0200000000000000000000000000000000000000000000000000000000000000";

// The key index also picks the address, so index 0 gives 10.0.0.1. The id is passed separately as
// text, which lets a test write it oddly or out of order.
std::string voter_line(const std::string& id, int key) {
  return fmt::format("{} 10.0.0.{}:7001 {}", id, key + 1, kKeys[key % 4]);
}
// Four valid voter lines 0..3 joined by eol.
std::string four(const char* eol = "\n") {
  std::string s;
  for (int i = 0; i < 4; ++i) s += voter_line(std::to_string(i), i) + eol;
  return s;
}

const char* kLineError = "expected `<id> <host:port> <public-key-hex>`";

TEST(PeersFile, ReadsVotersWithCommentsBlanksAndAnyWhiteSpace) {
  // Each voter line separates its fields differently, and the last one has no line end and an
  // upper-case key, which must come back from hex32 in lower case.
  std::string text = "# committee of four\n\n   # indented comment\n" + voter_line("0", 0) + "\n" +
                     "\t1\t10.0.0.2:7001\t" + kKeys[1] + "  \n" +
                     // U+3000 and U+00A0 are White_Space too
                     "2\xe3\x80\x80[fd00::7]:7001\xc2\xa0" + std::string(kKeys[2]) + "\r\n" + "3 host.example:1 " +
                     "278117FC144C72340F67D0F2316E8386CEFFBF2B2428C9C51FEF7C597F1D426E";
  auto peers = parse_peers("peers", text);
  ASSERT_TRUE(peers) << peers.error().text();
  ASSERT_EQ(peers->size(), 4u);
  EXPECT_EQ((*peers)[0].address, "10.0.0.1:7001");
  EXPECT_EQ((*peers)[2].address, "[fd00::7]:7001");
  EXPECT_EQ((*peers)[3].address, "host.example:1");
  EXPECT_EQ(hex32((*peers)[3].public_key), kKeys[3]);
  EXPECT_EQ(hex32((*peers)[0].public_key), kKeys[0]);
}

TEST(PeersFile, FailuresNameTheFirstBadLine) {
  // A bad line is reported with file name and line number, while too few voters is a fault of the
  // whole text and names neither.
  struct Case {
    std::string text;
    std::string error;  // with "{L}" for the line message
  } cases[] = {
      {"# only three\n" + voter_line("0", 0) + "\n" + voter_line("1", 1) + "\n" + voter_line("2", 2) + "\n",
       "need at least 4 voters"},
      {"", "need at least 4 voters"},
      // Ids 0, 1, 3: the line number counts the comment and the blank line.
      {"# c\n" + voter_line("0", 0) + "\n\n" + voter_line("1", 1) + "\n" + voter_line("3", 3) + "\n", "peers:5: {L}"},
      {voter_line("1", 0) + "\n", "peers:1: {L}"},
      {four() + voter_line("4", 0) + " # a trailing comment\n", "peers:5: {L}"},
      {"\xef\xbb\xbf" + four(), "peers:1: {L}"},  // the byte-order mark is not white space
      {"0 10.0.0.1:7001\n", "peers:1: {L}"},
      {"0 10.0.0.1:7001 " + std::string(kKeys[0]) + " extra\n", "peers:1: {L}"},
      {"-0 10.0.0.1:7001 " + std::string(kKeys[0]) + "\n", "peers:1: {L}"},
      {"0x0 10.0.0.1:7001 " + std::string(kKeys[0]) + "\n", "peers:1: {L}"},
      {"18446744073709551616 10.0.0.1:7001 " + std::string(kKeys[0]) + "\n", "peers:1: {L}"},
      {"0 10.0.0.1:7001 " + std::string(kKeys[0]).substr(1) + "\n", "peers:1: {L}"},  // 63 digits
      {"0 10.0.0.1:7001 " + std::string(kKeys[0]) + "0\n", "peers:1: {L}"},           // 65 digits
      {"0 10.0.0.1:7001 g" + std::string(kKeys[0]).substr(1) + "\n", "peers:1: {L}"},
      {"0 10.0.0.1:7001 +" + std::string(kKeys[0]).substr(1) + "\n", "peers:1: {L}"},
      {"0 10.0.0.1:7001 " + std::string(kNotAPoint) + "\n", "peers:1: {L}"},
  };
  for (const auto& c : cases) {
    auto r = parse_peers("peers", c.text);
    ASSERT_FALSE(r) << c.text;
    std::string want = c.error;
    // The count message has no placeholder, and replace at npos would throw, hence the test.
    if (auto at = want.find("{L}"); at != std::string::npos) want.replace(at, 3, kLineError);
    EXPECT_EQ(r.error().text(), want) << c.text;
  }
}

TEST(PeersFile, IdsWithPlusSignOrLeadingZerosAndLineEnds) {
  // Ids are compared as numbers, so a plus sign or leading zeros make no difference: "+2", "002"
  // and "2" all stand for the third voter.
  for (std::string id2 : {"+2", "002", "2"}) {
    std::string text = voter_line("0", 0) + "\n" + voter_line("+1", 1) + "\n" + voter_line(id2, 2) + "\n" +
                       voter_line("0003", 3);  // no line end after the last line
    auto r = parse_peers("p", text);
    EXPECT_TRUE(r) << id2 << ": " << r.error().text();
  }
  auto crlf = parse_peers("p", four("\r\n"));
  ASSERT_TRUE(crlf);
  EXPECT_EQ((*crlf)[3].address, "10.0.0.4:7001");
  // A lone carriage return is white space inside the line, not a line end.
  EXPECT_TRUE(parse_peers(
      "p", voter_line("0", 0) + "\r\r\n" + voter_line("1", 1) + "\n" + voter_line("2", 2) + "\n" + voter_line("3", 3)));
}

TEST(PeersFile, FatalReadsEndWithStatusTwo) {
  testing::TempDir dir;
  std::string three = dir.file("three");
  testing::write_test_file(three, voter_line("0", 0) + "\n" + voter_line("1", 1) + "\n" + voter_line("2", 2) + "\n");
  std::string latin1 = dir.file("latin1");
  // A lone 0xE9 byte is not UTF-8. It stands in a comment line, so the encoding is checked even
  // for text that would otherwise be skipped.
  testing::write_test_file(latin1, "# caf\xe9\n" + four());
  std::string bad_line = dir.file("bad");
  testing::write_test_file(bad_line, "\n" + voter_line("1", 0));
  struct Case {
    std::string path, err;
  } cases[] = {
      {three, "voterd: need at least 4 voters\n"},
      {latin1, "voterd: reading " + latin1 + ": the file is not valid UTF-8\n"},
      {dir.file("absent"), "voterd: reading " + dir.file("absent") + ": No such file or directory\n"},
      {bad_line, "voterd: " + bad_line + ":2: " + kLineError + "\n"},
  };
  for (const auto& c : cases) {
    // The child's exit status and its exact error output are compared, so a change of wording in
    // the messages shows up here.
    auto r = testing::run_in_child([&] { read_peers_file(c.path); });
    EXPECT_EQ(r.exit_status, 2) << c.path;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  std::string good = dir.file("good");
  // The same four lines that failed behind the Latin-1 comment are accepted without it, and the
  // call returns normally.
  testing::write_test_file(good, four());
  EXPECT_EQ(read_peers_file(good).size(), 4u);
}

TEST(PeersFile, VoterAddressesResolveSilently) {
  std::vector<PeerEntry> peers = {
      {"10.0.0.7:7001", {}}, {"[::ffff:192.0.2.5]:7001", {}}, {"name.that.does.not.resolve.invalid:7001", {}},
      {"[fd00::7]:1", {}},   {"localhost:7001", {}},          {"10.0.0.7:7002", {}},
  };
  auto ips = voter_addresses(peers);
  ASSERT_GE(ips.size(), 5u);
  EXPECT_EQ(ips[0], *parse_ip_address("10.0.0.7"));
  EXPECT_EQ(ips[1], *parse_ip_address("192.0.2.5")) << "held as IPv4";
  EXPECT_EQ(ips[2], *parse_ip_address("fd00::7"));
  // Index 3 up to the one before last must come from localhost. Writing i + 1 < size() avoids
  // subtracting from an unsigned size.
  for (size_t i = 3; i + 1 < ips.size(); ++i) EXPECT_TRUE(ips[i].is_loopback()) << format_ip(ips[i]);
  EXPECT_EQ(ips.back(), *parse_ip_address("10.0.0.7")) << "duplicates stay";
}

TEST(PeersFile, Hex32PadsEveryByte) {
  // Two digits for each byte, the first byte first: 0x0a keeps its leading zero, and 2 + 60 + 2
  // digits make the full 64.
  Hash32 h{};
  EXPECT_EQ(hex32(h), std::string(64, '0'));
  h[0] = 0x0a;
  h[31] = 0xf0;
  EXPECT_EQ(hex32(h), "0a" + std::string(60, '0') + "f0");
}

}  // namespace
}  // namespace pb
