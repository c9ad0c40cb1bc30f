/*
 * These tests drive storage requests (open, renew, prove, cancel) through a LeaseLedger fixture
 * and compare the refusal text, where an empty text means the request was accepted. They go on to
 * check what the request did to leases, balances, nonces and the effects hash. The usual path is a
 * block to set the clock, an opened lease, a second block at its first due time so that the round
 * gets a seed, then a proof or a cancellation. Requests carry account nonces and records carry
 * signatures, so terms must be built after earlier requests have run and signed after their last
 * edit. Many tests replace the hasher just before the request under test, so that the hash covers
 * that request alone.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lease_fixture.hpp"
#include "platform/testing/temp_dir.hpp"

namespace pb {
namespace {

using namespace pb::testing;

constexpr uint64_t kFirst = kNow + 10;

// Every term and record rule at its boundary: (change to valid terms or ledger) → the text.
TEST(StorageRequestOpen, TermsAndRecordBoundaries) {
  using Edit = std::function<void(LeaseLedger&, se::Lease&)>;
  // Signs the record over the terms as they stand, with the creator flag set. It has to follow any
  // change to a field the record covers, or the row would fail on the record and not on its own
  // rule.
  const auto resign = [](LeaseLedger& l, se::Lease& t) { l.sign_record(t, true); };
  // Moves the epoch so that it ends at the very second the lease ends, then signs again. With
  // first = kNow + 10 and 4 rounds of 60 s, both end at kNow + 250. Rows that change first, period
  // or rounds need this, since a lease that ends before its epoch is refused with a different
  // text. The period is widened to 64 bits before it is multiplied.
  const auto fit_epoch = [&](LeaseLedger& l, se::Lease& t) {
    t.epoch_start = t.first + uint64_t{t.period} * t.rounds - 86'400ull * t.epoch_days;
    resign(l, t);
  };
  // Each row starts from terms that pass and applies one edit. The text is the exact refusal
  // expected, and an empty one means the lease must open.
  const struct {
    const char* name;
    Edit edit;
    std::string text;
  } cases[] = {
      {"valid", [](LeaseLedger&, se::Lease&) {}, ""},
      {"first one second after the clock",
       [&](LeaseLedger& l, se::Lease& t) {
         t.first = kNow + 1;
         fit_epoch(l, t);
       },
       ""},
      {"first at the clock",
       [&](LeaseLedger& l, se::Lease& t) {
         // The start must lie strictly after the clock: the row above passes at kNow + 1, and this
         // one is refused at kNow.
         t.first = kNow;
         fit_epoch(l, t);
       },
       "invalid storage terms"},
      {"a clock that never moved", [](LeaseLedger& l, se::Lease&) { l.time = 0; }, "invalid storage terms"},
      {"the provider is the uploader", [](LeaseLedger& l, se::Lease& t) { t.provider = l.owner.public_key(); },
       "invalid storage terms"},
      {"period 1",
       [&](LeaseLedger& l, se::Lease& t) {
         t.period = 1;
         fit_epoch(l, t);
       },
       "invalid storage terms"},
      {"period 2",
       [&](LeaseLedger& l, se::Lease& t) {
         t.period = 2;
         fit_epoch(l, t);
       },
       ""},
      {"period 604,801",
       [&](LeaseLedger& l, se::Lease& t) {
         // One second more than seven days: 7 × 86,400 = 604,800.
         t.period = 604'801;
         fit_epoch(l, t);
       },
       "invalid storage terms"},
      {"no rounds",
       [&](LeaseLedger& l, se::Lease& t) {
         t.rounds = 0;
         fit_epoch(l, t);
       },
       "invalid storage terms"},
      {"64 rounds",
       [&](LeaseLedger& l, se::Lease& t) {
         // The largest round count that passes; the next row, with 65, is refused.
         t.rounds = 64;
         fit_epoch(l, t);
       },
       ""},
      {"65 rounds",
       [&](LeaseLedger& l, se::Lease& t) {
         t.rounds = 65;
         fit_epoch(l, t);
       },
       "invalid storage terms"},
      {"an empty object", [](LeaseLedger&, se::Lease& t) { t.bytes = 0; }, "invalid storage terms"},
      {"8,192 bytes", [](LeaseLedger&, se::Lease& t) { t.bytes = 8'192; }, ""},
      {"8,193 bytes", [](LeaseLedger&, se::Lease& t) { t.bytes = 8'193; }, "invalid storage terms"},
      {"no deposit", [](LeaseLedger&, se::Lease& t) { t.deposit = 0; }, "invalid storage terms"},
      {"an epoch of 0 days", [](LeaseLedger&, se::Lease& t) { t.epoch_days = 0; }, "invalid signed storage record"},
      {"an epoch of 91 days", [](LeaseLedger&, se::Lease& t) { t.epoch_days = 91; }, "invalid signed storage record"},
      {"an epoch end that overflows", [](LeaseLedger&, se::Lease& t) { t.epoch_start = UINT64_MAX - 86'399; },
       "invalid signed storage record"},
      {"the lease ends a second before the epoch",
       [&](LeaseLedger& l, se::Lease& t) {
         // The epoch now ends one second after the lease does. Signing again keeps the record in
         // step with the terms, which leaves the uncovered last second as the reason for refusal.
         t.epoch_start += 1;
         resign(l, t);
       },
       "invalid signed storage record"},
      {"a record of 642 hex digits", [](LeaseLedger&, se::Lease& t) { t.record = std::string(642, '0'); },
       "invalid signed storage record"},
      {"a record that is not hex", [](LeaseLedger&, se::Lease& t) { t.record[0] = 'g'; },
       "invalid signed storage record"},
      {"a record signed by the provider", [](LeaseLedger& l, se::Lease& t) { l.sign_record(t, true, &l.provider); },
       "invalid signed storage record"},
      {"a record of another pointer",
       [](LeaseLedger& l, se::Lease& t) {
         // The record is signed while the terms name one pointer, and the terms are then given
         // another. The signature itself is sound, so the mismatch between record and terms is
         // what must be caught. The next row does the same with the epoch.
         t.pointer = filled<32>(0x71);
         l.sign_record(t, true);
         t.pointer = filled<32>(0x70);
       },
       "invalid signed storage record"},
      {"a record of another epoch",
       [](LeaseLedger& l, se::Lease& t) {
         t.epoch = 8;
         l.sign_record(t, true);
         t.epoch = 7;
       },
       "invalid signed storage record"},
      {"a record of another network",
       [](LeaseLedger& l, se::Lease& t) {
         // The record is built by hand because sign_record is given no network here. The pointer,
         // epoch, lease end and link stay those of the terms, and the last argument alone differs.
         t.record = l.record_hex(l.owner, t.pointer, t.epoch, kFirst + 240, true, t.previous, filled<32>(2));
       },
       "invalid signed storage record"},
      {"a record that links to a predecessor, without renewing",
       [](LeaseLedger& l, se::Lease& t) {
         // The link is set before signing, so record and terms agree on it. What is refused is a
         // link in a request that names no lease to renew.
         t.previous = filled<32>(3);
         l.sign_record(t, true);
       },
       "unlinked storage record"},
      {"no uploader account",
       [](LeaseLedger& l, se::Lease&) {
         // The row is deleted directly from the table, since the fixture has already created and
         // funded both accounts.
         auto st = l.c.prepare("DELETE FROM accounts WHERE public=?1").value();
         PB_CHECK(st.bind_blob(1, l.owner.public_key()) && st.run(), "delete");
       },
       "unknown uploader"},
      {"no provider account",
       [](LeaseLedger& l, se::Lease&) {
         auto st = l.c.prepare("DELETE FROM accounts WHERE public=?1").value();
         PB_CHECK(st.bind_blob(1, l.provider.public_key()) && st.run(), "delete");
       },
       "unknown provider"},
      {"the uploader one unit short of the rent",
       [](LeaseLedger& l, se::Lease&) { PB_CHECK(store_account(l.c, l.owner.public_key(), 479, 0).has_value(), ""); },
       "storage funding or sequence rejected"},
      {"the uploader holds the rent exactly",
       [](LeaseLedger& l, se::Lease&) { PB_CHECK(store_account(l.c, l.owner.public_key(), 480, 0).has_value(), ""); },
       ""},
      {"the provider one unit short of the deposit",
       [](LeaseLedger& l, se::Lease&) {
         // The deposit is 1,000, so a balance of 999 falls one short. The uploader rows above do
         // the same around the rent for the whole lease, 4 × 120 = 480, which is taken in full at
         // opening.
         PB_CHECK(store_account(l.c, l.provider.public_key(), 999, 0).has_value(), "");
       },
       "storage funding or sequence rejected"},
      {"an owner nonce one below the account's",
       [](LeaseLedger& l, se::Lease&) {
         // The terms were built before this edit and still carry nonce 0, while the account now
         // stands at 1. The large balance rules out a lack of funds.
         PB_CHECK(store_account(l.c, l.owner.public_key(), 1'000'000, 1).has_value(), "");
       },
       "storage funding or sequence rejected"},
      {"a wrong provider nonce", [](LeaseLedger&, se::Lease& t) { t.provider_nonce = 1; },
       "storage funding or sequence rejected"},
      {"nonces at the top of the range",
       [](LeaseLedger& l, se::Lease& t) {
         // Account and request agree on the nonce, but an open raises it by one and there is no
         // value above UINT64_MAX, so the request must be refused and not wrap to 0.
         PB_CHECK(store_account(l.c, l.owner.public_key(), 1'000'000, UINT64_MAX).has_value(), "");
         t.owner_nonce = UINT64_MAX;
       },
       "storage funding or sequence rejected"},
  };
  // A fresh ledger for each row keeps the edits apart. The edit runs after the block, so a row may
  // overrule the clock or the accounts, and before the request is built, so that the request
  // carries the edited terms.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeaseLedger l;
    l.block(kNow);
    se::Lease t = l.terms();
    c.edit(l, t);
    // Counted after the edit, because some rows rewrite or delete accounts and so change the total
    // themselves. From here on the request may move coins between accounts and leases but not
    // create or destroy them.
    const uint128 coins = l.coins();
    const Bytes raw = l.open_request(t);
    // The dry run comes first and must give the same answer as the real submission. If it left a
    // trace, such as a raised nonce, the submission of the same bytes would fail.
    EXPECT_EQ(l.dry_run(raw), c.text);
    EXPECT_EQ(l.submit(raw), c.text);
    EXPECT_EQ(count_leases(l.c).value(), c.text.empty() ? 1u : 0u);
    EXPECT_EQ(l.coins(), coins);
  }
}

// A successful open: the lease record, the money moved, both nonces raised; the same bytes again
// are refused.
TEST(StorageRequestOpen, NewLeaseAndReplay) {
  LeaseLedger l;
  l.block(kNow);
  const se::Lease t = l.terms();
  const Bytes raw = l.open_request(t);
  ASSERT_EQ(l.submit(raw), "");
  const Hash32 id = LeaseLedger::request_id(raw);
  const Live lease = load_lease(l.c, id).value().value();
  // Fields not set below keep their defaults, so the comparison also checks that a new lease has
  // no successor and no proved round.
  Live want;
  want.owner = l.owner.public_key();
  want.provider = l.provider.public_key();
  want.pointer = t.pointer;
  want.root = t.root;
  want.bytes = 1'025;
  want.expires = kFirst + 240;
  want.period = 60;
  want.rounds = 4;
  want.rent = 120;
  // The rent of all rounds is held from the start: 4 × 120 = 480.
  want.held = 480;
  want.deposit = 1'000;
  want.due = kFirst;
  want.creator = true;
  want.epoch = 7;
  // The link is the hash of the decoded record bytes, not of their hex text. A renewal has to
  // quote this value as its previous link.
  want.record_link = blake3(*from_hex(t.record));
  EXPECT_EQ(lease, want);
  EXPECT_EQ(l.account(l.owner.public_key()), (AccountState{1'000'000'000 - 480, 1}));
  EXPECT_EQ(l.account(l.provider.public_key()), (AccountState{1'000'000'000 - 1'000, 1}));
  EXPECT_EQ(l.hasher.finalize(), effects_of({l.s_record(id)}));
  // Both accounts now stand at nonce 1 while the bytes still carry 0. Both can still afford the
  // lease, so the nonces are what stops the replay.
  EXPECT_EQ(l.submit(raw), "storage funding or sequence rejected");
  EXPECT_EQ(l.coins(), l.supply);
  // A record without the creator flag opens a lease that cannot be renewed.
  se::Lease plain = l.terms();
  l.sign_record(plain, false);
  EXPECT_FALSE(load_lease(l.c, l.open_lease(plain)).value()->creator);
}

TEST(StorageRequestOpen, CapacityOf256Leases) {
  LeaseLedger l;
  l.block(kNow);
  Live filler;
  // Due far beyond the clock, so the fillers are not due while the two opens run.
  filler.due = kNow + 1'000'000;
  // Stored directly, without requests, so no account pays for them. The keys are filled with 0 to
  // 254 and are therefore distinct. The bound has to fit the 8-bit counter: with i < 256 the loop
  // would never end.
  for (uint8_t i = 0; i < 255; ++i) ASSERT_TRUE(store_lease(l.c, filled<32>(i), filler, l.hasher).has_value());
  EXPECT_EQ(l.submit(l.open_request(l.terms())), "");
  EXPECT_EQ(count_leases(l.c).value(), 256u);
  // The terms are built anew because the open above raised both nonces. The ledger now holds 256
  // leases, so this would be the 257th.
  EXPECT_EQ(l.submit(l.open_request(l.terms())), "private storage capacity reached");
}

// A lease of epoch 7 (4 × 60 s) renewed before it ends by one of epoch 8 that starts when it
// expires and lasts the next day (4 × 21,600 s).
TEST(StorageRequestOpen, Renewal) {
  LeaseLedger l;
  l.block(kNow);
  const se::Lease first_terms = l.terms();
  const Hash32 old_id = l.open_lease(first_terms);
  const Live old = load_lease(l.c, old_id).value().value();
  // Builds terms that renew the old lease correctly, unless edit spoils one of them. The edit
  // comes before the signature, so a refusal stems from the broken renewal rule and not from a
  // record that disagrees with its terms.
  const auto renewal = [&](std::function<void(se::Lease&)> edit = {}, bool creator = true) {
    se::Lease t = l.terms(1'025, 21'600, 4);
    t.first = old.expires;
    t.epoch_start = old.expires;
    t.epoch = 8;
    t.previous = old.record_link;
    if (edit) edit(t);
    l.sign_record(t, creator);
    return t;
  };
  l.block(kNow + 100);  // the old lease runs; its record's window has begun, the new one's has not
  // All the terms are built here, before any of them is submitted. That works because a refused
  // request raises no nonce, so the later rows remain current. The gap row moves first and
  // epoch_start together, which keeps the new lease covering its own epoch.
  const struct {
    const char* name;
    se::Lease terms;
    std::optional<Hash32> renews;
    std::string text;
  } refusals[] = {
      {"an unknown predecessor", renewal(), filled<32>(0x42), "missing creator record"},
      {"a record without the creator flag", renewal({}, false), old_id, "invalid creator renewal"},
      {"a skipped epoch", renewal([](se::Lease& t) { t.epoch = 9; }), old_id, "invalid creator renewal"},
      {"another object", renewal([](se::Lease& t) { t.root = filled<32>(1); }), old_id, "invalid creator renewal"},
      {"another pointer", renewal([](se::Lease& t) { t.pointer = filled<32>(1); }), old_id, "invalid creator renewal"},
      {"a gap after the old lease", renewal([&](se::Lease& t) { t.first = t.epoch_start = old.expires + 1; }), old_id,
       "invalid creator renewal"},
      {"a link to another record", renewal([](se::Lease& t) { t.previous = filled<32>(1); }), old_id,
       "invalid creator renewal"},
      {"no link at all", renewal([](se::Lease& t) { t.previous = Hash32{}; }), old_id, "invalid creator renewal"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(l.submit(l.open_request(r.terms, r.renews)), r.text);
  }
  // Another uploader may not renew O's lease.
  {
    SigningKey stranger = SigningKey::from_seed(filled<32>(9));
    l.fund(stranger.public_key(), 1'000'000);
    // The fixture takes the uploader from l.owner, so swapping the key makes the terms, the record
    // and the request all the stranger's. The link and the predecessor still point to the first
    // owner's lease. The key is swapped back below for the successful renewal.
    std::swap(l.owner, stranger);
    const se::Lease theirs = renewal();
    EXPECT_EQ(l.submit(l.open_request(theirs, old_id)), "invalid creator renewal");
    std::swap(l.owner, stranger);
  }

  const se::Lease t = renewal();
  const Bytes raw = l.open_request(t, old_id);
  // Drops the effects of the first open and of the block, leaving those of the renewal alone.
  // Renewal writes two leases: the old one gains its successor, and the new one is created.
  l.hasher = EffectsHasher();
  ASSERT_EQ(l.submit(raw), "");
  const Hash32 new_id = LeaseLedger::request_id(raw);
  EXPECT_EQ(load_lease(l.c, old_id).value()->successor, new_id);
  EXPECT_EQ(load_lease(l.c, new_id).value()->epoch, 8u);
  EXPECT_EQ(l.hasher.finalize(), effects_of({l.s_record(old_id), l.s_record(new_id)}));  // the predecessor's S first
  EXPECT_EQ(l.submit(l.open_request(renewal(), old_id)), "invalid creator renewal");     // renewed already

  // Once the old lease has expired (the clock at its end, before the pass removes it), it cannot be
  // renewed either.
  LeaseLedger late;
  late.block(kNow);
  const Hash32 late_id = late.open_lease(late.terms());
  const Live late_old = load_lease(late.c, late_id).value().value();
  // Sets the clock directly instead of running a block, so the expired lease is still stored when
  // the renewal looks for it.
  late.time = late_old.expires;
  se::Lease lt = late.terms(1'025, 21'600, 4);
  // The start must be later than the clock, which already stands at the old end, so starting
  // exactly there would break the rule on terms. Moving the epoch along with it keeps the new
  // lease covering its epoch.
  lt.first = lt.epoch_start = late_old.expires + 10;
  lt.epoch = 8;
  lt.previous = late_old.record_link;
  late.sign_record(lt, true);
  EXPECT_EQ(late.submit(late.open_request(lt, late_id)), "invalid creator renewal");
}

// The parts of the honest proof of the lease's current round.
struct ProofParts {
  uint16_t round = 0;
  Hash32 seed{};
  std::string chunk;
  std::vector<Hash32> siblings;
};
// Works out the challenged chunk as the provider would, from the seed, lease id, round, provider
// key and object size. The lease must exist and already have a seed, because both are dereferenced
// without a check.
ProofParts honest_parts(LeaseLedger& l, const Hash32& id) {
  const Live lease = load_lease(l.c, id).value().value();
  const Bytes obj = lease_object(lease.bytes);
  const auto index =
      static_cast<uint32_t>(*lease_challenge_chunk(*lease.seed, id, lease.round, l.provider.public_key(), lease.bytes));
  // Chunks are 256 bytes and the last may be shorter. An object of 1,025 bytes has chunks 0 to 4,
  // and chunk 4 starts at 1,024 and holds a single byte, hence the min below.
  const size_t off = size_t{index} * 256;
  return {lease.round, *lease.seed, to_hex(ByteView(obj).subspan(off, std::min<size_t>(256, obj.size() - off))),
          ChunkTree::build(obj).value().proof(index)};
}

TEST(StorageRequestProof, Table) {
  // Each row receives the correct parts by value and may spoil one before it builds the request.
  // It may also act on the ledger, by moving the clock or by submitting a proof first.
  const struct {
    const char* name;
    std::function<Bytes(LeaseLedger&, const Hash32&, ProofParts)> request;
    std::string text;
  } cases[] = {
      {"honest",
       [](LeaseLedger& l, const Hash32& id, ProofParts p) {
         return l.proof_request(id, p.round, p.seed, p.chunk, p.siblings);
       },
       ""},
      {"upper-case chunk text",
       [](LeaseLedger& l, const Hash32& id, ProofParts p) {
         // Hex digits are accepted in either case. The cast to unsigned char is needed because
         // toupper is undefined for negative values other than EOF.
         for (char& ch : p.chunk) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return l.proof_request(id, p.round, p.seed, p.chunk, p.siblings);
       },
       ""},
      {"an unknown lease",
       [](LeaseLedger& l, const Hash32&, ProofParts p) {
         return l.proof_request(filled<32>(0x42), p.round, p.seed, p.chunk, p.siblings);
       },
       "unknown or expired storage record"},
      {"by the uploader",
       [](LeaseLedger& l, const Hash32& id, ProofParts p) {
         return l.proof_request(id, p.round, p.seed, p.chunk, p.siblings, &l.owner);
       },
       "inactive, duplicate or stale proof"},
      {"for the next round",
       [](LeaseLedger& l, const Hash32& id, ProofParts p) {
         // Round 1 exists in this lease of two rounds, but round 0 is still the current one, so a
         // proof cannot be given ahead of time.
         return l.proof_request(id, 1, p.seed, p.chunk, p.siblings);
       },
       "inactive, duplicate or stale proof"},
      {"for a round past the lease",
       [](LeaseLedger& l, const Hash32& id, ProofParts p) {
         return l.proof_request(id, 2, p.seed, p.chunk, p.siblings);
       },
       "inactive, duplicate or stale proof"},
      {"with another seed",
       [](LeaseLedger& l, const Hash32& id, ProofParts p) {
         return l.proof_request(id, p.round, filled<32>(3), p.chunk, p.siblings);
       },
       "inactive, duplicate or stale proof"},
      {"at the round's due second",
       [](LeaseLedger& l, const Hash32& id, ProofParts p) {
         // Round 0 runs from kFirst to kFirst + 60, and its end is exclusive: a proof at the due
         // second is already late.
         l.time = kFirst + 60;
         return l.proof_request(id, p.round, p.seed, p.chunk, p.siblings);
       },
       "inactive, duplicate or stale proof"},
      {"a second time",
       [](LeaseLedger& l, const Hash32& id, ProofParts p) {
         // The first proof is submitted for real while the request is being built, so the loop
         // below sees the same bytes for the second time.
         const Bytes raw = l.proof_request(id, p.round, p.seed, p.chunk, p.siblings);
         PB_CHECK(l.submit(raw).empty(), "first proof");
         return raw;
       },
       "inactive, duplicate or stale proof"},
      {"chunk text of odd length",
       [](LeaseLedger& l, const Hash32& id, ProofParts p) {
         p.chunk.pop_back();
         return l.proof_request(id, p.round, p.seed, p.chunk, p.siblings);
       },
       "piece proof failed"},
      {"a changed chunk byte",
       [](LeaseLedger& l, const Hash32& id, ProofParts p) {
         // Swaps one hex digit for another, so the text still decodes and has the right length,
         // and the failure comes from the hash path.
         p.chunk[0] = p.chunk[0] == '0' ? '1' : '0';
         return l.proof_request(id, p.round, p.seed, p.chunk, p.siblings);
       },
       "piece proof failed"},
      {"a sibling missing",
       [](LeaseLedger& l, const Hash32& id, ProofParts p) {
         p.siblings.pop_back();
         return l.proof_request(id, p.round, p.seed, p.chunk, p.siblings);
       },
       "piece proof failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeaseLedger l;
    l.block(kNow);
    const Hash32 id = l.open_lease(l.terms(1'025, 60, 2, 50));
    // The block at the first due time gives round 0 its seed, without which honest_parts has
    // nothing to work from. The clock then moves 5 s into the round.
    l.block(kFirst);
    l.time = kFirst + 5;
    const Bytes raw = c.request(l, id, honest_parts(l, id));
    // Read after the request is built, because the row that proves twice has already set the flag.
    // A refused proof must leave it as it was, not clear it. The hasher is replaced at this point
    // for the same reason.
    const bool proved_before = load_lease(l.c, id).value()->proved;
    l.hasher = EffectsHasher();
    EXPECT_EQ(l.dry_run(raw), c.text);
    EXPECT_EQ(l.submit(raw), c.text);
    EXPECT_EQ(load_lease(l.c, id).value()->proved, proved_before || c.text.empty());
    EXPECT_EQ(l.hasher.finalize(), c.text.empty() ? effects_of({l.s_record(id)}) : effects_of({}));
  }
  // Before the first round has a seed there is nothing to prove.
  LeaseLedger l;
  l.block(kNow);
  const Hash32 id = l.open_lease(l.terms(1'025, 60, 2, 50));
  // The parts are written by hand because honest_parts would dereference a seed that the lease
  // does not have yet.
  EXPECT_EQ(l.submit(l.proof_request(id, 0, Hash32{}, "00", {})), "inactive, duplicate or stale proof");
}

TEST(StorageRequestCancel, RefusalsAndAProvedRound) {
  LeaseLedger l;
  l.block(kNow);
  const Hash32 id = l.open_lease(l.terms(1'025, 60, 2, 50));
  l.block(kFirst);
  ASSERT_EQ(l.submit(l.honest_proof(id)), "");
  const SigningKey stranger = SigningKey::from_seed(filled<32>(9));
  EXPECT_EQ(l.submit(l.cancel_request(filled<32>(0x42), 1)), "unknown or expired storage record");
  // The stranger has no account, so it fails on that before ownership matters. The provider in the
  // next line does have one and is refused as a party who may not cancel.
  EXPECT_EQ(l.submit(l.cancel_request(id, 0, &stranger)), "unknown uploader");
  EXPECT_EQ(l.submit(l.cancel_request(id, 1, &l.provider)), "invalid cancellation");
  EXPECT_EQ(l.submit(l.cancel_request(id, 0)), "invalid cancellation");  // the open used nonce 0
  // The owner's account stands at nonce 1 after the open, so a nonce ahead of it is refused just
  // like one already used.
  EXPECT_EQ(l.submit(l.cancel_request(id, 2)), "invalid cancellation");

  // Taken after the open, so the rent of 240 and the deposit of 50 have already left the accounts,
  // and the sums below count what comes back.
  const uint64_t owner = l.balance(l.owner.public_key()), provider = l.balance(l.provider.public_key());
  const Bytes cancel = l.cancel_request(id, 1);
  EXPECT_EQ(l.dry_run(cancel), "");
  l.hasher = EffectsHasher();
  ASSERT_EQ(l.submit(cancel), "");
  // The proved round pays the provider (R) before the rest comes back (X).
  EXPECT_EQ(l.hasher.finalize(), effects_of({r_record(id, 0, true, 0), x_record(id, 120, 50)}));
  EXPECT_EQ(l.account(l.owner.public_key()), (AccountState{owner + 120, 2}));
  EXPECT_EQ(l.balance(l.provider.public_key()), provider + 120 + 50);
  EXPECT_FALSE(load_lease(l.c, id).value().has_value());
  EXPECT_EQ(l.coins(), l.supply);
  // The lease is gone after the first cancellation, so the replay fails on the lookup.
  EXPECT_EQ(l.submit(cancel), "unknown or expired storage record");

  // An unproved round is simply refunded with everything else.
  const Hash32 second = l.open_lease(l.terms(100, 60, 2, 7));
  l.hasher = EffectsHasher();
  // Nonce 3, because the first open, its cancellation and the second open used 0, 1 and 2. Here
  // 100 bytes cost 60 a round, so the two rounds return 120 and the provider gets its deposit of
  // 7.
  ASSERT_EQ(l.submit(l.cancel_request(second, 3)), "");
  EXPECT_EQ(l.hasher.finalize(), effects_of({x_record(second, 120, 7)}));
}

// A cancellation pays the owner the 120 of the unrun round and the provider its proved round's 120
// and the deposit of 50. A party that cannot take its payment below 2^64 refuses the cancellation,
// in admission too, and nothing is written; with exactly enough room both end at the top.
TEST(StorageRequestCancel, PaymentsPastTheTopAreRefused) {
  // Room is what each balance lacks to UINT64_MAX. The provider needs 120 + 50 = 170 in all, so
  // 169 has space for either payment alone but not for both.
  const struct {
    uint64_t owner_room, provider_room;
    const char* outcome;
  } cases[] = {
      {120, 170, ""},
      {119, 170, "recipient balance overflow"},
      {120, 169, "recipient balance overflow"},
      {0, 0, "recipient balance overflow"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.owner_room << " " << k.provider_room);
    LeaseLedger l;
    l.block(kNow);
    const Hash32 id = l.open_lease(l.terms(1'025, 60, 2, 50));
    l.block(kFirst);
    ASSERT_EQ(l.submit(l.honest_proof(id)), "");
    const Key32 owner = l.owner.public_key(), provider = l.provider.public_key();
    // Set after the proof, when the cancellation is the one payment still to come. With room 120
    // the owner ends at exactly UINT64_MAX.
    l.set_balance(owner, UINT64_MAX - k.owner_room);
    l.set_balance(provider, UINT64_MAX - k.provider_room);
    const Live lease = load_lease(l.c, id).value().value();
    const AccountState owner_before = l.account(owner), provider_before = l.account(provider);

    const Bytes cancel = l.cancel_request(id, 1);
    EXPECT_EQ(l.dry_run(cancel), k.outcome);
    l.hasher = EffectsHasher();
    EXPECT_EQ(l.submit(cancel), k.outcome);
    // Two balances near the top add up to more than 64 bits can hold, so the total is compared in
    // 128 bits.
    EXPECT_EQ(l.coins(), l.supply);
    if (*k.outcome == '\0') {
      EXPECT_EQ(l.account(owner), (AccountState{UINT64_MAX, owner_before.nonce + 1}));
      EXPECT_EQ(l.balance(provider), UINT64_MAX);
      continue;
    }
    EXPECT_EQ(l.hasher.finalize(), effects_of({}));
    EXPECT_EQ(load_lease(l.c, id).value(), lease);
    // An account compares by balance and nonce, so a refused cancellation must not use up the
    // nonce either. The party that did have room must not have been paid.
    EXPECT_EQ(l.account(owner), owner_before);
    EXPECT_EQ(l.account(provider), provider_before);
  }
}

// Reads the whole file in binary mode, so no byte is translated. A file that cannot be opened
// yields an empty string.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Admission's dry runs of every kind of request, passing and refused, change nothing on disk.
TEST(StorageRequestDryRun, LeavesTheDatabaseFileUnchanged) {
  // Declared before the ledger so that it is destroyed after it, once the database is closed.
  TempDir dir;
  LeaseLedger l(dir.file("ledger.sqlite3"));
  l.block(kNow);
  const Hash32 id = l.open_lease(l.terms(1'025, 60, 2, 50));
  l.block(kFirst);
  // SQLite in write-ahead mode puts changes into the -wal file first, so the main file alone would
  // not reveal a write. Both are read after the setup and before the first dry run.
  const std::string db = file_bytes(dir.file("ledger.sqlite3")), wal = file_bytes(dir.file("ledger.sqlite3-wal"));
  const Hash32 effects = l.hasher.finalize();
  se::Lease renewal = l.terms();
  EXPECT_EQ(l.dry_run(l.open_request(l.terms())), "");
  // These terms carry no link to the running lease, so naming it as predecessor gets them refused.
  EXPECT_EQ(l.dry_run(l.open_request(renewal, id)), "invalid creator renewal");
  EXPECT_EQ(l.dry_run(l.honest_proof(id)), "");
  EXPECT_EQ(l.dry_run(l.cancel_request(id, 1)), "");
  EXPECT_EQ(l.dry_run(Bytes{'Z', 'S', 'T', '1', '{'}), "invalid storage signature or encoding");
  EXPECT_EQ(file_bytes(dir.file("ledger.sqlite3")), db);
  EXPECT_EQ(file_bytes(dir.file("ledger.sqlite3-wal")), wal);
  EXPECT_EQ(l.hasher.finalize(), effects);
  EXPECT_EQ(load_lease(l.c, id).value()->proved, false);
  // The dry runs above included a passing proof and a passing cancellation. Had either one stuck,
  // the round would already be proved or the lease gone, and this proof would be refused.
  EXPECT_EQ(l.submit(l.honest_proof(id)), "");  // and the real one still passes
}

}  // namespace
}  // namespace pb
