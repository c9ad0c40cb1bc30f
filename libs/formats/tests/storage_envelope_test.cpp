/*
 * Checks the storage request envelope: the magic ZST1 followed by JSON holding a request, the
 * owner's signature and, for an open, the provider's consent. The fixture keeps each request
 * twice, as a value and as text written by hand, so writer and reader are compared with something
 * they did not make. Both signatures cover a fixed prefix and the exact request text, which is why
 * only one spelling of a request is accepted. The refusal table changes that text or the envelope
 * around it and expects a particular error. Separate tests cover the case of hex digits, the size
 * limit and the signature helper.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/ed25519.hpp"
#include "common/encoding.hpp"
#include "formats/storage_envelope.hpp"

namespace pb {
namespace {

using namespace storage_envelope;

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}
// "[v,v,...,v]" with 32 copies of the decimal text v.
std::string rep32(std::string_view v) {
  std::string s = "[";
  // A comma goes before each element except the first, with no spaces, as the canonical text
  // requires.
  for (int i = 0; i < 32; ++i) s += (i ? "," : "") + std::string(v);
  return s + "]";
}
// The decimal array of a key.
std::string dec32(const Key32& k) {
  std::string s = "[";
  // Needed for real public keys, whose bytes differ, where rep32 can only repeat one value.
  for (size_t i = 0; i < 32; ++i) s += (i ? "," : "") + std::to_string(k[i]);
  return s + "]";
}
std::string replace_once(std::string s, std::string_view from, std::string_view to) {
  // Only the first match is replaced. Search texts therefore carry enough context, such as the
  // member name, to hit the intended place.
  const size_t at = s.find(from);
  // ASSERT_NE cannot be used in a function that returns a value, so a missing text is recorded as
  // a failure and the string goes back unchanged.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Must agree with EnvFixture::network, which is built as the bytes 0 to 31.
const char* const kNetworkText =
    "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31]";

struct EnvFixture {
  // The bytes all differ, so a reversed or shifted array would show up in the text.
  Hash32 network = [] {
    Hash32 n;
    for (size_t i = 0; i < 32; ++i) n[i] = static_cast<uint8_t>(i);
    return n;
  }();
  SigningKey owner = SigningKey::from_seed(filled(5));
  SigningKey provider = SigningKey::from_seed(filled(6));

  // Canonical request texts, written by hand.
  std::string cancel_text() const {
    // The nonce is 2^64 - 1, the largest 64-bit value. A reader that passed numbers through a
    // double would not keep it exact.
    return std::string("{\"network\":") + kNetworkText + ",\"signer\":" + dec32(owner.public_key()) +
           ",\"action\":{\"action\":\"cancel\",\"deal\":" + rep32("255") + ",\"nonce\":18446744073709551615}}";
  }
  std::string proof_text() const {
    // Two siblings with different bytes show that their order is kept. The chunk stays a hex text
    // in the value as well.
    return std::string("{\"network\":") + kNetworkText + ",\"signer\":" + dec32(owner.public_key()) +
           ",\"action\":{\"action\":\"proof\",\"deal\":" + rep32("1") + ",\"round\":0,\"seed\":" + rep32("2") +
           ",\"chunk\":\"00ff\",\"siblings\":[" + rep32("3") + "," + rep32("4") + "]}}";
  }
  std::string open_text() const {
    // Several numbers sit at the top of their range: bytes 2^32 - 1, rounds 65535 and epoch_days
    // 255. The record mixes what must be escaped (quote, backslash, newline, byte 1) with what
    // must stay raw (solidus, byte 7f and the two UTF-8 bytes c3 a9).
    return std::string("{\"network\":") + kNetworkText + ",\"signer\":" + dec32(owner.public_key()) +
           ",\"action\":{\"action\":\"open\",\"lease\":{\"provider\":" + dec32(provider.public_key()) +
           ",\"provider_nonce\":0,\"owner_nonce\":1,\"pointer\":" + rep32("7") + ",\"root\":" + rep32("8") +
           ",\"bytes\":4294967295,\"first\":1700000000,\"period\":86400,\"rounds\":65535,\"deposit\":1000000000"
           ",\"epoch\":3,\"epoch_start\":1699999999,\"epoch_days\":255,\"previous\":" +
           rep32("0") + ",\"record\":\"a\\\"b\\\\c\\n\\u0001/\x7f\xc3\xa9\"},\"renews\":" + rep32("9") + "}}";
  }

  // The values those texts stand for.
  Request cancel() const { return {network, owner.public_key(), Cancel{filled(255), UINT64_MAX}}; }
  Request proof() const {
    return {network, owner.public_key(), Proof{filled(1), 0, filled(2), "00ff", {filled(3), filled(4)}}};
  }
  Request open() const {
    // The values are given by position, in the same order as the members in open_text, so a field
    // added to Lease or moved within it has to be followed here.
    Lease l{provider.public_key(),
            0,
            1,
            filled(7),
            filled(8),
            4294967295u,
            1700000000,
            86400,
            65535,
            1000000000,
            3,
            1699999999,
            255,
            filled(0),
            "a\"b\\c\n\x01/\x7f\xc3\xa9"};
    return {network, owner.public_key(), Open{l, filled(9)}};
  }

  std::string sig_hex(const SigningKey& k, std::string_view request_text) const {
    // The length 32 is given because the prefix ends in a zero byte: 31 characters and the
    // terminator. Built from the literal alone, the string would stop before that byte and the
    // signature would cover another message.
    std::string msg("ZOLT/private-storage/request/v1\0", 32);
    msg += request_text;
    return to_hex(k.sign(as_bytes(msg)));
  }
  // The envelope of a request text: signed by the owner, with the provider's consent when
  // `consent` is true, else null.
  std::string envelope(std::string_view request_text, bool consent) const {
    // The owner signs whatever text is passed, valid or not. The consent covers the same message
    // as the signature and differs only in the key.
    return "ZST1{\"request\":" + std::string(request_text) + ",\"signature\":\"" + sig_hex(owner, request_text) +
           "\",\"consent\":" + (consent ? "\"" + sig_hex(provider, request_text) + "\"" : "null") + "}";
  }
};

TEST(StorageEnvelope, CanonicalRequestTextsWrittenByHand) {
  EnvFixture f;
  struct Case {
    Request value;
    std::string text;
  } cases[] = {{f.cancel(), f.cancel_text()}, {f.proof(), f.proof_text()}, {f.open(), f.open_text()}};
  for (const auto& c : cases) {
    // Text already in the output must survive, since write_request_json appends and does not start
    // afresh.
    std::string out = "prefix:";
    write_request_json(c.value, out);
    EXPECT_EQ(out, "prefix:" + c.text);
    // The signing message is the 32-byte prefix and then exactly the JSON text, without the ZST1
    // magic.
    const Bytes msg = storage_signing_message(c.value);
    EXPECT_EQ(as_chars(msg), std::string("ZOLT/private-storage/request/v1\0", 32) + c.text);
  }
  // Without a value "renews" is left out; an empty list of siblings is two brackets.
  Request open = f.open();
  // An absent optional leaves the member out altogether; the refusal table shows that writing it
  // as null is not accepted.
  std::get<Open>(open.action).renews.reset();
  std::string out;
  write_request_json(open, out);
  EXPECT_EQ(out, replace_once(f.open_text(), ",\"renews\":" + rep32("9"), ""));
  Request proof = f.proof();
  std::get<Proof>(proof.action).siblings.clear();
  // The writer appends, so the text of the open request must go first.
  out.clear();
  write_request_json(proof, out);
  EXPECT_EQ(out, replace_once(f.proof_text(), "[" + rep32("3") + "," + rep32("4") + "]", "[]"));
}

TEST(StorageEnvelope, EachActionSignedAndReadBack) {
  EnvFixture f;
  struct Case {
    Request value;
    std::string text;
    bool consent;
  } cases[] = {
      {f.cancel(), f.cancel_text(), false}, {f.proof(), f.proof_text(), false}, {f.open(), f.open_text(), true}};
  for (const auto& c : cases) {
    // Only the open request carries a consent; the reader requires it there and refuses it on the
    // other two.
    const std::string env = f.envelope(c.text, c.consent);
    auto got = read_storage_envelope(as_bytes(env), f.network);
    ASSERT_TRUE(got) << got.error().text() << "\n" << env;
    EXPECT_EQ(got->request, c.value);
    // The signature is kept as hex text and not as 64 bytes, so it can be written back as it came.
    EXPECT_EQ(got->signature, f.sig_hex(f.owner, c.text));
    EXPECT_EQ(got->consent.has_value(), c.consent);
    // Reading and writing again must give the same bytes, magic included.
    EXPECT_EQ(as_chars(write_storage_envelope(*got)), env);
  }
}

TEST(StorageEnvelope, RefusalTable) {
  EnvFixture f;
  // The three valid texts that the cases below alter one place at a time.
  const std::string cancel = f.cancel_text(), open = f.open_text(), proof = f.proof_text();
  // Changes a request text and signs the result, so that only the check under test can refuse it.
  auto resigned = [&f](const std::string& text, std::string_view from, std::string_view to, bool consent = false) {
    // Rows built on the open text ask for consent, apart from the one about its absence; otherwise
    // a missing consent could be the reason for the refusal.
    return f.envelope(replace_once(text, from, to), consent);
  };
  // Cases that change this string directly touch the finished envelope and are not signed again.
  // Lowering the nonce from ..615 to ..614 this way must therefore end in "bad signature".
  const std::string valid_cancel = f.envelope(cancel, false);
  // Signing is deterministic, so this is the same text that stands in valid_cancel and can be
  // searched for there.
  const std::string owner_sig = f.sig_hex(f.owner, cancel);
  // The error text tells which check refused. A number that fits 64 bits but not its field is "out
  // of range", as 65536 for a round; 2^64, a sign, a fraction or an exponent is "not an unsigned
  // integer"; a leading zero is not JSON at all.
  struct Case {
    const char* what;
    // The finished envelope. For the consent signed by the owner, the search text includes the
    // member name, so the owner's proper signature stays and only the provider's is swapped.
    std::string env;
    const char* error;  // nullptr: valid
  } cases[] = {
      // Size and magic.
      {"three bytes", "ZST", "not a storage request"},
      {"another magic", "ZST2" + valid_cancel.substr(4), "not a storage request"},
      // Spelling: only the canonical text is read.
      {"space after a colon", resigned(cancel, "\"nonce\":", "\"nonce\": "), "not the canonical text"},
      {"space after a comma", resigned(cancel, ",\"nonce\"", ", \"nonce\""), "not the canonical text"},
      {"space after the object", valid_cancel + " ", "not the canonical text"},
      {"text after the object", valid_cancel + "x", "not a JSON value"},
      {"no consent member", replace_once(valid_cancel, ",\"consent\":null", ""), "not the canonical text"},
      {"renews written as null", resigned(open, "\"renews\":" + rep32("9"), "\"renews\":null", true),
       "not the canonical text"},
      {"open without renews", resigned(open, ",\"renews\":" + rep32("9"), "", true), nullptr},
      {"members out of order",
       resigned(cancel, "\"deal\":" + rep32("255") + ",\"nonce\":18446744073709551615",
                "\"nonce\":18446744073709551615,\"deal\":" + rep32("255")),
       "not the canonical text"},
      {"repeated member", resigned(cancel, "\"nonce\":", "\"nonce\":1,\"nonce\":"), "not the canonical text"},
      {"undeclared member", resigned(cancel, "\"nonce\":", "\"extra\":1,\"nonce\":"),
       "cancel has an undeclared member"},
      {"escaped letter in the record", resigned(open, "a\\\"b", "\\u0061\\\"b", true), "not the canonical text"},
      {"escaped solidus in the record", resigned(open, "/", "\\/", true), "not the canonical text"},
      {"upper-case unicode escape", resigned(open, "\\u0001", "\\u0001\\u001F", true), "not the canonical text"},
      {"ill-formed UTF-8 in the record", resigned(open, "\xc3\xa9", "\xc3\x28", true), "not a JSON value"},
      {"unknown action", resigned(cancel, "\"cancel\"", "\"close\""), "unknown action"},
      {"action as an array", resigned(cancel, "{\"action\":\"cancel\"", "[{\"action\":\"cancel\""), "not a JSON value"},
      {"request as an array", "ZST1{\"request\":[],\"signature\":\"\",\"consent\":null}", "request is not an object"},
      // Numbers: typed reads with range checks.
      {"round 65536", resigned(proof, "\"round\":0", "\"round\":65536"), "\"round\" out of range"},
      {"round 65535", resigned(proof, "\"round\":0", "\"round\":65535"), nullptr},
      {"epoch_days 256", resigned(open, "\"epoch_days\":255", "\"epoch_days\":256", true),
       "\"epoch_days\" out of range"},
      {"bytes 2^32", resigned(open, "\"bytes\":4294967295", "\"bytes\":4294967296", true), "\"bytes\" out of range"},
      {"period 2^32", resigned(open, "\"period\":86400", "\"period\":4294967296", true), "\"period\" out of range"},
      {"epoch 2^32", resigned(open, "\"epoch\":3", "\"epoch\":4294967296", true), "\"epoch\" out of range"},
      {"rounds 65536", resigned(open, "\"rounds\":65535", "\"rounds\":65536", true), "\"rounds\" out of range"},
      {"nonce 2^64", resigned(cancel, "18446744073709551615", "18446744073709551616"),
       "\"nonce\" is not an unsigned integer"},
      {"negative deposit", resigned(open, "\"deposit\":1000000000", "\"deposit\":-1", true),
       "\"deposit\" is not an unsigned integer"},
      {"fractional deposit", resigned(open, "\"deposit\":1000000000", "\"deposit\":1.5", true),
       "\"deposit\" is not an unsigned integer"},
      {"deposit with an exponent", resigned(open, "\"deposit\":1000000000", "\"deposit\":1e9", true),
       "\"deposit\" is not an unsigned integer"},
      {"deposit 1.0", resigned(open, "\"deposit\":1000000000", "\"deposit\":1.0", true),
       "\"deposit\" is not an unsigned integer"},
      {"deposit with a leading zero", resigned(open, "\"deposit\":1000000000", "\"deposit\":01", true),
       "not a JSON value"},
      {"byte 256 in a value", resigned(cancel, rep32("255"), replace_once(rep32("255"), "255", "256")),
       "\"deal\" out of range"},
      {"value of 31 bytes", resigned(cancel, rep32("255"), replace_once(rep32("255"), "255,", "")),
       "\"deal\" is not an array of 32 bytes"},
      {"value as a text", resigned(cancel, rep32("255"), "\"ff\""), "\"deal\" is not an array of 32 bytes"},
      // Network, signature, consent.
      {"another network", resigned(cancel, "[0,1,2,", "[1,1,2,"), "another network"},
      {"changed after signing", replace_once(valid_cancel, "551615", "551614"), "bad signature"},
      {"signature of 126 digits", replace_once(valid_cancel, owner_sig, owner_sig.substr(0, 126)), "bad signature"},
      {"signature of 127 digits", replace_once(valid_cancel, owner_sig, owner_sig.substr(0, 127)), "bad signature"},
      {"signature of 130 digits", replace_once(valid_cancel, owner_sig, owner_sig + "00"), "bad signature"},
      {"signature with a non-hex digit", replace_once(valid_cancel, owner_sig, "zz" + owner_sig.substr(2)),
       "bad signature"},
      {"open with null consent", resigned(open, "", "", false), "open without consent"},
      {"open with consent by the owner",
       replace_once(f.envelope(open, true), "\"consent\":\"" + f.sig_hex(f.provider, open),
                    "\"consent\":\"" + f.sig_hex(f.owner, open)),
       "bad consent"},
      {"proof with a valid consent", resigned(proof, "", "", true), "consent on a request other than open"},
      {"cancel with a valid consent", resigned(cancel, "", "", true), "consent on a request other than open"},
      {"empty siblings", resigned(proof, "[" + rep32("3") + "," + rep32("4") + "]", "[]"), nullptr},
  };
  for (const auto& c : cases) {
    // The network is the fixture's own for each case, so the "another network" row has to change
    // the request text instead.
    auto got = read_storage_envelope(as_bytes(c.env), f.network);
    if (c.error == nullptr) {
      EXPECT_TRUE(got) << c.what << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.what;
      // The exact text is compared, because a refusal for a different reason would mean that the
      // intended check was not reached.
      EXPECT_EQ(got.error().text(), c.error) << c.what;
    }
  }
}

TEST(StorageEnvelope, SignatureDigitsInEitherCase) {
  EnvFixture f;
  const std::string text = f.cancel_text();
  const std::string lower = f.envelope(text, false);
  const std::string sig = f.sig_hex(f.owner, text);
  std::string upper_sig = sig, mixed_sig = sig;
  // Digits 0 to 9 are unchanged by toupper; only a to f differ.
  for (auto& c : upper_sig) c = static_cast<char>(std::toupper(c));
  // Raises every second position, to mix both cases within one signature.
  for (size_t i = 0; i < mixed_sig.size(); i += 2) mixed_sig[i] = static_cast<char>(std::toupper(mixed_sig[i]));
  // A signature without a letter would look the same in upper case, and the test would show
  // nothing.
  ASSERT_NE(upper_sig, sig);
  for (const std::string& s : {upper_sig, mixed_sig}) {
    // The signature does not cover its own text, so the envelope can be changed here without
    // signing again.
    const std::string env = replace_once(lower, sig, s);
    auto got = read_storage_envelope(as_bytes(env), f.network);
    ASSERT_TRUE(got) << got.error().text();
    // The text stays as sent, and the canonical text echoes it.
    EXPECT_EQ(got->signature, s);
    EXPECT_EQ(as_chars(write_storage_envelope(*got)), env);
  }
}

TEST(StorageEnvelope, SizeLimit) {
  EnvFixture f;
  const std::string base = f.envelope(f.open_text(), true);
  // Keeps total - base.size() below from wrapping around, as both are unsigned.
  ASSERT_LT(base.size(), 8192u);
  // Lengthen the record text (the envelope does not decode it) to reach exactly 8192 bytes.
  auto lengthened = [&](size_t total) {
    // Each added "0" needs no escape and takes one byte, and the new signatures keep their 128
    // digits, so the envelope grows by exactly the difference.
    const std::string text =
        replace_once(f.open_text(), "\"record\":\"a", "\"record\":\"" + std::string(total - base.size(), '0') + "a");
    return f.envelope(text, true);
  };
  const std::string at_limit = lengthened(8192), over = lengthened(8193);
  // Both lengths are confirmed first, so the two results really stand for the limit and one byte
  // above it.
  ASSERT_EQ(at_limit.size(), 8192u);
  ASSERT_EQ(over.size(), 8193u);
  EXPECT_TRUE(read_storage_envelope(as_bytes(at_limit), f.network));
  // The longer envelope is properly signed and canonical, which leaves its size as the only reason
  // to refuse it.
  EXPECT_EQ(read_storage_envelope(as_bytes(over), f.network).error().text(), "longer than 8192 bytes");
}

TEST(StorageEnvelope, HexSignatureTest) {
  EnvFixture f;
  const Bytes msg = to_bytes("message");
  // A 64-byte signature gives 128 hex digits.
  const std::string sig = to_hex(f.owner.sign(msg));
  EXPECT_TRUE(verify_hex_signature(f.owner.public_key(), msg, sig));
  // The signature is sound, but it belongs to the owner's key and not to this one.
  EXPECT_FALSE(verify_hex_signature(f.provider.public_key(), msg, sig));
  EXPECT_FALSE(verify_hex_signature(f.owner.public_key(), to_bytes("messagE"), sig));
  EXPECT_FALSE(verify_hex_signature(Key32{2}, msg, sig));  // not a curve point
  EXPECT_FALSE(verify_hex_signature(Key32{}, msg, sig));   // small order
  // Keeps the full 128 characters, so the length is right and the last digit alone is at fault.
  EXPECT_FALSE(verify_hex_signature(f.owner.public_key(), msg, sig.substr(0, 127) + "g"));
}

}  // namespace
}  // namespace pb
