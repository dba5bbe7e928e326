// Feeds arbitrary bytes to the one-time-password parser, as a CSV import or
// --totp may hand it anything, and computes a code from whatever it
// accepts: nothing may crash, hang or read out of bounds, and a code always
// has the digits the parameters ask for.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/vault/totp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vault::Result<vault::TotpParams> p = vault::ParseTotp(text);
  if (!p.ok()) return 0;
  if (p->digits < 6 || p->digits > 8 || p->period < 1) __builtin_trap();
  const vault::SecretString code = vault::TotpCode(*p, 1700000000);
  if (code.size() != static_cast<size_t>(p->digits)) __builtin_trap();
  return 0;
}
