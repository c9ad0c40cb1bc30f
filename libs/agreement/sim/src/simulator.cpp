#include "agreement/sim/simulator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <set>
#include <tuple>

#include "agreement/engine.hpp"
#include "agreement/sim/checker.hpp"

namespace pb::sim {

namespace {

constexpr uint64_t kWallBase = 1'700'000'000'000ull;  // simulated Unix time at the start of a run
constexpr uint64_t kScreenAheadMs = 5000;             // the voter node drops proposals further ahead of its clock
constexpr uint64_t kCompactionDistance = 64;
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

class Rng {
 public:
  explicit Rng(uint64_t seed) : g_(seed) {}
  uint64_t next() { return g_(); }
  uint64_t below(uint64_t n) { return n == 0 ? 0 : g_() % n; }
  uint64_t range(uint64_t lo, uint64_t hi) { return hi <= lo ? lo : lo + below(hi - lo + 1); }
  bool per_mille(uint64_t p) { return below(1000) < p; }
  Hash32 hash() {
    Hash32 h;
    for (auto& b : h) b = static_cast<uint8_t>(g_());
    return h;
  }
  Bytes bytes(size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(g_());
    return b;
  }

 private:
  std::mt19937_64 g_;
};

enum class Role { Honest, Crash, Restart, Byzantine };

const char* role_name(Role r) {
  switch (r) {
    case Role::Honest: return "honest";
    case Role::Crash: return "crashes";
    case Role::Restart: return "restarts";
    case Role::Byzantine: return "byzantine";
  }
  return "?";
}

// What the voter's state log dedupes on: the message's content (signatures are deterministic).
using LogKey = std::tuple<uint8_t, uint16_t, uint64_t, Hash32>;

LogKey log_key(const Message& m) {
  if (const auto* p = std::get_if<Proposal>(&m))
    return {0, p->block.proposer, p->block.iteration, block_hash(p->block)};
  if (const auto* v = std::get_if<Vote>(&m)) return {1, v->voter, v->iteration, v->hash};
  return {static_cast<uint8_t>(m.index()), message_signer(m), message_iteration(m), kZeroHash};
}

std::string describe_message(const Message& m) {
  const uint64_t it = message_iteration(m);
  if (const auto* p = std::get_if<Proposal>(&m)) {
    return fmt::format("Proposal@{} {} by v{} parent {} time +{} txs {}", it, short_hash(block_hash(p->block)),
                       p->block.proposer, short_hash(p->block.parent),
                       p->block.time >= kWallBase ? p->block.time - kWallBase : 0, p->block.txs.size());
  }
  if (const auto* v = std::get_if<Vote>(&m)) return fmt::format("Vote@{} {} by v{}", it, short_hash(v->hash), v->voter);
  if (std::holds_alternative<Timeout>(m)) return fmt::format("Timeout@{} by v{}", it, message_signer(m));
  return fmt::format("Final@{} by v{}", it, message_signer(m));
}

struct Node {
  uint16_t id = 0;
  Role role = Role::Honest;
  uint32_t byzantine = 0;                              // behaviours of a Byzantine voter (Fault bits)
  std::vector<std::pair<uint64_t, uint64_t>> outages;  // (crash, restart) times; restart kNever: for good
  int64_t skew_ms = 0;

  // What survives a crash: the state log and the signed-through mark.
  std::vector<Message> log;
  std::set<LogKey> logged;
  uint64_t last_compaction = 0;
  uint64_t mark = 0;

  // The running process.
  std::optional<Engine> engine;
  uint64_t boot_ms = 0;
  std::set<Hash32> block_store;
  uint64_t tick_gen = 0;
  uint64_t tick_at = kNever;
  std::set<Hash32> equivocated;
  std::set<uint64_t> double_voted;
  uint64_t peak_bytes = 0;

  // The mempool's part that matters here: which submitted transactions this voter finalized, and
  // the claims of the proposals it noted (by proposal iteration), which count only once the voter
  // has reached their iteration and last until it finalizes a block at or above it.
  std::vector<bool> done;
  std::set<Hash32> finalized_blocks;
  uint64_t final_floor = 0;
  std::map<uint64_t, std::vector<size_t>> claims;

  bool up() const { return engine.has_value(); }
  bool honest() const { return role != Role::Byzantine; }
};

struct Event {
  enum Kind { Deliver, Tick, Crash, Restart, Misbehave, ClaimAhead, Submit, PartitionStart, Heal, End };
  uint64_t time = 0;
  Kind kind = End;
  uint16_t node = 0;
  uint16_t from = 0;
  uint64_t gen = 0;
  std::shared_ptr<const Message> message{};
};

// The queue orders small keys; the events themselves wait in reusable slots.
struct EventKey {
  uint64_t time;
  uint64_t seq;
  uint32_t slot;
  bool operator>(const EventKey& o) const { return time != o.time ? time > o.time : seq > o.seq; }
};

class World {
 public:
  explicit World(const SimConfig& config);
  SimResult run();

 private:
  void setup();
  void push(Event e) {
    uint32_t slot;
    if (free_slots_.empty()) {
      slot = static_cast<uint32_t>(slots_.size());
      slots_.push_back(std::move(e));
    } else {
      slot = free_slots_.back();
      free_slots_.pop_back();
      slots_[slot] = std::move(e);
    }
    queue_.push(EventKey{slots_[slot].time, seq_++, slot});
  }
  Event pop() {
    const uint32_t slot = queue_.top().slot;
    queue_.pop();
    free_slots_.push_back(slot);
    return std::move(slots_[slot]);
  }
  template <class... Args>
  void trace(fmt::format_string<Args...> f, Args&&... args) {
    if (config_.trace)
      result_.trace.push_back(fmt::format("[{:>7}] ", now_) + fmt::format(f, std::forward<Args>(args)...));
  }

  void set_clocks(Node& n) {
    n.engine->now_ms = now_ - n.boot_ms;
    n.engine->wall_ms = kWallBase + now_ + static_cast<uint64_t>(n.skew_ms);
  }
  void gather(Node& n);
  void deliver(Node& n, uint16_t from, const Message& m);
  void timer(Node& n);
  void boot(Node& n);
  void crash(Node& n);
  void misbehave(Node& n);
  void persist_and_send(Node& n, Outbox& outbox);
  void send(Node& from, uint16_t to, std::shared_ptr<const Message> m);
  void broadcast(Node& from, const std::shared_ptr<const Message>& m);
  void split_send(Node& from, const Message& a, const Message& b);
  void schedule_tick(Node& n);
  void step(Node& n, Outbox& out);
  bool partitioned(uint16_t a, uint16_t b) const {
    return partition_active_ && partition_side_[a] != partition_side_[b];
  }
  void check_liveness_progress();
  uint64_t heal_target() const { return heal_height_ + config_.liveness_blocks; }
  void register_block(const Block& b, const Hash32& h);
  void submit();
  void note_claims(Node& n, const Block& b);
  void on_final(Node& n, const Hash32& h);
  void sample_memory(Node& n);
  void flood(Node& n);
  void claim_ahead(Node& n);
  uint64_t honest_iteration() const;

  SimConfig config_;
  uint16_t n_;
  Rng rng_;
  CommitteeSchedule schedule_;
  KeyTable keys_;
  std::vector<SigningKey> signing_;
  std::vector<Node> nodes_;
  Checker checker_;
  std::priority_queue<EventKey, std::vector<EventKey>, std::greater<>> queue_;
  std::vector<Event> slots_;
  std::vector<uint32_t> free_slots_;
  uint64_t seq_ = 0;
  uint64_t now_ = 0;

  // Network.
  uint64_t delay_min_ = 0, delay_max_ = 0;
  uint64_t drop_per_mille_ = 0, dup_per_mille_ = 0, slow_per_mille_ = 0;
  bool healed_ = false;
  uint64_t heal_ms_ = 0;
  bool partition_active_ = false;
  std::vector<int> partition_side_;
  uint64_t partition_start_ = kNever, partition_end_ = kNever;

  // Submitted transactions, in submission order, and every block any voter made (with the indexes
  // of the submitted transactions it carries).
  struct SimTx {
    SharedTx tx;
    uint64_t submit_ms = 0;
    uint64_t submit_iteration = 0;
    bool final = false;
  };
  std::vector<SimTx> txs_;
  std::map<Hash32, size_t> tx_index_;
  struct BlockInfo {
    Hash32 parent{};
    uint64_t iteration = 0;
    std::vector<size_t> txs;
  };
  std::map<Hash32, BlockInfo> blocks_;

  uint64_t heal_height_ = 0;
  bool live_ = false;  // every running honest voter reached the target after the heal
  bool done_ = false;
  SimResult result_;
};

World::World(const SimConfig& config)
    : config_(config),
      n_(config.voters),
      rng_(config.seed * 0x9e3779b97f4a7c15ull + config.voters),
      schedule_(single_committee_schedule(config.voters, config.timeout_ms)),
      checker_(CommitteeSchedule{}, KeyTable{}) {
  for (uint16_t i = 0; i < n_; ++i) {
    Seed32 seed{};
    for (size_t b = 0; b < seed.size(); ++b) seed[b] = static_cast<uint8_t>(i * 31 + b + 1);
    signing_.push_back(SigningKey::from_seed(seed));
    keys_.push_back(signing_.back().public_key());
  }
  schedule_.chain_id = rng_.hash();
  checker_ = Checker(schedule_, keys_);
  result_.seed = config.seed;
  result_.voters = config.voters;
}

void World::setup() {
  const uint64_t timeout = config_.timeout_ms;
  schedule_.idle_ms = rng_.per_mille(500) ? 0 : timeout / 5;
  // Delays of a tenth of the timeout on average keep an iteration at a few hundred simulated
  // milliseconds, so a fault phase of a few timeouts spans a dozen or so iterations.
  delay_min_ = rng_.range(timeout / 200, timeout / 10);
  delay_max_ = delay_min_ + rng_.range(timeout / 50, timeout / 3);
  heal_ms_ = rng_.range(2 * timeout, std::max<uint64_t>(2, config_.fault_timeouts) * timeout);
  if (config_.faults & kLossy) {
    drop_per_mille_ = rng_.range(0, 250);
    dup_per_mille_ = rng_.range(0, 100);
    slow_per_mille_ = rng_.range(0, 40);
  }
  partition_side_.assign(n_, 0);
  if ((config_.faults & kPartition) && rng_.per_mille(500)) {
    partition_start_ = rng_.range(0, heal_ms_ / 2);
    partition_end_ = rng_.range(partition_start_ + timeout, heal_ms_);
    const uint64_t side_a = rng_.range(1, n_ - 1u);
    std::vector<uint16_t> ids(n_);
    for (uint16_t i = 0; i < n_; ++i) ids[i] = i;
    for (uint16_t i = 0; i < side_a; ++i) {
      std::swap(ids[i], ids[i + rng_.below(n_ - i)]);
      partition_side_[ids[i]] = 1;
    }
  }

  nodes_.resize(n_);
  for (uint16_t i = 0; i < n_; ++i) {
    nodes_[i].id = i;
    nodes_[i].skew_ms = static_cast<int64_t>(rng_.range(0, 600)) - 300;
  }

  std::vector<Role> kinds;
  if (config_.faults & kCrash) kinds.push_back(Role::Crash);
  if (config_.faults & kRestart) kinds.push_back(Role::Restart);
  const uint32_t byzantine_bits =
      config_.faults & (kEquivocate | kDoubleVote | kFarFuture | kForge | kFlood | kClaimAhead);
  if (byzantine_bits) kinds.push_back(Role::Byzantine);
  const uint16_t f = static_cast<uint16_t>((n_ - 1) / 3);
  const uint64_t faulty = kinds.empty() ? 0 : rng_.range(0, f);
  std::vector<uint16_t> order(n_);
  for (uint16_t i = 0; i < n_; ++i) order[i] = i;
  for (uint64_t k = 0; k < faulty; ++k) {
    std::swap(order[k], order[k + rng_.below(n_ - k)]);
    Node& node = nodes_[order[k]];
    node.role = kinds[rng_.below(kinds.size())];
    if (node.role == Role::Crash) {
      node.outages.emplace_back(rng_.range(0, heal_ms_), kNever);
    } else if (node.role == Role::Restart && rng_.per_mille(400)) {
      // One long outage: back only near the heal, far behind the others.
      const uint64_t down = rng_.range(0, heal_ms_ / 4);
      node.outages.emplace_back(down, rng_.range(std::max(down + 1, heal_ms_ * 3 / 4), heal_ms_));
    } else if (node.role == Role::Restart) {
      uint64_t t = 0;
      for (uint64_t c = rng_.range(1, 3); c > 0 && t + 2 < heal_ms_; --c) {
        const uint64_t down = rng_.range(t + 1, heal_ms_ - 1);
        const uint64_t up = rng_.range(down + 1, std::min(heal_ms_, down + 3 * timeout));
        node.outages.emplace_back(down, up);
        t = up;
      }
    } else {
      do {
        node.byzantine = byzantine_bits & static_cast<uint32_t>(rng_.next());
      } while (node.byzantine == 0);
    }
  }

  std::string setup = fmt::format("voters {}, timeout {} ms, idle {} ms, delays {}..{} ms, heal at {} ms", n_, timeout,
                                  schedule_.idle_ms, delay_min_, delay_max_, heal_ms_);
  if (config_.faults & kLossy) {
    setup += fmt::format(", before the heal drop {}‰ duplicate {}‰ slow {}‰", drop_per_mille_, dup_per_mille_,
                         slow_per_mille_);
  }
  if (partition_start_ != kNever) {
    std::string a, b;
    for (uint16_t i = 0; i < n_; ++i)
      (partition_side_[i] ? a : b) += fmt::format("{}{}", (partition_side_[i] ? a : b).empty() ? "" : ",", i);
    setup += fmt::format(", partition {{{}}}|{{{}}} {}..{} ms", a, b, partition_start_, partition_end_);
  }
  for (const Node& node : nodes_) {
    if (node.role == Role::Honest) continue;
    setup += fmt::format("; voter {} {}", node.id, role_name(node.role));
    for (const auto& [down, up] : node.outages) {
      setup += up == kNever ? fmt::format(" at {} ms", down) : fmt::format(" {}..{} ms", down, up);
    }
    if (node.role == Role::Byzantine) setup += " (" + fault_names(node.byzantine) + ")";
  }
  result_.setup = setup;
}

void World::schedule_tick(Node& n) {
  if (!n.up()) return;
  const Engine& e = *n.engine;
  uint64_t wake = e.deadline_ms;
  if (e.schedule.idle_ms != 0) {
    const uint64_t idle_end = e.started_ms + e.schedule.idle_ms;
    if (idle_end > e.now_ms && idle_end < wake) wake = idle_end;
  }
  const uint64_t at = std::max(now_ + 1, n.boot_ms + wake);
  // An earlier pass already due comes first; it schedules the next one itself.
  if (n.tick_at >= now_ && n.tick_at <= at) return;
  n.tick_at = at;
  push(Event{.time = at, .kind = Event::Tick, .node = n.id, .gen = ++n.tick_gen});
}

void World::step(Node& n, Outbox& out) {
  // A step that moves the iteration re-arms the timer for a full timeout.
  Engine& e = *n.engine;
  const uint64_t before = e.iteration;
  engine_step(e, out);
  if (e.iteration != before) {
    e.deadline_ms = e.now_ms + e.schedule.timeout_ms;
    trace("v{} iteration {} -> {}", n.id, before, e.iteration);
  }
}

void World::gather(Node& n) {
  // The voter offers the submitted transactions it has not finalized and no counted claim holds,
  // oldest first, a handful per block. Claims count up to one iteration above the voter's, as in
  // the voter node.
  constexpr size_t kProposalTxs = 8;
  Engine& e = *n.engine;
  std::set<size_t> claimed;
  for (auto c = n.claims.begin(); c != n.claims.end() && c->first <= e.iteration + 1; ++c)
    claimed.insert(c->second.begin(), c->second.end());
  const bool was_empty = e.proposable.empty();
  e.proposable.clear();
  for (size_t i = 0; i < txs_.size() && e.proposable.size() < kProposalTxs; ++i) {
    if (i < n.done.size() && n.done[i]) continue;
    if (!claimed.contains(i)) e.proposable.push_back(txs_[i].tx);
  }
  if (was_empty && !e.proposable.empty() && e.schedule.idle_ms != 0) {
    // The node's loop steps on every pass when idle waits are on; a pass comes within 10 ms.
    push(Event{.time = now_ + 10, .kind = Event::Tick, .node = n.id, .gen = ++n.tick_gen});
    n.tick_at = now_ + 10;
  }
}

void World::register_block(const Block& b, const Hash32& h) {
  checker_.register_block(b, h);
  if (blocks_.contains(h)) return;
  BlockInfo info{b.parent, b.iteration, {}};
  for (const Bytes& tx : b.txs) {
    if (auto it = tx_index_.find(tx_id(tx)); it != tx_index_.end()) info.txs.push_back(it->second);
  }
  blocks_.emplace(h, std::move(info));
}

uint64_t World::honest_iteration() const {
  uint64_t it = 0;
  for (const Node& n : nodes_)
    if (n.honest() && n.up()) it = std::max(it, n.engine->iteration);
  return it;
}

void World::submit() {
  Bytes bytes = rng_.bytes(16);
  for (size_t b = 0; b < 8; ++b) bytes[b] = static_cast<uint8_t>(txs_.size() >> (8 * b));
  SimTx t{SharedTx(std::move(bytes)), now_, honest_iteration()};
  tx_index_.emplace(t.tx.id(), txs_.size());
  txs_.push_back(std::move(t));
  ++result_.txs_submitted;
}

void World::note_claims(Node& n, const Block& b) {
  auto info = blocks_.find(block_hash(b));
  if (info == blocks_.end() || info->second.txs.empty() || b.iteration <= n.final_floor) return;
  auto& list = n.claims[b.iteration];
  list.insert(list.end(), info->second.txs.begin(), info->second.txs.end());
}

void World::on_final(Node& n, const Hash32& hash) {
  // The finalized block and every ancestor this voter had not finalized yet.
  Hash32 h = hash;
  while (h != kZeroHash && !n.finalized_blocks.contains(h)) {
    auto info = blocks_.find(h);
    if (info == blocks_.end()) break;
    n.finalized_blocks.insert(h);
    n.final_floor = std::max(n.final_floor, info->second.iteration);
    for (size_t i : info->second.txs) {
      if (n.done.size() <= i) n.done.resize(txs_.size(), false);
      n.done[i] = true;
      SimTx& t = txs_[i];
      if (t.final) continue;
      t.final = true;
      ++result_.txs_finalized;
      const uint64_t delay =
          info->second.iteration > t.submit_iteration ? info->second.iteration - t.submit_iteration : 0;
      if (healed_ && t.submit_ms >= heal_ms_) result_.max_tx_delay = std::max(result_.max_tx_delay, delay);
    }
    h = info->second.parent;
  }
  n.claims.erase(n.claims.begin(), n.claims.upper_bound(n.final_floor));
}

void World::sample_memory(Node& n) {
  if (n.honest() && n.up()) n.peak_bytes = std::max<uint64_t>(n.peak_bytes, engine_held_bytes(*n.engine));
}

void World::deliver(Node& n, uint16_t from, const Message& m) {
  if (!n.up()) return;
  ++result_.messages_delivered;
  Engine& e = *n.engine;
  set_clocks(n);
  bool accepted = false;
  if (const auto* p = std::get_if<Proposal>(&m)) {
    const Hash32 h = block_hash(p->block);
    if (!n.block_store.contains(h)) {
      if (p->block.time > e.wall_ms + kScreenAheadMs) {
        if (config_.trace) trace("v{} <- v{} {}: screened out (time ahead)", n.id, from, describe_message(m));
        return;
      }
      n.block_store.insert(h);
    }
    accepted = engine_handle_proposal(e, *p, h);
    if (accepted) note_claims(n, p->block);
  } else {
    accepted = engine_handle(e, m);
  }
  if (config_.trace) trace("v{} <- v{} {}{}", n.id, from, describe_message(m), accepted ? "" : " (refused)");
  gather(n);
  Outbox out;
  if (accepted) step(n, out);
  persist_and_send(n, out);
  if (std::holds_alternative<Proposal>(m)) sample_memory(n);
  schedule_tick(n);
}

void World::timer(Node& n) {
  Engine& e = *n.engine;
  set_clocks(n);
  gather(n);
  Outbox out;
  if (e.now_ms >= e.deadline_ms) {
    trace("v{} timer expires in iteration {}", n.id, e.iteration);
    const uint64_t before = e.iteration;
    engine_timeout(e, out);
    engine_rebroadcast(e, out);
    e.deadline_ms = e.now_ms + e.schedule.timeout_ms;
    engine_step(e, out);
    if (e.iteration != before) trace("v{} iteration {} -> {}", n.id, before, e.iteration);
  } else if (e.schedule.idle_ms != 0) {
    step(n, out);
  }
  persist_and_send(n, out);
  sample_memory(n);
  schedule_tick(n);
}

void World::boot(Node& n) {
  // As the voter node starts: the mark, raised to the highest own message of the log; a fresh
  // engine given every logged message; the clocks; one step.
  for (const Message& m : n.log) {
    if (message_signer(m) == n.id) n.mark = std::max(n.mark, message_iteration(m));
  }
  n.boot_ms = now_;
  n.engine.emplace(engine_new(schedule_, keys_, signing_[n.id], n.id));
  Engine& e = *n.engine;
  e.ahead_iterations = config_.ahead_iterations;
  e.leader_proposal_bytes = config_.leader_proposal_bytes;
  e.signed_through = n.mark;
  n.claims.clear();  // the mempool is not kept across a restart
  n.block_store.clear();
  for (const Message& m : n.log) {
    if (const auto* p = std::get_if<Proposal>(&m)) n.block_store.insert(block_hash(p->block));
    engine_restore_own(e, m);
  }
  set_clocks(n);
  e.started_ms = e.now_ms;
  e.deadline_ms = e.now_ms + e.schedule.timeout_ms;
  if (now_ > 0) {
    trace("v{} restarts: {} logged messages, signed through {}, iteration {}", n.id, n.log.size(), n.mark, e.iteration);
  }
  Outbox out;
  engine_step(e, out);
  persist_and_send(n, out);
  n.tick_at = kNever;
  schedule_tick(n);
}

void World::crash(Node& n) {
  trace("v{} crashes in iteration {}", n.id, n.engine->iteration);
  n.engine.reset();
  ++n.tick_gen;
  n.tick_at = kNever;
}

void World::persist_and_send(Node& n, Outbox& outbox) {
  // The log first: own messages and the messages behind each certificate, once each.
  auto append = [&](const Message& m) {
    if (n.logged.insert(log_key(m)).second) n.log.push_back(m);
  };
  for (const EngineOutput& o : outbox) {
    if (const auto* m = std::get_if<Message>(&o)) {
      if (message_signer(*m) == n.id) append(*m);
    } else if (const auto* f = std::get_if<Finalized>(&o)) {
      for (const Message& m : certificate_messages(f->certificate, f->hash)) append(m);
    }
  }
  for (const EngineOutput& o : outbox) {
    const auto* f = std::get_if<Finalized>(&o);
    if (f == nullptr || f->certificate.iteration < n.last_compaction + kCompactionDistance) continue;
    const uint64_t at = f->certificate.iteration;
    std::vector<Message> kept;
    std::set<LogKey> keys;
    for (Message& m : n.log) {
      if (message_iteration(m) >= at) {
        keys.insert(log_key(m));
        kept.push_back(std::move(m));
      }
    }
    n.log = std::move(kept);
    n.logged = std::move(keys);
    n.last_compaction = at;
  }

  for (EngineOutput& o : outbox) {
    if (auto* m = std::get_if<Message>(&o)) {
      const bool own = message_signer(*m) == n.id;
      if (own) {
        n.mark = std::max(n.mark, message_iteration(*m));
        if (n.honest()) checker_.on_signed(n.id, *m, now_);
      }
      if (const auto* p = std::get_if<Proposal>(m)) {
        const Hash32 h = block_hash(p->block);
        n.block_store.insert(h);
        register_block(p->block, h);
        if (own) note_claims(n, p->block);
        if (own && (n.byzantine & kEquivocate) && n.equivocated.insert(h).second) {
          // A second block for the same iteration, to part of the committee only.
          Block other = p->block;
          other.time += rng_.range(1, 50);
          if (rng_.per_mille(500)) other.txs.push_back(rng_.bytes(16));
          Proposal twin = sign_proposal(signing_[n.id], schedule_.chain_id, std::move(other));
          register_block(twin.block, block_hash(twin.block));
          n.equivocated.insert(block_hash(twin.block));
          trace("v{} equivocates in iteration {}: {} and {}", n.id, p->block.iteration, short_hash(h),
                short_hash(block_hash(twin.block)));
          split_send(n, *m, Message(std::move(twin)));
          continue;
        }
      }
      if (const auto* v = std::get_if<Vote>(m);
          v && own && (n.byzantine & kDoubleVote) && n.double_voted.insert(v->iteration).second) {
        Hash32 other = rng_.hash();
        if (auto hashes = n.engine->proposal_hashes.find(v->iteration); hashes != n.engine->proposal_hashes.end()) {
          for (const Hash32& h : hashes->second) {
            if (h != v->hash) other = h;
          }
        }
        trace("v{} double-votes in iteration {}: {} and {}", n.id, v->iteration, short_hash(v->hash),
              short_hash(other));
        split_send(n, *m, Message(sign_vote(signing_[n.id], schedule_.chain_id, n.id, v->iteration, other)));
        continue;
      }
      if (own && config_.trace) trace("v{} -> {}", n.id, describe_message(*m));
      broadcast(n, std::make_shared<const Message>(std::move(*m)));
    } else if (const auto* f = std::get_if<Finalized>(&o)) {
      if (!n.honest()) continue;
      checker_.on_finalized(n.id, *f, now_);
      on_final(n, f->hash);
      trace("v{} finalized iteration {} block {} (height {})", n.id, f->certificate.iteration, short_hash(f->hash),
            checker_.voter_height(n.id));
      if (healed_) check_liveness_progress();
    }
  }
}

void World::split_send(Node& from, const Message& a, const Message& b) {
  auto first = std::make_shared<const Message>(a);
  auto second = std::make_shared<const Message>(b);
  for (uint16_t to = 0; to < n_; ++to) {
    if (to == from.id) continue;
    const uint64_t pick = rng_.below(4);
    if (pick == 0 || pick == 2) send(from, to, first);
    if (pick == 1 || pick == 2) send(from, to, second);
    if (pick == 3) {
      send(from, to, second);
      send(from, to, first);
    }
  }
}

void World::broadcast(Node& from, const std::shared_ptr<const Message>& m) {
  for (uint16_t to = 0; to < n_; ++to) {
    if (to != from.id) send(from, to, m);
  }
}

void World::send(Node& from, uint16_t to, std::shared_ptr<const Message> m) {
  if (partitioned(from.id, to)) return;
  const bool lossy = !healed_ && (config_.faults & kLossy);
  if (lossy && rng_.per_mille(drop_per_mille_)) return;
  auto delay = [&] {
    if (lossy && rng_.per_mille(slow_per_mille_)) return rng_.range(delay_max_, 3 * config_.timeout_ms);
    return rng_.range(delay_min_, delay_max_);
  };
  if (lossy && rng_.per_mille(dup_per_mille_)) {
    push(Event{.time = now_ + delay(), .kind = Event::Deliver, .node = to, .from = from.id, .message = m});
  }
  push(Event{.time = now_ + delay(), .kind = Event::Deliver, .node = to, .from = from.id, .message = std::move(m)});
}

void World::misbehave(Node& n) {
  if (!n.up()) return;
  const Engine& e = *n.engine;
  const uint64_t it = e.iteration;
  std::vector<uint32_t> acts;
  if (n.byzantine & kFarFuture) acts.push_back(kFarFuture);
  if (n.byzantine & kForge) acts.push_back(kForge);
  if (n.byzantine & kFlood) acts.push_back(kFlood);
  if (acts.empty()) return;
  const uint32_t act = acts[rng_.below(acts.size())];
  if (act == kFlood) {
    flood(n);
    return;
  }
  const Hash32& chain = schedule_.chain_id;
  const SigningKey& key = signing_[n.id];
  Message m;
  if (act == kFarFuture) {
    // Validly signed, for an iteration far ahead (sometimes at the very end of the range), or a
    // proposal of the current iteration with a time far ahead of every clock.
    uint64_t far = rng_.per_mille(200) ? kNever - rng_.below(1000) : it + rng_.range(2, 1'000'000);
    switch (rng_.below(5)) {
      case 0: m = sign_vote(key, chain, n.id, far, rng_.hash()); break;
      case 1: m = sign_timeout(key, chain, n.id, far); break;
      case 2: m = sign_final(key, chain, n.id, far); break;
      case 3: {
        // An iteration this voter leads (ids and positions coincide).
        uint64_t base = far - far % n_;
        if (base > kNever - n.id) base -= n_;
        far = base + n.id;
        if (far < it) far += n_;
        Block b{far, rng_.hash(), n.id, kWallBase + now_, {}};
        m = sign_proposal(key, chain, std::move(b));
        break;
      }
      default: {
        const uint16_t leader = leader_of(schedule_, it);
        if (leader != n.id) return;
        Block b{it, kZeroHash, n.id, kWallBase + now_ + 3'600'000, {}};
        m = sign_proposal(key, chain, std::move(b));
        break;
      }
    }
  } else {
    // Under another voter's id: with this voter's own signature or with random bytes.
    uint16_t victim = static_cast<uint16_t>(rng_.below(n_ - 1u));
    if (victim >= n.id) ++victim;
    const uint64_t at = it + rng_.below(3);
    const bool own_sig = rng_.per_mille(500);
    auto sig = [&](const Hash32& digest) {
      if (own_sig) return key.sign(digest);
      Sig64 s;
      for (auto& b : s) b = static_cast<uint8_t>(rng_.next());
      return s;
    };
    switch (rng_.below(4)) {
      case 0: {
        Vote v{victim, at, rng_.hash(), {}};
        if (auto hashes = e.proposal_hashes.find(at); hashes != e.proposal_hashes.end() && rng_.per_mille(700)) {
          v.hash = *hashes->second.rbegin();
        }
        v.signature = sig(message_digest(chain, DigestKind::Vote, at, v.hash));
        m = v;
        break;
      }
      case 1: m = Timeout{victim, at, sig(message_digest(chain, DigestKind::Timeout, at, kZeroHash))}; break;
      case 2: m = Final{victim, at, sig(message_digest(chain, DigestKind::Final, at, kZeroHash))}; break;
      default: {
        Block b{at, kZeroHash, leader_of(schedule_, at), kWallBase + now_, {rng_.bytes(8)}};
        const Hash32 h = block_hash(b);
        Sig64 s = sig(message_digest(chain, DigestKind::Proposal, at, h));
        m = Proposal{std::move(b), s};
        break;
      }
    }
  }
  if (config_.trace) trace("v{} misbehaves: {}", n.id, describe_message(m));
  if (const auto* p = std::get_if<Proposal>(&m)) register_block(p->block, block_hash(p->block));
  broadcast(n, std::make_shared<const Message>(std::move(m)));
}

void World::flood(Node& n) {
  // Large proposals for iterations it leads and votes for made-up blocks, some within the others'
  // horizon and some far beyond it, all validly signed.
  const Engine& e = *n.engine;
  const Hash32& chain = schedule_.chain_id;
  const SigningKey& key = signing_[n.id];
  auto target = [&] {
    return rng_.per_mille(500) ? e.iteration + rng_.range(1, 3 * config_.ahead_iterations)
                               : e.iteration + rng_.range(1000, 1'000'000);
  };
  for (int k = 0; k < 3; ++k) {
    uint64_t it = target();
    it = it - it % n_ + n.id;  // one it leads (ids and positions coincide)
    if (it <= e.iteration) it += n_;
    Bytes payload(rng_.range(64u << 10, 1u << 20), static_cast<uint8_t>(rng_.next()));
    Block b{it, rng_.hash(), n.id, kWallBase + now_, {std::move(payload)}};
    Message m = sign_proposal(key, chain, std::move(b));
    trace("v{} floods: {}", n.id, describe_message(m));
    register_block(std::get<Proposal>(m).block, block_hash(std::get<Proposal>(m).block));
    broadcast(n, std::make_shared<const Message>(std::move(m)));
  }
  for (int k = 0; k < 8; ++k) {
    const uint64_t it = target();
    broadcast(n, std::make_shared<const Message>(Message(sign_vote(key, chain, n.id, it, rng_.hash()))));
  }
}

void World::claim_ahead(Node& n) {
  // Proposals for its next two leader iterations carrying every transaction not finalized yet.
  const Engine& e = *n.engine;
  std::vector<Bytes> pending;
  for (const SimTx& t : txs_)
    if (!t.final) pending.push_back(*t.tx);
  if (pending.empty()) return;
  uint64_t it = e.iteration - e.iteration % n_ + n.id;
  for (int k = 0; k < 2; ++k) {
    while (it <= e.iteration) it += n_;
    Block b{it, kZeroHash, n.id, kWallBase + now_, pending};
    Message m = sign_proposal(signing_[n.id], schedule_.chain_id, std::move(b));
    if (config_.trace) trace("v{} claims ahead: {}", n.id, describe_message(m));
    register_block(std::get<Proposal>(m).block, block_hash(std::get<Proposal>(m).block));
    broadcast(n, std::make_shared<const Message>(std::move(m)));
    it += n_;
  }
}

void World::check_liveness_progress() {
  for (const Node& n : nodes_) {
    if (n.honest() && n.up() && checker_.voter_height(n.id) < heal_target()) return;
  }
  live_ = true;
  done_ = true;
}

SimResult World::run() {
  setup();
  for (Node& n : nodes_) {
    boot(n);
    for (const auto& [down, up] : n.outages) {
      push(Event{.time = down, .kind = Event::Crash, .node = n.id});
      if (up != kNever) push(Event{.time = up, .kind = Event::Restart, .node = n.id});
    }
    if (n.byzantine & (kFarFuture | kForge | kFlood)) {
      push(Event{.time = rng_.range(1, config_.timeout_ms), .kind = Event::Misbehave, .node = n.id});
    }
    if (n.byzantine & kClaimAhead) {
      push(Event{.time = rng_.range(1, config_.timeout_ms), .kind = Event::ClaimAhead, .node = n.id});
    }
  }
  push(Event{.time = rng_.range(1, config_.timeout_ms / 4), .kind = Event::Submit});
  if (partition_start_ != kNever) {
    push(Event{.time = partition_start_, .kind = Event::PartitionStart});
    push(Event{.time = partition_end_, .kind = Event::Heal, .gen = 1});
  }
  push(Event{.time = heal_ms_, .kind = Event::Heal});
  const uint64_t end = heal_ms_ + config_.liveness_window_ms;
  push(Event{.time = end, .kind = Event::End});

  while (!done_ && !queue_.empty()) {
    Event ev = pop();
    now_ = ev.time;
    Node& n = nodes_[ev.node];
    switch (ev.kind) {
      case Event::Deliver: deliver(n, ev.from, *ev.message); break;
      case Event::Tick:
        if (n.up() && ev.gen == n.tick_gen) {
          n.tick_at = kNever;
          timer(n);
        }
        break;
      case Event::Crash:
        if (n.up()) crash(n);
        break;
      case Event::Restart:
        if (!n.up()) boot(n);
        break;
      case Event::Misbehave:
        misbehave(n);
        push(Event{.time = now_ + rng_.range(config_.timeout_ms / 4, config_.timeout_ms),
                   .kind = Event::Misbehave,
                   .node = n.id});
        break;
      case Event::ClaimAhead:
        // Every 150 ms at a timeout of 1,000 ms.
        if (n.up()) claim_ahead(n);
        push(Event{.time = now_ + std::max<uint64_t>(1, config_.timeout_ms * 3 / 20),
                   .kind = Event::ClaimAhead,
                   .node = n.id});
        break;
      case Event::Submit:
        submit();
        push(Event{.time = now_ + rng_.range(config_.timeout_ms / 8, config_.timeout_ms / 4), .kind = Event::Submit});
        break;
      case Event::PartitionStart:
        partition_active_ = true;
        trace("partition starts");
        break;
      case Event::Heal:
        partition_active_ = false;
        if (ev.gen == 1) {
          trace("partition ends");
          break;
        }
        healed_ = true;
        for (const Node& h : nodes_) {
          if (h.honest()) heal_height_ = std::max(heal_height_, checker_.voter_height(h.id));
        }
        trace("network heals; longest honest chain {}, every running honest voter must reach {}", heal_height_,
              heal_target());
        check_liveness_progress();
        break;
      case Event::End: done_ = true; break;
    }
  }
  result_.simulated_ms = now_;

  checker_.finish();
  result_.violations = checker_.violations();
  if (!live_) {
    std::string heights;
    for (const Node& n : nodes_) {
      if (n.honest() && n.up()) heights += fmt::format(" v{}={}", n.id, checker_.voter_height(n.id));
    }
    result_.violations.push_back(fmt::format(
        "liveness: {} ms after the heal at {} ms the running honest voters' heights are{}; each must reach {}",
        config_.liveness_window_ms, heal_ms_, heights, heal_target()));
  }
  result_.blocks_finalized = checker_.longest_height();
  // A transaction still waiting at the end has waited every iteration since its submission.
  const uint64_t last = honest_iteration();
  for (const SimTx& t : txs_) {
    if (!t.final && t.submit_ms >= heal_ms_ && last > t.submit_iteration)
      result_.max_tx_delay = std::max(result_.max_tx_delay, last - t.submit_iteration);
  }
  const uint64_t bound = memory_bound(config_);
  for (const Node& n : nodes_) {
    result_.peak_bytes.push_back(n.honest() ? n.peak_bytes : 0);
    if (n.honest() && n.peak_bytes > bound) {
      result_.violations.push_back(
          fmt::format("memory: voter {} held {} bytes at its peak, above the bound of {}", n.id, n.peak_bytes, bound));
    }
  }
  if (result_.max_tx_delay > tx_delay_bound(config_)) {
    result_.violations.push_back(fmt::format("a transaction submitted after the heal waited {} iterations (bound {})",
                                             result_.max_tx_delay, tx_delay_bound(config_)));
  }
  return std::move(result_);
}

}  // namespace

SimResult run_simulation(const SimConfig& config) {
  PB_CHECK(config.voters >= 4, "the simulator needs at least four voters");
  return World(config).run();
}

uint64_t memory_bound(const SimConfig& config) { return config.voters * config.leader_proposal_bytes + (8u << 20); }

uint64_t tx_delay_bound(const SimConfig& config) { return 2u * config.voters + 4; }

std::optional<uint32_t> parse_faults(std::string_view text) {
  if (text == "all") return kAllFaults;
  if (text == "none") return 0u;
  static const std::pair<std::string_view, uint32_t> kNames[] = {
      {"crash", kCrash},           {"restart", kRestart},
      {"equivocate", kEquivocate}, {"double-vote", kDoubleVote},
      {"far-future", kFarFuture},  {"forge", kForge},
      {"partition", kPartition},   {"lossy", kLossy},
      {"flood", kFlood},           {"claim-ahead", kClaimAhead}};
  if (text.empty()) return std::nullopt;
  uint32_t out = 0;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view name = text.substr(0, comma);
    auto it = std::find_if(std::begin(kNames), std::end(kNames), [&](const auto& p) { return p.first == name; });
    if (it == std::end(kNames)) return std::nullopt;
    out |= it->second;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    if (text.empty()) return std::nullopt;
  }
  return out;
}

std::string fault_names(uint32_t faults) {
  static const char* kNames[] = {"crash", "restart",   "equivocate", "double-vote", "far-future",
                                 "forge", "partition", "lossy",      "flood",       "claim-ahead"};
  std::string s;
  for (int i = 0; i < 10; ++i) {
    if (faults & (1u << i)) s += (s.empty() ? "" : ",") + std::string(kNames[i]);
  }
  return s.empty() ? "none" : s;
}

std::string describe_failure(const SimResult& r, size_t trace_lines) {
  std::string s = fmt::format("seed {} ({} voters): {}\n", r.seed, r.voters, r.setup);
  std::string peaks;
  for (size_t i = 0; i < r.peak_bytes.size(); ++i)
    if (r.peak_bytes[i] > 0) peaks += fmt::format(" v{} {}", i, r.peak_bytes[i]);
  s += fmt::format("  peak bytes held by the honest voters' engines:{}; transactions submitted {}, finalized {}\n",
                   peaks, r.txs_submitted, r.txs_finalized);
  for (const std::string& v : r.violations) s += "  violation: " + v + "\n";
  if (!r.trace.empty()) {
    const size_t from = r.trace.size() > trace_lines ? r.trace.size() - trace_lines : 0;
    s += fmt::format("  trace ({} of {} lines; rerun with agreement-sim --voters {} --seeds {}..{} --trace for all):\n",
                     r.trace.size() - from, r.trace.size(), r.voters, r.seed, r.seed);
    for (size_t i = from; i < r.trace.size(); ++i) s += "    " + r.trace[i] + "\n";
  }
  return s;
}

}  // namespace pb::sim
