#include "internal/audit/breach_list.h"

#include <cctype>

#include "internal/base/encoding.h"
#include "internal/base/secret.h"
#include "internal/crypto/sha1.h"

namespace vault {

std::string PasswordSha1(std::string_view password) {
  Sha1 h;
  h.Update(password);
  std::array<unsigned char, Sha1::kDigestSize> digest = h.Final();
  std::string hex = HexEncode(std::string_view(
      reinterpret_cast<const char*>(digest.data()), digest.size()));
  Wipe(digest.data(), digest.size());
  for (char& c : hex) c = static_cast<char>(std::toupper(c));
  return hex;
}

}  // namespace vault
