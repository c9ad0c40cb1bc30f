#include "ledgerd/programs/run_program.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "common/encoding.hpp"
#include "ledgerd/state/core.hpp"
#include "ledgerd/state/values.hpp"
#include "vm/interpreter.hpp"
#include "vm/memory_map.hpp"
#include "vm/program_input.hpp"
#include "vm/program_loader.hpp"
#include "vm/syscall_context.hpp"

namespace pb {

namespace {

constexpr std::string_view kSelectAccount = "SELECT balance,owner,data FROM accounts WHERE public=?1";
constexpr std::string_view kInsertAccount =
    "INSERT INTO accounts(public,balance,nonce,owner,data) VALUES(?1,'0','0',?2,?3)";
constexpr std::string_view kFlushAccount =
    "INSERT INTO accounts(public,balance,nonce,owner,data) VALUES(?1,'0','0',?2,?3)\n"
    "                     ON CONFLICT(public) DO UPDATE SET data=excluded.data";

bool all_zero(const Key32& k) {
  return std::all_of(k.begin(), k.end(), [](uint8_t b) { return b == 0; });
}

ProgramRunOutcome failure(std::string log, uint64_t used) { return ProgramRunOutcome{std::move(log), 1, used, {}}; }

std::string failed_with(vm::ProgramStatus status) { return "program failed: " + std::string(vm::status_name(status)); }

Result<ProgramRunOutcome> deploy(db::Connection& conn, const ProgramRunKind::Deploy& d, uint64_t budget) {
  uint64_t price = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(d.code.size()), DEPLOY_UNITS_PER_BYTE, &price) || price > budget)
    return failure("compute limit too low for this program", budget);
  if (!vm::load_program(d.code)) return failure("program does not load", price);
  if (PB_TRY(load_account(conn, d.address))) return failure("program account exists", price);
  auto st = PB_TRY(conn.cached(kInsertAccount));
  PB_TRY_VOID(st.bind_blob(1, d.address));
  PB_TRY_VOID(st.bind_blob(2, SBPF_LOADER_ID));
  PB_TRY_VOID(st.bind_blob(3, d.code));
  PB_TRY_VOID(st.run());
  ProgramRunOutcome out{to_hex(d.address), 0, price, {}};
  out.written.emplace(d.address, vm::VmAccount{d.code, SBPF_LOADER_ID, 0, false});
  return out;
}

// The part of a call that runs with the account store in place. Every exit of run_program from
// here on goes through the store's read-error check first.
ProgramRunOutcome call_with_store(const vm::Executable& exe, const vm::ProgramInput& input, BankAccountStore& source,
                                  vm::CachedAccountStore& store, uint64_t budget) {
  if (budget < vm::INVOKE_BASE_COST) return failure(failed_with(vm::ProgramStatus::InstrLimitExceeded), budget);
  auto serialized = vm::serialize_input(input, store);
  if (!serialized) return failure(failed_with(serialized.error()), vm::INVOKE_BASE_COST);

  // Log lines and events are paid for and dropped with the run.
  std::vector<Bytes> events;
  vm::SyscallContext ctx;
  ctx.remaining = budget - vm::INVOKE_BASE_COST;
  ctx.events = &events;
  ctx.store = &store;
  vm::RunMemory memory = vm::build_memory_map(exe, serialized->buffer);
  vm::Interpreter interpreter(exe, memory.map, ctx);
  interpreter.run();
  interpreter.settle();
  const uint64_t used = budget - ctx.remaining;

  const vm::RunResult& result = interpreter.result();
  if (!result) {
    const auto status =
        result.error().is_instruction_limit() ? vm::ProgramStatus::InstrLimitExceeded : vm::ProgramStatus::GenericError;
    return failure(failed_with(status), used);
  }
  if (auto wb = vm::write_back_input(serialized->buffer, serialized->writable, store); !wb)
    return failure(failed_with(wb.error()), used);
  store.commit_to_source();
  if (*result != 0) return failure(fmt::format("program returned {}", *result), used);
  return ProgramRunOutcome{"", 0, used, source.overlay()};
}

Result<ProgramRunOutcome> call(db::Connection& conn, const Key32& signer, const ProgramRunKind::Call& c,
                               uint64_t budget) {
  const auto program = PB_TRY(load_program_account(conn, SBPF_LOADER_ID, c.program));
  if (!program || program->owner != SBPF_LOADER_ID) return failure("unknown program", 0);

  vm::ProgramInput input;
  input.accounts.reserve(c.accounts.size());
  for (const auto& [key, writable] : c.accounts)
    input.accounts.push_back(vm::InputAccount{key == signer, writable != 0, key});
  input.data = c.data;
  input.program_id = c.program;

  auto exe = vm::load_elf(program->data);
  if (!exe) return failure("program does not load: " + std::string(vm::status_name(exe.error())), 0);

  BankAccountStore source(conn, c.program);
  vm::CachedAccountStore store(source);
  ProgramRunOutcome out = call_with_store(**exe, input, source, store, budget);
  // A read that failed may have shown the program an existing account as absent: the outcome
  // cannot be trusted, whatever it is.
  if (source.failed()) return fail(Error(*source.error()).context("reading an account for a program run"));
  if (out.code == 0) PB_TRY_VOID_CTX(flush_account_overlay(source), "writing the accounts of a program run");
  return out;
}

}  // namespace

std::optional<vm::VmAccount> BankAccountStore::load(const Key32& key) {
  if (auto it = overlay_.find(key); it != overlay_.end()) return it->second;
  if (failed()) return std::nullopt;  // the run's outcome is void already; read nothing more
  auto account = load_program_account(conn_, program_id_, key);
  if (!account) {
    fail(std::move(account.error()));
    return std::nullopt;
  }
  return std::move(*account);
}

void BankAccountStore::commit(std::map<Key32, vm::VmAccount> accounts) {
  for (auto& [id, account] : accounts) overlay_.insert_or_assign(id, std::move(account));
}

Result<std::optional<vm::VmAccount>> load_program_account(db::Connection& conn, const Key32& program_id,
                                                          const Key32& id) {
  auto st = PB_TRY(conn.cached(kSelectAccount));
  PB_TRY_VOID(st.bind_blob(1, id));
  if (!PB_TRY(st.step())) return std::optional<vm::VmAccount>();
  vm::VmAccount account;
  const ByteView owner = PB_TRY(st.column_blob(1));
  if (owner.size() == 32) {
    std::copy(owner.begin(), owner.end(), account.owner.begin());
  } else if (!owner.empty()) {
    return fail("invalid stored owner");
  }
  auto balance = parse_u64_decimal(PB_TRY(st.column_text(0)));
  if (!balance) return fail(Error(balance.error().message()).context("invalid stored balance"));
  account.balance = *balance;
  const ByteView data = PB_TRY(st.column_blob(2));
  account.data.assign(data.begin(), data.end());
  account.writable = account.owner == program_id && !all_zero(account.owner);
  return std::optional<vm::VmAccount>(std::move(account));
}

Status flush_account_overlay(BankAccountStore& store) {
  const std::map<Key32, vm::VmAccount> overlay = store.take_overlay();
  for (const auto& [id, account] : overlay) {
    auto st = PB_TRY(store.connection().cached(kFlushAccount));
    PB_TRY_VOID(st.bind_blob(1, id));
    PB_TRY_VOID(st.bind_blob(2, store.program_id()));
    PB_TRY_VOID(st.bind_blob(3, account.data));
    PB_TRY_VOID(st.run());
  }
  return {};
}

Result<ProgramRunOutcome> run_program(db::Connection& conn, const Key32& signer, const ProgramRunKind& kind,
                                      uint64_t budget) {
  struct Visitor {
    db::Connection& conn;
    const Key32& signer;
    uint64_t budget;
    Result<ProgramRunOutcome> operator()(const ProgramRunKind::Deploy& d) const { return deploy(conn, d, budget); }
    Result<ProgramRunOutcome> operator()(const ProgramRunKind::Call& c) const { return call(conn, signer, c, budget); }
  };
  auto out = std::visit(Visitor{conn, signer, budget}, kind.value);
  if (out) PB_CHECK(out->used <= budget, "a program run reported more units than its budget");
  return out;
}

RunProgram program_runner() {
  return [](db::Connection& conn, const Key32& signer, const ProgramRequest& request,
            uint64_t budget) -> Result<ProgramOutcome> {
    ProgramRunOutcome run = PB_TRY(run_program(conn, signer, request, budget));
    ProgramOutcome out{std::move(run.log), run.code, run.used, {}};
    out.written.reserve(run.written.size());
    for (const auto& entry : run.written) out.written.push_back(entry.first);
    // A successful run's log (a deploy's address) is not a failure text.
    if (out.status == 0) out.message.clear();
    return out;
  };
}

}  // namespace pb
