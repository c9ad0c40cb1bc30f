#pragma once
// The items of a v1 transaction: its actions (in the signed body) and its authorizations (after
// it), with the key form, key roles and the handle rule they carry. Readers follow the byte
// conventions of formats/cursor.hpp and fail with the first TxDecodeError the input earns; writers
// produce the canonical form. Authorizations are never re-encoded by the ledger (they are not part
// of the body), so there is no writer for them here.

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "formats/cursor.hpp"

namespace pb {

// A SEC1 compressed P-256 public key (a passkey).
using P256Key = std::array<uint8_t, 33>;

// Limits the decoder enforces on actions and authorizations.
inline constexpr uint32_t kMaxCallAccounts = 32;
inline constexpr uint32_t kMaxCallData = 4096;
inline constexpr uint32_t kMaxDeployCode = 65536;
inline constexpr uint32_t kMaxHandleLength = 32;
inline constexpr uint32_t kMaxSpendingRecipients = 16;
inline constexpr uint32_t kMaxGuardians = 8;
inline constexpr uint32_t kMaxAuthenticatorData = 512;
inline constexpr uint32_t kMaxClientDataJson = 1024;

enum class KeyScheme : uint8_t { Ed25519 = 0, Passkey = 1 };

// A public key of one of two schemes. Its bytes are taken as received: nothing checks that they
// form a valid point.
struct StoredKey {
  KeyScheme scheme = KeyScheme::Ed25519;
  std::array<uint8_t, 33> bytes{};  // an Ed25519 key uses the first 32; the last is then 0

  static StoredKey ed25519(const Key32& key);
  static StoredKey passkey(const P256Key& key);
  // The key's 32 or 33 bytes.
  ByteView key() const { return ByteView(bytes.data(), scheme == KeyScheme::Ed25519 ? 32 : 33); }
  // The ledger's stored form: the scheme byte followed by the key bytes (33 or 34 bytes).
  Bytes stored_form() const;
  bool operator==(const StoredKey&) const = default;
};

struct SpendingLimits {
  uint64_t per_tx_limit = 0;       // base units one transaction signed by the key may move
  uint64_t daily_limit = 0;        // base units the key may move per day
  std::vector<Key32> recipients;   // 0 to 16 accounts the key may pay; empty means any
  std::optional<uint64_t> expiry;  // last ledger second at which the key may be used
  bool operator==(const SpendingLimits&) const = default;
};

// The role a key is given; the variant index is the wire tag (0 Full, 1 Spending).
struct KeyRole {
  struct Full {
    bool operator==(const Full&) const = default;
  };
  using Spending = SpendingLimits;
  std::variant<Full, Spending> value;
  bool operator==(const KeyRole&) const = default;
};

// One account passed to a called program: 33 bytes on the wire.
struct CallAccount {
  Key32 key{};
  bool writable = false;
  bool operator==(const CallAccount&) const = default;
};

// One action of the body. The variant index is the wire tag.
struct V1Action {
  struct Transfer {  // 0: pay amount base units from the transaction's account to `to`
    Key32 to{};
    uint64_t amount = 0;
    bool operator==(const Transfer&) const = default;
  };
  struct Call {  // 1: call a built-in or deployed program
    Key32 program{};
    std::vector<CallAccount> accounts;  // at most 32
    Bytes data;                         // at most 4,096 bytes
    bool operator==(const Call&) const = default;
  };
  struct Deploy {  // 2: deploy a program image
    Bytes code;    // at most 65,536 bytes
    bool operator==(const Deploy&) const = default;
  };
  struct Handle {                 // 3: take a handle name (present) or give up the account's handle (absent)
    std::optional<Bytes> handle;  // present names passed valid_handle
    bool operator==(const Handle&) const = default;
  };
  struct AddKey {  // 4
    StoredKey key;
    KeyRole role;
    bool operator==(const AddKey&) const = default;
  };
  struct RemoveKey {  // 5
    StoredKey key;
    bool operator==(const RemoveKey&) const = default;
  };
  struct SetRecovery {             // 6
    std::vector<Key32> guardians;  // at most 8
    uint8_t threshold = 0;
    uint32_t delay = 0;  // seconds
    bool operator==(const SetRecovery&) const = default;
  };
  struct ApproveRecovery {  // 7: as a guardian, approve giving `account` the key `new_key`
    Key32 account{};
    StoredKey new_key;
    bool operator==(const ApproveRecovery&) const = default;
  };
  struct CancelRecovery {  // 8
    bool operator==(const CancelRecovery&) const = default;
  };
  struct FinishRecovery {  // 9
    Key32 account{};
    bool operator==(const FinishRecovery&) const = default;
  };

  std::variant<Transfer, Call, Deploy, Handle, AddKey, RemoveKey, SetRecovery, ApproveRecovery, CancelRecovery,
               FinishRecovery>
      value;

  uint8_t tag() const { return static_cast<uint8_t>(value.index()); }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const V1Action&) const = default;
};

// One signature entry. The variant index is the wire kind.
struct Authorization {
  struct OwnEd25519 {  // 0: signer is the account whose id is `key`
    Key32 key{};
    Sig64 signature{};
    bool operator==(const OwnEd25519&) const = default;
  };
  struct OwnPasskey {  // 1: signer is passkey_address(key)
    P256Key key{};
    Bytes authenticator_data;  // at most 512 bytes
    Bytes client_data_json;    // at most 1,024 bytes
    Sig64 signature{};         // ECDSA r then s, 32 bytes each, big-endian
    bool operator==(const OwnPasskey&) const = default;
  };
  struct RegisteredEd25519 {  // 2: signer is `account`, for which `key` must be registered
    Key32 account{};
    Key32 key{};
    Sig64 signature{};
    bool operator==(const RegisteredEd25519&) const = default;
  };
  struct RegisteredPasskey {  // 3
    Key32 account{};
    P256Key key{};
    Bytes authenticator_data;
    Bytes client_data_json;
    Sig64 signature{};
    bool operator==(const RegisteredPasskey&) const = default;
  };

  std::variant<OwnEd25519, OwnPasskey, RegisteredEd25519, RegisteredPasskey> value;

  uint8_t kind() const { return static_cast<uint8_t>(value.index()); }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  // The account this authorization stands for: the Ed25519 key itself, the passkey's address,
  // or the named account of a registered key.
  Key32 signer() const;
  bool operator==(const Authorization&) const = default;
};

// The handle rule: 3 to 32 bytes, the first a-z or 0-9, every other a-z, 0-9, '_' or '-'. Works
// on bytes, so any byte of a multi-byte UTF-8 character fails it.
bool valid_handle(ByteView name);

// Readers: one item from the cursor, or the first error its bytes earn.
V1Decoded<StoredKey> read_stored_key(V1Cursor& c);
// Flag 0 → absent; flag 1 → a name of at most 32 bytes that must pass valid_handle (the length
// bound is checked before the rule).
V1Decoded<std::optional<Bytes>> read_optional_handle(V1Cursor& c);
V1Decoded<V1Action> read_v1_action(V1Cursor& c);
V1Decoded<Authorization> read_authorization(V1Cursor& c);

// Canonical writers: tags, kinds and roles as one byte, lengths and counts as shortest varints.
void write_stored_key(Writer& w, const StoredKey& key);
void write_v1_action(Writer& w, const V1Action& action);

}  // namespace pb
