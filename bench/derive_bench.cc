// Cost of one key derivation with the default costs (3 passes over 64 MiB in
// 4 lanes), which every open of a vault pays: the library's Derive (its own
// Argon2id on the CPU's best instruction set, then two HKDF labels), the
// library's Argon2id forced onto each instruction set the CPU has, and, as
// the yardstick, libargon2's one-call argon2id_hash_raw (heap memory, one
// thread per lane). DeriveOverLibargon2 runs Derive and libargon2 in turn in
// every iteration, so that a machine whose speed drifts moves both alike,
// and reports their ratio.
#include <argon2.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bench/paired.h"
#include "internal/crypto/argon2.h"
#include "internal/crypto/crypto.h"
#include "internal/vault/vault.h"

namespace {

constexpr uint32_t kTime = 3;
constexpr uint32_t kMemKiB = 65536;
constexpr uint32_t kLanes = 4;
const std::string kPassword = "correct horse battery staple";
const std::string kSalt(16, '\x5a');

void derive(const vault::KDF& kdf) {
  vault::Result<vault::DerivedKeys> keys = vault::Derive(kPassword, kdf);
  if (!keys.ok()) std::abort();
  benchmark::DoNotOptimize(keys->auth.data());
}

void libargon2() {
  unsigned char out[32];
  if (argon2id_hash_raw(kTime, kMemKiB, kLanes, kPassword.data(),
                        kPassword.size(), kSalt.data(), kSalt.size(), out,
                        sizeof out) != ARGON2_OK) {
    std::abort();
  }
  benchmark::DoNotOptimize(out);
}

// The whole derivation a vault opening pays: Argon2id with NewKDF's costs,
// then the two HKDF labels.
void BM_Derive(benchmark::State& state) {
  const vault::KDF kdf = vault::NewKDF();
  for (auto _ : state) derive(kdf);
}
// Derivation runs on worker threads, so wall time is the figure that counts.
BENCHMARK(BM_Derive)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Argon2idHashRaw(benchmark::State& state) {
  for (auto _ : state) libargon2();
}
BENCHMARK(BM_Argon2idHashRaw)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Argon2idIsa(benchmark::State& state) {
  const auto isa = static_cast<vault::Argon2Isa>(state.range(0));
  if (!vault::argon2CpuHas(isa)) {
    state.SkipWithError("this CPU lacks the instruction set");
    return;
  }
  const vault::Argon2Input in{kPassword, kSalt, "", "", kTime, kMemKiB, kLanes};
  for (auto _ : state) {
    vault::Result<vault::SecretBytes> tag =
        vault::argon2idHash(in, isa, vault::argon2Threads(kLanes));
    if (!tag.ok()) std::abort();
    benchmark::DoNotOptimize(tag->data());
  }
}
BENCHMARK(BM_Argon2idIsa)
    ->ArgName("isa")
    ->Arg(static_cast<int>(vault::Argon2Isa::kPortable))
    ->Arg(static_cast<int>(vault::Argon2Isa::kAvx2))
    ->Arg(static_cast<int>(vault::Argon2Isa::kAvx512))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

template <typename F>
double secondsOf(F f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

void BM_DeriveOverLibargon2(benchmark::State& state) {
  const vault::KDF kdf = vault::NewKDF();
  bench::runPaired(
      state, "derive_ms", [&] { return secondsOf([&] { derive(kdf); }); },
      "libargon2_ms", [] { return secondsOf(libargon2); });
}
BENCHMARK(BM_DeriveOverLibargon2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(30);

}  // namespace
