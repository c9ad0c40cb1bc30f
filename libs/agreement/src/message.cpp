/*
 * Signs, verifies and serializes the agreement messages: proposals, votes, timeouts and finals.
 * The signing functions and message_signing_digest go through message_digest, so signer and
 * verifier hash the same fields in the same order. Encoding and decoding are separate from that
 * digest: the wire form starts with a kind byte, followed by big-endian fields and the signature.
 * Decoding checks layout only, so a decoded message still needs its signature verified against the
 * voter's key.
 */
#include "agreement/message.hpp"

#include <algorithm>

#include "common/hash.hpp"

namespace pb {

namespace {

// Merges the lambdas' call operators into one overload set for std::visit. Where a generic lambda
// sits beside one for Proposal, the exact non-template match wins for proposals and the generic
// one takes the rest.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17, the fuzz build).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// First byte of each encoded message. encode_message_to and decode_body must agree on these
// values; they are independent of the DigestKind byte that gets signed.
constexpr uint8_t kWireProposal = 1;
constexpr uint8_t kWireVote = 2;
constexpr uint8_t kWireTimeout = 3;
constexpr uint8_t kWireFinal = 4;

// Room reserved from a count field before the transactions are seen.
constexpr size_t kReserveLimit = 1024;

}  // namespace

uint64_t message_iteration(const Message& m) {
  return std::visit(
      Overloaded{[](const Proposal& p) { return p.block.iteration; }, [](const auto& v) { return v.iteration; }}, m);
}

uint16_t message_signer(const Message& m) {
  return std::visit(
      Overloaded{[](const Proposal& p) { return p.block.proposer; }, [](const auto& v) { return v.voter; }}, m);
}

// Casts the variant index, so the DigestKind values must follow the order of the alternatives in
// Message.
DigestKind message_digest_kind(const Message& m) { return static_cast<DigestKind>(m.index()); }

// The kind byte keeps signatures from being interchangeable: a timeout and a final of the same
// iteration both pass kZeroHash as data and differ only there. The chain id ties a signature to
// one chain. The voter id is not hashed; it is bound only through the key chosen for verification.
Hash32 message_digest(const Hash32& chain_id, DigestKind kind, uint64_t iteration, const Hash32& data) {
  static const DeriveKey kMessage("ZOLT agreement message v2");
  Blake3 h = kMessage.hasher();
  const uint8_t k = static_cast<uint8_t>(kind);
  h.update(chain_id).update(ByteView(&k, 1)).update_be64(iteration).update(data);
  return h.finalize();
}

Hash32 message_signing_digest(const Hash32& chain_id, const Message& m) {
  return std::visit(
      Overloaded{
          [&](const Proposal& p) {
            // Hashes the whole block on each call, unlike the other kinds, which use fields
            // already at hand.
            return message_digest(chain_id, DigestKind::Proposal, p.block.iteration, block_hash(p.block));
          },
          [&](const Vote& v) { return message_digest(chain_id, DigestKind::Vote, v.iteration, v.hash); },
          [&](const Timeout& t) { return message_digest(chain_id, DigestKind::Timeout, t.iteration, kZeroHash); },
          [&](const Final& f) { return message_digest(chain_id, DigestKind::Final, f.iteration, kZeroHash); },
      },
      m);
}

Proposal sign_proposal(const SigningKey& key, const Hash32& chain_id, Block block) {
  // The digest has to be taken before the block is moved into the result.
  const Hash32 d = message_digest(chain_id, DigestKind::Proposal, block.iteration, block_hash(block));
  return Proposal{std::move(block), key.sign(d)};
}

Vote sign_vote(const SigningKey& key, const Hash32& chain_id, uint16_t voter, uint64_t iteration, const Hash32& hash) {
  return Vote{voter, iteration, hash, key.sign(message_digest(chain_id, DigestKind::Vote, iteration, hash))};
}

Timeout sign_timeout(const SigningKey& key, const Hash32& chain_id, uint16_t voter, uint64_t iteration) {
  return Timeout{voter, iteration, key.sign(message_digest(chain_id, DigestKind::Timeout, iteration, kZeroHash))};
}

Final sign_final(const SigningKey& key, const Hash32& chain_id, uint16_t voter, uint64_t iteration) {
  return Final{voter, iteration, key.sign(message_digest(chain_id, DigestKind::Final, iteration, kZeroHash))};
}

bool verify_voter_signature(const KeyTable& keys, uint16_t voter, const Hash32& digest, const Sig64& signature) {
  // Voter ids index the key table directly, so an id from the network must be bounded before the
  // lookup.
  if (voter >= keys.size()) return false;
  return ed25519_verify(keys[voter], digest, signature);
}

// Has to mirror the layout written by encode_message_to. Each transaction costs a 4-byte length
// plus its bytes, so two of 10 and 20 bytes add 38 to the base size.
size_t encoded_message_size(const Message& m) {
  return std::visit(Overloaded{[](const Proposal& p) {
                                 size_t n = kProposalBaseSize;
                                 for (const Bytes& tx : p.block.txs) n += 4 + tx.size();
                                 return n;
                               },
                               [](const Vote&) { return kVoteSize; }, [](const Timeout&) { return kTimeoutSize; },
                               [](const Final&) { return kFinalSize; }},
                    m);
}

void encode_message_to(const Message& m, Bytes& out) {
  out.reserve(out.size() + encoded_message_size(m));
  Writer w;
  // The writer borrows the caller's buffer, so the message is appended without an extra copy; the
  // swap at the end hands it back.
  std::swap(w.buffer(), out);
  std::visit(
      Overloaded{
          [&](const Proposal& p) {
            const Block& b = p.block;
            w.u8(kWireProposal).be64(b.iteration).bytes(b.parent).be16(b.proposer).be64(b.time);
            w.be32(static_cast<uint32_t>(b.txs.size()));
            for (const Bytes& tx : b.txs) w.be32(static_cast<uint32_t>(tx.size())).bytes(tx);
            w.bytes(p.signature);
          },
          [&](const Vote& v) { w.u8(kWireVote).be16(v.voter).be64(v.iteration).bytes(v.hash).bytes(v.signature); },
          [&](const Timeout& t) { w.u8(kWireTimeout).be16(t.voter).be64(t.iteration).bytes(t.signature); },
          [&](const Final& f) { w.u8(kWireFinal).be16(f.voter).be64(f.iteration).bytes(f.signature); },
      },
      m);
  std::swap(w.buffer(), out);
}

Bytes encode_message(const Message& m) {
  Bytes out;
  encode_message_to(m, out);
  return out;
}

namespace {

std::optional<Message> decode_body(ByteView bytes) {
  // Length, then kind, then the kind's layout; a proposal's count is checked before anything is
  // read for it, and its reservation is capped so a forged count cannot force an allocation.
  if (bytes.empty() || bytes.size() > kMaxMessageSize) return std::nullopt;
  Reader r(bytes);
  const uint8_t kind = *r.u8();
  switch (kind) {
    case kWireProposal: {
      // 55 is the fixed part up to and including the count: 1 + 8 + 32 + 2 + 8 + 4. With that many
      // bytes present, the reads down to the count can be dereferenced unchecked; the transactions
      // and signature after it are checked one by one.
      if (bytes.size() < 55) return std::nullopt;
      Proposal p;
      p.block.iteration = *r.be64();
      p.block.parent = *r.fixed<32>();
      p.block.proposer = *r.be16();
      p.block.time = *r.be64();
      const uint32_t count = *r.be32();
      if (count > kMaxBlockTxs) return std::nullopt;
      p.block.txs.reserve(std::min<size_t>(count, kReserveLimit));
      for (uint32_t i = 0; i < count; ++i) {
        auto len = r.be32();
        // Lengths come from the sender, so both the length field and the bytes it promises may run
        // past the end of the input.
        if (!len) return std::nullopt;
        auto tx = r.bytes(*len);
        if (!tx) return std::nullopt;
        p.block.txs.emplace_back(tx->begin(), tx->end());
      }
      auto sig = r.fixed<64>();
      if (!sig) return std::nullopt;
      p.signature = *sig;
      if (!r.empty()) return std::nullopt;
      return Message(std::move(p));
    }
    case kWireVote: {
      // Together with the check for leftover bytes below, this accepts one exact length; the
      // minimum alone is what makes the unchecked reads valid.
      if (bytes.size() < kVoteSize) return std::nullopt;
      Vote v;
      v.voter = *r.be16();
      v.iteration = *r.be64();
      v.hash = *r.fixed<32>();
      v.signature = *r.fixed<64>();
      if (!r.empty()) return std::nullopt;
      return Message(v);
    }
    // Both kinds share one layout of voter, iteration and signature, so one size check and one set
    // of reads serve them, and the kind byte picks the type at the end.
    case kWireTimeout:
    case kWireFinal: {
      if (bytes.size() < kTimeoutSize) return std::nullopt;
      const uint16_t voter = *r.be16();
      const uint64_t iteration = *r.be64();
      const Sig64 sig = *r.fixed<64>();
      if (!r.empty()) return std::nullopt;
      if (kind == kWireTimeout) return Message(Timeout{voter, iteration, sig});
      return Message(Final{voter, iteration, sig});
    }
    default: return std::nullopt;
  }
}

}  // namespace

// Folds each decoding failure into the same error, so callers cannot tell a short message from an
// unknown kind.
Result<Message> decode_message(ByteView bytes) {
  auto m = decode_body(bytes);
  if (!m) return fail("malformed message");
  return std::move(*m);
}

}  // namespace pb
