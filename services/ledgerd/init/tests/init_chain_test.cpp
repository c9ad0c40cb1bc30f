#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "formats/builtins.hpp"
#include "ledgerd/commitment/commitment.hpp"
#include "ledgerd/engine/chain_params.hpp"
#include "ledgerd/init/init_chain.hpp"
#include "ledgerd/state/core.hpp"
#include "ledgerd/state/stake_registry.hpp"

namespace pb {
namespace {

std::string rep(char c, size_t n = 64) { return std::string(n, c); }
const std::string kSeat = "1000000000000";

// A genesis with every part the load writes: accounts (one at u64's top), two bonds, fees with two
// voters, the stake registry with a repeated approver and one candidate, and the commitment switch.
Genesis base_genesis() {
  Genesis g;
  for (int i = 0; i < 32; ++i) g.network += "ab";
  g.peers[rep('a', 40)] = *parse_ip_address("10.0.0.1");
  g.peers[rep('b', 40)] = *parse_ip_address("10.0.0.2");
  g.accounts[rep('1')] = "5000";
  g.accounts[rep('2')] = "0";
  g.accounts[rep('3')] = "18446744073709551615";
  g.bonds[rep('4')] = "1000000000000";
  g.bonds[rep('5')] = "2000000000000";
  g.fees = GenesisFees{"500", "50"};
  g.state_commitment = true;
  g.voters["0"] = GenesisVoter{rep('6'), kSeat};
  g.voters["1"] = GenesisVoter{rep('7'), kSeat};
  GenesisStake s;
  s.period = 100;
  s.seats = 4;
  s.approvers = {rep('8'), rep('9'), rep('8')};
  s.candidates["0"] = GenesisCandidate{rep('a'), rep('b'), "10.0.0.1:7000 (no length limit here)"};
  g.stake = s;
  return g;
}

Result<GenesisConfig> config_of(Genesis g, std::string chain = "bank-test") {
  return build_genesis_config(GenesisFile{std::move(chain), std::move(g)});
}

class InitChain : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(create_core_schema(conn_));
    ASSERT_TRUE(create_stake_registry_schema(conn_));
    ASSERT_TRUE(create_chain_params_schema(conn_));
    ASSERT_TRUE(create_commitment_schema(conn_));
  }

  void SetUpFresh() {
    conn_ = std::move(*db::Connection::open_memory());
    SetUp();
  }

  Result<Hash32> load(const Genesis& g) {
    auto config = config_of(g);
    if (!config) return fail(config.error());
    auto request = build_init_chain(*config);
    if (!request) return fail(request.error());
    return init_chain(*config, conn_, lock_, *request);
  }

  // Every row of every table, as text.
  std::string dump() {
    std::string out;
    std::vector<std::string> tables;
    {
      auto st = conn_.prepare("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
      while (*st->step()) tables.emplace_back(*st->column_text(0));
    }
    for (const std::string& t : tables) {
      out += t + ":\n";
      auto st = conn_.prepare("SELECT * FROM " + t + " ORDER BY 1");
      if (!st) {
        ADD_FAILURE() << st.error().text();
        continue;
      }
      while (*st->step()) {
        for (int i = 0; i < st->column_count(); ++i) {
          switch (st->column_type(i)) {
            case SQLITE_INTEGER: out += std::to_string(*st->column_int64(i)); break;
            case SQLITE_TEXT: out += "'" + std::string(*st->column_text(i)) + "'"; break;
            case SQLITE_BLOB: out += "x" + to_hex(*st->column_blob(i)); break;
            default: out += "?";
          }
          out += " ";
        }
        out += "\n";
      }
    }
    return out;
  }

  int64_t rows_written() {
    return conn_
        .query_int64(
            "SELECT (SELECT count(*) FROM head)+(SELECT count(*) FROM accounts)+(SELECT count(*) FROM bonds)+"
            "(SELECT count(*) FROM chain_params)+(SELECT count(*) FROM voter_payouts)+"
            "(SELECT count(*) FROM stake_approvers)+(SELECT count(*) FROM stake_candidates)")
        .value();
  }

  db::Connection conn_ = std::move(*db::Connection::open_memory());
  PoisonMutex lock_{std::string(kBankLockUnavailable)};
};

TEST_F(InitChain, LoadsEveryPartOnceAndASecondLoadChangesNothing) {
  auto config = config_of(base_genesis());
  ASSERT_TRUE(config) << config.error().text();
  auto request = build_init_chain(*config);
  ASSERT_TRUE(request) << request.error().text();
  EXPECT_EQ(request->initial_height, 1u);
  EXPECT_EQ(as_chars(request->chain_id), "bank-test");
  EXPECT_EQ(as_chars(request->app_state), genesis_json(config->genesis()));
  ASSERT_EQ(request->validators.size(), 2u);
  EXPECT_EQ(request->validators[1].public_key, Bytes(32, 0x55));
  EXPECT_EQ(request->validators[0].power, 1000u);
  EXPECT_EQ(request->validators[1].power, 2000u);

  auto root = init_chain(*config, conn_, lock_, *request);
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(*root, config->genesis_root);

  // Head at height 0 holding the genesis root twice; the supply is accounts + bonds + the pool of
  // one seat bond: 5000 + (2^64 - 1) + 10^12 + 2·10^12 + 10^12.
  auto head = load_head(conn_);
  ASSERT_TRUE(head && head->has_value());
  EXPECT_EQ((*head)->height, 0u);
  EXPECT_EQ((*head)->root, Bytes(root->begin(), root->end()));
  EXPECT_TRUE(check_head_genesis(conn_, *root));
  auto totals = load_supply(conn_);
  ASSERT_TRUE(totals);
  EXPECT_EQ(decimal_text(totals->supply), "18446748073709556615");
  EXPECT_EQ(decimal_text(totals->burned), "0");
  EXPECT_EQ(conn_.query_int64("SELECT count(*) FROM head WHERE block=X'' AND reply=X'' AND genesis=root"), 1);

  EXPECT_EQ(**load_account(conn_, *parse_public_id(rep('3'))), (AccountState{UINT64_MAX, 0}));
  EXPECT_EQ(**load_account(conn_, *parse_public_id(rep('2'))), (AccountState{0, 0}));
  EXPECT_EQ(**load_account(conn_, stake_program_id()), (AccountState{SEAT_BOND, 0}));
  // Bond addresses: the first 20 bytes of SHA-256 of the key (sha256sum of 32 bytes 0x44 / 0x55).
  auto bond = load_bond(conn_, *decode_hex_text("bb391415c05e39d77ca17381d3be3f7d0cd5e533"));
  ASSERT_TRUE(bond && bond->has_value());
  EXPECT_EQ((*bond)->public_key, Bytes(32, 0x44));
  EXPECT_EQ((*bond)->bond, 1'000'000'000'000u);
  EXPECT_TRUE(load_bond(conn_, *decode_hex_text("84126d0dd850199be29021aadbaee68cb9199047"))->has_value());

  EXPECT_EQ(*load_fee_per_signature(conn_), 500u);
  EXPECT_EQ(**chain_param(conn_, "fee_leader_percent"), 50u);
  EXPECT_TRUE(state_commitment_enabled(conn_));
  EXPECT_EQ(conn_.query_int64("SELECT count(*) FROM voter_payouts"), 2);
  EXPECT_EQ(conn_.query_int64("SELECT count(*) FROM stake_approvers"), 2);
  auto candidates = list_stake_candidates(conn_);
  ASSERT_TRUE(candidates);
  ASSERT_EQ(candidates->size(), 1u);
  const StakeCandidate& c = (*candidates)[0];
  EXPECT_EQ(c.node, 0);
  EXPECT_EQ(c.operator_id, *parse_public_id(rep('a')));
  EXPECT_EQ(c.voting_key, *parse_public_id(rep('b')));
  EXPECT_EQ(c.payout, *parse_public_id(rep('6')));  // the voter's payout account
  EXPECT_EQ(as_chars(c.address), "10.0.0.1:7000 (no length limit here)");
  EXPECT_TRUE(c.approved);
  EXPECT_EQ(c.bonded, SEAT_BOND);
  EXPECT_EQ(c.unbonding, 0u);
  EXPECT_EQ(c.ready_at, 0u);

  // A second start with the same genesis: success, the same root, not one byte changed.
  const std::string before = dump();
  auto again = init_chain(*config, conn_, lock_, *request);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *root);
  EXPECT_EQ(dump(), before);
  EXPECT_FALSE(conn_.in_transaction());

  // The loaded ledger commits its first block.
  auto roots = commit_state(conn_, 1, {}, {});
  ASSERT_TRUE(roots && roots->has_value());
}

TEST_F(InitChain, SmallerGenesesWriteOnlyTheirParts) {
  Genesis g = base_genesis();
  g.stake->candidates.clear();  // stake with no candidates still writes the pool account
  g.state_commitment = false;
  ASSERT_TRUE(load(g));
  EXPECT_EQ(**load_account(conn_, stake_program_id()), (AccountState{0, 0}));
  EXPECT_FALSE(state_commitment_enabled(conn_));

  SetUpFresh();
  Genesis plain = base_genesis();
  plain.fees.reset();
  plain.stake.reset();
  plain.voters["01"] = plain.voters["0"];  // voters are neither checked nor written without fees
  ASSERT_TRUE(load(plain));
  EXPECT_EQ(conn_.query_int64("SELECT (SELECT count(*) FROM chain_params WHERE name LIKE 'fee%')+"
                              "(SELECT count(*) FROM voter_payouts)+(SELECT count(*) FROM stake_approvers)"),
            0);
  EXPECT_EQ(*load_fee_per_signature(conn_), 500u);
}

TEST_F(InitChain, StakeAccountListedInTheGenesisKeepsItsBalance) {
  // The seat bonds are added to what the genesis gives the stake program's account, so the head's
  // supply stays the sum of all balances and bonds.
  Genesis g = base_genesis();
  g.accounts[to_hex(stake_program_id())] = "7";
  ASSERT_TRUE(load(g));
  EXPECT_EQ(**load_account(conn_, stake_program_id()), (AccountState{SEAT_BOND + 7, 0}));
  EXPECT_EQ(decimal_text(load_supply(conn_)->supply), "18446748073709556622");
  // A balance that cannot take the seat bonds is refused.
  SetUpFresh();
  g.accounts[to_hex(stake_program_id())] = "18446744073709551615";
  EXPECT_EQ(load(g).error().text(), "bond overflow");
  EXPECT_EQ(rows_written(), 0);
}

TEST_F(InitChain, RefusalsLeaveNoRows) {
  struct Case {
    std::string name;
    std::function<void(Genesis&)> change;
    const char* error;
  } cases[] = {
      {"bond one unit under 1,000 coins", [](Genesis& g) { g.bonds[rep('4')] = "999999999999"; }, "invalid test bond"},
      {"bond not whole coins", [](Genesis& g) { g.bonds[rep('4')] = "1000000000500"; }, "invalid test bond"},
      {"bond not canonical", [](Genesis& g) { g.bonds[rep('4')] = "01000000000000"; }, "invalid base units"},
      {"bond key odd",
       [](Genesis& g) {
         g.bonds.erase(rep('4'));
         g.bonds[rep('4', 63)] = kSeat;
       },
       "Odd number of digits"},
      {"bond key upper case",
       [](Genesis& g) {
         g.bonds.erase(rep('4'));
         g.bonds[rep('A')] = kSeat;
       },
       "bonded power mismatch"},
      {"bond key short",
       [](Genesis& g) {
         g.bonds.erase(rep('4'));
         g.bonds[rep('4', 40)] = kSeat;
       },
       "expected 32 bytes"},
      {"account amount", [](Genesis& g) { g.accounts[rep('1')] = "+5"; }, "invalid base units"},
      {"account key", [](Genesis& g) { g.accounts[rep('C')] = "5"; }, "expected lowercase public identifier"},
      {"voter 01", [](Genesis& g) { g.voters["01"] = g.voters["1"]; }, "voter ids are plain numbers"},
      {"voter +1", [](Genesis& g) { g.voters["+1"] = g.voters["1"]; }, "voter ids are plain numbers"},
      {"voter 65536", [](Genesis& g) { g.voters["65536"] = g.voters["1"]; },
       "voter id: number too large to fit in target type"},
      {"voter x", [](Genesis& g) { g.voters["x"] = g.voters["1"]; }, "voter id: invalid digit found in string"},
      {"voter payout", [](Genesis& g) { g.voters["1"].payout = "zz"; }, "Invalid character 'z' at position 0"},
      {"stake without fees", [](Genesis& g) { g.fees.reset(); }, "stake needs the voters' payouts"},
      {"three seats", [](Genesis& g) { g.stake->seats = 3; }, "rotation needs a period and at least 4 seats"},
      {"period zero", [](Genesis& g) { g.stake->period = 0; }, "rotation needs a period and at least 4 seats"},
      {"approver", [](Genesis& g) { g.stake->approvers.push_back("00"); }, "expected 32 bytes"},
      {"stake one unit short",
       [](Genesis& g) {
         for (auto& [k, v] : g.voters) v.stake = "999999999999";
       },
       "a genesis candidate holds exactly the seat bond"},
      {"candidate not a voter", [](Genesis& g) { g.stake->candidates["7"] = g.stake->candidates["0"]; },
       "a candidate is a voter"},
      {"candidate id", [](Genesis& g) { g.stake->candidates["-1"] = g.stake->candidates["0"]; },
       "candidate id: invalid digit found in string"},
      {"candidate operator twice", [](Genesis& g) { g.stake->candidates["1"] = g.stake->candidates["0"]; },
       "INSERT INTO stake_candidates(operator,node,voting_key,payout,address,approved,bonded,unbonding,ready_at) "
       "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9): UNIQUE constraint failed: stake_candidates.operator"},
      {"leader share", [](Genesis& g) { g.fees->leader_percent = "101"; }, "leader share above 100%"},
  };
  for (const auto& c : cases) {
    Genesis g = base_genesis();
    c.change(g);
    auto r = load(g);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    EXPECT_EQ(rows_written(), 0) << c.name;
    EXPECT_FALSE(conn_.in_transaction()) << c.name;
  }
  // Two candidates may share a voting key.
  Genesis shared = base_genesis();
  shared.stake->candidates["1"] = GenesisCandidate{rep('c'), rep('b'), ""};
  ASSERT_TRUE(load(shared));
  EXPECT_EQ(**load_account(conn_, stake_program_id()), (AccountState{2 * SEAT_BOND, 0}));
}

TEST_F(InitChain, RequestMustMatchTheBanksGenesis) {
  auto config = config_of(base_genesis());
  ASSERT_TRUE(config);
  const InitChainRequest good = *build_init_chain(*config);
  Genesis other_state = base_genesis();
  other_state.accounts[rep('1')] = "5001";
  struct Case {
    std::string name;
    std::function<void(InitChainRequest&)> change;
    std::string error;
  } cases[] = {
      {"chain id", [](InitChainRequest& r) { r.chain_id.push_back('x'); }, "mismatched chain or initial height"},
      {"height", [](InitChainRequest& r) { r.initial_height = 2; }, "mismatched chain or initial height"},
      {"app state", [&](InitChainRequest& r) { r.app_state = to_bytes(std::string_view(genesis_json(other_state))); },
       "mismatched application genesis"},
      {"app state unreadable", [](InitChainRequest& r) { r.app_state.push_back('x'); },
       "trailing characters at line 1 column " + std::to_string(good.app_state.size() + 1)},
      {"duplicate validator", [](InitChainRequest& r) { r.validators.push_back(r.validators[0]); },
       "duplicate validator"},
      {"roster", [](InitChainRequest& r) { r.validators.pop_back(); }, "validator roster does not match bonds"},
      {"power", [](InitChainRequest& r) { r.validators[1].power = 1999; }, "bonded power mismatch"},
  };
  for (const auto& c : cases) {
    InitChainRequest request = good;
    c.change(request);
    auto r = init_chain(*config, conn_, lock_, request);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    EXPECT_EQ(rows_written(), 0) << c.name;
  }
  // Whitespace after the application state is allowed.
  InitChainRequest spaced = good;
  spaced.app_state.push_back('\n');
  EXPECT_TRUE(init_chain(*config, conn_, lock_, spaced));
}

TEST_F(InitChain, RefusesOtherHeadsAndAnUnusableLock) {
  auto config = config_of(base_genesis());
  const InitChainRequest request = *build_init_chain(*config);
  ASSERT_TRUE(conn_.execute_batch(
      "INSERT INTO head(id,height,root,block,reply,supply,burned,genesis) VALUES(1,0,X'00',X'',X'','0','0',X'00')"));
  EXPECT_EQ(init_chain(*config, conn_, lock_, request).error().text(), "genesis on nonempty bank");
  auto st = conn_.prepare("UPDATE head SET height=5, root=?1");
  ASSERT_TRUE(st->bind_blob(1, config->genesis_root));
  ASSERT_TRUE(st->run());
  EXPECT_EQ(init_chain(*config, conn_, lock_, request).error().text(), "genesis on nonempty bank");
  EXPECT_FALSE(conn_.in_transaction());

  {
    auto g = lock_.lock();
    ASSERT_TRUE(g);
    g->mark_failed();
  }
  EXPECT_EQ(init_chain(*config, conn_, lock_, request).error().text(), "bank lock unavailable");
}

}  // namespace
}  // namespace pb
