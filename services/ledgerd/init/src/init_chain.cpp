#include "ledgerd/init/init_chain.hpp"

#include <map>
#include <string>

#include "common/encoding.hpp"
#include "common/hash.hpp"
#include "formats/builtins.hpp"
#include "ledgerd/commitment/commitment.hpp"
#include "ledgerd/engine/chain_params.hpp"
#include "ledgerd/state/core.hpp"
#include "ledgerd/state/stake_registry.hpp"
#include "ledgerd/state/values.hpp"

namespace pb {

namespace {

constexpr uint64_t kMinimumBond = 1'000 * BASE_UNITS_PER_COIN;

bool valid_test_bond(uint64_t amount) { return amount >= kMinimumBond && amount % BASE_UNITS_PER_COIN == 0; }

Status add_to_supply(uint128& supply, uint128 amount) {
  if (supply > ~uint128{0} - amount) return fail("genesis supply overflow");
  supply += amount;
  return {};
}

// The voter id text must be a u16 written in plain decimal.
Result<uint16_t> voter_id(const std::string& key) {
  const uint16_t id = PB_TRY_CTX(parse_u16_decimal(key), "voter id");
  if (decimal_text(uint64_t{id}) != key) return fail("voter ids are plain numbers");
  return id;
}

// Steps after the head check, inside the transaction: everything the genesis writes except the
// head row; returns the supply.
Result<uint128> write_genesis_state(db::Connection& conn, const Genesis& g) {
  uint128 supply = 0;
  for (const auto& [key, amount] : g.accounts) {
    const uint64_t balance = PB_TRY(parse_base_units(amount));
    PB_TRY_VOID(add_to_supply(supply, balance));
    const Key32 id = PB_TRY(parse_public_id(key));
    PB_TRY_VOID(store_account(conn, id, balance, 0));
  }
  {
    auto st = PB_TRY(conn.prepare("INSERT INTO bonds(address,public,bond) VALUES(?1,?2,?3)"));
    for (const auto& [key, amount] : g.bonds) {
      const Key32 public_key = PB_TRY(parse_public_id(key));
      const uint64_t bond = PB_TRY(parse_base_units(amount));
      PB_TRY_VOID(add_to_supply(supply, bond));
      const Hash32 digest = sha256(ByteView(public_key));
      PB_TRY_VOID(st.bind_blob(1, ByteView(digest.data(), 20)));
      PB_TRY_VOID(st.bind_blob(2, public_key));
      PB_TRY_VOID(st.bind_text(3, decimal_text(bond)));
      PB_TRY_VOID(st.run());
      st.reset();
    }
  }

  if (!g.fees) {
    if (g.stake) return fail("stake needs the voters' payouts");
  } else {
    std::vector<VoterPayout> payouts;
    for (const auto& [key, voter] : g.voters) {
      const uint16_t id = PB_TRY(voter_id(key));
      PB_TRY(parse_base_units(voter.stake));
      payouts.push_back(VoterPayout{id, PB_TRY(parse_public_id(voter.payout))});
    }
    const uint64_t per_signature = PB_TRY(parse_base_units(g.fees->per_signature));
    const uint64_t leader_percent = PB_TRY(parse_base_units(g.fees->leader_percent));
    PB_TRY_VOID(store_fee_params(conn, per_signature, leader_percent, payouts));

    if (g.stake) {
      const GenesisStake& s = *g.stake;
      if (s.period == 0 || s.seats < 4) return fail("rotation needs a period and at least 4 seats");
      std::vector<Key32> approvers;
      for (const std::string& a : s.approvers) approvers.push_back(PB_TRY(parse_public_id(a)));
      PB_TRY_VOID(add_stake_approver(conn, approvers));
      uint64_t pool = 0;
      for (const auto& [key, candidate] : s.candidates) {
        const uint16_t node = PB_TRY_CTX(parse_u16_decimal(key), "candidate id");
        const auto voter = g.voters.find(key);
        if (voter == g.voters.end()) return fail("a candidate is a voter");
        if (PB_TRY(parse_base_units(voter->second.stake)) != SEAT_BOND)
          return fail("a genesis candidate holds exactly the seat bond");
        StakeCandidate row;
        row.operator_id = PB_TRY(parse_public_id(candidate.operator_id));
        row.node = node;
        row.voting_key = PB_TRY(parse_public_id(candidate.voting_key));
        row.payout = PB_TRY(parse_public_id(voter->second.payout));
        row.address = to_bytes(std::string_view(candidate.address));
        row.approved = true;
        row.bonded = SEAT_BOND;
        PB_TRY_VOID(insert_stake_candidate(conn, row));
        if (pool > UINT64_MAX - SEAT_BOND) return fail("bond overflow");
        pool += SEAT_BOND;
      }
      // A genesis that also lists the stake program's account keeps that balance: the seat bonds
      // come on top of it. (Writing the pool alone would drop coins the supply still counts.)
      const std::optional<AccountState> listed = PB_TRY(load_account(conn, stake_program_id()));
      const uint64_t held = listed ? listed->balance : 0;
      if (held > UINT64_MAX - pool) return fail("bond overflow");
      PB_TRY_VOID(store_account(conn, stake_program_id(), held + pool, 0));
      PB_TRY_VOID(add_to_supply(supply, pool));
    }
  }

  if (g.state_commitment) PB_TRY_VOID(enable_state_commitment(conn));
  return supply;
}

}  // namespace

Result<InitChainRequest> build_init_chain(const GenesisConfig& config) {
  const Genesis& g = config.genesis();
  InitChainRequest request;
  for (const auto& [key, amount] : g.bonds) {
    Bytes public_key = PB_TRY(decode_hex_text(key));
    const uint64_t bond = PB_TRY(parse_base_units(amount));
    if (!valid_test_bond(bond)) return fail("invalid test bond");
    request.validators.push_back(InitValidator{std::move(public_key), bond / BASE_UNITS_PER_COIN});
  }
  request.chain_id = to_bytes(std::string_view(config.file.chain_id));
  request.app_state = to_bytes(std::string_view(genesis_json(g)));
  request.initial_height = 1;
  return request;
}

Result<Hash32> init_chain(const GenesisConfig& config, db::Connection& conn, PoisonMutex& bank_lock,
                          const InitChainRequest& request) {
  auto guard = PB_TRY(bank_lock.lock());
  const Genesis& g = config.genesis();

  // Checks of the request against the bank's own genesis; nothing is written before they pass.
  if (as_chars(request.chain_id) != config.file.chain_id || request.initial_height != 1)
    return fail("mismatched chain or initial height");
  const Genesis requested = PB_TRY(read_genesis(as_chars(request.app_state)));
  if (genesis_json(requested) != genesis_json(g)) return fail("mismatched application genesis");
  std::map<std::string, uint64_t> powers;
  for (const InitValidator& v : request.validators) {
    if (!powers.emplace(to_hex(v.public_key), v.power).second) return fail("duplicate validator");
  }
  if (powers.size() != g.bonds.size()) return fail("validator roster does not match bonds");
  for (const auto& [key, amount] : g.bonds) {
    const uint64_t bond = PB_TRY(parse_base_units(amount));
    if (!valid_test_bond(bond)) return fail("invalid test bond");
    const auto it = powers.find(key);
    if (it == powers.end() || it->second != bond / BASE_UNITS_PER_COIN) return fail("bonded power mismatch");
  }

  auto tx = PB_TRY(db::Transaction::begin(conn, db::Transaction::Kind::Deferred));
  const std::optional<HeadRow> head = PB_TRY(load_head(conn));
  if (head) {
    const bool same = head->height == 0 && head->root.size() == 32 &&
                      std::equal(head->root.begin(), head->root.end(), config.genesis_root.begin());
    if (!same) return fail("genesis on nonempty bank");
    PB_TRY_VOID(tx.commit());
    return config.genesis_root;
  }

  const uint128 supply = PB_TRY(write_genesis_state(conn, g));
  {
    auto st = PB_TRY(conn.prepare(
        "INSERT INTO head(id,height,root,block,reply,supply,burned,genesis) VALUES(1,0,?1,X'',X'',?2,'0',?1)"));
    PB_TRY_VOID(st.bind_blob(1, config.genesis_root));
    PB_TRY_VOID(st.bind_text(2, decimal_text(supply)));
    PB_TRY_VOID(st.run());
  }
  PB_TRY_VOID(tx.commit());
  return config.genesis_root;
}

}  // namespace pb
