// Frames per second through one sender thread and one reader thread over loopback, the way one
// voter's messages reach another: small votes and 1 MiB proposals.

#include <benchmark/benchmark.h>

#include <thread>

#include "voter/reader.hpp"
#include "voter/sender.hpp"

namespace pb {
namespace {

struct Pipeline {
  Sender<Frame> out;
  Receiver<InboundEvent> in;
};

// A listener with its readers and a sender to it, set up once per process.
Pipeline& pipeline() {
  static Pipeline* p = [] {
    Hash32 chain;
    chain.fill(7);
    auto listener = TcpListener::bind(SocketAddress(*parse_ip_address("127.0.0.1"), 0));
    if (!listener) std::abort();
    std::string address = listener->local_address()->text();
    auto [events, inbox] = make_channel<InboundEvent>(kInboundChannelCapacity);
    auto admission = std::make_shared<AdmissionState>(std::vector<IpAddress>{});
    std::thread(listener_loop, std::move(*listener), std::move(events), admission,
                std::make_shared<std::atomic<bool>>(false), chain, nullptr)
        .detach();
    auto [frames, queue] = make_channel<Frame>(kSenderQueueCapacity);
    spawn_peer_sender(address, std::move(queue), false, chain);
    return new Pipeline{std::move(frames), std::move(inbox)};
  }();
  return *p;
}

void run(benchmark::State& state, const Frame& frame, int batch) {
  Pipeline& p = pipeline();
  // The first frame opens the connection; wait for it so the timing starts connected.
  p.out.send(frame);
  if (!p.in.recv()) std::abort();
  for (auto _ : state) {
    // A blocking send keeps every frame (a voter's own producers would drop on a full queue).
    for (int i = 0; i < batch; ++i) p.out.send(frame);
    for (int i = 0; i < batch; ++i)
      if (!p.in.recv()) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(state.iterations() * batch * int64_t(frame->size() + 4));
}

void BM_LoopbackVotes(benchmark::State& state) {
  Hash32 h;
  h.fill(1);
  Frame f = make_frame(FrameType::Message, encode_message(Vote{3, 42, h, Sig64{}}));
  run(state, f, 1000);
}
BENCHMARK(BM_LoopbackVotes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoopbackProposals1MiB(benchmark::State& state) {
  Block b;
  b.iteration = 42;
  b.txs.push_back(Bytes((1u << 20) - kProposalBaseSize - 4, 0x5a));
  Frame f = make_frame(FrameType::Message, encode_message(Proposal{b, Sig64{}}));
  run(state, f, 16);
}
BENCHMARK(BM_LoopbackProposals1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace pb
