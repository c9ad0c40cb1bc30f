// txinject: feeds transactions to every voter of a peers file over the voters' own port (a Hello
// with the chain id, then Transaction frames), as a ledger service relays them. Every voter gets
// every transaction, in the same order; voters do not pass transactions to each other.
//
// The chain id is the SHA-256 of the peers file for a stand-alone committee, or of the genesis file
// (--genesis) for a committee of ledger services. With --payer-key (one or more key files of funded
// accounts, as mkgenesis makes them) the transactions are signed v1 transfers on the genesis's
// network, taking turns among the payers with each payer's sequence counting up from --sequence,
// and with --size each carries a program image of filler bytes (and calls with filler data past
// 64 KiB) that brings it to that size: admitted and charged like any transfer, its actions fail
// when the block runs them; otherwise they are filler bytes of --size.
//
// With --voter (one or more voter ids) only those voters of the peers file are fed, so a committee
// with a voter stopped can be loaded.
//
// With --rpc (one or more JSON-RPC addresses of ledger services) the signed transfers are submitted
// with broadcast_tx_sync to those services in turn, from four connections per service, instead of
// going to the voter ports; a transfer a service refuses (its queues full) is counted, not retried.
//
// With --follow it also reads the block lines one voter prints, keeps at most --window
// transactions released and not yet printed, and reports finalized transactions per second and
// the latency from release to the printed block.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/hash.hpp"
#include "formats/v1_transaction.hpp"
#include "ledgerd/genesis/genesis.hpp"
#include "load_report.hpp"
#include "pbwallet/wallet.hpp"
#include "platform/files.hpp"
#include "platform/net.hpp"
#include "platform/random.hpp"
#include "voter/config.hpp"
#include "voter/decimal.hpp"
#include "voter/frames.hpp"
#include "voter/peers.hpp"

namespace pb {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: txinject --peers FILE [--genesis FILE [--payer-key FILE ...] [--sequence N]] [--size BYTES]\n"
    "                [--voter ID ...] [--rpc ADDRESS ...] [--rate PER-SECOND] [--window COUNT --follow FILE] "
    "[--seconds S]\n"
    "                [--warmup S] [--drain S]";

[[noreturn]] void usage_error(const std::string& why) {
  std::fprintf(stderr, "txinject: %s\n%s\n", why.c_str(), kUsage);
  std::exit(2);
}

struct Options {
  std::string peers_path;
  std::string genesis_path;             // chain id and network from this file instead of the peers file
  std::vector<std::string> payer_keys;  // signed v1 transfers from these accounts
  std::vector<std::string> rpc;         // submitted over JSON-RPC to these services instead
  std::vector<uint64_t> voters;         // only these voters of the peers file; empty: every one
  uint64_t first_sequence = 0;
  size_t size = 200;
  bool size_given = false;
  uint64_t rate = 0;    // transactions per second; 0: no rate limit
  uint64_t window = 0;  // most released and not yet printed; 0: no window
  std::string follow;   // one voter's standard output
  uint64_t seconds = 10;
  uint64_t warmup = 0;
  uint64_t drain = 10;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (i + 1 >= argc) usage_error(name + " needs a value");
    std::string value = argv[++i];
    auto number = [&]() -> uint64_t {
      auto v = parse_decimal_u64(value);
      if (!v) usage_error(name + " must be a number");
      return *v;
    };
    if (name == "--peers")
      o.peers_path = value;
    else if (name == "--genesis")
      o.genesis_path = value;
    else if (name == "--payer-key")
      o.payer_keys.push_back(value);
    else if (name == "--rpc")
      o.rpc.push_back(value);
    else if (name == "--voter")
      o.voters.push_back(number());
    else if (name == "--sequence")
      o.first_sequence = number();
    else if (name == "--size") {
      o.size = number();
      o.size_given = true;
    } else if (name == "--rate")
      o.rate = number();
    else if (name == "--window")
      o.window = number();
    else if (name == "--follow")
      o.follow = value;
    else if (name == "--seconds")
      o.seconds = number();
    else if (name == "--warmup")
      o.warmup = number();
    else if (name == "--drain")
      o.drain = number();
    else
      usage_error("unknown option " + name);
  }
  if (o.peers_path.empty()) usage_error("--peers is required");
  if (!o.payer_keys.empty() && o.genesis_path.empty()) usage_error("--payer-key needs --genesis");
  if (!o.rpc.empty() && o.payer_keys.empty()) usage_error("--rpc needs --payer-key");
  if (!o.rpc.empty() && !o.follow.empty()) usage_error("--rpc does not follow blocks");
  if (o.size < 16 || o.size > MAX_TX_LEN) usage_error(fmt::format("--size must lie between 16 and {}", MAX_TX_LEN));
  if (o.window > 0 && o.follow.empty()) usage_error("--window needs --follow");
  if (o.rate == 0 && o.window == 0) usage_error("give --rate or --window, or the voters' queues overflow");
  if (o.warmup >= o.seconds && !o.follow.empty()) usage_error("--warmup must be shorter than --seconds");
  return o;
}

// The signed v1 transfers of a run: transaction k (from 1) is paid by payer (k - 1) mod P at that
// payer's sequence first + (k - 1) div P, to an account of the run's own, so every voter is given
// the same bytes for k.
struct Transfers {
  Hash32 network{};
  std::vector<SigningKey> payers;
  uint64_t first_sequence = 0;
  Key32 recipient{};
  // With --size: the filler lengths of the program image and the calls after it, the same for
  // every transaction of the run (its fields have fixed sizes), settled once by fit_size.
  std::vector<size_t> filler;

  static Bytes sign(const V1Transaction& tx, const SigningKey& payer) {
    const Hash32 hash = v1_tx_hash(tx);
    const Sig64 signature = payer.sign(ByteView(hash));
    Writer w(256);
    write_v1_body(w, tx);
    write_count(w, 1);
    w.u8(0);  // an authorization by the acting account's own Ed25519 key: the key, then the signature
    w.bytes(ByteView(tx.account)).bytes(ByteView(signature));
    return std::move(w).take();
  }

  // Appends the filler actions: a program image, then calls with data, of the given lengths.
  static void add_filler(V1Transaction& tx, const std::vector<size_t>& lengths) {
    for (size_t i = 0; i < lengths.size(); ++i) {
      if (i == 0)
        tx.actions.push_back(V1Action{V1Action::Deploy{Bytes(lengths[i], 0x5a)}});
      else
        tx.actions.push_back(V1Action{V1Action::Call{Key32{}, {}, Bytes(lengths[i], 0x5a)}});
    }
  }

  // Settles `filler` so that the signed transactions are `size` bytes: a program image of up to
  // 64 KiB, then calls with up to 4 KiB of data each. Lengths are written in a variable number of
  // bytes, so a few rounds of measuring settle them.
  void fit_size(size_t size) {
    const size_t plain = sign(base(1), payers[0]).size();
    if (size <= plain) return;  // the transfer alone
    const size_t signature_part = plain - encode_v1_body(base(1)).size();
    filler = {0};
    for (int round = 0; round < 64; ++round) {
      V1Transaction tx = base(1);
      add_filler(tx, filler);
      const size_t now = encode_v1_body(tx).size() + signature_part;
      if (now == size) return;
      size_t& last = filler.back();
      const size_t cap = filler.size() == 1 ? 65'536 : 4'096;
      if (now > size) {
        last -= std::min(last, now - size);
      } else if (last < cap) {
        last = std::min(cap, last + (size - now));
      } else if (filler.size() + 1 < kMaxV1Actions) {
        filler.push_back(0);
      } else {
        return;
      }
    }
  }

  // Transaction k unsigned: the transfer of payer (k - 1) mod P.
  V1Transaction base(uint64_t k) const {
    const SigningKey& payer = payers[(k - 1) % payers.size()];
    V1Transaction tx;
    tx.network = network;
    tx.account = payer.public_key();
    tx.sequence = first_sequence + (k - 1) / payers.size();
    tx.max_fee = 10'000;
    tx.compute_price = 1;
    tx.compute_limit = 1'000;
    tx.actions.push_back(V1Action{V1Action::Transfer{recipient, 1'000}});
    return tx;
  }

  Bytes make(uint64_t k) const {
    V1Transaction tx = base(k);
    add_filler(tx, filler);
    return sign(tx, payers[(k - 1) % payers.size()]);
  }
};

// Transaction k (from 1): a signed transfer, or the run's nonce, k, then filler; unique across runs
// and voters agree on its bytes.
void append_tx_frame(Bytes& out, const std::array<uint8_t, 8>& nonce, uint64_t k, size_t size,
                     const Transfers* transfers) {
  if (transfers) {
    const Bytes tx = transfers->make(k);
    auto len = be32_bytes(static_cast<uint32_t>(tx.size() + 1));
    out.insert(out.end(), len.begin(), len.end());
    out.push_back(static_cast<uint8_t>(FrameType::Transaction));
    out.insert(out.end(), tx.begin(), tx.end());
    return;
  }
  auto len = be32_bytes(static_cast<uint32_t>(size + 1));
  out.insert(out.end(), len.begin(), len.end());
  out.push_back(static_cast<uint8_t>(FrameType::Transaction));
  out.insert(out.end(), nonce.begin(), nonce.end());
  auto kb = be64_bytes(k);
  out.insert(out.end(), kb.begin(), kb.end());
  out.resize(out.size() + size - 16, static_cast<uint8_t>(k));
}

struct Link {
  std::string address;
  std::atomic<uint64_t> sent{0};
  std::atomic<bool> connected{false};
};

// Sends transactions 1..released to one voter in order, reconnecting when the voter goes away
// (frames lost on a dropped connection are sent again; a voter ignores a repeat).
void feed_voter(Link& link, const Hash32& chain, const std::array<uint8_t, 8>& nonce, size_t size,
                const Transfers* transfers, const std::atomic<uint64_t>& released, const std::atomic<bool>& stop) {
  Frame hello = make_hello(chain);
  TcpStream stream;
  bool ever_connected = false;
  Bytes batch;
  uint64_t sent = 0;
  while (true) {
    if (!stream.is_open()) {
      if (stop) return;
      auto addrs = resolve_host_port(link.address);
      if (addrs) {
        for (const auto& a : *addrs) {
          auto s = TcpStream::connect(a, std::chrono::seconds(2));
          if (!s) continue;
          (void)s->set_nodelay(true);
          if (write_frame(*s, *hello)) {
            stream = std::move(*s);
            break;
          }
        }
      }
      if (!stream.is_open()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (ever_connected) std::fprintf(stderr, "txinject: reconnected to %s\n", link.address.c_str());
      ever_connected = true;
      link.connected = true;
    }
    uint64_t target = released.load(std::memory_order_acquire);
    if (sent >= target) {
      if (stop && sent >= released.load()) return;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    uint64_t n = std::min<uint64_t>(target - sent, 512);
    batch.clear();
    for (uint64_t k = sent + 1; k <= sent + n; ++k) append_tx_frame(batch, nonce, k, size, transfers);
    if (!stream.write_all(batch)) {
      stream.close();
      link.connected = false;
      continue;
    }
    sent += n;
    link.sent.store(sent, std::memory_order_release);
  }
}

// Submits transactions over JSON-RPC to the services in turn, each number once, while they are
// released; counts what the services accepted, refused, or could not be asked.
struct RpcFeed {
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> accepted{0}, refused{0}, failed{0};
};

void feed_rpc(RpcFeed& feed, const std::vector<std::string>& services, const Transfers& transfers,
              const std::atomic<uint64_t>& released, const std::atomic<bool>& stop) {
  for (;;) {
    const uint64_t k = feed.next.fetch_add(1) + 1;
    while (k > released.load(std::memory_order_acquire)) {
      if (stop && k > released.load()) return;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    auto r = submit_tx(services[k % services.size()], transfers.make(k));
    if (!r)
      ++feed.failed;
    else if (r->code == 0)
      ++feed.accepted;
    else
      ++feed.refused;
  }
}

// Reads the block lines appended to a voter's standard output and adds up their counts.
class BlockFollower {
 public:
  explicit BlockFollower(const std::string& path) : path_(path) {}
  ~BlockFollower() {
    if (file_) std::fclose(file_);
  }
  // Takes every whole line added since the last call; returns whether the count grew.
  bool poll() {
    if (!file_) file_ = std::fopen(path_.c_str(), "rb");
    if (!file_) return false;
    bool grew = false;
    char buf[65536];
    for (;;) {
      size_t n = std::fread(buf, 1, sizeof buf, file_);
      partial_.append(buf, n);
      if (n < sizeof buf) break;
    }
    std::clearerr(file_);
    size_t start = 0;
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(partial_.data() + start, nl - start);
      // A stand-alone voter's "block ... N" or a ledger's {...,"transactions":N}.
      std::optional<uint64_t> c;
      if (line.starts_with("block ")) {
        c = parse_decimal_u64(line.substr(line.rfind(' ') + 1));
      } else if (line.starts_with("{") && line.ends_with("}")) {
        constexpr std::string_view key = "\"transactions\":";
        const size_t at = line.find(key);
        if (at != std::string_view::npos)
          c = parse_decimal_u64(line.substr(at + key.size(), line.size() - 1 - at - key.size()));
      }
      if (c) {
        total_ += *c;
        ++blocks_;
        grew = true;
      }
    }
    partial_.erase(0, start);
    return grew;
  }
  uint64_t total() const { return total_; }
  uint64_t blocks() const { return blocks_; }

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
  std::string partial_;
  uint64_t total_ = 0, blocks_ = 0;
};

int run(const Options& o) {
  auto peers_text = read_file(o.peers_path);
  if (!peers_text) usage_error(fmt::format("reading {}: {}", o.peers_path, peers_text.error().text()));
  auto peers = parse_peers(o.peers_path, as_chars(*peers_text));
  if (!peers) usage_error(peers.error().text());
  // A stand-alone committee's chain id is the SHA-256 of its peers file, a ledger committee's that
  // of its genesis file.
  Hash32 chain = sha256(*peers_text);
  std::optional<Transfers> transfers;
  if (!o.genesis_path.empty()) {
    auto genesis_bytes = read_file(o.genesis_path);
    if (!genesis_bytes) usage_error(fmt::format("reading {}: {}", o.genesis_path, genesis_bytes.error().text()));
    chain = sha256(*genesis_bytes);
    if (!o.payer_keys.empty()) {
      auto file = read_genesis_file(as_chars(*genesis_bytes));
      if (!file) usage_error(fmt::format("{}: {}", o.genesis_path, file.error().text()));
      auto config = build_genesis_config(std::move(*file));
      if (!config) usage_error(fmt::format("{}: {}", o.genesis_path, config.error().text()));
      transfers.emplace();
      transfers->network = config->network;
      transfers->first_sequence = o.first_sequence;
      for (const std::string& path : o.payer_keys) {
        auto key = load_key_file(path);
        if (!key) usage_error(key.error().text());
        transfers->payers.push_back(std::move(*key));
      }
      if (o.size_given) transfers->fit_size(o.size);
      if (!fill_random(transfers->recipient)) usage_error("no random bytes for the recipient");
    }
  }

  std::array<uint8_t, 8> nonce;
  if (!fill_random(nonce)) usage_error("no random bytes for the run's nonce");

  std::atomic<uint64_t> released{0};
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Link>> links;
  std::vector<std::thread> threads;
  RpcFeed rpc_feed;
  if (!o.rpc.empty()) {
    for (size_t i = 0; i < 4 * o.rpc.size(); ++i)
      threads.emplace_back(feed_rpc, std::ref(rpc_feed), std::cref(o.rpc), std::cref(*transfers), std::cref(released),
                           std::cref(stop));
  }
  for (size_t id = 0; id < peers->size() && o.rpc.empty(); ++id) {
    if (!o.voters.empty() && std::find(o.voters.begin(), o.voters.end(), id) == o.voters.end()) continue;
    const PeerEntry& p = (*peers)[id];
    links.push_back(std::make_unique<Link>());
    links.back()->address = p.address;
  }
  for (auto& l : links)
    threads.emplace_back(feed_voter, std::ref(*l), std::cref(chain), std::cref(nonce), o.size,
                         transfers ? &*transfers : nullptr, std::cref(released), std::cref(stop));

  // The clock starts once every voter has taken the connection, so start-up is not counted.
  auto wait_start = Clock::now();
  while (true) {
    bool all = true;
    for (auto& l : links) all = all && l->connected.load();
    if (all) break;
    if (Clock::now() - wait_start > std::chrono::seconds(30)) {
      std::fprintf(stderr, "txinject: not every voter accepted a connection within 30 s\n");
      stop = true;
      for (auto& t : threads) t.join();
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::optional<BlockFollower> follower;
  if (!o.follow.empty()) {
    follower.emplace(o.follow);
    follower->poll();  // blocks printed before the run are not this run's
  }
  const uint64_t printed_before = follower ? follower->total() : 0;
  std::vector<CountAt> released_at{{0, 0}}, finalized_at{{0, 0}};
  const auto start = Clock::now();
  auto seconds_since_start = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  const double end = static_cast<double>(o.seconds);

  while (true) {
    double now = seconds_since_start();
    uint64_t printed = 0;
    if (follower) {
      if (follower->poll()) finalized_at.push_back({now, follower->total() - printed_before});
      printed = follower->total() - printed_before;
    }
    if (!stop) {
      // The last release happens at the end itself, so a rate gives exactly rate × seconds.
      double t = std::min(now, end);
      uint64_t allowed = std::numeric_limits<uint64_t>::max();
      if (o.rate) allowed = static_cast<uint64_t>(t * static_cast<double>(o.rate));
      if (o.window) allowed = std::min(allowed, printed + o.window);
      if (allowed > released.load()) {
        released.store(allowed, std::memory_order_release);
        released_at.push_back({t, allowed});
      }
      if (now >= end) stop = true;
    } else if (!follower || printed >= released.load() || now > end + static_cast<double>(o.drain)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  stop = true;
  for (auto& t : threads) t.join();

  uint64_t total = released.load();
  if (!o.rpc.empty()) {
    std::printf(
        "submitted %llu signed transfers over JSON-RPC to %zu services in %llu s: %llu accepted, %llu refused, "
        "%llu not answered\n",
        static_cast<unsigned long long>(total), o.rpc.size(), static_cast<unsigned long long>(o.seconds),
        static_cast<unsigned long long>(rpc_feed.accepted.load()),
        static_cast<unsigned long long>(rpc_feed.refused.load()),
        static_cast<unsigned long long>(rpc_feed.failed.load()));
  } else if (transfers) {
    std::printf("released %llu signed transfers from %zu accounts to %zu voters in %llu s\n",
                static_cast<unsigned long long>(total), transfers->payers.size(), links.size(),
                static_cast<unsigned long long>(o.seconds));
  } else {
    std::printf("released %llu transactions of %zu bytes to %zu voters in %llu s\n",
                static_cast<unsigned long long>(total), o.size, links.size(),
                static_cast<unsigned long long>(o.seconds));
  }
  if (follower) {
    LoadReport r = summarize_load(released_at, finalized_at, static_cast<double>(o.warmup), end);
    std::printf("finalized %llu transactions in %llu blocks\n",
                static_cast<unsigned long long>(follower->total() - printed_before),
                static_cast<unsigned long long>(follower->blocks()));
    std::printf("throughput %.0f transactions/s (finalized from %llu s to %llu s)\n", r.throughput,
                static_cast<unsigned long long>(o.warmup), static_cast<unsigned long long>(o.seconds));
    std::printf("latency median %.1f ms, 99th percentile %.1f ms (%llu transactions; %llu not finalized)\n",
                r.median_ms, r.p99_ms, static_cast<unsigned long long>(r.measured),
                static_cast<unsigned long long>(r.unfinished));
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace
}  // namespace pb

int main(int argc, char** argv) { return pb::run(pb::parse_options(argc, argv)); }
