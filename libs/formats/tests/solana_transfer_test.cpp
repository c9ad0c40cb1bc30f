/*
 * Checks the parser and builder for plain Solana transfers, and the shortvec length encoding they
 * rest on. Message writes a legacy message without checking it, and SolFixture signs the result,
 * so a test can produce shapes that the builder would not. The expected errors fall into three
 * groups: Malformed for bytes that do not read as a message, Unsupported for a readable message of
 * another shape, and BadSignature for a proper transfer whose signature does not verify. A final
 * test cuts an accepted transaction at each length.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/encoding.hpp"
#include "formats/solana_transfer.hpp"

namespace pb {
namespace {

using Err = SolanaTransferError;

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

// A tiny Base58 (Bitcoin alphabet) decoder, independent of the code under test.
Bytes base58_decode_for_test(std::string_view text) {
  static const std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  Bytes big;  // big-endian
  for (char c : text) {
    // The text may hold only characters of the alphabet; the lookup result is not checked.
    uint32_t carry = static_cast<uint32_t>(kAlphabet.find(c));
    // Multiplies the number so far by 58 and adds the digit, from the last byte to the first. For
    // "2g" the bytes are {1} and g is 39, so 58 + 39 = 97 = 0x61.
    for (size_t i = big.size(); i-- > 0;) {
      carry += 58u * big[i];
      big[i] = static_cast<uint8_t>(carry);
      carry >>= 8;
    }
    // What is left over becomes a new leading byte. A leading "1" has the value 0 and adds nothing
    // here, which is why those are counted separately.
    while (carry) {
      big.insert(big.begin(), static_cast<uint8_t>(carry));
      carry >>= 8;
    }
  }
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // One zero byte for each leading "1", so "12g" gives 00 61.
  big.insert(big.begin(), ones, 0);
  return big;
}

TEST(SolanaTransfer, ComputeBudgetIdIsTheBase58Text) {
  const Bytes id = base58_decode_for_test("ComputeBudget111111111111111111111111111111");
  ASSERT_EQ(id.size(), 32u);
  EXPECT_TRUE(std::equal(id.begin(), id.end(), kComputeBudgetProgramId.begin()));
  // The decoder itself, on a known pair: "1" is one zero byte, "2g" is 0x61.
  EXPECT_EQ(to_hex(base58_decode_for_test("12g")), "0061");
}

TEST(SolanaTransfer, ShortvecForms) {
  // Seven bits per byte, lowest first, with the high bit set when another byte follows: 80 01 is 0
  // + 1 * 128 = 128, and ff ff 03 is 127 + 16,256 + 49,152 = 65,535. With a last byte of 04 the
  // sum would be 81,919, too large for 16 bits.
  struct Case {
    const char* hex;
    int value;  // -1: Malformed
  } cases[] = {
      {"00", 0},         {"7f", 127},    {"8001", 128},  {"ff7f", 16383}, {"808001", 16384},
      {"ffff03", 65535}, {"", -1},       {"80", -1},     {"ff80", -1},  // input ends inside the number
      {"8000", -1},      {"818000", -1}, {"808000", -1},                // a longer form than needed
      {"ffff04", -1},    {"ffff83", -1},                                // 65,536 or more; a fourth byte
  };
  for (const auto& c : cases) {
    const Bytes in = *from_hex(c.hex);
    Reader r(in);
    auto v = read_shortvec(r);
    if (c.value < 0) {
      EXPECT_EQ(v, std::unexpected(Err::Malformed)) << c.hex;
    } else {
      ASSERT_TRUE(v) << c.hex;
      EXPECT_EQ(*v, c.value);
      // The reader must stop exactly after the number, since the next field starts there.
      EXPECT_TRUE(r.empty());
      // Writing the value again must give the same hex, so each accepted form is also the one the
      // writer makes.
      Writer w;
      write_shortvec(w, static_cast<uint16_t>(c.value));
      EXPECT_EQ(to_hex(w.view()), c.hex);
    }
  }
}

// A general legacy message, for building shapes the parser must refuse.
struct Ix {
  uint8_t program;
  Bytes accounts;
  Bytes data;
};
// Counts are written from the sizes of the vectors and indexes are not checked, so a test can name
// a key that does not exist.
struct Message {
  // Required signatures, read-only signed keys, read-only unsigned keys. It is a byte string and
  // not a fixed array so that a version byte can be put in front.
  Bytes header{1, 0, 1};
  std::vector<Key32> keys;
  Hash32 blockhash = filled(0xbb);
  std::vector<Ix> ixs;
  // Written after the last instruction, to test that the parser demands the end of input there.
  Bytes trailing;

  Bytes bytes() const {
    Writer w;
    w.bytes(header);
    write_shortvec(w, static_cast<uint16_t>(keys.size()));
    for (const auto& k : keys) w.bytes(k);
    w.bytes(blockhash);
    write_shortvec(w, static_cast<uint16_t>(ixs.size()));
    for (const auto& ix : ixs) {
      w.u8(ix.program);
      write_shortvec(w, static_cast<uint16_t>(ix.accounts.size()));
      w.bytes(ix.accounts);
      write_shortvec(w, static_cast<uint16_t>(ix.data.size()));
      w.bytes(ix.data);
    }
    w.bytes(trailing);
    return std::move(w).take();
  }
};

Bytes transfer_data(uint64_t lamports, uint32_t instruction = 2) {
  Writer w;
  // Both numbers are little-endian, 4 + 8 = 12 bytes in all.
  w.le32(instruction).le64(lamports);
  return std::move(w).take();
}

struct SolFixture {
  SigningKey payer = SigningKey::from_seed(filled(1));
  SigningKey second = SigningKey::from_seed(filled(2));
  Key32 to = filled(0x42);

  // keys: 0 payer, 1 recipient, 2 System Program, 3 ComputeBudget
  Message plain() const {
    Message m;
    // The order matters: instructions refer to keys by position, the transfer to 0, 1 and 2, and
    // budget() to 3.
    m.keys = {payer.public_key(), to, Key32{}, kComputeBudgetProgramId};
    m.ixs = {{2, {0, 1}, transfer_data(1'000'000)}};
    return m;
  }
  // Program index 3 fits only the key list made by plain().
  static Ix budget(Bytes accounts, Bytes data) { return {3, std::move(accounts), std::move(data)}; }

  Bytes signed_tx(const Message& m, const SigningKey& key, uint16_t sig_count = 1) const {
    // The signature covers the message alone, neither the signature count nor the signatures in
    // front of it.
    const Bytes msg = m.bytes();
    Writer w;
    write_shortvec(w, sig_count);
    // Repeats the same signature sig_count times, so a count of 2 or 0 still matches the bytes
    // that follow it.
    for (uint16_t i = 0; i < sig_count; ++i) w.bytes(key.sign(msg));
    w.bytes(msg);
    return std::move(w).take();
  }
  Bytes signed_tx(const Message& m) const { return signed_tx(m, payer); }
};

TEST(SolanaTransfer, PlainTransferAndItsFields) {
  SolFixture f;
  const Hash32 blockhash = filled(0xbb);
  const Bytes tx = build_solana_transfer(f.payer, f.to, blockhash, 1'000'000);
  Message m = f.plain();
  // No instruction of the plain message uses index 3, so dropping the last key leaves the other
  // indexes right.
  m.keys.pop_back();  // the builder names no ComputeBudget key
  EXPECT_EQ(tx, f.signed_tx(m));
  auto got = parse_solana_transfer(tx);
  ASSERT_TRUE(got) << int(got.error());
  EXPECT_EQ(got->from, f.payer.public_key());
  EXPECT_EQ(got->to, f.to);
  EXPECT_EQ(got->recent_blockhash, blockhash);
  EXPECT_EQ(got->lamports, 1'000'000u);
  // The signature starts at byte 1, since a count of 1 takes one byte.
  EXPECT_TRUE(std::equal(got->signature.begin(), got->signature.end(), tx.begin() + 1));

  // The amount is little-endian: 02 00 00 00, then 40 42 0F 00 00 00 00 00 is 1,000,000.
  EXPECT_EQ(to_hex(transfer_data(1'000'000)), "0200000040420f0000000000");
  m.ixs[0].data = *from_hex("0200000040420f0000000000");
  EXPECT_EQ(parse_solana_transfer(f.signed_tx(m))->lamports, 1'000'000u);
}

TEST(SolanaTransfer, ShapeTable) {
  SolFixture f;
  using Build = std::function<Bytes()>;
  auto msg = [&f](std::function<void(Message&)> change) {
    // The change is captured by copy because the returned builder runs later, when msg and its
    // parameter are gone.
    return [&f, change] {
      Message m = f.plain();
      change(m);
      return f.signed_tx(m);
    };
  };
  // A budget instruction whose data pads the transaction to exactly `total` bytes.
  auto padded_to = [&f](size_t total) {
    Message m = f.plain();
    m.ixs.push_back(SolFixture::budget({}, {}));
    const size_t base = f.signed_tx(m).size();
    // With empty data the transaction is 250 bytes and the length takes one byte; from 128 on it
    // takes two. For 1232 the data is 1232 - 250 - 1 = 981 bytes.
    m.ixs.back().data.assign(total - base - 1, 0x5a);  // the length takes a second byte
    Bytes tx = f.signed_tx(m);
    EXPECT_EQ(tx.size(), total);
    return tx;
  };
  struct Case {
    const char* what;
    Build build;
    std::optional<Err> error;  // nullopt: accepted
  } cases[] = {
      {"plain transfer", msg([](Message&) {}), std::nullopt},
      {"transfer between budget instructions", msg([](Message& m) {
         // Only four keys exist, so account indexes 9 and 250 point nowhere. Accounts of budget
         // instructions are not range-checked; their program index is, as a later case shows.
         m.ixs.insert(m.ixs.begin(), SolFixture::budget({0, 1, 9}, {1, 2, 3}));
         m.ixs.push_back(SolFixture::budget({250}, Bytes(40, 7)));
       }),
       std::nullopt},
      {"1232 bytes", [&] { return padded_to(1232); }, std::nullopt},
      {"1233 bytes", [&] { return padded_to(1233); }, Err::Malformed},
      {"empty input", [] { return Bytes{}; }, Err::Malformed},
      {"signature count 2", [&] { return f.signed_tx(f.plain(), f.payer, 2); }, Err::Unsupported},
      {"signature count 0", [&] { return f.signed_tx(f.plain(), f.payer, 0); }, Err::Unsupported},
      {"signature count written 81 00",
       [&] {
         Bytes tx = f.signed_tx(f.plain());
         // 81 00 also reads as 1, but in two bytes where one is enough, so it is refused as a
         // longer form.
         tx[0] = 0x81;
         tx.insert(tx.begin() + 1, 0x00);
         return tx;
       },
       Err::Malformed},
      {"signature cut short", [] { return Bytes(64, 1); }, Err::Malformed},
      {"empty message",
       [] {
         Bytes b(65, 0);
         b[0] = 1;
         return b;
       },
       Err::Malformed},
      {"version 0 message", msg([](Message& m) {
         // A set high bit in the first message byte marks a versioned message; a legacy header
         // starts with the signature count.
         m.header = {0x80, 1, 0, 1};
       }),
       Err::Unsupported},
      {"version 0 message of one byte",
       [] {
         Bytes b(66, 0);
         b[0] = 1;
         // The version byte alone decides: the answer is Unsupported even though nothing follows
         // it.
         b[65] = 0x80;
         return b;
       },
       Err::Unsupported},
      {"two-byte message",
       [] {
         Bytes b(67, 0);
         b[0] = 1;
         // A legacy header has three bytes, so this one ends inside it.
         b[65] = 1;
         return b;
       },
       Err::Malformed},
      {"two required signatures", msg([](Message& m) { m.header[0] = 2; }), Err::Unsupported},
      {"read-only counts are not looked at", msg([](Message& m) {
         m.header = {1, 200, 200};
       }),
       std::nullopt},
      {"only budget instructions", msg([](Message& m) { m.ixs = {SolFixture::budget({}, {1})}; }), Err::Unsupported},
      {"no instructions", msg([](Message& m) { m.ixs.clear(); }), Err::Unsupported},
      {"two transfers", msg([](Message& m) { m.ixs.push_back(m.ixs[0]); }), Err::Unsupported},
      {"transfer with 3 accounts", msg([](Message& m) {
         m.ixs[0].accounts = {0, 1, 1};
       }),
       Err::Unsupported},
      {"transfer with 13 data bytes", msg([](Message& m) { m.ixs[0].data.push_back(0); }), Err::Unsupported},
      {"instruction number 3", msg([](Message& m) { m.ixs[0].data = transfer_data(5, 3); }), Err::Unsupported},
      {"another program", msg([](Message& m) { m.keys[2] = filled(9); }), Err::Unsupported},
      {"sender is the second key, signed by it",
       [&] {
         Message m = f.plain();
         m.keys[1] = f.second.public_key();
         // Sends from key 1 to key 0. The one required signature belongs to key 0, so the shape is
         // refused before the signature is judged.
         m.ixs[0].accounts = {1, 0};
         return f.signed_tx(m, f.second);
       },
       Err::Unsupported},
      {"program index equal to the key count", msg([](Message& m) { m.ixs[0].program = 4; }), Err::Malformed},
      {"budget program index out of range", msg([](Message& m) {
         // Valid indexes are 0 to 3 for four keys.
         m.ixs.insert(m.ixs.begin(), Ix{4, {}, {}});
       }),
       Err::Malformed},
      {"transfer account index equal to the key count", msg([](Message& m) {
         m.ixs[0].accounts = {0, 4};
       }),
       Err::Malformed},
      {"one byte after the last instruction", msg([](Message& m) { m.trailing = {0}; }), Err::Malformed},
      {"more keys announced than present",
       [&] {
         Message m = f.plain();
         m.ixs.clear();
         Bytes tx = f.signed_tx(m);
         // Byte 68 is the key count, after 65 signature bytes and the 3-byte header. Forty keys
         // need 1280 bytes, far more than are left.
         tx[65 + 3] = 40;
         return tx;
       },
       Err::Malformed},
      {"changed amount",
       [&] {
         Bytes tx = f.signed_tx(f.plain());
         // The amount is the last 8 bytes, little-endian, so this is its fourth byte: 1,000,000
         // becomes 17,777,216.
         tx[tx.size() - 5] ^= 1;
         return tx;
       },
       Err::BadSignature},
      {"changed recipient",
       [&] {
         Bytes tx = f.signed_tx(f.plain());
         // Skips the signature part (65), header and key count (4) and the payer's key (32),
         // landing on the recipient's first byte.
         tx[65 + 4 + 32] ^= 1;
         return tx;
       },
       Err::BadSignature},
      {"changed block hash",
       [&] {
         Bytes tx = f.signed_tx(f.plain());
         // The block hash follows the four keys.
         tx[65 + 4 + 4 * 32] ^= 1;
         return tx;
       },
       Err::BadSignature},
      {"sender not a curve point",
       [&] {
         Message m = f.plain();
         m.keys[0] = Key32{2};
         return f.signed_tx(m);
       },
       Err::BadSignature},
      {"signed by another key", [&] { return f.signed_tx(f.plain(), f.second); }, Err::BadSignature},
  };
  for (const auto& c : cases) {
    auto got = parse_solana_transfer(c.build());
    if (!c.error) {
      EXPECT_TRUE(got) << c.what << ": " << int(got.error());
    } else {
      ASSERT_FALSE(got) << c.what;
      // Compared as integers so that a failure prints the error's number.
      EXPECT_EQ(int(got.error()), int(*c.error)) << c.what;
    }
  }
}

TEST(SolanaTransfer, EveryPrefixIsMalformed) {
  SolFixture f;
  Message m = f.plain();
  // The extra instruction has both accounts and data, so the cuts also fall inside those fields.
  m.ixs.push_back(SolFixture::budget({0}, {1, 2}));
  const Bytes tx = f.signed_tx(m);
  // The whole transaction must be accepted first, or refusals of its prefixes would prove nothing.
  ASSERT_TRUE(parse_solana_transfer(tx));
  for (size_t n = 0; n < tx.size(); ++n)
    EXPECT_EQ(parse_solana_transfer(ByteView(tx).first(n)), std::unexpected(Err::Malformed)) << n;
}

}  // namespace
}  // namespace pb
