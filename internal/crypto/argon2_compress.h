// The Argon2 memory block and its compression function G, written once per
// instruction set: argon2_portable.cc for any CPU, argon2_avx2.cc and
// argon2_avx512.cc built with those sets enabled. argon2.cc picks one at run
// time, so the SIMD files must never be entered on a CPU without their set.
//
// The SIMD files are compiled with wider instruction sets than the rest of
// the program. An inline function they share with other files could be
// emitted there with those instructions and then chosen by the linker for
// every caller, so this header holds only declarations and plain data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vault {

inline constexpr size_t kArgon2BlockWords = 128;

// 1 KiB as 64-bit words (argon2.cc converts from and to the little-endian
// bytes the hash functions see). Aligned to a cache line, which is also a
// 512-bit register, so that no SIMD load or store is split.
struct alignas(64) Argon2Block {
  uint64_t v[kArgon2BlockWords];
};

// How G's result meets the block it is written to: the first pass writes a
// fresh block, later passes XOR into the block they overwrite (version 0x13).
enum class Argon2Store { kOverwrite, kXor };

// G(prev, ref) into *next, with `store` deciding how. next must not be prev
// or ref; prev and ref may be the same block.
using Argon2CompressFn = void (*)(Argon2Block* next, const Argon2Block& prev,
                                  const Argon2Block& ref, Argon2Store store);

void argon2CompressPortable(Argon2Block* next, const Argon2Block& prev,
                            const Argon2Block& ref, Argon2Store store);
#if defined(__x86_64__)
void argon2CompressAvx2(Argon2Block* next, const Argon2Block& prev,
                        const Argon2Block& ref, Argon2Store store);
void argon2CompressAvx512(Argon2Block* next, const Argon2Block& prev,
                          const Argon2Block& ref, Argon2Store store);
#endif

}  // namespace vault
