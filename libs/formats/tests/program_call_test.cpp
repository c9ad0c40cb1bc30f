/*
 * Pins the byte layout, digest, program ids and refusals of the ZPC1 transaction format. The
 * fixture builds a call or a deploy, the encoder signs it, and the decoder must return the same
 * value or a named error. Bytes damaged by hand mostly go through resign, because a stale
 * signature would cause a refusal by itself and hide whether the structural check works. The
 * offsets used in the tests follow from an 89-byte header: magic 4, kind 1, network 32, signer 32,
 * sequence 8, fee 8, compute limit 4.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/encoding.hpp"
#include "formats/program_call.hpp"

namespace pb {
namespace {

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

// The seed is fixed and Ed25519 signing is deterministic, so the same transaction gives the same
// bytes on every run.
struct ZpcFixture {
  Hash32 network = filled(0x11);
  SigningKey key = SigningKey::from_seed(filled(3));

  ProgramCallTx call(size_t accounts, size_t data_len) const {
    ProgramCall c{filled(0x77), {}, Bytes(data_len, 0xd5)};
    // Account i has a key of 32 bytes i, and odd accounts are writable: call(2, 3) lists 00..00
    // read-only and 01..01 writable, which the layout test spells out.
    for (size_t i = 0; i < accounts; ++i) c.accounts.push_back({filled(static_cast<uint8_t>(i)), i % 2 == 1});
    return ProgramCallTx{c, key.public_key(), 9, 500, 200'000};
  }
  ProgramCallTx deploy(size_t code_len) const {
    return ProgramCallTx{ProgramDeploy{Bytes(code_len, 0x95)}, key.public_key(), 9, 500, 200'000};
  }
  // The result is dereferenced unchecked, so tx must name this key as its signer. The limit cases
  // also send oversized values through here and rely on the encoder leaving those limits to the
  // decoder.
  Bytes sign(const ProgramCallTx& tx) const { return *encode_program_call(tx, network, key); }
  // Signs bytes changed by hand, so that only the structural check can refuse them.
  Bytes resign(Bytes b) const {
    // The digest leaves out the last 64 bytes, so the old signature has no effect on the new one.
    // The input must hold at least 64 bytes.
    const Sig64 sig = key.sign(program_call_digest(b));
    std::copy(sig.begin(), sig.end(), b.end() - 64);
    return b;
  }
};

// Hashes made with b3sum over hand-built bytes:
//   printf 'ZPC1\x01' + 32x\x11 + 32x\x22 + seq 7, fee 500, limit 1000, code length 0 (93 bytes)
//     | b3sum --derive-key "ZOLT program call v1"
//   32x\x22 + u64be 7 (and 8) | b3sum --derive-key "ZOLT program id v1"
TEST(ProgramCall, DigestAndProgramIdVectors) {
  Bytes tx = to_bytes("ZPC1");
  tx.push_back(1);
  tx.insert(tx.end(), 32, 0x11);
  tx.insert(tx.end(), 32, 0x22);
  for (const char* hex : {"0000000000000007", "00000000000001f4", "000003e8", "00000000"}) {
    const Bytes b = *from_hex(hex);
    tx.insert(tx.end(), b.begin(), b.end());
  }
  ASSERT_EQ(tx.size(), 93u);
  tx.insert(tx.end(), 64, 0xee);  // the signature is not hashed
  EXPECT_EQ(to_hex(program_call_digest(tx)), "4efcbdb393e2a550c70c1b7d65b48bca65fbda99d42f0c40173250e45fdb673c");

  ProgramCallTx d{ProgramDeploy{}, filled(0x22), 7, 500, 1000};
  EXPECT_EQ(to_hex(deployed_program_id(d)), "ee7d44474b1f7ba5166f190b8aba957c2ec95e62d4db92463206505d48d672c1");
  // The id is derived from signer and sequence, so 100 bytes of code leave it unchanged, while
  // sequence 8 below gives a different one.
  d.body = ProgramDeploy{Bytes(100, 1)};
  EXPECT_EQ(to_hex(deployed_program_id(d)), "ee7d44474b1f7ba5166f190b8aba957c2ec95e62d4db92463206505d48d672c1");
  d.sequence = 8;
  EXPECT_EQ(to_hex(deployed_program_id(d)), "b7e59a2cb844ee1c6f56927646d1b291b5914a8f5e47ba147eea3b4e30fc7154");
}

TEST(ProgramCall, EncodedLayoutAndRoundTrip) {
  ZpcFixture f;
  ProgramCallTx tx = f.call(2, 3);
  const Bytes b = f.sign(tx);
  const std::string pk = to_hex(f.key.public_key());
  // header; program; 2 accounts (the second writable); data length 3 and data
  const std::string want = to_hex(as_bytes("ZPC1")) + "00" + std::string(64, '1') + pk + "0000000000000009" +
                           "00000000000001f4" + "00030d40" + std::string(64, '7') + "02" + std::string(64, '0') + "00" +
                           to_hex(filled(1)) + "01" + "0003" + "d5d5d5";
  // Two hex digits make one byte, and the 64 signature bytes are not part of the expected text.
  ASSERT_EQ(b.size(), want.size() / 2 + 64);
  EXPECT_EQ(to_hex(ByteView(b).first(b.size() - 64)), want);
  Sig64 sig;
  std::copy(b.end() - 64, b.end(), sig.begin());
  // Checked with the plain Ed25519 function, so that an encoder and decoder sharing the same
  // mistake would not pass.
  EXPECT_TRUE(ed25519_verify(f.key.public_key(), program_call_digest(b), sig));

  auto got = decode_program_call(b, f.network);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, tx);

  const ProgramCallTx dep = f.deploy(10);
  auto got_dep = decode_program_call(f.sign(dep), f.network);
  ASSERT_TRUE(got_dep) << got_dep.error().text();
  EXPECT_EQ(*got_dep, dep);

  // The transaction names f.key as signer; a key from another seed must be refused at encoding
  // time.
  EXPECT_FALSE(encode_program_call(tx, f.network, SigningKey::from_seed(filled(4))));
}

TEST(ProgramCall, SmallestTransactions) {
  ZpcFixture f;
  const Bytes empty_deploy = f.sign(f.deploy(0));
  const Bytes empty_call = f.sign(f.call(0, 0));
  // A deploy is 89 + 4 (code length) + 64 = 157 bytes. A call is 89 + 32 (program) + 1 (account
  // count) + 2 (data length) + 64 = 188.
  ASSERT_EQ(empty_deploy.size(), 157u);
  ASSERT_EQ(empty_call.size(), 188u);
  EXPECT_TRUE(decode_program_call(empty_deploy, f.network));
  EXPECT_TRUE(decode_program_call(empty_call, f.network));

  // 152 bytes: the 89-byte header less one, signed. Nothing that short decodes.
  Bytes short_tx(empty_deploy.begin(), empty_deploy.begin() + 88);
  // The 64 added bytes are only room for the signature that resign writes.
  short_tx.resize(152);
  short_tx = f.resign(short_tx);
  EXPECT_FALSE(decode_program_call(short_tx, f.network));
  for (size_t n = 0; n < empty_deploy.size(); ++n)
    EXPECT_FALSE(decode_program_call(ByteView(empty_deploy).first(n), f.network)) << n;
}

TEST(ProgramCall, FieldLimitsAndBodyShape) {
  ZpcFixture f;
  using Build = std::function<Bytes()>;
  // The change is made before signing, so the signature is valid and a refusal must come from the
  // field itself.
  auto with = [&f](ProgramCallTx tx, std::function<void(ProgramCallTx&)> change) {
    change(tx);
    return f.sign(tx);
  };
  const Bytes call = f.sign(f.call(2, 4));  // body: 32 + 1 + 66 + 2 + 4 bytes
  // An account entry is 33 bytes, key then flag. The first flag is at 89 + 33 + 32 = 154, and the
  // two-byte data length follows both entries at 89 + 33 + 66 = 188.
  const size_t body_at = 89, flag0 = body_at + 33 + 32, len_at = body_at + 33 + 66;
  struct Case {
    const char* what;
    Build build;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {"compute limit 1400000", [&] { return with(f.call(0, 0), [](auto& t) { t.compute_limit = 1'400'000; }); },
       nullptr},
      {"compute limit 1400001", [&] { return with(f.call(0, 0), [](auto& t) { t.compute_limit = 1'400'001; }); },
       "compute limit above 1400000"},
      {"code of 65536 bytes", [&] { return f.sign(f.deploy(65'536)); }, nullptr},
      {"code of 65537 bytes", [&] { return f.sign(f.deploy(65'537)); }, "code longer than 65536 bytes"},
      {"a byte between code and signature",
       [&] {
         Bytes b = f.sign(f.deploy(5));
         b.insert(b.end() - 64, 0);
         return f.resign(b);
       },
       "code length does not match the body"},
      {"code length past the signature",
       [&] {
         Bytes b = f.sign(f.deploy(5));
         // Bytes 89 to 92 hold the big-endian code length, so this turns 5 into 6 and claims the
         // first signature byte as code.
         b[92] = 6;
         return f.resign(b);
       },
       "code length does not match the body"},
      {"32 accounts", [&] { return f.sign(f.call(32, 0)); }, nullptr},
      {"33 accounts", [&] { return f.sign(f.call(33, 0)); }, "more than 32 accounts"},
      {"writable flag 2",
       [&] {
         Bytes b = call;
         b[flag0] = 2;
         return f.resign(b);
       },
       "account writable flag other than 0 or 1"},
      {"account count past the body",
       [&] {
         Bytes b = call;
         // Four accounts need 132 bytes, but only 72 lie between the count and the signature. With
         // the signature's 64 there would be 136, so the decoder must not count those as body.
         b[body_at + 32] = 4;
         return f.resign(b);
       },
       "account list runs into the signature"},
      {"data length one short",
       [&] {
         Bytes b = call;
         // The low byte of the data length, which was 4. One less leaves a byte over before the
         // signature; one more, in the next case, reaches into it.
         b[len_at + 1] = 3;
         return f.resign(b);
       },
       "data length does not match the body"},
      {"data length one over",
       [&] {
         Bytes b = call;
         b[len_at + 1] = 5;
         return f.resign(b);
       },
       "data length does not match the body"},
      {"call body without a data length",
       [&] {
         // Keeps the header, program and both accounts, and puts the signature where the data
         // length should start.
         Bytes b(call.begin(), call.begin() + static_cast<long>(len_at));
         b.resize(b.size() + 64);
         return f.resign(b);
       },
       "call body has no data length"},
      {"kind 2, signed",
       [&] {
         Bytes b = call;
         b[4] = 2;
         return f.resign(b);
       },
       "unknown kind"},
      {"another magic",
       [&] {
         Bytes b = call;
         b[3] = '2';
         return f.resign(b);
       },
       "not a program call"},
      {"signer that is not a curve point",
       [&] {
         Bytes b = call;
         // Bytes 37 to 68 are the signer. The body keeps its valid shape, so the refusal has to
         // come from signature verification.
         std::fill(b.begin() + 37, b.begin() + 69, 0);
         b[37] = 2;
         return f.resign(b);
       },
       "bad signature"},
  };
  for (const auto& c : cases) {
    auto got = decode_program_call(c.build(), f.network);
    if (c.error == nullptr) {
      EXPECT_TRUE(got) << c.what << ": " << got.error().text();
    } else {
      // An assertion that fails here ends the test, so the cases after it do not run.
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().text(), c.error) << c.what;
    }
  }
}

TEST(ProgramCall, NetworkAndEveryCoveredByte) {
  ZpcFixture f;
  const Bytes b = f.sign(f.call(2, 5));
  ASSERT_TRUE(decode_program_call(b, f.network));
  // Only the last byte differs, so the whole network value has to be compared. The signature is
  // still valid for these bytes.
  Hash32 other = f.network;
  other[31] ^= 1;
  EXPECT_EQ(decode_program_call(b, other).error().text(), "another network");

  // Starts after the four magic bytes. The range includes the signature, so a flipped bit there
  // must be refused too.
  for (size_t i = 4; i < b.size(); ++i) {
    Bytes m = b;
    // Flipping the lowest bit turns a writable flag from 0 to 1 or back, which is still well
    // formed, so only the signature catches it.
    m[i] ^= 0x01;
    EXPECT_FALSE(decode_program_call(m, f.network)) << "byte " << i;
  }
  // Sequence, fee and data are only guarded by the signature.
  for (size_t i : {size_t{69}, size_t{84}, b.size() - 65}) {
    // Byte 69 is the first of the sequence, 84 the last of the fee, and size - 65 the last data
    // byte, just before the signature.
    Bytes m = b;
    m[i] ^= 0x40;
    EXPECT_EQ(decode_program_call(m, f.network).error().text(), "bad signature") << "byte " << i;
  }
}

}  // namespace
}  // namespace pb
