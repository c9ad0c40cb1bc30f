#include "ledgerd/programs/program_call.hpp"

#include <algorithm>

#include "common/hash.hpp"
#include "formats/program_call.hpp"

namespace pb {

namespace {

TxResult refused(std::string log) { return TxResult{std::move(log), 1}; }

Hash32 plain_hash(ByteView b) { return Blake3().update(b).finalize(); }

}  // namespace

Bytes program_call_record(ByteView tx, uint32_t code, uint64_t used, const Key32& signer, uint64_t balance,
                          uint64_t nonce, const std::map<Key32, vm::VmAccount>& written) {
  Bytes r;
  r.reserve(1 + 32 + 4 + 8 + 32 + 8 + 8 + 64 * written.size());
  auto put = [&r](ByteView b) { r.insert(r.end(), b.begin(), b.end()); };
  r.push_back('C');
  put(plain_hash(tx));
  put(be32_bytes(code));
  put(be64_bytes(used));
  put(signer);
  put(be64_bytes(balance));
  put(be64_bytes(nonce));
  for (const auto& [id, account] : written) {
    put(id);
    put(plain_hash(account.data));
  }
  return r;
}

Result<TxResult> apply_program_call(db::Connection& conn, const Hash32& network, ByteView tx, SupplyTotals& totals,
                                    uint64_t& remaining, EffectsHasher& hasher) {
  auto decoded = decode_program_call(tx, network);
  if (!decoded) return refused("invalid program transaction");
  const ProgramCallTx& call = *decoded;

  const auto payer = PB_TRY_CTX(load_account(conn, call.signer), "reading the payer of a program call");
  if (!payer) return refused("unknown payer");
  if (call.sequence != payer->nonce) return refused("wrong sequence");
  if (call.fee != PROGRAM_CALL_FEE) return refused("wrong fee");
  if (payer->balance < PROGRAM_CALL_FEE) return refused("insufficient funds for the fee");
  if (call.compute_limit > remaining) return refused("block compute limit reached");

  // From here on the transaction is executed: it pays, whatever the run does.
  const auto again = PB_TRY_CTX(load_account(conn, call.signer), "reading the payer of a program call");
  if (!again) return fail("payer vanished");
  if (again->nonce == UINT64_MAX) return fail("sequence exhausted");
  // The checks above ran on the same row in the same transaction; a smaller balance now would be a
  // broken invariant, never a result.
  PB_CHECK(again->balance >= PROGRAM_CALL_FEE, "program call payer lost its fee between two reads");
  const uint64_t balance = again->balance - PROGRAM_CALL_FEE, nonce = again->nonce + 1;
  PB_TRY_VOID_CTX(store_account(conn, call.signer, balance, nonce), "charging a program call");
  if (totals.supply < PROGRAM_CALL_FEE) return fail("supply underflow");
  if (totals.burned > ~uint128{0} - PROGRAM_CALL_FEE) return fail("burn overflow");
  totals.supply -= PROGRAM_CALL_FEE;
  totals.burned += PROGRAM_CALL_FEE;

  const ProgramRunKind kind = [&] {
    if (const auto* c = std::get_if<ProgramCall>(&call.body)) {
      ProgramRunKind::Call run{c->program, {}, c->data};
      run.accounts.reserve(c->accounts.size());
      for (const CallAccount& a : c->accounts) run.accounts.emplace_back(a.key, a.writable ? 1 : 0);
      return ProgramRunKind{std::move(run)};
    }
    return ProgramRunKind{ProgramRunKind::Deploy{std::get<ProgramDeploy>(call.body).code, deployed_program_id(call)}};
  }();
  const ProgramRunOutcome outcome =
      PB_TRY_CTX(run_program(conn, call.signer, kind, call.compute_limit), "running a program call");

  const uint64_t used = std::min<uint64_t>(outcome.used, call.compute_limit);
  remaining -= used;
  hasher.feed(program_call_record(tx, outcome.code, used, call.signer, balance, nonce, outcome.written));
  return TxResult{outcome.log, outcome.code};
}

}  // namespace pb
