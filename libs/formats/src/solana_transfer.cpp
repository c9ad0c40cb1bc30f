/*
 * Reads a signed Solana transaction that moves lamports once, and builds such a transaction from a
 * signing key. The parser walks one Reader from front to back: signature, message header, keys,
 * blockhash, instructions. Bytes that break the wire format give Malformed, and another shape of
 * transaction gives Unsupported. The signature is checked last, over the raw message bytes, so a
 * returned SolanaTransferTx has been verified. The builder writes the same layout, so both sides
 * have to change together.
 */
#include "formats/solana_transfer.hpp"

#include <algorithm>
#include <optional>

#include "common/result.hpp"

namespace pb {

namespace {

using Err = SolanaTransferError;
constexpr uint32_t kSystemTransfer = 2;
// Four bytes of instruction number and eight of amount, both little-endian.
constexpr size_t kTransferDataBytes = 12;

struct Instruction {
  uint8_t program;
  ByteView accounts;
  ByteView data;
};

// Only the program index is checked against the key count; account indexes are left for the caller
// to check before use. The returned views point into the transaction bytes and copy nothing.
std::expected<Instruction, Err> read_instruction(Reader& r, size_t key_count) {
  const auto program = r.u8();
  if (!program || *program >= key_count) return std::unexpected(Err::Malformed);
  const uint16_t n_accounts = PB_TRY(read_shortvec(r));
  const auto accounts = r.bytes(n_accounts);
  if (!accounts) return std::unexpected(Err::Malformed);
  const uint16_t n_data = PB_TRY(read_shortvec(r));
  const auto data = r.bytes(n_data);
  if (!data) return std::unexpected(Err::Malformed);
  return Instruction{*program, *accounts, *data};
}

}  // namespace

std::expected<uint16_t, Err> read_shortvec(Reader& r) {
  uint32_t value = 0;
  for (int i = 0; i < 3; ++i) {
    const auto b = r.u8();
    if (!b) return std::unexpected(Err::Malformed);
    // A later byte that ends the number must carry bits, or a shorter form existed.
    if (i > 0 && *b == 0) return std::unexpected(Err::Malformed);
    if (i == 2 && *b > 3) return std::unexpected(Err::Malformed);  // high bit set, or 65,536 or more
    // Seven bits per byte, lowest first: 300 is AC 02, which gives 44, then 2 << 7 = 256. The
    // largest input, FF FF 03, gives 65,535, so the cast below loses nothing.
    value |= uint32_t{*b & 0x7fu} << (7 * i);
    if ((*b & 0x80) == 0) return static_cast<uint16_t>(value);
  }
  return std::unexpected(Err::Malformed);  // not reached: the third byte never continues
}

void write_shortvec(Writer& w, uint16_t value) {
  uint32_t v = value;
  while (v >= 0x80) {
    w.u8(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  w.u8(static_cast<uint8_t>(v));
}

std::expected<std::vector<Key32>, Err> read_solana_keys(Reader& r) {
  const uint16_t count = PB_TRY(read_shortvec(r));
  // Checked before the vector is sized, so a count of 65,535 in a short input allocates nothing
  // and the dereferences below cannot fail.
  if (size_t{count} * 32 > r.remaining()) return std::unexpected(Err::Malformed);
  std::vector<Key32> keys(count);
  for (auto& k : keys) k = *r.fixed<32>();
  return keys;
}

std::expected<SolanaTransferTx, Err> parse_solana_transfer(ByteView tx) {
  if (tx.empty() || tx.size() > kMaxSolanaTxBytes) return std::unexpected(Err::Malformed);
  Reader r(tx);
  const uint16_t sig_count = PB_TRY(read_shortvec(r));
  if (sig_count != 1) return std::unexpected(Err::Unsupported);
  const auto sig = r.fixed<64>();
  if (!sig) return std::unexpected(Err::Malformed);

  const ByteView message = r.rest();
  if (message.empty()) return std::unexpected(Err::Malformed);
  if (message[0] & 0x80) return std::unexpected(Err::Unsupported);  // a versioned message
  if (message.size() < 3) return std::unexpected(Err::Malformed);
  if (message[0] != 1) return std::unexpected(Err::Unsupported);
  r.skip(3);  // the read-only counts are not looked at

  const std::vector<Key32> keys = PB_TRY(read_solana_keys(r));
  const auto blockhash = r.fixed<32>();
  if (!blockhash) return std::unexpected(Err::Malformed);
  const uint16_t n_instructions = PB_TRY(read_shortvec(r));

  struct Transfer {
    uint8_t from, to;
    uint64_t lamports;
  };
  std::optional<Transfer> transfer;
  for (uint16_t i = 0; i < n_instructions; ++i) {
    const Instruction ix = PB_TRY(read_instruction(r, keys.size()));
    const Key32& program = keys[ix.program];
    if (program == kComputeBudgetProgramId) continue;
    if (program != Key32{} || transfer || ix.accounts.size() != 2 || ix.data.size() != kTransferDataBytes) {
      return std::unexpected(Err::Unsupported);
    }
    Reader d(ix.data);
    // The length test above leaves exactly 12 bytes, so both reads from d have a value.
    if (*d.le32() != kSystemTransfer) return std::unexpected(Err::Unsupported);
    if (ix.accounts[0] >= keys.size() || ix.accounts[1] >= keys.size()) return std::unexpected(Err::Malformed);
    transfer = Transfer{ix.accounts[0], ix.accounts[1], *d.le64()};
  }
  if (!r.empty()) return std::unexpected(Err::Malformed);
  if (!transfer) return std::unexpected(Err::Unsupported);
  // The sender has to be the first key, the one the signature is checked against. A transfer was
  // found, so its indexes are in range and keys is not empty.
  if (keys[transfer->from] != keys[0]) return std::unexpected(Err::Unsupported);

  SolanaTransferTx out{*sig, keys[transfer->from], keys[transfer->to], *blockhash, transfer->lamports};
  // Strict verification also refuses a sender that is not a curve point.
  if (!ed25519_verify(out.from, message, out.signature)) return std::unexpected(Err::BadSignature);
  return out;
}

Bytes build_solana_transfer(const SigningKey& from, const Key32& to, const Hash32& recent_blockhash,
                            uint64_t lamports) {
  // The message takes 150 bytes: 3 of header, 97 of counted keys, 32 of blockhash and 18 of
  // instructions.
  Writer m(160);
  m.u8(1).u8(0).u8(1);
  write_shortvec(m, 3);
  m.bytes(from.public_key()).bytes(to).bytes(Key32{}).bytes(recent_blockhash);
  write_shortvec(m, 1);
  // Positions in the key list above: program 2, then accounts 0 (sender) and 1 (receiver), in the
  // order the parser reads them back.
  m.u8(2);
  write_shortvec(m, 2);
  m.u8(0).u8(1);
  write_shortvec(m, kTransferDataBytes);
  m.le32(kSystemTransfer).le64(lamports);
  const Sig64 sig = from.sign(m.view());
  Writer out(1 + 64 + m.size());
  write_shortvec(out, 1);
  out.bytes(sig).bytes(m.view());
  return std::move(out).take();
}

}  // namespace pb
