#include "ledgerd/rpc/bank_rpc.hpp"

namespace pb {

RpcContext bank_rpc_context(std::shared_ptr<Bank> bank, CommitteeListing committee, std::vector<MirrorQueue> mirrors,
                            TxAdmission check_transaction, std::shared_ptr<RpcMemoryBudget> budget) {
  PB_CHECK(bank != nullptr, "the JSON-RPC server needs a bank");
  RpcContext ctx;
  ctx.bank = BankReader{&bank->reads};
  ctx.budget = std::move(budget);
  ctx.block_texts = std::make_shared<BlockTexts>(ctx.budget);
  ctx.network = bank->genesis.network;
  ctx.peers = bank->genesis.file.app_state.peers;
  ctx.chain_id = bank->genesis.file.chain_id;
  ctx.committee = std::move(committee);
  ctx.mirrors = std::move(mirrors);
  ctx.check_transaction = std::move(check_transaction);
  ctx.bank_owner = std::move(bank);
  return ctx;
}

}  // namespace pb
