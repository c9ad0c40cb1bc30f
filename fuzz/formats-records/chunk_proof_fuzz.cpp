// Chunk proofs arrive inside storage proofs from providers: the chunk, its index, the object's size
// and the sibling hashes are all theirs. Two kinds of input, by the first byte:
// - a proof as a provider would send it (root, size, index, chunk, siblings), against a limit:
//   verification must answer without a crash, and an accepted proof must hold a chunk of exactly
//   the length its index and size imply;
// - an object: the proof our own tree gives for a chosen chunk must verify, and the same proof
//   with one bit changed in the chunk, a sibling or the index must not.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "formats/chunk_proof.hpp"

namespace {

constexpr uint32_t kLimit = 1u << 20;
constexpr size_t kMaxSiblings = 40;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

void append_be(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A provider's proof: kind 0, root, size, index, chunk length (u16), chunk, then 32-byte siblings.
std::vector<uint8_t> wire_proof(const pb::Hash32& root, uint32_t size, uint32_t index, pb::ByteView chunk,
                                const std::vector<pb::Hash32>& siblings) {
  std::vector<uint8_t> out{0};
  out.insert(out.end(), root.begin(), root.end());
  append_be(out, size, 4);
  append_be(out, index, 4);
  append_be(out, chunk.size(), 2);
  out.insert(out.end(), chunk.begin(), chunk.end());
  for (const auto& s : siblings) out.insert(out.end(), s.begin(), s.end());
  return out;
}

void check_wire(pb::Reader r) {
  auto root = r.fixed<32>();
  auto size = r.be32();
  auto index = r.be32();
  auto len = r.be16();
  if (!root || !size || !index || !len) return;
  auto chunk = r.bytes(*len);
  if (!chunk) return;
  std::vector<pb::Hash32> siblings;
  while (siblings.size() < kMaxSiblings) {
    auto s = r.fixed<32>();
    if (!s) break;
    siblings.push_back(*s);
  }
  if (pb::verify_chunk_proof(*root, *size, *index, *chunk, siblings, kLimit)) {
    const uint64_t start = uint64_t{*index} * pb::kChunkBytes;
    if (*size == 0 || *size > kLimit || start >= *size) fault("a proof outside its object verified");
    if (chunk->size() != std::min<uint64_t>(pb::kChunkBytes, *size - start))
      fault("a chunk of the wrong length verified");
  }
}

// An object: kind 1, the chosen index (u16), a bit to flip (u16), then the object's bytes.
void check_object(pb::Reader r) {
  auto pick = r.be16();
  auto flip = r.be16();
  if (!pick || !flip || r.empty()) return;
  pb::ByteView object = r.rest();
  auto tree = pb::ChunkTree::build(object);
  if (!tree) fault("no tree for a non-empty object");
  const uint32_t index = *pick % tree->chunk_count();
  const size_t off = size_t{index} * pb::kChunkBytes;
  pb::ByteView chunk = object.subspan(off, std::min<size_t>(pb::kChunkBytes, object.size() - off));
  std::vector<pb::Hash32> siblings = tree->proof(index);
  if (!pb::verify_chunk_proof(tree->root(), tree->size(), index, chunk, siblings, kLimit))
    fault("our own proof did not verify");

  std::vector<uint8_t> changed(chunk.begin(), chunk.end());
  changed[(*flip / 8) % changed.size()] ^= static_cast<uint8_t>(1u << (*flip % 8));
  if (pb::verify_chunk_proof(tree->root(), tree->size(), index, changed, siblings, kLimit))
    fault("a changed chunk verified");
  if (!siblings.empty()) {
    auto bad = siblings;
    bad[(*flip / 256) % bad.size()][(*flip / 8) % 32] ^= static_cast<uint8_t>(1u << (*flip % 8));
    if (pb::verify_chunk_proof(tree->root(), tree->size(), index, chunk, bad, kLimit))
      fault("a changed sibling verified");
  }
  const uint32_t other = index ^ (1u << (*flip % 16));
  if (other != index && pb::verify_chunk_proof(tree->root(), tree->size(), other, chunk, siblings, kLimit))
    fault("a proof verified for another index");
}

}  // namespace

extern "C" void LLVMFuzzerCustomSeeds(std::vector<std::vector<uint8_t>>* out) {
  for (size_t size : {1u, 255u, 256u, 257u, 769u, 1280u, 3000u}) {
    std::vector<uint8_t> object(size);
    for (size_t i = 0; i < size; ++i) object[i] = static_cast<uint8_t>(i * 7 + size);
    auto tree = pb::ChunkTree::build(object);
    for (uint32_t index : {0u, tree->chunk_count() - 1}) {
      const size_t off = size_t{index} * pb::kChunkBytes;
      pb::ByteView chunk = pb::ByteView(object).subspan(off, std::min<size_t>(pb::kChunkBytes, size - off));
      out->push_back(wire_proof(tree->root(), tree->size(), index, chunk, tree->proof(index)));
    }
    std::vector<uint8_t> as_object{1, 0, static_cast<uint8_t>(size % 13), 0, 9};
    as_object.insert(as_object.end(), object.begin(), object.end());
    out->push_back(std::move(as_object));
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pb::Reader r(pb::ByteView(data, size));
  auto kind = r.u8();
  if (!kind) return 0;
  if (*kind % 2 == 0)
    check_wire(r);
  else
    check_object(r);
  return 0;
}
