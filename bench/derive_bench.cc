// Cost of one key derivation with the default costs (3 passes over 64 MiB in
// 4 lanes), which every open of a vault pays: through the library's Argon2id
// (own memory mapping with huge pages, one thread per online CPU at most)
// and, for comparison, through libargon2's one-call argon2id_hash_raw (heap
// memory, one thread per lane).
#include <argon2.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/vault/crypto.h"
#include "internal/vault/vault.h"

namespace {

constexpr uint32_t kTime = 3;
constexpr uint32_t kMemKiB = 65536;
constexpr uint32_t kLanes = 4;
const std::string kPassword = "correct horse battery staple";
const std::string kSalt(16, '\x5a');

void BM_Argon2idLibrary(benchmark::State& state) {
  for (auto _ : state) {
    vault::Result<vault::SecretBytes> key =
        vault::Argon2id(kPassword, kSalt, kTime, kMemKiB, kLanes);
    if (!key.ok()) std::abort();
    benchmark::DoNotOptimize(key->data());
  }
}
// Derivation runs on worker threads, so wall time is the figure that counts.
BENCHMARK(BM_Argon2idLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole derivation a vault opening pays: Argon2id with NewKDF's costs,
// then the two HKDF labels.
void BM_Derive(benchmark::State& state) {
  const vault::KDF kdf = vault::NewKDF();
  for (auto _ : state) {
    vault::Result<vault::DerivedKeys> keys = vault::Derive(kPassword, kdf);
    if (!keys.ok()) std::abort();
    benchmark::DoNotOptimize(keys->auth.data());
  }
}
BENCHMARK(BM_Derive)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Argon2idHashRaw(benchmark::State& state) {
  unsigned char out[32];
  for (auto _ : state) {
    if (argon2id_hash_raw(kTime, kMemKiB, kLanes, kPassword.data(),
                          kPassword.size(), kSalt.data(), kSalt.size(), out,
                          sizeof out) != ARGON2_OK) {
      std::abort();
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Argon2idHashRaw)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
