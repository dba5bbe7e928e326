#include "internal/crypto/password.h"

#include "internal/crypto/crypto.h"

namespace vault {

void FillPassword(char* out, size_t n) {
  InitCrypto();
  for (size_t i = 0; i < n; ++i) {
    out[i] = kPasswordAlphabet[RandomUniform(kPasswordAlphabet.size())];
  }
}

SecretString NewPassword(size_t length) {
  SecretString out;
  out.resize(length);
  FillPassword(out.data(), length);
  return out;
}

}  // namespace vault
