// Writes a fuzz target's seed inputs as files. Every target builds its seeds with our own encoders
// (LLVMFuzzerCustomSeeds); with PB_FUZZ_WRITE_SEEDS=<folder> in the environment, the target writes
// them there, one file each named after its content, and exits before any fuzzing. libFuzzer
// calls LLVMFuzzerInitialize first; the replay driver calls it too, so either build can write them.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" __attribute__((weak)) void LLVMFuzzerCustomSeeds(std::vector<std::vector<uint8_t>>* out);

namespace {

// FNV-1a: a stable name for the same content on every machine and every run.
std::string content_name(const std::vector<uint8_t>& data) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t b : data) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  char name[32];
  std::snprintf(name, sizeof name, "seed-%016llx", static_cast<unsigned long long>(h));
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("PB_FUZZ_WRITE_SEEDS");
  if (dir == nullptr || *dir == '\0') return 0;
  std::vector<std::vector<uint8_t>> seeds;
  if (LLVMFuzzerCustomSeeds) LLVMFuzzerCustomSeeds(&seeds);
  for (const auto& seed : seeds) {
    std::string path = std::string(dir) + "/" + content_name(seed);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || (!seed.empty() && std::fwrite(seed.data(), 1, seed.size(), f) != seed.size()) ||
        std::fclose(f) != 0) {
      std::fprintf(stderr, "fuzz: writing %s: %s\n", path.c_str(), std::strerror(errno));
      std::exit(1);
    }
  }
  std::fprintf(stderr, "fuzz: %zu seeds written to %s\n", seeds.size(), dir);
  std::exit(0);
}
