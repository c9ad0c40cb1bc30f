#include "vm/program_input.hpp"

#include <algorithm>
#include <cstring>

namespace pb::vm {

std::expected<SerializedInput, ProgramStatus> serialize_input(const ProgramInput& input, AccountStore& store) {
  SerializedInput out;
  Writer w;
  w.le64(input.accounts.size());
  for (size_t i = 0; i < input.accounts.size(); ++i) {
    const InputAccount& acc = input.accounts[i];
    auto first = std::find_if(input.accounts.begin(), input.accounts.begin() + static_cast<ptrdiff_t>(i),
                              [&](const InputAccount& a) { return a.key == acc.key; });
    const size_t j = static_cast<size_t>(first - input.accounts.begin());
    if (j < i) {
      if (j > 255) return std::unexpected(ProgramStatus::GenericError);
      w.u8(static_cast<uint8_t>(j)).zeros(7);
      continue;
    }
    const VmAccount* account = store.lookup(acc.key);
    if (!account) return std::unexpected(ProgramStatus::AccountNotFound);
    if (acc.is_writable && !account->writable) return std::unexpected(ProgramStatus::AccessDenied);

    w.u8(0xff).u8(acc.is_signer ? 1 : 0).u8(acc.is_writable ? 1 : 0).u8(0).zeros(4);
    w.bytes(acc.key).bytes(account->owner).le64(account->balance);
    const size_t length_offset = w.size();
    w.le64(account->data.size()).bytes(account->data).zeros(ACCOUNT_DATA_GROWTH);
    w.zeros((8 - w.size() % 8) % 8).le64(0);
    if (acc.is_writable) out.writable.push_back(WritableAccount{acc.key, account->data, length_offset});
  }
  w.le64(input.data.size()).bytes(input.data).bytes(input.program_id);
  out.buffer = std::move(w).take();
  return out;
}

StatusResult write_back_input(ByteView buffer, const std::vector<WritableAccount>& writable, AccountStore& store) {
  for (const WritableAccount& acc : writable) {
    Reader r(buffer.subspan(acc.length_offset));
    const uint64_t new_len = r.le64().value();  // the buffer is the one serialize_input laid out
    if (new_len > acc.data.size() + ACCOUNT_DATA_GROWTH) return std::unexpected(ProgramStatus::BadPointer);
    ByteView data = buffer.subspan(acc.length_offset + 8, new_len);
    if (std::equal(data.begin(), data.end(), acc.data.begin(), acc.data.end())) continue;
    if (auto s = store.set_data(acc.key, data); !s) return s;
  }
  return {};
}

}  // namespace pb::vm
