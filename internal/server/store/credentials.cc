#include "internal/server/store/credentials.h"

#include "internal/base/encoding.h"
#include "internal/crypto/crypto.h"

namespace server {

std::string CredentialHash(std::string_view credential) {
  return vault::Sha256(credential);
}

std::string DecoySalt(std::string_view decoySecret,
                      std::string_view emailFold) {
  return vault::Hmac(vault::HashAlg::kSha256, decoySecret, emailFold)
      .substr(0, kDecoySaltSize);
}

std::string NewToken() {
  return vault::Base64URLEncode(vault::RandomBytes(32));
}

std::string NewInviteCode() { return vault::HexEncode(vault::RandomBytes(16)); }

}  // namespace server
