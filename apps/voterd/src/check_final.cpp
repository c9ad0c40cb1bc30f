/*
 * Turns the service's JSON replies into typed keys, blocks and certificates, then walks upward
 * from the requested height until one certificate settles the answer. The readers in the unnamed
 * namespace reject a reply at the first field that is absent or malformed, so the loop in
 * check_final works on complete values. Two things last from round to round: the schedule with its
 * key table, fixed before the first block is fetched, and the previous block's recomputed hash. A
 * failure ends the walk at once.
 */
#include "voterd/check_final.hpp"

#include <fmt/format.h>

#include <limits>

#include "agreement/block.hpp"
#include "agreement/certificate.hpp"
#include "agreement/committee.hpp"
#include "common/ed25519.hpp"
#include "common/encoding.hpp"
#include "common/hash.hpp"
#include "platform/files.hpp"
#include "voter/peers.hpp"

namespace pb {
namespace {

// Ids are kept in 16 bits, so values are compared with this bound before each narrowing cast;
// 65536 would otherwise turn into 0.
constexpr uint64_t kMaxVoterId = std::numeric_limits<uint16_t>::max();

const JsonValue* member(const JsonValue& v, std::string_view name) { return v.is_object() ? v.find(name) : nullptr; }

std::optional<uint64_t> u64_member(const JsonValue& v, std::string_view name) {
  const JsonValue* m = member(v, name);
  if (!m) return std::nullopt;
  return m->as_u64();
}

std::optional<Hash32> hex32_member(const JsonValue& v, std::string_view name) {
  const JsonValue* m = member(v, name);
  if (!m || !m->is_string()) return std::nullopt;
  return hex32_any_case(m->text);
}

// No id is read from the reply, so a key's place in the voters array is all that ties it to a
// voter.
struct ServedCommittee {
  KeyTable keys;
  Hash32 chain{};
};

Result<ServedCommittee> read_committee(const JsonValue& result, const std::optional<Hash32>& expected_chain) {
  const JsonValue* voters = member(result, "voters");
  if (!voters || !voters->is_array() || voters->items.empty()) return fail("no voters");
  if (voters->items.size() > kMaxVoterId) return fail("owned_committee: more than 65535 voters");
  ServedCommittee c;
  c.keys.reserve(voters->items.size());
  for (const JsonValue& voter : voters->items) {
    auto key = hex32_member(voter, "ed25519");
    // One bad key rejects the whole committee, because skipping it would shift the later keys to
    // other places.
    if (!key || !ed25519_is_point(*key)) return fail("bad voter key");
    c.keys.push_back(*key);
  }
  auto chain = hex32_member(result, "chain");
  if (!chain) return fail("owned_committee: no chain name");
  if (expected_chain && *chain != *expected_chain)
    return fail(fmt::format("the bank serves chain {}, not the one expected", hex32(*chain)));
  c.chain = *chain;
  return c;
}

// The block's fields in the order their failures are reported.
Result<Block> read_block(const JsonValue& b, uint64_t h) {
  Block block;
  const JsonValue* txs = member(b, "txs");
  if (!txs || !txs->is_array()) return fail("txs");
  block.txs.reserve(txs->items.size());
  for (const JsonValue& tx : txs->items) {
    std::optional<Bytes> bytes;
    if (tx.is_string()) bytes = from_hex(tx.text);
    if (!bytes) return fail("bad tx hex");
    block.txs.push_back(std::move(*bytes));
  }
  auto iteration = u64_member(b, "iteration");
  if (!iteration) return fail(fmt::format("block {}: missing iteration", h));
  block.iteration = *iteration;
  auto parent = hex32_member(b, "parent");
  if (!parent) return fail("parent");
  block.parent = *parent;
  auto proposer = u64_member(b, "proposer");
  if (!proposer || *proposer > kMaxVoterId) return fail(fmt::format("block {}: missing proposer", h));
  block.proposer = static_cast<uint16_t>(*proposer);
  auto time = u64_member(b, "time");
  if (!time) return fail(fmt::format("block {}: missing time", h));
  block.time = *time;
  return block;
}

// Entries [voter, 128 hex digits]; members after the second are not read.
std::optional<std::vector<CertificateEntry>> read_entries(const JsonValue* list) {
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<CertificateEntry> out;
  out.reserve(list->items.size());
  for (const JsonValue& e : list->items) {
    if (!e.is_array() || e.items.size() < 2) return std::nullopt;
    auto voter = e.items[0].as_u64();
    // 128 digits decode to 64 bytes, and the copy below takes its length from the decoded bytes,
    // so the length must be settled before it.
    if (!voter || *voter > kMaxVoterId || !e.items[1].is_string() || e.items[1].text.size() != 128) return std::nullopt;
    auto sig = from_hex(e.items[1].text);
    if (!sig) return std::nullopt;
    CertificateEntry entry;
    entry.voter = static_cast<uint16_t>(*voter);
    std::copy(sig->begin(), sig->end(), entry.signature.begin());
    out.push_back(entry);
  }
  return out;
}

// Empty lists pass here; whether the signatures suffice is left to certificate_proves.
Result<Certificate> read_certificate(const JsonValue& c) {
  Certificate cert;
  auto votes = read_entries(member(c, "votes"));
  if (!votes) return fail("certificate votes");
  auto finals = read_entries(member(c, "finals"));
  if (!finals) return fail("certificate finals");
  auto iteration = u64_member(c, "iteration");
  if (!iteration) return fail("certificate iteration");
  cert.iteration = *iteration;
  cert.votes = std::move(*votes);
  cert.finals = std::move(*finals);
  return cert;
}

}  // namespace

Result<std::string> check_final(const CheckFinalCommand& command, const RpcLimits& limits) {
  std::optional<Hash32> expected_chain;
  if (command.genesis_path) {
    auto genesis = read_file(*command.genesis_path);
    if (!genesis) return fail(fmt::format("reading {}: {}", *command.genesis_path, genesis.error().text()));
    // The hash covers the file's raw bytes, so even a changed line end names another chain.
    expected_chain = sha256(*genesis);
  }

  JsonValue committee_reply = PB_TRY(rpc_call(command.address, "owned_committee", "{}", limits));
  ServedCommittee committee = PB_TRY(read_committee(committee_reply, expected_chain));
  CommitteeSchedule schedule = single_committee_schedule(static_cast<uint16_t>(committee.keys.size()), 0);
  schedule.chain_id = committee.chain;

  std::optional<Hash32> previous;
  // With height 5 and the first certificate at 7, the rounds check that block 6 names 5 as its
  // parent and 7 names 6, and the result reads "final: block 5 is proven by the certificate at
  // height 7".
  for (uint64_t h = command.height;; ++h) {
    JsonValue b = PB_TRY(rpc_call(command.address, "owned_block", fmt::format(R"({{"height":{}}})", h), limits));
    if (b.is_null()) return fail(fmt::format("no block at height {} yet", h));

    Block block = PB_TRY(read_block(b, h));
    Hash32 hash = block_hash(block);
    // Compared as text with the lower-case digits of hex32, so an upper-case stored hash fails,
    // although the parent may use either case.
    const JsonValue* stored = member(b, "hash");
    if (!stored || !stored->is_string() || stored->text != hex32(hash))
      return fail(fmt::format("block {}: stored hash does not match its fields", h));
    // The first round has no predecessor, so its parent goes unchecked; in later rounds h is above
    // the starting height, so h - 1 cannot wrap.
    if (previous && block.parent != *previous) return fail(fmt::format("block {}: parent is not block {}", h, h - 1));

    const JsonValue* cert_value = member(b, "certificate");
    if (!cert_value || !cert_value->is_object()) {
      // Without this stop, ++h would wrap to 0 and the walk would go on from the bottom.
      if (h == std::numeric_limits<uint64_t>::max())
        return fail(fmt::format("block {}: no certificate up to the last possible height", h));
      previous = hash;
      continue;
    }
    Certificate cert = PB_TRY(read_certificate(*cert_value));
    if (cert.iteration != block.iteration)
      return fail(fmt::format("block {}: certificate is for another iteration", h));
    // The certificate is tested against the recomputed hash, not the served text; through the
    // parent hashes it also covers the blocks walked before this one.
    if (!certificate_proves(schedule, committee.keys, cert, hash))
      return fail(fmt::format("block {}: certificate does not check", h));
    return fmt::format("final: block {} is proven by the certificate at height {}", command.height, h);
  }
}

}  // namespace pb
