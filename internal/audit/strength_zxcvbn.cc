// The estimate by Debian's libzxcvbn; this is the only file that includes
// its header.
#include <zxcvbn.h>

#include <algorithm>

#include "internal/audit/strength.h"
#include "internal/base/secret.h"

namespace vault {

std::optional<double> EstimateBits(std::string_view password,
                                   const std::vector<std::string>& userWords) {
  // The library reads C strings: a copy with its terminator, which a
  // password holding a NUL byte ends early (the estimate then covers what
  // comes before it).
  SecretBytes copy(password.size() + 1);
  std::copy(password.begin(), password.end(), copy.data());
  copy.data()[password.size()] = 0;
  std::vector<const char*> words;
  words.reserve(userWords.size() + 1);
  for (const std::string& w : userWords) {
    if (!w.empty()) words.push_back(w.c_str());
  }
  words.push_back(nullptr);
  return ZxcvbnMatch(reinterpret_cast<const char*>(copy.data()), words.data(),
                     nullptr);
}

}  // namespace vault
