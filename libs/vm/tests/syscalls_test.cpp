#include "vm/syscalls.hpp"

#include <gtest/gtest.h>

#include "common/ed25519.hpp"
#include "common/encoding.hpp"
#include "vm/memory_map.hpp"
#include "vm/program_loader.hpp"
#include "vm/testing/accounts.hpp"
#include "vm/testing/asm.hpp"
#include "vm/testing/programs.hpp"

namespace pb::vm {
namespace {

using namespace pb::vm::testing;
using VK = VmError::Kind;

Bytes hex(std::string_view h) { return *from_hex(h); }

// One run's worth of machinery around a handler: a program whose read-only data is "RODATA",
// a 4 KiB writable input region, the context with its event list and an account store over an
// in-memory ledger. Handlers are called directly, so a cost is exactly the units they took.
class SyscallHarness {
 public:
  explicit SyscallHarness(uint64_t budget = 1'000'000, bool with_events = true, bool with_store = true)
      : exe_(
            executable_from_text(encode({exit_insn()}), SbpfVersion::V1, as_bytes("RODATA"), 0, make_program_loader())),
        input_(4096, 0),
        mem_(build_memory_map(*exe_, input_)),
        store_(source),
        vm_(ctx, mem_.map, exe_->shared_loader()) {
    ctx.remaining = budget;
    if (with_events) ctx.events = &events;
    if (with_store) ctx.store = &store_;
  }

  static uint64_t at(uint64_t offset) { return VM_INPUT_START + offset; }
  static constexpr uint64_t kReadOnly = VM_PROGRAM_START + 8;  // the "RODATA" bytes after the text

  void put(uint64_t offset, ByteView b) { std::copy(b.begin(), b.end(), input_.begin() + offset); }
  Bytes get(uint64_t offset, size_t n) const { return Bytes(input_.begin() + offset, input_.begin() + offset + n); }

  // Calls the handler as the interpreter would and reports the units it took.
  uint64_t call(SyscallHandler h, uint64_t r1, uint64_t r2 = 0, uint64_t r3 = 0, uint64_t r4 = 0, uint64_t r5 = 0) {
    const uint64_t before = ctx.remaining;
    vm_.result = 0;
    h(vm_, r1, r2, r3, r4, r5);
    return before - ctx.remaining;
  }
  const RunResult& result() const { return vm_.result; }
  CachedAccountStore& store() { return store_; }

  MemoryAccountSource source;
  std::vector<Bytes> events;
  SyscallContext ctx;

 private:
  std::unique_ptr<Executable> exe_;
  Bytes input_;
  RunMemory mem_;
  CachedAccountStore store_;
  Vm vm_;
};

// The inner error of a failed call.
VmError inner(const RunResult& r) {
  EXPECT_FALSE(r.has_value());
  if (r.has_value()) return VmError::of(VK::SyscallError);
  EXPECT_EQ(r.error().kind(), VK::SyscallError);
  const VmError* in = r.error().syscall_inner();
  return in ? *in : r.error();
}

TEST(SyscallTable, NamesHandlersAndCostsInRegistrationOrder) {
  const std::string_view names[] = {
      "zolt_syscall_log",         "zolt_syscall_sha256",     "zolt_syscall_ed25519_verify",
      "zolt_syscall_get_account", "zolt_syscall_emit_event", "zolt_syscall_create_account",
      "zolt_syscall_put_account"};
  const uint64_t costs[] = {50, 2000, 5000, 200, 50, 5000, 4000};
  auto loader = make_program_loader();
  ASSERT_TRUE(loader);
  EXPECT_EQ(loader->syscalls.size(), 7u);
  for (size_t i = 0; i < SYSCALLS.size(); ++i) {
    EXPECT_EQ(SYSCALLS[i].name, names[i]);
    EXPECT_EQ(SYSCALLS[i].base_cost, costs[i]);
    EXPECT_EQ(SyscallContext{}.base_costs[i], costs[i]);
    const auto* entry = loader->syscalls.lookup(murmur3_32(names[i]));
    ASSERT_NE(entry, nullptr) << names[i];
    EXPECT_EQ(entry->value, SYSCALLS[i].handler);
    EXPECT_EQ(entry->name, names[i]);
  }
}

TEST(SyscallLog, EmptyRangeCostsTheBaseAndIsNotTranslated) {
  SyscallHarness h;
  EXPECT_EQ(h.call(zolt_syscall_log, 0xdead, 0), 50u);  // r1 points nowhere
  EXPECT_EQ(h.result(), RunResult(0));
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_TRUE(h.events[0].empty());
}

TEST(SyscallLog, LogAndEventShareOneListInCallOrder) {
  SyscallHarness h;
  h.put(0, as_bytes("hello"));
  EXPECT_EQ(h.call(zolt_syscall_log, h.at(0), 5), 50u + 5 * 10);
  EXPECT_EQ(h.call(zolt_syscall_emit_event, SyscallHarness::kReadOnly, 6), 50u + 6 * 10);
  EXPECT_EQ(h.call(zolt_syscall_log, h.at(1), 2), 50u + 2 * 10);
  EXPECT_EQ(h.events, (std::vector<Bytes>{to_bytes("hello"), to_bytes("RODATA"), to_bytes("el")}));
}

TEST(SyscallLog, FailuresAfterCharging) {
  {
    SyscallHarness h(1'000'000, /*with_events=*/false);
    EXPECT_EQ(h.call(zolt_syscall_emit_event, h.at(0), 4), 90u);
    EXPECT_EQ(h.result().error(), VmError::syscall_text("event sink is unavailable"));
  }
  {
    SyscallHarness h;
    EXPECT_EQ(h.call(zolt_syscall_log, h.at(4090), 10), 150u);  // runs past the input region
    EXPECT_EQ(inner(h.result()).kind(), VK::AccessViolation);
    EXPECT_TRUE(h.events.empty());
  }
}

TEST(SyscallSha256, DigestsAtTheOutputAddress) {
  SyscallHarness h;
  // Digests from FIPS 180-2 (empty string and "abc").
  EXPECT_EQ(h.call(zolt_syscall_sha256, 0xdead, 0, h.at(100)), 2000u);
  EXPECT_EQ(h.result(), RunResult(0));
  EXPECT_EQ(h.get(100, 32), hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  h.put(0, as_bytes("abc"));
  EXPECT_EQ(h.call(zolt_syscall_sha256, h.at(0), 3, h.at(200)), 2000u + 3 * 8);
  EXPECT_EQ(h.get(200, 32), hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(SyscallSha256, OutputInTheReadOnlyRegionFailsAfterPaying) {
  SyscallHarness h;
  EXPECT_EQ(h.call(zolt_syscall_sha256, h.at(0), 10, SyscallHarness::kReadOnly), 2000u + 8 * 10);
  const VmError e = inner(h.result());
  EXPECT_EQ(e.kind(), VK::AccessViolation);
  EXPECT_EQ(e.access_kind(), AccessKind::Store);
  EXPECT_EQ(e.region(), "program");
}

TEST(SyscallCosts, RunningOutMidCallEmptiesTheBudget) {
  const struct {
    const char* what;
    SyscallHandler handler;
    uint64_t r1, r2, r3, r4;
    uint64_t budget;
  } cases[] = {
      {"sha256 of 0 bytes with 100 left", zolt_syscall_sha256, 0, 0, SyscallHarness::at(0), 0, 100},
      {"sha256 length overflowing the cost", zolt_syscall_sha256, 0, uint64_t{1} << 62, 0, 0, UINT64_MAX},
      {"log length overflowing the cost", zolt_syscall_log, 0, UINT64_MAX / 5, 0, 0, UINT64_MAX},
      {"ed25519 message length overflowing", zolt_syscall_ed25519_verify, 0, 0, 0, UINT64_MAX - 10, UINT64_MAX},
      {"ed25519 one unit short", zolt_syscall_ed25519_verify, 0, 0, 0, 0, 5767},
      {"create with data one unit short", zolt_syscall_create_account, SyscallHarness::at(0), SyscallHarness::at(64),
       10, 1, 5099},
  };
  for (const auto& c : cases) {
    SyscallHarness h(c.budget);
    h.call(c.handler, c.r1, c.r2, c.r3, c.r4);
    EXPECT_EQ(h.ctx.remaining, 0u) << c.what;
    EXPECT_TRUE(inner(h.result()).is_instruction_limit()) << c.what;
    EXPECT_TRUE(h.result().error().is_instruction_limit()) << c.what;
  }
}

TEST(SyscallEd25519, PlainCofactorlessCheck) {
  // RFC 8032, section 7.1, test 1: the empty message.
  const Bytes key = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const Bytes sig = hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
      "655141438e7a100b");
  SyscallHarness h;
  h.put(0, sig);
  h.put(64, key);
  EXPECT_EQ(h.call(zolt_syscall_ed25519_verify, h.at(0), h.at(64), 0xdead, 0), 5768u);
  EXPECT_EQ(h.result(), RunResult(0));

  Bytes flipped = sig;
  flipped[10] ^= 0x01;
  h.put(0, flipped);
  EXPECT_EQ(h.call(zolt_syscall_ed25519_verify, h.at(0), h.at(64), 0xdead, 0), 5768u);
  EXPECT_EQ(h.result(), RunResult(1));

  // A signature made by libsodium over a message in the read-only data.
  Seed32 seed{};
  seed.fill(7);
  const SigningKey sk = SigningKey::from_seed(seed);
  const Sig64 s = sk.sign(as_bytes("RODATA"));
  h.put(0, s);
  h.put(64, sk.public_key());
  EXPECT_EQ(h.call(zolt_syscall_ed25519_verify, h.at(0), h.at(64), SyscallHarness::kReadOnly, 6), 5000u + 102 * 8);
  EXPECT_EQ(h.result(), RunResult(0));
  EXPECT_EQ(h.call(zolt_syscall_ed25519_verify, h.at(0), h.at(64), SyscallHarness::kReadOnly, 5), 5000u + 101 * 8);
  EXPECT_EQ(h.result(), RunResult(1));
}

TEST(SyscallEd25519, TranslatesKeyThenSignatureThenMessage) {
  SyscallHarness h;
  // Every pointer bad: the key's address is the one reported.
  h.call(zolt_syscall_ed25519_verify, 0x11, 0x22, 0x33, 1);
  EXPECT_EQ(inner(h.result()).address(), 0x22u);
  h.call(zolt_syscall_ed25519_verify, 0x11, h.at(0), 0x33, 1);
  EXPECT_EQ(inner(h.result()).address(), 0x11u);
  h.call(zolt_syscall_ed25519_verify, h.at(0), h.at(0), 0x33, 1);
  EXPECT_EQ(inner(h.result()).address(), 0x33u);
}

TEST(Ed25519VerifyBytes, SmallOrderAcceptedNonCanonicalRefused) {
  // The identity as key and as R with S = 0: [0]B - [k]A is the identity, whose encoding is R.
  // The strict check of the agreement refuses it; the plain check accepts it.
  Bytes identity(32, 0);
  identity[0] = 1;
  Bytes sig(64, 0);
  std::copy(identity.begin(), identity.end(), sig.begin());
  Key32 identity_key;
  std::copy(identity.begin(), identity.end(), identity_key.begin());
  Sig64 sig64;
  std::copy(sig.begin(), sig.end(), sig64.begin());
  EXPECT_TRUE(ed25519_verify_bytes(identity, {}, sig));
  EXPECT_FALSE(ed25519_verify(identity_key, {}, sig64));

  // The same point encoded as y = p + 1, and with the sign bit of a zero x: RFC 8032 decoding
  // refuses both, so the signature is invalid.
  Bytes y_above_p(32, 0xff);
  y_above_p[0] = 0xee;
  y_above_p[31] = 0x7f;
  Bytes negative_zero = identity;
  negative_zero[31] = 0x80;
  Bytes minus_one_negative(32, 0xff);
  minus_one_negative[0] = 0xec;
  for (const Bytes& k : {y_above_p, negative_zero, minus_one_negative}) {
    Key32 k32;
    std::copy(k.begin(), k.end(), k32.begin());
    EXPECT_FALSE(ed25519_is_point(k32));
    EXPECT_FALSE(ed25519_verify_bytes(k, {}, sig));
  }
  // The largest canonical y (p - 1, order 2, x = 0, sign clear) decodes.
  Bytes minus_one(32, 0xff);
  minus_one[0] = 0xec;
  minus_one[31] = 0x7f;
  Key32 m;
  std::copy(minus_one.begin(), minus_one.end(), m.begin());
  EXPECT_TRUE(ed25519_is_point(m));

  // S not below the group order L: the RFC vector with L added to S.
  const Bytes key = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  Bytes good = hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
      "655141438e7a100b");
  const Bytes order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  Bytes big = good;
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    const unsigned v = big[32 + i] + order[i] + carry;
    big[32 + i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_TRUE(ed25519_verify_bytes(key, {}, good));
  EXPECT_FALSE(ed25519_verify_bytes(key, {}, big));
}

TEST(SyscallGetAccount, CopiesUpToTheCapacityAndChargesPerCopiedByte) {
  SyscallHarness h;
  const Key32 k = filled_key(1);
  h.source.accounts[k] = VmAccount{to_bytes("0123456789"), {}, 5, false};
  h.put(0, k);
  // Capacity 0: nothing translated at r2 (which points nowhere).
  EXPECT_EQ(h.call(zolt_syscall_get_account, h.at(0), 0xdead, 0), 200u);
  EXPECT_EQ(h.result(), RunResult(0));
  // A capacity above the data copies all of it.
  EXPECT_EQ(h.call(zolt_syscall_get_account, h.at(0), h.at(100), 4096), 200u + 10 * 8);
  EXPECT_EQ(h.get(100, 11), to_bytes(std::string("0123456789\0", 11)));
  // A smaller capacity copies a prefix.
  EXPECT_EQ(h.call(zolt_syscall_get_account, h.at(0), h.at(200), 4), 200u + 4 * 8);
  EXPECT_EQ(h.get(200, 5), to_bytes(std::string("0123\0", 5)));
  // A missing account: 5 after the base cost.
  h.put(0, filled_key(2));
  EXPECT_EQ(h.call(zolt_syscall_get_account, h.at(0), h.at(100), 4096), 200u);
  EXPECT_EQ(h.result(), RunResult(5));
  EXPECT_EQ(h.source.loads[k], 1);  // the store loads each account once
}

TEST(SyscallGetAccount, OutputThatDoesNotFitFailsAfterPaying) {
  SyscallHarness h;
  const Key32 k = filled_key(1);
  h.source.accounts[k] = VmAccount{Bytes(100, 7), {}, 0, false};
  h.put(0, k);
  EXPECT_EQ(h.call(zolt_syscall_get_account, h.at(0), SyscallHarness::kReadOnly, 100), 200u + 800);
  EXPECT_EQ(inner(h.result()).kind(), VK::AccessViolation);
}

TEST(SyscallAccounts, WithoutAStoreEveryAccountCallFails) {
  for (SyscallHandler handler : {zolt_syscall_get_account, zolt_syscall_create_account, zolt_syscall_put_account}) {
    SyscallHarness h(1'000'000, true, /*with_store=*/false);
    h.call(handler, h.at(0), h.at(64), 0, 0);
    EXPECT_EQ(h.result().error(), VmError::syscall_text("account store is unavailable"));
  }
}

TEST(SyscallCreateAccount, NewKeyIsCreatedAndVisibleExistingKeyCostsTheBase) {
  SyscallHarness h;
  const Key32 existing = filled_key(1), fresh = filled_key(2);
  h.source.accounts[existing] = VmAccount{to_bytes("old"), filled_key(9), 50, true};
  h.put(0, existing);
  h.put(32, fresh);
  h.put(64, as_bytes("new data"));
  EXPECT_EQ(h.call(zolt_syscall_create_account, h.at(0), h.at(64), 8, 1), 5000u);
  EXPECT_EQ(h.result(), RunResult(7));

  EXPECT_EQ(h.call(zolt_syscall_create_account, h.at(32), h.at(64), 8, 1), 5000u + 8 * 10);
  EXPECT_EQ(h.result(), RunResult(0));
  EXPECT_EQ(h.call(zolt_syscall_get_account, h.at(32), h.at(200), 100), 200u + 8 * 8);
  EXPECT_EQ(h.get(200, 8), to_bytes("new data"));
  // Creating it again in the same run is refused like any existing key.
  EXPECT_EQ(h.call(zolt_syscall_create_account, h.at(32), h.at(64), 8, 0), 5000u);
  EXPECT_EQ(h.result(), RunResult(7));

  const auto written = h.store().written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written.at(fresh), (VmAccount{to_bytes("new data"), Key32{}, 0, true}));
}

TEST(SyscallPutAccount, RefusalsCostTheBaseAlone) {
  SyscallHarness h;
  const Key32 readonly = filled_key(1), writable = filled_key(2), missing = filled_key(3);
  h.source.accounts[readonly] = VmAccount{to_bytes("ro"), {}, 1, false};
  h.source.accounts[writable] = VmAccount{to_bytes("rw"), filled_key(8), 2, true};
  h.put(0, readonly);
  h.put(32, writable);
  h.put(64, missing);
  h.put(96, as_bytes("replacement"));
  EXPECT_EQ(h.call(zolt_syscall_put_account, h.at(0), h.at(96), 11), 4000u);
  EXPECT_EQ(h.result(), RunResult(3));
  EXPECT_EQ(h.call(zolt_syscall_put_account, h.at(64), h.at(96), 11), 4000u);
  EXPECT_EQ(h.result(), RunResult(5));
  // The data pointer of a refused put is never looked at.
  EXPECT_EQ(h.call(zolt_syscall_put_account, h.at(0), 0xdead, 11), 4000u);
  EXPECT_EQ(h.result(), RunResult(3));

  EXPECT_EQ(h.call(zolt_syscall_put_account, h.at(32), h.at(96), 11), 4000u + 11 * 10);
  EXPECT_EQ(h.result(), RunResult(0));
  EXPECT_EQ(h.store().written().at(writable), (VmAccount{to_bytes("replacement"), filled_key(8), 2, true}));
  // An empty put is a write of empty data.
  EXPECT_EQ(h.call(zolt_syscall_put_account, h.at(32), 0xdead, 0), 4000u);
  EXPECT_EQ(h.store().written().at(writable).data, Bytes{});
}

TEST(SyscallPutAccount, BadKeyPointerFailsAfterTheBase) {
  SyscallHarness h;
  EXPECT_EQ(h.call(zolt_syscall_put_account, SyscallHarness::kReadOnly + 4, 0, 0), 4000u);  // 2 bytes left
  EXPECT_EQ(inner(h.result()).kind(), VK::AccessViolation);
}

}  // namespace
}  // namespace pb::vm
