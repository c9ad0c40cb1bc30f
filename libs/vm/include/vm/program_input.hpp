#pragma once
// The serialised input of a run (the bytes the program finds at the input address in r1) and the
// write-back of the writable accounts' data after a successful run.

#include <cstdint>
#include <expected>
#include <vector>

#include "common/bytes.hpp"
#include "vm/account_store.hpp"

namespace pb::vm {

// Room after each account's data for the program to grow it.
inline constexpr uint64_t ACCOUNT_DATA_GROWTH = 10240;

struct InputAccount {
  bool is_signer = false;
  bool is_writable = false;
  Key32 key{};
};

struct ProgramInput {
  std::vector<InputAccount> accounts;
  Bytes data;
  Key32 program_id{};
};

struct WritableAccount {
  Key32 key{};
  Bytes data;            // as serialised
  size_t length_offset;  // buffer offset of the record's data length field
};

struct SerializedInput {
  Bytes buffer;
  std::vector<WritableAccount> writable;
};

// Lays out n, the account records (full records or 8-byte duplicate marks), the instruction data
// and the program id. Reports AccountNotFound for a missing account, AccessDenied for a writable
// mark on an account the store does not let the run write, GenericError for a duplicate of an
// account past index 255. The first failing account decides.
std::expected<SerializedInput, ProgramStatus> serialize_input(const ProgramInput& input, AccountStore& store);

// For each writable account in order: a length grown by more than ACCOUNT_DATA_GROWTH is
// BadPointer; changed data goes to AccountStore::set_data, whose refusal stops the write-back.
// Unchanged data (same length, same bytes as serialised) calls nothing.
StatusResult write_back_input(ByteView buffer, const std::vector<WritableAccount>& writable, AccountStore& store);

}  // namespace pb::vm
