// Our Argon2id against libargon2 on small random parameters and inputs: for
// every instruction set this CPU has, and on a thread count the input picks,
// the tag must be libargon2's, byte for byte.
//
// The first four bytes choose passes (1-4), lanes (1-8), memory (the least
// for the lanes plus 0-255 KiB) and the threads; the next three cut the
// password, the salt (padded to libargon2's least, 8 bytes) and the secret
// from the rest; what is left is the associated data.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/crypto/argon2.h"
#include "internal/crypto/argon2_oracle.h"

namespace {

// The next piece of the input, of a length the selector byte picks.
std::string_view take(std::string_view& rest, uint8_t selector) {
  const size_t n = rest.empty() ? 0 : selector % (rest.size() + 1);
  std::string_view piece = rest.substr(0, n);
  rest.remove_prefix(n);
  return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7) return 0;
  vault::Argon2Input in;
  in.time = 1 + data[0] % 4;
  in.lanes = 1 + data[1] % 8;
  in.memKiB = vault::kArgon2MinMemKiBPerLane * in.lanes + data[2];
  const uint32_t threads = 1 + data[3] % in.lanes;
  std::string_view rest(reinterpret_cast<const char*>(data) + 7, size - 7);
  in.password = take(rest, data[4]);
  std::string salt(take(rest, data[5]));
  if (salt.size() < 8) salt.append(8 - salt.size(), 's');
  in.salt = salt;
  in.secret = take(rest, data[6]);
  in.ad = rest;

  const std::string want = vault::libargon2Tag(in, 1);
  if (want.size() != vault::kArgon2TagSize) __builtin_trap();
  for (vault::Argon2Isa isa :
       {vault::Argon2Isa::kPortable, vault::Argon2Isa::kAvx2,
        vault::Argon2Isa::kAvx512}) {
    if (!vault::argon2CpuHas(isa)) continue;
    vault::Result<vault::SecretBytes> got =
        vault::argon2idHash(in, isa, threads);
    if (!got.ok() || got->Reveal() != want) __builtin_trap();
  }
  return 0;
}
