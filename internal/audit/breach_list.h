// Lists of passwords seen in breaches, keyed by the SHA-1 of each password
// as Have I Been Pwned publishes them: the range API and the downloadable
// file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vault {

class BreachList {
 public:
  virtual ~BreachList() = default;
  // How often the password whose SHA-1 is sha1Hex (40 upper-case hex
  // digits) was seen in breaches; 0 when never.
  virtual Result<int64_t> timesSeen(std::string_view sha1Hex) = 0;
};

// The SHA-1 of password as 40 upper-case hex digits, the key of the lists.
std::string PasswordSha1(std::string_view password);

}  // namespace vault
