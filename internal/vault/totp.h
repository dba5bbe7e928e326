// Time-based one-time passwords (RFC 6238): the secret as authenticator
// apps are given it, and the code for a moment in time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/crypto/crypto.h"
#include "internal/base/error.h"
#include "internal/base/secret.h"

namespace vault {

struct TotpParams {
  SecretBytes secret;
  HashAlg algorithm = HashAlg::kSha1;
  int digits = 6;
  int64_t period = 30;  // seconds
};

// Reads an otpauth://totp/LABEL?secret=...[&algorithm=SHA1|SHA256|SHA512]
// [&digits=6..8][&period=SECONDS] URI, or a bare Base32 secret (spaces and
// hyphens between its groups allowed). Parameters left out take the
// defaults above; others (issuer, image) are ignored. Errors say what is
// wrong without repeating the secret.
Result<TotpParams> ParseTotp(std::string_view text);

// The code at unixSeconds: HMAC of the period's counter, dynamically
// truncated, as exactly `digits` decimal digits.
SecretString TotpCode(const TotpParams& params, int64_t unixSeconds);

}  // namespace vault
