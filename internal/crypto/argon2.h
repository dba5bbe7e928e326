// Argon2id, version 0x13 (RFC 9106): the memory-hard password hash behind
// every vault key. The library's own implementation, so that the block
// compression can use the CPU's vector instructions and the lanes can run on
// a fixed set of threads. crypto.cc is its one caller in the library; tests
// and benchmarks also reach the instruction-set and thread choices.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/secret.h"

namespace vault {

// Lanes are a 24-bit quantity, and each lane needs at least two blocks in
// each of its four segments.
inline constexpr uint32_t kArgon2MaxLanes = 0xFFFFFF;
inline constexpr uint32_t kArgon2MinMemKiBPerLane = 8;
inline constexpr size_t kArgon2TagSize = 32;

// The instruction sets the block compression is written for.
enum class Argon2Isa { kPortable, kAvx2, kAvx512 };

// Whether this CPU (and the system's saving of its registers) can run isa.
// kPortable always can.
bool argon2CpuHas(Argon2Isa isa);
// The fastest isa the CPU has.
Argon2Isa argon2BestIsa();
// The number of threads for `lanes` lanes: one per lane, but no more than
// the online CPUs, since more would only contend.
uint32_t argon2Threads(uint32_t lanes);

struct Argon2Input {
  std::string_view password;
  std::string_view salt;
  std::string_view secret;  // RFC 9106's secret value K
  std::string_view ad;      // RFC 9106's associated data X
  uint32_t time = 0;        // passes
  uint32_t memKiB = 0;
  uint32_t lanes = 0;
};

// The 32-byte Argon2id tag of `in`, computed with isa's compression on
// `threads` threads (the caller's among them; clamped to 1..lanes). Neither
// choice changes the tag. The caller ensures time >= 1, 1 <= lanes <=
// kArgon2MaxLanes, memKiB >= kArgon2MinMemKiBPerLane * lanes, every input
// shorter than 4 GiB and argon2CpuHas(isa). The only failure is a work area
// that cannot be mapped: "argon2id: Memory allocation error". The work area
// is wiped before it is given back.
Result<SecretBytes> argon2idHash(const Argon2Input& in, Argon2Isa isa,
                                 uint32_t threads);

}  // namespace vault
