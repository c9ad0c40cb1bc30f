// A bounded fuzzing driver for targets written against libFuzzer's entry point. It feeds the
// target random inputs and byte-level mutations of the inputs the target seeds (through
// LLVMFuzzerCustomSeeds when present) for a fixed wall time, so CTest can run it under the
// sanitizers without clang. A crash or sanitizer report fails the test; nothing else is judged.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Optional: a target may provide valid inputs to mutate.
extern "C" __attribute__((weak)) void LLVMFuzzerCustomSeeds(std::vector<std::vector<uint8_t>>* out);

int main(int argc, char** argv) {
  double seconds = 10;
  uint64_t seed = std::random_device{}();
  size_t max_len = 4096;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (a == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--max-len") max_len = std::strtoull(argv[i + 1], nullptr, 10);
  }
  std::fprintf(stderr, "fuzz: seed %llu, %.1f s\n", static_cast<unsigned long long>(seed), seconds);
  std::mt19937_64 rng(seed);
  std::vector<std::vector<uint8_t>> corpus;
  if (LLVMFuzzerCustomSeeds) LLVMFuzzerCustomSeeds(&corpus);
  corpus.push_back({});

  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0;
  std::vector<uint8_t> buf;
  while (std::chrono::steady_clock::now() < deadline) {
    for (int batch = 0; batch < 64; ++batch) {
      uint64_t pick = rng() % 4;
      if (pick == 0 || corpus.empty()) {
        buf.resize(rng() % (max_len + 1));
        for (auto& b : buf) b = static_cast<uint8_t>(rng());
      } else {
        buf = corpus[rng() % corpus.size()];
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
          switch (rng() % 6) {
            case 0:  // flip a bit
              if (!buf.empty()) buf[rng() % buf.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
              break;
            case 1:  // set a byte
              if (!buf.empty()) buf[rng() % buf.size()] = static_cast<uint8_t>(rng());
              break;
            case 2:  // truncate
              if (!buf.empty()) buf.resize(rng() % buf.size());
              break;
            case 3:  // insert bytes
              if (buf.size() < max_len) {
                size_t at = buf.empty() ? 0 : rng() % (buf.size() + 1);
                size_t n = 1 + rng() % 8;
                std::vector<uint8_t> ins(n);
                for (auto& b : ins) b = static_cast<uint8_t>(rng());
                buf.insert(buf.begin() + static_cast<long>(at), ins.begin(), ins.end());
              }
              break;
            case 4:  // interesting values
              if (!buf.empty()) {
                static const uint8_t vals[] = {0x00, 0x01, 0x7f, 0x80, 0xff, 0xfe};
                buf[rng() % buf.size()] = vals[rng() % sizeof(vals)];
              }
              break;
            case 5:  // delete a range
              if (buf.size() > 1) {
                size_t at = rng() % buf.size();
                size_t n = 1 + rng() % std::min<size_t>(8, buf.size() - at);
                buf.erase(buf.begin() + static_cast<long>(at), buf.begin() + static_cast<long>(at + n));
              }
              break;
          }
        }
      }
      LLVMFuzzerTestOneInput(buf.data(), buf.size());
      ++runs;
    }
  }
  std::fprintf(stderr, "fuzz: %llu runs, no crash\n", static_cast<unsigned long long>(runs));
  return 0;
}
