#pragma once
// Helpers shared by the block application tests: signed transactions of each kind, a chain of
// blocks applied one after another on a host, and readers of the committed state.

#include <set>

#include "bank_fixture.hpp"
#include "common/hash.hpp"
#include "formats/solana_transfer.hpp"
#include "lease_fixture.hpp"
#include "v1_samples.hpp"

namespace pb::testing {

inline std::array<uint8_t, 16> be128(uint128 v) {
  std::array<uint8_t, 16> out{};
  for (int i = 15; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
  return out;
}

inline int64_t query_int(Bank& bank, const char* sql) {
  auto v = bank.write_conn.query_int64(sql);
  PB_CHECK(v.has_value(), v ? "" : v.error().text().c_str());
  return *v;
}

inline uint64_t balance_of_id(Bank& bank, const Key32& id) {
  auto a = load_account(bank.write_conn, id);
  PB_CHECK(a.has_value(), "load account");
  return *a ? (*a)->balance : 0;
}

inline Hash32 head_root(Bank& bank) {
  auto head = load_head(bank.write_conn);
  PB_CHECK(head && *head && (*head)->root.size() == 32, "head root");
  Hash32 out;
  std::copy((*head)->root.begin(), (*head)->root.end(), out.begin());
  return out;
}

// One v1 transfer of `amount` from the key with seed `from_seed` at `sequence`, signed for the
// chain `network`.
inline Bytes v1_transfer(uint8_t from_seed, const Key32& to, uint64_t amount, uint64_t sequence,
                         const Hash32& network = kBankNetwork) {
  const SigningKey k = signer_of(from_seed);
  V1Transaction tx;
  tx.network = network;
  tx.account = k.public_key();
  tx.sequence = sequence;
  tx.max_fee = 10'000;
  tx.compute_price = 1;
  tx.compute_limit = 1'000;
  tx.actions.push_back(V1Action{V1Action::Transfer{to, amount}});
  tx.signatures = {Authorization{Authorization::OwnEd25519{k.public_key(), k.sign(ByteView(v1_tx_hash(tx)))}}};
  return v1_samples::encode_signed(tx);
}

inline Bytes sol1(uint8_t from_seed, const Key32& to, const Hash32& recent, uint64_t lamports) {
  Bytes out{'S', 'O', 'L', '1'};
  const Bytes body = build_solana_transfer(signer_of(from_seed), to, recent, lamports);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Applies blocks one after another on a host, each a second after the last, and remembers hashes.
struct Chain {
  std::shared_ptr<Bank> bank;
  TestHost host;
  std::vector<Hash32> hashes{Hash32{}};  // hashes[h] = block_hash of height h; [0] zeros
  uint64_t time_ms = 1'700'000'000'000;

  explicit Chain(std::shared_ptr<Bank> b) : bank(b), host(b) {}

  Block next(std::vector<Bytes> txs = {}) {
    time_ms += 1'000;
    return make_block(hashes.size() * 3, hashes.back(), time_ms, std::move(txs));
  }
  Block apply(std::vector<Bytes> txs = {}) {
    Block b = next(std::move(txs));
    host.host.apply_block(hashes.size(), b, std::nullopt);
    hashes.push_back(block_hash(b));
    return b;
  }
  uint64_t height() const { return hashes.size() - 1; }
  BlockOutcome last_outcome() {
    auto st = bank->write_conn.prepare("SELECT reply FROM head WHERE id=1");
    PB_CHECK(st && *st->step(), "reply");
    auto o = decode_block_reply(*st->column_blob(0));
    PB_CHECK(o.has_value(), "decode reply");
    return *o;
  }
};

// A signed "ZST1" request opening a lease of A (owner) with S (provider) as the storage lease tests
// build it, with the first round 10 seconds after `now` (seconds) and the nonces the bank holds.
inline Bytes zst1_open(Bank& bank, uint64_t now) {
  LeaseLedger builder;
  builder.time = now;
  se::Lease t = builder.terms();
  const auto nonce = [&](const SigningKey& k) {
    auto a = load_account(bank.write_conn, k.public_key());
    PB_CHECK(a && *a, "lease party");
    return (*a)->nonce;
  };
  t.owner_nonce = nonce(builder.owner);
  t.provider_nonce = nonce(builder.provider);
  return builder.open_request(t);
}

}  // namespace pb::testing
