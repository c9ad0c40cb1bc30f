#include "voter/events.hpp"

namespace pb {

BlockDigests block_digests(const Block& block) {
  return BlockDigests{block_hash(block), tx_ids(block.txs)};
}

MessageEvent::MessageEvent(Message m) : message(std::move(m)) {
  if (const auto* p = std::get_if<Proposal>(&message)) digests = block_digests(p->block);
}

BlockReplyEvent::BlockReplyEvent(Proposal p) : proposal(std::move(p)), digests(block_digests(proposal.block)) {}

}  // namespace pb
