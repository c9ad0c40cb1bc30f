#include "ledgerd/v1/check.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "formats/derived_ids.hpp"
#include "ledgerd/engine/chain_params.hpp"
#include "ledgerd/state/core.hpp"
#include "ledgerd/state/values.hpp"
#include "ledgerd/v1/authority.hpp"
#include "ledgerd/v1/signatures.hpp"

namespace pb {

namespace {
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// Outside a transaction (admission on the read-only connection), the check's reads share one read
// transaction: they see one state of the ledger, and the file's locks are taken once instead of once
// per statement, which is what lets several admitting threads run side by side.
class ReadSnapshot {
 public:
  static Result<ReadSnapshot> begin(db::Connection& conn) {
    if (conn.in_transaction()) return ReadSnapshot(nullptr);
    PB_TRY_VOID(conn.run_cached("BEGIN"));
    return ReadSnapshot(&conn);
  }
  ReadSnapshot(ReadSnapshot&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  ~ReadSnapshot() {
    if (conn_ == nullptr || !conn_->in_transaction()) return;
    // Nothing was written, so ending it cannot lose anything; a failure leaves the connection in
    // its transaction, and the next check on it reports the error.
    (void)conn_->run_cached("COMMIT");
  }

 private:
  explicit ReadSnapshot(db::Connection* conn) : conn_(conn) {}
  db::Connection* conn_;
};
}  // namespace

StoredKey authorization_key(const Authorization& auth) {
  struct Visitor {
    StoredKey operator()(const Authorization::OwnEd25519& a) const { return StoredKey::ed25519(a.key); }
    StoredKey operator()(const Authorization::OwnPasskey& a) const { return StoredKey::passkey(a.key); }
    StoredKey operator()(const Authorization::RegisteredEd25519& a) const { return StoredKey::ed25519(a.key); }
    StoredKey operator()(const Authorization::RegisteredPasskey& a) const { return StoredKey::passkey(a.key); }
  };
  return std::visit(Visitor{}, auth.value);
}

Checked<SignerRoles> resolve_signer_roles(db::Connection& conn, const V1Transaction& tx) {
  SqlRows rows(conn);
  return resolve_signer_roles(conn, rows, tx);
}

Checked<SignerRoles> resolve_signer_roles(db::Connection& conn, V1Rows& rows, const V1Transaction& tx) {
  SignerRoles roles;
  roles.reserve(tx.signatures.size());
  for (size_t i = 0; i < tx.signatures.size(); ++i) {
    const Authorization& auth = tx.signatures[i];
    const Key32 address = auth.signer();
    const bool own = auth.get<Authorization::OwnEd25519>() || auth.get<Authorization::OwnPasskey>();
    if (own) {
      if (PB_TRY(rows.own_key_removed(address))) return reject("this key was removed from the account");
      roles.push_back(KeyRole{KeyRole::Full{}});
      continue;
    }
    std::optional<KeyRole> role = PB_TRY(key_role(conn, address, authorization_key(auth)));
    if (!role) return reject("key not registered for the account");
    if (std::holds_alternative<KeyRole::Spending>(role->value)) {
      if (i == 1) return reject("a spending key cannot sponsor");
      for (const V1Action& action : tx.actions) {
        if (!action.get<V1Action::Transfer>()) return reject("a spending key may only transfer");
      }
    }
    roles.push_back(std::move(*role));
  }
  return roles;
}

Checked<SpendingRow> check_spending_limits(db::Connection& conn, const V1Transaction& tx, const SpendingLimits& limits,
                                           uint64_t time) {
  if (tx.signatures.empty() || tx.signatures[0].get<Authorization::OwnEd25519>() ||
      tx.signatures[0].get<Authorization::OwnPasskey>()) {
    return reject("spending key missing");
  }
  uint64_t total = 0;
  for (const V1Action& action : tx.actions) {
    const auto* transfer = action.get<V1Action::Transfer>();
    if (transfer == nullptr) continue;
    if (!limits.recipients.empty() &&
        std::find(limits.recipients.begin(), limits.recipients.end(), transfer->to) == limits.recipients.end()) {
      return reject("recipient not allowed for this spending key");
    }
    if (__builtin_add_overflow(total, transfer->amount, &total)) return reject("over the per-transaction limit");
  }
  if (limits.expiry && time > *limits.expiry) return reject("spending key expired");
  if (total > limits.per_tx_limit) return reject("over the per-transaction limit");

  const uint64_t day = time / SECONDS_PER_SPENDING_DAY;
  const StoredKey key = authorization_key(tx.signatures[0]);
  uint64_t spent = 0;
  {
    auto st = PB_TRY(conn.cached("SELECT day,spent FROM spending WHERE account=?1 AND key=?2"));
    PB_TRY_VOID(st.bind_blob(1, tx.account));
    PB_TRY_VOID(st.bind_blob(2, key.stored_form()));
    if (PB_TRY(st.step())) {
      const int64_t row_day = PB_TRY(st.column_int64(0));
      // A row of an earlier day counts as nothing, whatever its total.
      if (row_day >= 0 && static_cast<uint64_t>(row_day) == day) {
        spent = PB_TRY_CTX(parse_u64_decimal(PB_TRY(st.column_text(1))), "invalid stored spending");
      }
    }
  }
  uint64_t new_total = 0;
  if (__builtin_add_overflow(spent, total, &new_total) || new_total > limits.daily_limit) {
    return reject("over the daily limit");
  }
  return SpendingRow{day, key, new_total};
}

ExecOutcome check_v1_transaction(db::Connection& conn, const Hash32& network, ByteView raw, const V1Transaction& tx,
                                 uint64_t time, uint64_t budget, CheckMode mode) {
  BlockFeeParams fees(conn);
  SqlRows rows(conn);
  return check_v1_transaction(conn, rows, fees, network, raw, tx, time, budget, mode);
}

ExecOutcome check_v1_transaction(db::Connection& conn, V1Rows& rows, BlockFeeParams& fees, const Hash32& network,
                                 ByteView raw, const V1Transaction& tx, uint64_t time, uint64_t budget, CheckMode mode,
                                 Signatures signatures) {
  if (tx.network != network) return reject("wrong network");
  if (tx.expiry && time > *tx.expiry) return reject("expired");
  if (signatures == Signatures::invalid || (signatures == Signatures::unchecked && !verify_v1_signatures(raw, tx)))
    return reject("invalid authorization");

  const ReadSnapshot snapshot = PB_TRY(ReadSnapshot::begin(conn));
  const SignerRoles roles = PB_CHECKED(resolve_signer_roles(conn, rows, tx));
  if (!roles.empty()) {
    if (const auto* limits = std::get_if<KeyRole::Spending>(&roles[0].value)) {
      (void)PB_CHECKED(check_spending_limits(conn, tx, *limits, time));
    }
  }

  if (tx.compute_limit > MAX_TX_COMPUTE || tx.compute_limit > budget) return reject("compute limit too high");

  const uint64_t next = PB_TRY(rows.lane_next(tx.account, tx.lane));
  if (mode == CheckMode::Deliver) {
    if (tx.sequence != next) return reject("wrong sequence");
  } else {
    // The window ends at the largest u64 (itself excluded) when next + 1,024 would pass it.
    const uint64_t end = next > kMaxU64 - SEQUENCE_WINDOW ? kMaxU64 : next + SEQUENCE_WINDOW;
    if (tx.sequence < next || tx.sequence >= end) return reject("wrong sequence");
  }

  const uint64_t per_signature = PB_TRY(fees.per_signature());
  uint64_t base_fee = 0;
  if (__builtin_mul_overflow(per_signature, tx.signatures.size(), &base_fee)) return reject("fee overflow");
  if (tx.max_fee < base_fee) return reject("max fee below the base fee");
  uint64_t compute_fee = 0;
  uint64_t worst_fee = 0;
  if (__builtin_mul_overflow(uint64_t{tx.compute_limit}, tx.compute_price, &compute_fee) ||
      __builtin_add_overflow(base_fee, compute_fee, &worst_fee)) {
    return reject("fee overflow");
  }

  const Key32& payer = tx.sponsor ? *tx.sponsor : tx.account;
  const std::optional<AccountState> account = PB_TRY(rows.account(payer));
  const uint64_t balance = account ? account->balance : 0;
  if (balance < std::min(worst_fee, tx.max_fee)) return reject("fee payer cannot pay the fee");
  return {};
}

}  // namespace pb
