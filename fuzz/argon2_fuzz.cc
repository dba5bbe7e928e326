// Our Argon2id against libargon2 on small random parameters and inputs: for
// every instruction set this CPU has, and on a thread count the input picks,
// the tag must be libargon2's, byte for byte.
//
// The first four bytes choose passes (1-4), lanes (1-8), memory (the least
// for the lanes plus 0-255 KiB) and the threads; the next three cut the
// password, the salt (padded to libargon2's least, 8 bytes) and the secret
// from the rest; what is left is the associated data.
#include <argon2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/vault/argon2.h"

namespace {

std::string oracle(const vault::Argon2Input& in) {
  unsigned char out[vault::kArgon2TagSize];
  auto bytes = [](std::string_view s) {
    return reinterpret_cast<uint8_t*>(const_cast<char*>(s.data()));
  };
  argon2_context ctx{};
  ctx.out = out;
  ctx.outlen = sizeof out;
  ctx.pwd = bytes(in.password);
  ctx.pwdlen = static_cast<uint32_t>(in.password.size());
  ctx.salt = bytes(in.salt);
  ctx.saltlen = static_cast<uint32_t>(in.salt.size());
  ctx.secret = bytes(in.secret);
  ctx.secretlen = static_cast<uint32_t>(in.secret.size());
  ctx.ad = bytes(in.ad);
  ctx.adlen = static_cast<uint32_t>(in.ad.size());
  ctx.t_cost = in.time;
  ctx.m_cost = in.memKiB;
  ctx.lanes = in.lanes;
  ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) __builtin_trap();
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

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

  const std::string want = oracle(in);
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
