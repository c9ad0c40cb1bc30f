/*
 * Builds inbound events with their block digests attached and estimates how many bytes an event
 * stands for. A block that arrives in a Proposal, as a message or as a block reply, has its hash
 * and transaction ids computed on construction, so users of the event can read them from digests.
 * inbound_event_bytes adds a fixed record cost to the payload of whichever event type it is given.
 */
#include "voter/events.hpp"

namespace pb {

BlockDigests block_digests(const Block& block) { return BlockDigests{block_hash(block), tx_ids(block.txs)}; }

MessageEvent::MessageEvent(Message m) : message(std::move(m)) {
  if (const auto* p = std::get_if<Proposal>(&message)) digests = block_digests(p->block);
}

// The digests are computed from the member, not from p, which is already moved from; this needs
// proposal to be declared before digests.
BlockReplyEvent::BlockReplyEvent(Proposal p) : proposal(std::move(p)), digests(block_digests(proposal.block)) {}

size_t inbound_event_bytes(const InboundEvent& event) {
  constexpr size_t kRecord = 64;
  auto block_bytes = [](const Block& b) {
    size_t n = kProposalBaseSize;
    for (const Bytes& tx : b.txs) n += 4 + tx.size();
    return n;
  };
  return kRecord + std::visit(
                       [&](const auto& ev) -> size_t {
                         using T = std::decay_t<decltype(ev)>;
                         if constexpr (std::is_same_v<T, MessageEvent>) {
                           return encoded_message_size(ev.message) + ev.digests.tx_ids.size() * sizeof(Hash32);
                         } else if constexpr (std::is_same_v<T, BlockReplyEvent>) {
                           return block_bytes(ev.proposal.block) + ev.digests.tx_ids.size() * sizeof(Hash32);
                         } else if constexpr (std::is_same_v<T, TransactionEvent>) {
                           return ev.tx ? ev.tx->size() : 0;
                         } else if constexpr (std::is_same_v<T, SyncReplyEvent>) {
                           size_t n = 0;
                           for (const Block& b : ev.blocks) n += block_bytes(b);
                           if (ev.certificate)
                             n += (ev.certificate->votes.size() + ev.certificate->finals.size()) * kVoteSize;
                           return n;
                         } else {
                           return sizeof(T);
                         }
                       },
                       event);
}

}  // namespace pb
