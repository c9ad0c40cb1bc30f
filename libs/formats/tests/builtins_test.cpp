/*
 * Tests the ids of the built-in programs and the byte formats of the token, storage, bandwidth,
 * escrow and stake instructions. Small helpers lay out inputs field by field, so the expected
 * bytes do not come from the encoders under test. Tables then pair inputs with accept or reject,
 * or with an exact error code for escrow and stake. In the token, storage and bandwidth tables
 * that encode again, an accepted input must come back byte for byte.
 */
#include "formats/builtins.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "v1_case_tables.hpp"
#include "v1_samples.hpp"

namespace pb {
namespace {

using E = TxDecodeError;

using Data = v1_cases::HandBytes;
using v1_cases::CodedCase;

// These values pin the ids: a change to a context string or to the hash would give a program
// another id. The reverse lookup must give nullopt for a hash that belongs to no program.
TEST(BuiltinPrograms, IdsMatchB3sum) {
  // b3sum --derive-key "ZOLT <name> program v1" < /dev/null
  EXPECT_EQ(to_hex(token_program_id()), "b653aed971ae42aea73ef2539885e3309a55db87c7a91b02c12c40284e3e2a24");
  EXPECT_EQ(to_hex(storage_program_id()), "bbaa9fca9255f404f2a226b23942d42e0c58b6af6b695bb9d3c9f67ab5f8451f");
  EXPECT_EQ(to_hex(bandwidth_program_id()), "c33f06949623eb56e8b3290982b6f0c8e5036126c7afc3e39ae45ee3cd683fd8");
  EXPECT_EQ(to_hex(escrow_program_id()), "7e5f143c3d5518c784a815a2343797436fd43af3c7233b6c9cfbcce79d3f3fdf");
  EXPECT_EQ(to_hex(stake_program_id()), "924bb04db6e32633e6a346ad80c2be27c0278868a3f590e4060bbc9cb6492e52");
  EXPECT_EQ(builtin_program_of(escrow_program_id()), BuiltinProgram::Escrow);
  EXPECT_EQ(builtin_program_of(stake_program_id()), BuiltinProgram::Stake);
  EXPECT_EQ(builtin_program_of(Hash32{}), std::nullopt);
}

// Takes the first buffer by value, so the caller's bytes stay as they were. It serves to put a
// stray byte after a complete instruction.
Bytes concat_bytes(Bytes a, std::initializer_list<uint8_t> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Lays out tag 0, one byte of decimals, eight bytes of supply, then the two strings, each behind
// its length. It checks nothing, so the table can also build instructions that break the rules.
// With symbol "AB1" and name "Coin" the result is 1 + 1 + 8 + 4 + 5 = 19 bytes.
Bytes create(uint8_t decimals, uint64_t max_supply, std::string_view symbol, std::string_view name) {
  return Data().u8(0).u8(decimals).le64(max_supply).str(symbol).str(name).done();
}

// The rows sit on both sides of each limit: 18 decimals pass and 19 fail, a supply of 0 fails and
// 1 passes, a symbol takes 1 to 10 characters and a name 1 to 32 bytes. Lowercase letters and a
// hyphen are refused in a symbol. A name may hold characters beyond ASCII, but no control
// characters such as a tab or U+0085.
TEST(TokenInstructions, CreateValueRules) {
  const std::string name32(32, 'n');
  const std::pair<Bytes, bool> cases[] = {
      {create(18, 1, "AB1", "Coin"), true},
      {create(0, ~uint64_t{0}, "A", "x"), true},
      {create(19, 1, "AB1", "Coin"), false},
      {create(18, 0, "AB1", "Coin"), false},
      {create(2, 1, "", "Coin"), false},
      {create(2, 1, "ABCDEFGHIJ", "Coin"), true},
      {create(2, 1, "ABCDEFGHIJK", "Coin"), false},
      {create(2, 1, "abc", "Coin"), false},
      {create(2, 1, "AB-", "Coin"), false},
      {create(2, 1, "AB1", name32), true},
      {create(2, 1, "AB1", name32 + "n"), false},
      {create(2, 1, "AB1", ""), false},
      {create(2, 1, "AB1", "Tab\there"), false},
      {create(2, 1, "AB1", "Next\xc2\x85line"), false},
      {create(2, 1, "AB1", "Caf\xc3\xa9"), true},
      {concat_bytes(create(2, 1, "AB1", "Coin"), {0}), false},
      {Data().u8(0).u8(2).fill(7, 1).done(), false},  // 8 bytes after the tag
      {Data().u8(0).u8(2).le64(1).done(), false},     // 9 bytes, no symbol length
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto r = decode_token_instruction(cases[i].first);
    EXPECT_EQ(r.has_value(), cases[i].second) << "case " << i;
    if (r) {
      // Equal bytes show that decoding lost or changed nothing on the way.
      EXPECT_EQ(encode_token_instruction(*r), cases[i].first) << "case " << i;
    }
  }
  auto ok = decode_token_instruction(create(6, 21000000, "ZLT9", "Caf\xc3\xa9")).value();
  // This pointer leads into ok, which has to stay alive while the fields are read.
  const auto* c = std::get_if<TokenInstruction::Create>(&ok.value);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->decimals, 6);
  EXPECT_EQ(c->max_supply, 21000000u);
  EXPECT_EQ(c->symbol, "ZLT9");
  EXPECT_EQ(c->name, "Caf\xc3\xa9");
}

// Each size is tried exactly, one byte short and one byte long. For tag 1 the 72 bytes are two
// 32-byte fields and an 8-byte amount, so 71 and 73 must fail.
TEST(TokenInstructions, FixedSizesAndTags) {
  // Tag, then the size after the tag of each fixed variant.
  const std::pair<uint8_t, size_t> sizes[] = {{1, 72}, {2, 72}, {3, 40}, {4, 80}, {5, 104}};
  for (auto [tag, size] : sizes) {
    SCOPED_TRACE(static_cast<int>(tag));
    EXPECT_TRUE(decode_token_instruction(Data().u8(tag).fill(size, 3).done()));
    EXPECT_FALSE(decode_token_instruction(Data().u8(tag).fill(size - 1, 3).done()));
    EXPECT_FALSE(decode_token_instruction(Data().u8(tag).fill(size + 1, 3).done()));
  }
  EXPECT_FALSE(decode_token_instruction(Bytes{}));
  // The body has the length that tag 1 takes, so the unknown tag alone has to cause the failure.
  EXPECT_FALSE(decode_token_instruction(Data().u8(6).fill(72, 0).done()));
  // The low seven bits of 0x81 are 1 and 0x00 adds nothing, so the value equals tag 1 and the body
  // fits it. Only the needless second byte makes this fail.
  EXPECT_FALSE(decode_token_instruction(Data().u8(0x81).u8(0x00).fill(72, 0).done()));  // tag 1, non-minimal
  // Integers are little-endian.
  auto mint = decode_token_instruction(Data().u8(1).fill(32, 1).fill(32, 2).le64(0x1122334455667788).done());
  ASSERT_TRUE(mint);
  // The amount is stored as 88 77 66 and so on; a big-endian read would give 0x8877665544332211
  // instead.
  EXPECT_EQ(std::get<TokenInstruction::Mint>(mint->value).amount, 0x1122334455667788u);
}

// The rule works on raw bytes: they must be well-formed UTF-8, not empty, and free of control
// characters. The upper control range ends between two rows: c2 9f decodes to 0x80 + 0x1f = U+009F
// and fails, c2 a0 to U+00A0 and passes.
TEST(TokenInstructions, NameRule) {
  const std::pair<std::string_view, bool> cases[] = {
      {"A", true},
      {"Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},  // e acute, euro sign, an emoji
      {"", false},
      {"a\x1f", false},
      {"a\x7f", false},
      {"a\xc2\x80", false},  // U+0080
      {"a\xc2\x9f", false},  // U+009F
      {"a\xc2\xa0", true},   // U+00A0
      {"\xc3", false},       // cut short
      {"\xc0\xaf", false},   // overlong
      {"\xe0\x80\xaf", false},
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\x80", false},
  };
  // A failing name is printed as hex, because several of them are not valid text.
  for (const auto& [name, ok] : cases) EXPECT_EQ(valid_token_name(as_bytes(name)), ok) << to_hex(as_bytes(name));
}

// Lays out a deal of 1 + 32 + 32 + 4 + 1 + 8 + 4 = 82 bytes. The other fields are fixed, so only
// the three arguments can turn a row from accepted to refused.
Bytes open_deal(uint32_t size, uint8_t cls, uint32_t rounds) {
  return Data().u8(1).fill(32, 0xa0).fill(32, 0xb0).le32(size).u8(cls).le64(500).le32(rounds).done();
}

// An opening with `data` bytes and `siblings` hashes.
Data& opening(Data& d, size_t data, uint32_t siblings) {
  // Both counts are written as given, each ahead of its content, so a caller can go over a limit
  // without the input being cut short. With 3 data bytes and 1 sibling this adds 32 + 4 + 1 + 3 +
  // 1 + 32 = 73 bytes.
  d.fill(32, 0xde).le32(7).varint(static_cast<uint32_t>(data)).fill(data, 0xcc).varint(siblings);
  return d.fill(32 * size_t{siblings}, 0x5b);
}

// The defaults are the largest sizes an opening may have, so a plain prove(1) tests the upper
// bounds. Eighteen siblings fit the largest deal in 256-byte chunks: 67108864 / 256 = 262144 =
// 2^18.
Bytes prove(uint32_t count, size_t data = 256, uint32_t siblings = 18) {
  Data d;
  d.u8(3).le64(9).varint(count);
  for (uint32_t i = 0; i < count; ++i) opening(d, data, siblings);
  return d.done();
}

// Limits shown by the rows: a deal size from 1 to 67108864, class 0 or 1, 1 to 525600 rounds, and
// 1 to 4 openings in a proof.
TEST(StorageInstructions, BoundaryTable) {
  const std::pair<Bytes, bool> cases[] = {
      {open_deal(67108864, 1, 525600), true},
      {open_deal(1, 0, 1), true},
      {open_deal(0, 0, 1), false},
      {open_deal(67108865, 0, 1), false},
      {open_deal(100, 2, 1), false},
      {open_deal(100, 0, 0), false},
      {open_deal(100, 0, 525601), false},
      {prove(1), true},
      {prove(4, 0, 0), true},
      {prove(0), false},
      {prove(5, 0, 0), false},
      {prove(1, 257, 0), false},
      {prove(1, 0, 19), false},
      {Data().u8(3).le64(9).done(), false},  // no count byte
      {Data().u8(0).le64(1).done(), true},
      {Data().u8(2).fill(32, 1).done(), true},
      {Data().u8(4).fill(31, 1).done(), false},
      {Data().u8(5).le64(1).u8(0).done(), false},
      {Data().u8(6).le64(1).done(), false},
      {Bytes{}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto r = decode_storage_instruction(cases[i].first);
    EXPECT_EQ(r.has_value(), cases[i].second) << "case " << i;
    if (r) {
      EXPECT_EQ(encode_storage_instruction(*r), cases[i].first) << "case " << i;
    }
  }
  auto p = decode_storage_instruction(prove(2, 3, 1)).value();
  const auto& pr = std::get<StorageInstruction::Prove>(p.value);
  // An assertion that stops the test, since the lines below index the second opening. That one is
  // checked because it reads correctly only if the first took exactly its own bytes.
  ASSERT_EQ(pr.openings.size(), 2u);
  EXPECT_EQ(pr.openings[1].chunk, 7u);
  EXPECT_EQ(pr.openings[1].data, Bytes(3, 0xcc));
  EXPECT_EQ(pr.openings[1].siblings, std::vector<Hash32>{v1_samples::filled<32>(0x5b)});
}

TEST(BandwidthInstructions, SizesAndTags) {
  const std::pair<uint8_t, size_t> sizes[] = {{0, 8}, {1, 72}, {2, 136}, {3, 64}, {4, 64}};
  for (auto [tag, size] : sizes) {
    SCOPED_TRACE(static_cast<int>(tag));
    Bytes ok = Data().u8(tag).fill(size, 4).done();
    auto r = decode_bandwidth_instruction(ok);
    ASSERT_TRUE(r);
    // The tag must also be the index of the alternative in the variant, so reordering the
    // alternatives fails here.
    EXPECT_EQ(r->value.index(), tag);
    EXPECT_EQ(encode_bandwidth_instruction(*r), ok);
    EXPECT_FALSE(decode_bandwidth_instruction(Data().u8(tag).fill(size - 1, 4).done()));
    EXPECT_FALSE(decode_bandwidth_instruction(Data().u8(tag).fill(size + 1, 4).done()));
  }
  EXPECT_FALSE(decode_bandwidth_instruction(Data().u8(5).fill(8, 0).done()));
  EXPECT_FALSE(decode_bandwidth_instruction(Bytes{}));
}

// An open has 96 + 8 + 4 = 108 bytes after its tag, hence the rows with 107 and 109. Tag 4 comes
// with a body that would fit tags 1 to 3, so BadTag can only come from the tag.
TEST(EscrowInstructions, CodesInOrder) {
  const CodedCase cases[] = {
      {"open", Data().u8(0).fill(96, 1).le64(5).le32(3600).done(), {}},
      {"open with 107 bytes", Data().u8(0).fill(107, 1).done(), E::Truncated},
      {"open with 109 bytes", Data().u8(0).fill(109, 1).done(), E::TrailingBytes},
      {"release", Data().u8(1).fill(32, 2).done(), {}},
      {"refund", Data().u8(2).fill(32, 2).done(), {}},
      {"settle", Data().u8(3).fill(32, 2).done(), {}},
      {"settle with 33 bytes", Data().u8(3).fill(33, 2).done(), E::TrailingBytes},
      {"tag 4", Data().u8(4).fill(32, 2).done(), E::BadTag},
      {"tag 1 non-minimal", Data().u8(0x81).u8(0x00).fill(32, 2).done(), E::BadVarint},
      {"empty", {}, E::Truncated},
  };
  v1_cases::check_coded_cases(cases, decode_escrow_instruction, encode_escrow_instruction);
  // Three different fill values tell the 32-byte fields apart, so a merchant taken from the wrong
  // place would show.
  auto open = decode_escrow_instruction(Data().u8(0).fill(32, 1).fill(32, 2).fill(32, 3).le64(77).le32(3600).done());
  const auto& o = std::get<EscrowInstruction::Open>(open.value().value);
  EXPECT_EQ(o.merchant, v1_samples::filled<32>(2));
  EXPECT_EQ(o.amount, 77u);
  EXPECT_EQ(o.timeout, 3600u);
}

// The address may have at most 64 bytes; with 65 the error is OverLimit although they are all
// present. The last tag row encodes 0x10 * 2^28 = 2^32, which no longer fits 32 bits, so it fails
// as a varint before it can be compared with the known tags.
TEST(StakeInstructions, CodesInOrder) {
  const CodedCase cases[] = {
      {"candidate", Data().u8(0).fill(64, 1).str("10.0.0.1:7000").done(), {}},
      {"candidate, 64-byte address", Data().u8(0).fill(64, 1).str(std::string(64, 'a')).done(), {}},
      {"candidate, 65-byte address", Data().u8(0).fill(64, 1).str(std::string(65, 'a')).done(), E::OverLimit},
      {"candidate, address cut short", Data().u8(0).fill(64, 1).varint(5).fill(4, 'a').done(), E::Truncated},
      {"bond", Data().u8(1).le64(1).done(), {}},
      {"unbond", Data().u8(2).le64(1).done(), {}},
      {"claim", Data().u8(3).done(), {}},
      {"claim with one byte after the tag", Data().u8(3).u8(0).done(), E::TrailingBytes},
      {"approve", Data().u8(4).fill(32, 9).done(), {}},
      {"unapprove", Data().u8(5).fill(32, 9).done(), {}},
      {"unapprove cut short", Data().u8(5).fill(31, 9).done(), E::Truncated},
      {"tag 6", Data().u8(6).done(), E::BadTag},
      {"tag past 2^32", Data().u8(0x80).u8(0x80).u8(0x80).u8(0x80).u8(0x10).done(), E::BadVarint},
      {"empty", {}, E::Truncated},
  };
  v1_cases::check_coded_cases(cases, decode_stake_instruction, encode_stake_instruction);
}

}  // namespace
}  // namespace pb
