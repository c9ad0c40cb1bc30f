#pragma once
// Block executors for tests of block application: the ledger's own, with a hook through which a
// test replaces one of them (to make an executor fail, for example).

#include <functional>

#include "ledgerd/bank/bank.hpp"

namespace pb::testing {

inline BlockExecutors test_block_executors(const std::function<void(BlockExecutors&)>& adjust = {}) {
  BlockExecutors e = ledger_block_executors();
  if (adjust) adjust(e);
  return e;
}

}  // namespace pb::testing
