#pragma once
// A bank loaded from a small genesis, on a database file or in memory, with a host whose printed
// lines are kept, for the tests and benchmarks of block application.
//
// Funded accounts: A (seed 1) and S (seed 2) with 5,000,000 each; voter 0's payout account P
// (0xee...). Fee 500 per signature, half to the proposer's payout account.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ed25519.hpp"
#include "common/encoding.hpp"
#include "ledgerd/bank/bank_host.hpp"
#include "ledgerd/init/init_chain.hpp"
#include "ledgerd/schema/schema.hpp"
#include "test_executors.hpp"

namespace pb::testing {

struct BankOptions {
  bool state_commitment = false;
  bool short_blocks = false;
  std::string fee_per_signature = "500";
  std::vector<std::pair<Key32, uint64_t>> extra_accounts;
  // Changes the ledger's executors before the bank is assembled.
  std::function<void(BlockExecutors&)> adjust_executors;
  // Voter 0's payout account; kPayout when none is given.
  std::optional<Key32> payout;
};

inline Key32 seed_key(uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}
inline SigningKey signer_of(uint8_t b) { return SigningKey::from_seed(seed_key(b)); }
inline const Hash32 kBankNetwork = seed_key(0x01);
inline const Key32 kPayout = seed_key(0xee);

inline Genesis bank_genesis(const BankOptions& o) {
  Genesis g;
  g.network = to_hex(kBankNetwork);
  g.peers[std::string(40, 'a')] = *parse_ip_address("10.0.0.1");
  g.bonds[std::string(64, '4')] = "1000000000000";
  g.accounts[to_hex(signer_of(1).public_key())] = "5000000";
  g.accounts[to_hex(signer_of(2).public_key())] = "5000000";
  for (const auto& [id, balance] : o.extra_accounts) g.accounts[to_hex(id)] = std::to_string(balance);
  g.fees = GenesisFees{o.fee_per_signature, "50"};
  g.voters["0"] = GenesisVoter{to_hex(o.payout.value_or(kPayout)), "1000000000000"};
  g.state_commitment = o.state_commitment;
  if (o.short_blocks) g.payment_profile = PaymentProfile::ShortBlocks;
  return g;
}

inline GenesisConfig bank_genesis_config(const BankOptions& o) {
  auto config = build_genesis_config(GenesisFile{"bank-test", bank_genesis(o)});
  PB_CHECK(config.has_value(), config ? "" : config.error().text().c_str());
  return std::move(*config);
}

// Opens (creating when missing) the database at `path` (":memory:" for a private one), creates the
// schema and loads the genesis when the head is empty.
inline std::shared_ptr<Bank> open_bank(const std::string& path, const BankOptions& o = {}) {
  const bool memory = path == ":memory:";
  auto write = memory ? db::Connection::open_memory() : db::Connection::open(path, db::OpenMode::ReadWrite);
  PB_CHECK(write.has_value(), "open the write connection");
  PB_CHECK(create_ledger_schema(*write).has_value(), "schema");
  auto read = memory ? db::Connection::open_memory() : db::Connection::open(path, db::OpenMode::ReadOnly);
  PB_CHECK(read.has_value(), "open the read connection");
  auto bank = std::make_shared<Bank>(bank_genesis_config(o), std::move(*write), std::move(*read),
                                     test_block_executors(o.adjust_executors));
  auto head = load_head(bank->write_conn);
  PB_CHECK(head.has_value(), "head row");
  if (*head) return bank;
  auto request = build_init_chain(bank->genesis);
  PB_CHECK(request.has_value(), "init chain request");
  auto root = init_chain(bank->genesis, bank->write_conn, bank->bank_lock, *request);
  PB_CHECK(root.has_value(), root ? "" : root.error().text().c_str());
  return bank;
}

inline int64_t committed_height(Bank& bank) {
  auto head = load_head(bank.write_conn);
  PB_CHECK(head.has_value() && head->has_value(), "head row");
  return static_cast<int64_t>((*head)->height);
}

// A host over the bank starting at its committed height (or `applied`), keeping printed lines.
struct TestHost {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  BankHost host;

  explicit TestHost(std::shared_ptr<Bank> bank, std::optional<int64_t> applied = std::nullopt)
      : host(bank, applied.value_or(committed_height(*bank)), accept_all_screen(),
             [lines = lines](std::string_view line) { lines->emplace_back(line); }) {}

  static TxScreenSlots accept_all_screen() {
    return TxScreenSlots{[](std::span<const SharedTx> c) { return std::vector<SharedTx>(c.begin(), c.end()); },
                         [](const std::vector<Bytes>&) { return true; }, [](const SharedTx&) { return true; }};
  }
};

// A block of `txs` at `time_ms` proposed by voter 0, its parent the given hash.
inline Block make_block(uint64_t iteration, const Hash32& parent, uint64_t time_ms, std::vector<Bytes> txs = {}) {
  Block b;
  b.iteration = iteration;
  b.parent = parent;
  b.proposer = 0;
  b.time = time_ms;
  b.txs = std::move(txs);
  return b;
}

}  // namespace pb::testing
