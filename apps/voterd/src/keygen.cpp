#include "voterd/keygen.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "common/encoding.hpp"
#include "platform/files.hpp"
#include "platform/owner_only.hpp"
#include "platform/random.hpp"

namespace pb {
namespace {

Error writing(const std::string& path, const Error& e) { return Error(fmt::format("writing {}: {}", path, e.text())); }

// Lower-case hex into a fixed buffer, so that no copy of the secret lands in a heap string.
std::array<char, 64> seed_hex(const Seed32& seed) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::array<char, 64> out;
  for (size_t i = 0; i < seed.size(); ++i) {
    out[2 * i] = kDigits[seed[i] >> 4];
    out[2 * i + 1] = kDigits[seed[i] & 0x0f];
  }
  return out;
}

}  // namespace

Result<Key32> write_key_file(const std::string& path, const Seed32& seed) {
  Key32 public_key = SigningKey::from_seed(seed).public_key();

  auto created = create_new_file(path, 0600);
  if (!created) return fail(writing(path, created.error()));
  File file = std::move(*created);

  // The seed goes in only once nobody else can open the file.
  if (auto restricted = restrict_to_owner(path); !restricted) {
    (void)file.close();
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return fail(writing(path, restricted.error()));
  }

  std::array<char, 64> text = seed_hex(seed);
  Status written = file.write_all(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  secure_wipe(text.data(), text.size());
  // A key whose public half is already printed must not vanish in a crash a moment later.
  if (written) written = file.sync();
  if (written) written = file.close();
  if (written) written = sync_directory(parent_directory(path));
  if (!written) return fail(writing(path, written.error()));
  return public_key;
}

Result<Key32> generate_key_file(const std::string& path) {
  Seed32 seed;
  if (auto filled = fill_random(seed); !filled) {
    secure_wipe(seed.data(), seed.size());
    return fail(fmt::format("system random source: {}", filled.error().text()));
  }
  auto result = write_key_file(path, seed);
  secure_wipe(seed.data(), seed.size());
  return result;
}

}  // namespace pb
