/*
 * Checks the files a voter keeps at its state path: the signed-through number, the log of messages
 * and the delivered mark, along with the writer that updates that mark. Most tests write exact
 * bytes, load them, and compare the value, the error text or what is left on disk. The load and
 * store functions return their errors and are called directly, while read_state_log ends the
 * process on a corrupt log and so runs in a child.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/encoding.hpp"
#include "platform/files.hpp"
#include "platform/testing/child.hpp"
#include "platform/testing/temp_dir.hpp"
#include "voter/mark_writer.hpp"
#include "voter/state_files.hpp"

namespace pb {
namespace {

using testing::TempDir;
using testing::write_test_file;

std::string contents(const std::string& path) { return std::string(as_chars(*read_file(path))); }

// Equal bytes in place of a real signature. This is enough because loading a log decodes its
// messages without verifying who signed them.
Sig64 sig(uint8_t v) {
  Sig64 s;
  s.fill(v);
  return s;
}

// Builds a log record by hand: a 4-byte big-endian length, then the encoded message. A Timeout
// encodes to 75 bytes, so its record takes 79 and begins 00 00 00 4b.
Bytes record(const Message& m) {
  Bytes body = encode_message(m);
  auto len = be32_bytes(static_cast<uint32_t>(body.size()));
  Bytes out(len.begin(), len.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// White space around the number, a plus sign and leading zeros are accepted, but the value must
// fit in 64 bits. An empty file is an error although a missing one reads as 0, so a mark that lost
// its content is not mistaken for a first start.
TEST(SignedThroughMark, Texts) {
  TempDir dir;
  std::string path = dir.file("state");
  EXPECT_EQ(*load_signed_through(path), 0u) << "no file reads as 0";
  struct Case {
    std::string text;
    std::optional<uint64_t> value;
  } cases[] = {
      {"42\n", 42},
      {"+42", 42},
      {" \t42\r\n", 42},
      {"0042", 42},
      {"18446744073709551615", UINT64_MAX},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"4 2", std::nullopt},
      {"0x2a", std::nullopt},
      {"42.", std::nullopt},
  };
  for (const auto& c : cases) {
    write_test_file(path, c.text);
    auto r = load_signed_through(path);
    if (c.value) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), path + " is not a number");
    }
  }
  write_test_file(path, "4\xff");
  EXPECT_EQ(load_signed_through(path).error().text(), "reading " + path + ": the file is not valid UTF-8");
}

TEST(SignedThroughMark, WritesBareDigitsAtomically) {
  TempDir dir;
  std::string path = dir.file("state");
  write_number_atomically(path, 0);
  EXPECT_EQ(contents(path), "0");
  write_number_atomically(path, UINT64_MAX);
  EXPECT_EQ(contents(path), "18446744073709551615");
  EXPECT_EQ(read_signed_through(path), UINT64_MAX);
  struct stat st;
  EXPECT_NE(::stat((path + ".tmp").c_str(), &st), 0);
  auto r = store_number_atomically(dir.file("missing/state"), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "writing " + dir.file("missing/state") + ": No such file or directory");
}

class StateLogTest : public ::testing::Test {
 protected:
  // Must stay above `path`, whose initializer uses it: members are initialized in the order they
  // are declared.
  TempDir dir;
  std::string path = dir.file("state.log");
  Vote vote{1, 5, Hash32{}, sig(1)};
  Timeout timeout{2, 6, sig(2)};
  Proposal proposal{Block{7, {}, 3, 99, {Bytes{1, 2, 3}}}, sig(3)};
};

TEST_F(StateLogTest, MissingLogIsEmptyAndOpeningCreatesIt) {
  EXPECT_TRUE(load_state_log(path)->empty());
  struct stat st;
  EXPECT_NE(::stat(path.c_str(), &st), 0) << "reading leaves the disk alone";
  StateLog log = open_state_log(path, {});
  EXPECT_EQ(log.size, 0u);
  EXPECT_EQ(log.path, path);
  EXPECT_EQ(log.last_compaction, 0u);
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
}

// An append that was interrupted leaves an unfinished record. The 3 extra bytes are too few even
// for a length, so loading keeps the two whole records, cuts the file back to their end and
// reports it. The next load then has nothing to cut.
TEST_F(StateLogTest, TornTailIsCutOnceWithItsNotice) {
  Bytes whole = record(vote);
  Bytes second = record(proposal);
  whole.insert(whole.end(), second.begin(), second.end());
  Bytes torn = whole;
  torn.insert(torn.end(), {0, 0, 1});
  write_test_file(path, std::string(as_chars(torn)));

  ::testing::internal::CaptureStderr();
  auto first = load_state_log(path);
  std::string notice = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(std::get<Vote>((*first)[0]), vote);
  EXPECT_EQ(std::get<Proposal>((*first)[1]), proposal);
  EXPECT_EQ(notice, path + ": cutting a torn last record (3 bytes) after 2 whole records\n");
  EXPECT_EQ(*read_file(path), whole);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_state_log(path)->size(), 2u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  StateLog log = open_state_log(path, *first);
  EXPECT_EQ(log.size, whole.size());
  EXPECT_EQ(log.logged.size(), 2u);
}

// Here the length can be read but the body is one byte short: the prefix promises 107 bytes and
// 106 follow. The cut removes the prefix as well, 4 + 106 = 110 bytes, and leaves the 79-byte
// timeout.
TEST_F(StateLogTest, ARecordPromisingMoreThanRemainsIsCutAtItsStart) {
  Bytes first = record(timeout);
  Bytes bytes = first;
  Bytes short_rec = record(vote);
  short_rec.resize(short_rec.size() - 1);
  bytes.insert(bytes.end(), short_rec.begin(), short_rec.end());
  write_test_file(path, std::string(as_chars(bytes)));
  ::testing::internal::CaptureStderr();
  auto r = load_state_log(path);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            path + ": cutting a torn last record (110 bytes) after 1 whole records\n");
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(*read_file(path), first);
}

// The first two lengths are above the record limit, so they are refused although too few bytes
// follow, which would otherwise pass for a torn record. The other two records are complete by
// their own length but do not decode: one body is empty, and the other has the Timeout type byte 3
// with a single byte after it.
TEST_F(StateLogTest, CorruptRecordsAreFatalEvenAtTheEnd) {
  Bytes one = record(timeout);  // 79 bytes
  struct Case {
    Bytes tail;
    std::string error;
  } cases[] = {
      {{0x00, 0x80, 0x00, 0x01}, path + " is corrupt: a record of 8388609 bytes at 79"},
      {{0xff, 0xff, 0xff, 0xff, 1, 2}, path + " is corrupt: a record of 4294967295 bytes at 79"},
      {{0, 0, 0, 0}, path + " is corrupt: a record at 79 does not decode"},
      {{0, 0, 0, 2, 3, 0}, path + " is corrupt: a record at 79 does not decode"},
  };
  for (const auto& c : cases) {
    Bytes bytes = one;
    bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
    write_test_file(path, std::string(as_chars(bytes)));
    auto r = load_state_log(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(*read_file(path), bytes) << "a corrupt log is left as it is";
  }
  auto child = testing::run_in_child([&] { read_state_log(path); });
  EXPECT_EQ(child.exit_status, 2);
  EXPECT_EQ(child.err, "voterd: " + path + " is corrupt: a record at 79 does not decode\n");
}

TEST_F(StateLogTest, TheLargestRecordIsRead) {
  // A proposal of exactly 8 MiB: 119 fixed bytes, then one transaction with its 4-byte length.
  Proposal big{Block{1, {}, 0, 0, {Bytes(kMaxLogRecord - 119 - 4, 0xab)}}, sig(9)};
  Bytes bytes = record(big);
  // Holds the test to the limit: if the encoding changed size, the record would no longer be the
  // largest one allowed.
  ASSERT_EQ(bytes.size(), 4 + size_t(kMaxLogRecord));
  write_test_file(path, std::string(as_chars(bytes)));
  auto r = load_state_log(path);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(std::get<Proposal>((*r)[0]), big);
}

// b3sum over the 75 bytes 03 0001 0000000000000002 followed by 64 zero bytes (the encoded Timeout
// of voter 1 in iteration 2 with a zero signature), made with printf and head -c 64 /dev/zero.
TEST(StateLogHashes, PlainBlake3OfTheEncodingOncePerDistinctMessage) {
  // The repeated timeout counts once. The Final has the same voter, iteration and signature, so
  // its message type is what gives it a different hash.
  Timeout t{1, 2, Sig64{}};
  auto set = message_hash_set({t, t, Final{1, 2, Sig64{}}});
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(*hex32_lower("6693ddc7c561fb01f476004cf1e40e30acaf45f327f862ecbf722fe045234396")));
}

TEST(DeliveredMark, WriteIsExactAndReadable) {
  TempDir dir;
  std::string path = dir.file("state.delivered");
  Hash32 h;
  h.fill(0x0a);
  write_delivered_file(path, 7, h);
  std::string want = "7 ";
  for (int i = 0; i < 32; ++i) want += "0a";
  EXPECT_EQ(contents(path), want);
  EXPECT_EQ(read_delivered_mark(path), (DeliveredMark{7, h}));
  struct stat st;
  EXPECT_NE(::stat((path + ".tmp").c_str(), &st), 0);
  auto r = store_delivered_file(dir.file("missing/d"), 1, h);
  EXPECT_EQ(r.error().text(), "writing " + dir.file("missing/d") + ": No such file or directory");
}

// Fields are split at white space, so a tab works and words after the hash are ignored. The hash
// needs exactly 64 hex digits in either case: 63 digits, 65 digits, and 64 characters ending in zz
// are all refused.
TEST(DeliveredMark, Texts) {
  TempDir dir;
  std::string path = dir.file("d");
  std::string hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string upper = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
  DeliveredMark mark{12, *hex32_lower(hex)};
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"12 " + hex, true},
      {"12 " + upper, true},
      {"+12\t" + hex + "\n", true},
      {"12 " + hex + " and more", true},
      {"12 " + hex.substr(1), false},
      {"12 " + hex + "0", false},
      {"12", false},
      {"", false},
      {"x " + hex, false},
      {"-12 " + hex, false},
      {"12 " + hex.substr(2) + "zz", false},
  };
  for (const auto& c : cases) {
    write_test_file(path, c.text);
    auto r = load_delivered_mark(path);
    if (c.ok) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, mark) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), path + " is not `<height> <hash>`");
    }
  }
  // Missing or unreadable marks are absent, never an error.
  EXPECT_EQ(*load_delivered_mark(dir.file("absent")), std::nullopt);
  EXPECT_EQ(*load_delivered_mark(dir.path()), std::nullopt);
  // A byte that is not UTF-8 makes the signed-through number an error, but a delivered mark with
  // one counts as absent.
  write_test_file(path, "12\xff " + hex);
  EXPECT_EQ(*load_delivered_mark(path), std::nullopt);
}

// Marks posted faster than they are written: each write names a whole posted mark, never one
// older than the last flushed, and the newest is on disk after a flush and after the writer goes.
TEST(MarkWriter, WritesTheNewestPostedMark) {
  TempDir dir;
  const std::string path = dir.file("state.delivered");
  // Derives the hash from the height's low byte. Heights stop at 201, so no two share a hash, and
  // a mark that mixed two posts would be noticed.
  auto hash_of = [](uint64_t h) {
    Hash32 x;
    x.fill(static_cast<uint8_t>(h));
    return x;
  };
  {
    MarkWriter writer(path);
    for (uint64_t h = 1; h <= 200; ++h) {
      writer.post(h, hash_of(h));
      if (h % 50 == 0) {
        writer.flush();
        EXPECT_EQ(contents(path), fmt::format("{} {}", h, to_hex(hash_of(h))));
      }
      // Between flushes the file may be missing or hold an earlier mark, so only the match of
      // height and hash is checked.
      if (auto mark = read_delivered_mark(path)) EXPECT_EQ(mark->hash, hash_of(mark->height));
    }
    // No flush follows, so the writer's destructor has to put this mark on disk before the file is
    // read below.
    writer.post(201, hash_of(201));
  }
  EXPECT_EQ(contents(path), fmt::format("201 {}", to_hex(hash_of(201))));
}

}  // namespace
}  // namespace pb
