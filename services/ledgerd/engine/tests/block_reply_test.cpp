/*
 * Pins the byte format of block replies in both directions: encode_block_reply against spelled-out
 * hex, decode_block_reply against input the encoder does not write, and the two against each other
 * on random outcomes. Inputs are built with hex, repeat, cat and delimited, and decode_error folds
 * a decode into one string so that success and refusal compare alike. The bytes are protobuf,
 * where a key is the field number times 8 plus the wire type: 12, 1A and 2A open a result, a
 * validator update and the app hash, all length-delimited. Refusals are compared by their whole
 * text, so a reworded error breaks these tests.
 */
#include "ledgerd/engine/block_reply.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/encoding.hpp"

namespace pb {
namespace {

// Spaces are dropped before from_hex sees the text, so literals can be grouped by field. A bad
// literal fails the test with its text and yields empty bytes, and the caller goes on without
// dereferencing a missing value.
Bytes hex(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (c != ' ') clean.push_back(c);
  auto b = from_hex(clean);
  EXPECT_TRUE(b) << text;
  return b ? *b : Bytes{};
}

Bytes repeat(std::string_view hex_bytes, size_t n) {
  Bytes out;
  const Bytes one = hex(hex_bytes);
  for (size_t i = 0; i < n; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The bytes run from A0 to BF without repeating, so a shifted, reordered or shortened hash cannot
// compare equal.
Bytes hash32() {
  Bytes h(32);
  for (size_t i = 0; i < 32; ++i) h[i] = static_cast<uint8_t>(0xA0 + i);
  return h;
}

// key, varint length, content
Bytes delimited(uint8_t key, const Bytes& content) {
  // Braces make a one-byte buffer holding the key; with parentheses the key would be taken as a
  // size.
  Bytes out{key};
  // Writes seven bits at a time, lowest first, with the high bit set while more follow. A length
  // of 198 gives C6, then 198 >> 7 = 1 gives 01. The test sits inside the loop so that length 0
  // still writes its one byte 00.
  for (uint64_t n = content.size();; n >>= 7) {
    if (n < 0x80) {
      out.push_back(static_cast<uint8_t>(n));
      break;
    }
    out.push_back(static_cast<uint8_t>(n | 0x80));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// The marker for success has no error prefix, so it cannot be mistaken for a refusal by the
// decoder.
std::string decode_error(const Bytes& bytes) {
  auto r = decode_block_reply(bytes);
  return r ? std::string("(decoded)") : r.error().text();
}

TEST(BlockReply, EncodesTheStoredBytes) {
  BlockOutcome empty;
  empty.app_hash = hash32();
  // 2A is field 5 with wire type 2 (5 * 8 + 2 = 42) and 20 is the length 32, which makes 2 + 32 =
  // 34 bytes. Nothing is written for the empty lists.
  EXPECT_EQ(encode_block_reply(empty), cat({hex("2A 20"), hash32()}));
  EXPECT_EQ(encode_block_reply(empty).size(), 34u);

  // An outcome with nothing set takes no bytes at all, which is why empty input has to decode back
  // to it.
  EXPECT_EQ(encode_block_reply(BlockOutcome{}), Bytes{});

  BlockOutcome results;
  results.results = {{"", 0}, {"x", 1}, {"", 0}};
  // A result with default fields still writes 12 00. Leaving it out would move later results to
  // another position in the list.
  EXPECT_EQ(encode_block_reply(results), hex("12 00  12 05 08 01 1A 01 78  12 00"));

  // A code of 300 is a two-byte varint; a 200-byte log a two-byte length.
  BlockOutcome wide;
  wide.results = {{std::string(200, 'a'), 300}};
  // The result's own length is 3 bytes for the code, 3 for the log's key and length and 200 for
  // the text: 206, written CE 01.
  EXPECT_EQ(encode_block_reply(wide), cat({hex("12 CE 01 08 AC 02 1A C8 01"), Bytes(200, 'a')}));

  BlockOutcome updates;
  updates.validator_updates = {{hex("AABB"), 10}, {{}, 0}, {hex("01"), -1}};
  updates.app_hash = hex("0102");
  // The empty key still writes its 0A 00, because the decoder needs to see that a key is present,
  // while power 0 is left out. Power -1 travels as the 64-bit value 2^64 - 1 and takes ten varint
  // bytes, so that update is 5 + 11 = 16 bytes long, hex 10.
  EXPECT_EQ(encode_block_reply(updates), hex("1A 08 0A 04 0A 02 AA BB 10 0A"
                                             "1A 04 0A 02 0A 00"
                                             "1A 10 0A 03 0A 01 01 10 FF FF FF FF FF FF FF FF FF 01"
                                             "2A 02 01 02"));
}

TEST(BlockReply, DecodesWhatWasEncoded) {
  // The fixed seed lets a failing round be met again on the next run.
  std::mt19937_64 rng(26);
  for (int round = 0; round < 200; ++round) {
    BlockOutcome o;
    const size_t n = rng() % 6;
    for (size_t i = 0; i < n; ++i) {
      std::string log;
      // About a third of the logs are empty, the case where the field is omitted; the others reach
      // 299 bytes, past 127, where the length grows to two bytes.
      const size_t len = rng() % 3 == 0 ? 0 : rng() % 300;
      // Staying below 0x80 keeps the log valid UTF-8. The decoder refuses other text, so arbitrary
      // bytes would fail the round trip for the wrong reason.
      for (size_t k = 0; k < len; ++k) log.push_back(static_cast<char>(rng() % 0x80));
      // 127 and 128 lie on either side of the step from a one-byte to a two-byte varint, and
      // UINT32_MAX is the largest code the field holds.
      const uint32_t codes[] = {0, 1, 127, 128, UINT32_MAX, static_cast<uint32_t>(rng())};
      o.results.push_back({log, codes[rng() % 6]});
    }
    const size_t m = rng() % 3;
    for (size_t i = 0; i < m; ++i) {
      Bytes key(rng() % 40);
      for (auto& b : key) b = static_cast<uint8_t>(rng());
      const int64_t powers[] = {0, 1, -1, INT64_MIN, INT64_MAX, static_cast<int64_t>(rng())};
      o.validator_updates.push_back({key, powers[rng() % 6]});
    }
    if (rng() % 4 != 0) o.app_hash = Bytes(rng() % 2 ? 32 : rng() % 70, static_cast<uint8_t>(rng()));
    const Bytes encoded = encode_block_reply(o);
    auto back = decode_block_reply(encoded);
    // The message is streamed only when the assertion fails, so error() is not read on a
    // successful decode. Stopping here also protects the dereference below.
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, o) << to_hex(encoded);
  }
  // Text beyond ASCII survives too.
  BlockOutcome utf8;
  utf8.results = {{"caf\xC3\xA9 \xF0\x9F\x98\x80", 7}};
  EXPECT_EQ(decode_block_reply(encode_block_reply(utf8)).value(), utf8);
}

TEST(BlockReply, EmptyInputIsTheReplyOfHeightZero) {
  auto r = decode_block_reply({});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, BlockOutcome{});
}

TEST(BlockReply, ReadsFieldsInAnyOrderAndDropsTheOnesItDoesNotKeep) {
  // The lengths must follow any edit of the fields inside them: 12 27 covers the 39 bytes up to 50
  // 01, and 22 21 covers 33 bytes of parameters. The last piece is the one that makes the decode
  // fail.
  const Bytes bytes = cat({
      hex("2A 02 EE EE"),  // an app hash, replaced by the later one below
      // An ExecTxResult with every field, log before code, and an event with an attribute.
      hex("12 27"
          "  1A 02 6F 6B"                                   // log "ok"
          "  12 01 00"                                      // data
          "  22 01 69"                                      // info "i"
          "  28 05 30 06"                                   // gas_wanted, gas_used
          "  3A 0D 0A 01 74 12 08 0A 01 6B 12 01 76 18 01"  // events: type "t", attributes k=v index
          "  42 02 63 73"                                   // codespace "cs"
          "  08 09"                                         // code 9
          "  08 03"                                         // a later code replaces the earlier one
          "  50 01"),                                       // field 10, unknown: skipped
      hex("0A 05 0A 01 65 12 00"),                          // a top-level event
      // Consensus parameters with every message filled.
      hex("22 21"
          "  0A 04 08 01 10 02"                    // block
          "  12 0A 08 03 12 04 08 04 10 05 18 06"  // evidence with its duration
          "  1A 05 0A 03 61 62 63"                 // validator: pub_key_types "abc"
          "  22 02 08 07"                          // version
          "  2A 02 08 08"),                        // abci
      hex("2D 01 02 03 04"),
  });
  // Field 5 with wire type 5 is app_hash arriving as ThirtyTwoBit: refused with its path.
  EXPECT_EQ(decode_error(bytes),
            "failed to decode Protobuf message: ResponseFinalizeBlock.app_hash: invalid wire type: ThirtyTwoBit "
            "(expected LengthDelimited)");

  // Drops the five bytes 2D 01 02 03 04 that caused the refusal, so what precedes them is shown to
  // be acceptable.
  Bytes good(bytes.begin(), bytes.end() - 5);
  const Bytes tail = cat({hex("31 01 02 03 04 05 06 07 08"),  // field 6 SixtyFourBit: unknown, skipped
                          hex("3D 01 02 03 04"),              // field 7 ThirtyTwoBit: skipped
                          hex("43 08 00 4A 01 00 44"),        // field 8 group holding fields 1 and 9: skipped
                          hex("2A 02 01 02"),                 // the app hash that stays
                          hex("12 00")});
  good.insert(good.end(), tail.begin(), tail.end());
  auto r = decode_block_reply(good);
  ASSERT_TRUE(r) << r.error().text();
  // The second result comes from the 12 00 at the very end: a repeated field goes on collecting
  // after other fields have come between.
  EXPECT_EQ(r->results, (std::vector<TxResult>{{"ok", 3}, {"", 0}}));
  // The 1A inside the consensus parameters is field 3 of that message and must not be taken for a
  // validator update of the reply.
  EXPECT_TRUE(r->validator_updates.empty());
  EXPECT_EQ(r->app_hash, hex("0102"));
}

TEST(BlockReply, ValidatorUpdatesMustCarryAnEd25519Key) {
  auto ok = [](const Bytes& b) {
    auto r = decode_block_reply(b);
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->validator_updates : std::vector<ValidatorUpdate>{};
  };
  // The later one-of alternative wins, and a repeated pub_key merges into the first.
  EXPECT_EQ(ok(hex("1A 08 0A 06 12 01 AA 0A 01 BB")), (std::vector<ValidatorUpdate>{{hex("BB"), 0}}));
  // The second pub_key, 0A 00, is empty. If it replaced the first instead of merging, BB would be
  // lost and the update refused.
  EXPECT_EQ(ok(hex("1A 09 0A 03 0A 01 BB 0A 00 10 05")), (std::vector<ValidatorUpdate>{{hex("BB"), 5}}));
  // Presence decides, not length: 0A 00 inside pub_key names an Ed25519 key of zero bytes, which
  // is what the encoder writes for an empty key.
  EXPECT_EQ(ok(hex("1A 04 0A 02 0A 00")), (std::vector<ValidatorUpdate>{{{}, 0}}));

  // The last entry holds the same two alternatives as the accepted case above in reverse order, so
  // the other kind of key comes last and wins.
  for (const char* refused : {"1A 00",                 // no pub_key
                              "1A 02 10 01",           // only a power
                              "1A 02 0A 00",           // a pub_key without a key
                              "1A 05 0A 03 12 01 AA",  // the other kind of key
                              "1A 08 0A 06 0A 01 BB 12 01 AA"}) {
    // No protobuf prefix and no path here: these bytes are well formed on the wire, and it is the
    // kind of key that is refused.
    EXPECT_EQ(decode_error(hex(refused)), "stored validator update is not Ed25519") << refused;
  }
}

// Paths read from the innermost field outwards, as in ExecTxResult.code before
// ResponseFinalizeBlock.tx_results. An error in a key itself, before a field is known, names only
// the messages around it.
TEST(BlockReply, MalformedBytesFailWithThePathAndReason) {
  const std::string p = "failed to decode Protobuf message: ";
  // Nine varint bytes carry 63 bits, so the tenth may add only one: FF nine times and then 01 is
  // 2^64 - 1, while 02 overflows. The key 80 80 80 80 10 is 16 << 28 = 2^32, one more than a
  // 32-bit key can hold. A length that passes the end of the input is a buffer underflow; a field
  // that passes only the end of its parent is a delimited length exceeded.
  struct Case {
    Bytes input;
    std::string error;
  } cases[] = {
      {hex("80"), p + "invalid varint"},
      {repeat("FF", 11), p + "invalid varint"},
      {cat({repeat("FF", 9), hex("02")}), p + "invalid varint"},  // beyond 64 bits
      {cat({repeat("FF", 9), hex("01")}), p + "invalid key value: 18446744073709551615"},
      {hex("80 80 80 80 10"), p + "invalid key value: 4294967296"},
      {hex("0E"), p + "invalid wire type value: 6"},
      {hex("0F"), p + "invalid wire type value: 7"},
      {hex("00"), p + "invalid tag value: 0"},
      {hex("02 00"), p + "invalid tag value: 0"},
      {hex("08 01"), p + "ResponseFinalizeBlock.events: invalid wire type: Varint (expected LengthDelimited)"},
      {hex("14"), p + "ResponseFinalizeBlock.tx_results: invalid wire type: EndGroup (expected LengthDelimited)"},
      {hex("1B"),
       p + "ResponseFinalizeBlock.validator_updates: invalid wire type: StartGroup (expected LengthDelimited)"},
      {hex("21 00 00 00 00 00 00 00 00"),
       p + "ResponseFinalizeBlock.consensus_param_updates: invalid wire type: SixtyFourBit (expected LengthDelimited)"},
      {hex("12 02 0A 00"), p + "ExecTxResult.code: ResponseFinalizeBlock.tx_results: invalid wire type: "
                               "LengthDelimited (expected Varint)"},
      {hex("2A 05 01"), p + "ResponseFinalizeBlock.app_hash: buffer underflow"},
      {hex("32 05 01"), p + "buffer underflow"},  // an unknown field is skipped without a path
      {hex("4D 01 02 03"), p + "buffer underflow"},
      {hex("49 01"), p + "buffer underflow"},
      {hex("12 03 1A 05 78"), p + "ExecTxResult.log: ResponseFinalizeBlock.tx_results: buffer underflow"},
      {hex("12 05 1A 01"), p + "ResponseFinalizeBlock.tx_results: buffer underflow"},
      // The log runs past its result's declared length but not past the input.
      {hex("12 02 1A 05 78 78 78 78 78"), p + "ResponseFinalizeBlock.tx_results: delimited length exceeded"},
      {hex("12 01 08 80 01"), p + "ResponseFinalizeBlock.tx_results: delimited length exceeded"},
      {hex("12 01 08"), p + "ExecTxResult.code: ResponseFinalizeBlock.tx_results: invalid varint"},
      {hex("12 01 00"), p + "ResponseFinalizeBlock.tx_results: invalid tag value: 0"},
      {hex("12 03 1A 01 FF"),
       p + "ExecTxResult.log: ResponseFinalizeBlock.tx_results: invalid string value: data is not UTF-8 encoded"},
      {hex("12 04 1A 02 C0 AF"),  // an overlong form
       p + "ExecTxResult.log: ResponseFinalizeBlock.tx_results: invalid string value: data is not UTF-8 encoded"},
      {hex("12 05 1A 03 ED A0 80"),  // a surrogate
       p + "ExecTxResult.log: ResponseFinalizeBlock.tx_results: invalid string value: data is not UTF-8 encoded"},
      {hex("12 03 22 01 FF"),
       p + "ExecTxResult.info: ResponseFinalizeBlock.tx_results: invalid string value: data is not UTF-8 encoded"},
      {hex("12 03 42 01 80"),
       p + "ExecTxResult.codespace: ResponseFinalizeBlock.tx_results: invalid string value: data is not UTF-8 encoded"},
      {hex("0A 03 0A 01 FF"),
       p + "Event.r#type: ResponseFinalizeBlock.events: invalid string value: data is not UTF-8 encoded"},
      {hex("12 07 3A 05 12 03 12 01 FF"),
       p + "EventAttribute.value: Event.attributes: ExecTxResult.events: ResponseFinalizeBlock.tx_results: "
           "invalid string value: data is not UTF-8 encoded"},
      {hex("22 05 1A 03 0A 01 FF"),
       p + "ValidatorParams.pub_key_types: ConsensusParams.validator: ResponseFinalizeBlock.consensus_param_updates: "
           "invalid string value: data is not UTF-8 encoded"},
      {hex("22 04 12 02 12 00 22 00"), p + "(decoded)"},
      {hex("22 06 12 04 12 02 12 00"),
       p + "Duration.nanos: EvidenceParams.max_age_duration: ConsensusParams.evidence: "
           "ResponseFinalizeBlock.consensus_param_updates: invalid wire type: LengthDelimited (expected Varint)"},
      {hex("1A 04 0A 02 0A 05"), p + "PublicKey.sum: ValidatorUpdate.pub_key: ResponseFinalizeBlock.validator_updates: "
                                     "buffer underflow"},
      {hex("1A 02 10 80"), p + "ValidatorUpdate.power: ResponseFinalizeBlock.validator_updates: invalid varint"},
      {hex("34"), p + "unexpected end group tag"},
      {hex("33 3C"), p + "unexpected end group tag"},  // group 6 closed as 7
      {hex("33"), p + "invalid varint"},               // a group that never ends
      {hex("12 02 4B 4C"), p + "(decoded)"},           // field 9 is unknown to a result
      {hex("12 01 4C"), p + "ResponseFinalizeBlock.tx_results: unexpected end group tag"},
      {hex("12 01 34"), p + "ExecTxResult.gas_used: ResponseFinalizeBlock.tx_results: invalid wire type: EndGroup "
                            "(expected Varint)"},
  };
  for (const Case& c : cases) {
    // The table marks inputs that must decode with the prefix plus "(decoded)", but decode_error
    // returns the marker bare, so these cases need a comparison of their own.
    if (c.error == p + "(decoded)") {
      EXPECT_EQ(decode_error(c.input), "(decoded)") << to_hex(c.input);
    } else {
      EXPECT_EQ(decode_error(c.input), c.error) << to_hex(c.input);
    }
  }
}

// Groups and embedded messages share one depth budget of 100 levels.
TEST(BlockReply, NestingIsLimitedTo100Levels) {
  // Field 9 is unknown to every message on the way down.
  auto groups = [](size_t depth) { return cat({repeat("4B", depth), repeat("4C", depth)}); };
  // 4B opens a group of field 9 (9 * 8 + 3) and 4C closes it, so depth n is n opening bytes
  // followed by n closing ones. The hundredth level is still allowed.
  EXPECT_EQ(decode_error(groups(100)), "(decoded)");
  EXPECT_EQ(decode_error(groups(101)), "failed to decode Protobuf message: recursion limit reached");

  // Inside a result one level is already used.
  EXPECT_EQ(decode_error(delimited(0x12, groups(99))), "(decoded)");
  // The result uses one level and the groups 100, which makes 101. The path stops at tx_results
  // because the unknown group has no field name to add.
  EXPECT_EQ(decode_error(delimited(0x12, groups(100))),
            "failed to decode Protobuf message: ResponseFinalizeBlock.tx_results: recursion limit reached");

  // Consensus parameters, evidence and duration use three levels, leaving 97 for a group inside
  // the duration.
  auto in_duration = [&](size_t depth) { return delimited(0x22, delimited(0x12, delimited(0x12, groups(depth)))); };
  // 3 + 97 = 100 uses up the budget exactly; the next check adds one level and fails.
  EXPECT_EQ(decode_error(in_duration(97)), "(decoded)");
  EXPECT_EQ(decode_error(in_duration(98)),
            "failed to decode Protobuf message: EvidenceParams.max_age_duration: ConsensusParams.evidence: "
            "ResponseFinalizeBlock.consensus_param_updates: recursion limit reached");
}

TEST(BlockReply, LaterSingularFieldsReplaceAndCodesKeepTheirLow32Bits) {
  // The result is 6 bytes of code, 3 of the first log and 2 of the second, 11 in all, hex 0B. In
  // the code, 85 gives 5 and the final 10 gives 16 << 28 = 2^32.
  auto r = decode_block_reply(hex("12 0B 08 85 80 80 80 10 1A 01 61 1A 00  2A 01 01 2A 01 02"));
  ASSERT_TRUE(r) << r.error().text();
  // The code varint 2^32 + 5 keeps 5; the second (empty) log replaces "a".
  EXPECT_EQ(r->results, (std::vector<TxResult>{{"", 5}}));
  // The later app hash replaces the earlier one; joining the two would give 01 02.
  EXPECT_EQ(r->app_hash, hex("02"));
}

}  // namespace
}  // namespace pb
