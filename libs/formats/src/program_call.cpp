/*
 * Decodes and encodes signed program transactions: a fixed header, a body that either calls a
 * program or deploys code, and a 64-byte signature at the end. Decoding checks the header, then
 * the network, then the body, and verifies the signature last. Encoding writes the same layout
 * with an empty signature field, hashes everything before that field and fills it in. Both
 * directions use the same digest function, so they agree on which bytes are signed.
 */
#include "formats/program_call.hpp"

#include <algorithm>

#include "common/hash.hpp"

namespace pb {

namespace {

constexpr std::string_view kMagic = "ZPC1";
constexpr size_t kSigBytes = 64;
// 4 bytes of magic, 1 of kind, 32 of network, 32 of signer, 8 of sequence, 8 of fee and 4 of
// compute limit.
constexpr size_t kHeaderBytes = 89;
constexpr size_t kNetworkAt = 5;
constexpr uint8_t kKindCall = 0;
constexpr uint8_t kKindDeploy = 1;

Result<ProgramDeploy> read_deploy(ByteView body) {
  Reader r(body);
  const auto len = r.be32();
  if (!len) return fail("deploy body shorter than its code length");
  if (*len > kMaxProgramCodeBytes) return fail("code longer than 65536 bytes");
  // The code must fill the body exactly, so both missing and surplus bytes are refused.
  if (*len != r.remaining()) return fail("code length does not match the body");
  return ProgramDeploy{to_bytes(r.rest())};
}

Result<ProgramCall> read_call(ByteView body) {
  Reader r(body);
  ProgramCall call;
  const auto program = r.fixed<32>();
  const auto count = r.u8();
  // The two together take 33 bytes, and both are tested before either is used.
  if (!program || !count) return fail("call body shorter than its program and account count");
  call.program = *program;
  if (*count > kMaxProgramCallAccounts) return fail("more than 32 accounts");
  call.accounts.reserve(*count);
  for (uint8_t i = 0; i < *count; ++i) {
    const auto key = r.fixed<32>();
    const auto writable = r.u8();
    if (!key || !writable) return fail("account list runs into the signature");
    // Accepting other non-zero values would give the same call several encodings, so only 0 and 1
    // are allowed.
    if (*writable > 1) return fail("account writable flag other than 0 or 1");
    call.accounts.push_back({*key, *writable == 1});
  }
  const auto data_len = r.be16();
  if (!data_len) return fail("call body has no data length");
  if (*data_len != r.remaining()) return fail("data length does not match the body");
  call.data = to_bytes(r.rest());
  return call;
}

}  // namespace

Hash32 program_call_digest(ByteView tx) {
  static const DeriveKey kDigest("ZOLT program call v1");
  // A precondition and not an input error: callers must have checked the length first, as the
  // decoder does at its start.
  PB_CHECK(tx.size() >= kSigBytes, "program_call_digest: shorter than a signature");
  return kDigest(tx.first(tx.size() - kSigBytes));
}

// Depends on the signer and sequence and not on the code, so the id is known before the code is
// final.
Hash32 deployed_program_id(const ProgramCallTx& tx) {
  static const DeriveKey kProgramId("ZOLT program id v1");
  return kProgramId({ByteView(tx.signer), ByteView(be64_bytes(tx.sequence))});
}

Result<ProgramCallTx> decode_program_call(ByteView tx, const Hash32& network) {
  if (tx.size() < kSigBytes) return fail("shorter than a signature");
  const size_t body_end = tx.size() - kSigBytes;
  // Measured against the end of the body, so signature bytes are never taken for the magic.
  if (body_end < kMagic.size() || as_chars(tx.first(kMagic.size())) != kMagic) return fail("not a program call");
  if (body_end < kNetworkAt + 32) return fail("header cut short");
  // Tested as soon as 37 body bytes are present, so a short transaction for another network is
  // reported as such and not as a cut-off header.
  if (!std::equal(network.begin(), network.end(), tx.begin() + kNetworkAt)) return fail("another network");
  if (tx.size() < kHeaderBytes + kSigBytes) return fail("header cut short");

  // Covers the 85 header bytes after the magic, exactly what the reads below consume, so each of
  // them can be dereferenced unchecked.
  Reader head(tx.subspan(kMagic.size(), kHeaderBytes - kMagic.size()));
  const uint8_t kind = *head.u8();
  head.skip(32);
  ProgramCallTx out;
  out.signer = *head.fixed<32>();
  out.sequence = *head.be64();
  out.fee = *head.be64();
  out.compute_limit = *head.be32();
  if (out.compute_limit > kMaxProgramComputeLimit) return fail("compute limit above 1400000");

  const ByteView body = tx.subspan(kHeaderBytes, body_end - kHeaderBytes);
  if (kind == kKindDeploy) {
    out.body = PB_TRY(read_deploy(body));
  } else if (kind == kKindCall) {
    out.body = PB_TRY(read_call(body));
  } else {
    return fail("unknown kind");
  }

  // Strict verification also refuses a signer that is not a curve point (or is of small order),
  // so no separate decoding of the key is needed before it.
  Sig64 sig;
  std::copy(tx.begin() + static_cast<long>(body_end), tx.end(), sig.begin());
  // Comes last because it is the costliest test; malformed input is turned away before any curve
  // arithmetic.
  if (!ed25519_verify(out.signer, program_call_digest(tx), sig)) return fail("bad signature");
  return out;
}

Result<Bytes> encode_program_call(const ProgramCallTx& tx, const Hash32& network, const SigningKey& key) {
  if (key.public_key() != tx.signer) return fail("the signing key is not the transaction's signer");
  Writer w(kHeaderBytes + kSigBytes + 64);
  w.bytes(kMagic);
  w.u8(std::holds_alternative<ProgramDeploy>(tx.body) ? kKindDeploy : kKindCall);
  w.bytes(network).bytes(tx.signer).be64(tx.sequence).be64(tx.fee).be32(tx.compute_limit);
  if (const auto* call = std::get_if<ProgramCall>(&tx.body)) {
    // These tests only keep the counts from being cut down to their field widths. The decoder's
    // limits are lower, so 40 accounts can be encoded but not decoded.
    if (call->accounts.size() > UINT8_MAX) return fail("more accounts than the count byte holds");
    if (call->data.size() > UINT16_MAX) return fail("data longer than its length field holds");
    w.bytes(call->program).u8(static_cast<uint8_t>(call->accounts.size()));
    for (const auto& a : call->accounts) w.bytes(a.key).u8(a.writable ? 1 : 0);
    w.be16(static_cast<uint16_t>(call->data.size())).bytes(call->data);
  } else {
    const auto& deploy = std::get<ProgramDeploy>(tx.body);
    if (deploy.code.size() > UINT32_MAX) return fail("code longer than its length field holds");
    w.be32(static_cast<uint32_t>(deploy.code.size())).bytes(deploy.code);
  }
  // Reserves the signature's place first, because the digest function drops the last 64 bytes of
  // whatever it is given.
  w.zeros(kSigBytes);
  Bytes out = std::move(w).take();
  const Hash32 digest = program_call_digest(out);
  const Sig64 sig = key.sign(digest);
  std::copy(sig.begin(), sig.end(), out.end() - kSigBytes);
  return out;
}

}  // namespace pb
