// libargon2's Argon2id of an Argon2Input: the oracle that the tests and the
// fuzz target compare the library's own Argon2id with. Header-only so that
// only they, never the library, include libargon2.
#pragma once

#include <argon2.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/crypto/argon2.h"

namespace vault {

// The 32-byte tag, or libargon2's error text after "libargon2: ".
inline std::string libargon2Tag(const Argon2Input& in, uint32_t threads) {
  unsigned char out[kArgon2TagSize];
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
  ctx.threads = threads;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK)
    return std::string("libargon2: ") + argon2_error_message(rc);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

}  // namespace vault
