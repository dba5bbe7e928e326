// The Pwned Passwords range API with k-anonymity: only the first 5 hex
// digits of a password's SHA-1 leave the machine, and the reply lists every
// suffix of that range (padded with decoys the server marks with a count
// of 0), so the server never learns which one was asked for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/audit/breach_list.h"
#include "internal/base/context.h"

namespace vault {

inline constexpr std::string_view kPwnedPasswordsURL =
    "https://api.pwnedpasswords.com";

class PwnedRange final : public BreachList {
 public:
  // Asks baseURL + "/range/<prefix>" (trailing slashes of baseURL aside)
  // through ctx's HTTP client (the program's: with none, every lookup fails
  // as the transport) under ctx's deadline, with "Add-Padding: true" and no
  // token. Each range is asked once per object.
  PwnedRange(const Context& ctx, std::string baseURL);

  // Errors: the client's transport error; "pwned passwords: GET <url>:
  // <status> <body>" for a status other than 200 (the body escaped and
  // cut as server text is); "pwned passwords: GET <url>: line N is not
  // SUFFIX:COUNT" for a reply that is not the range format.
  Result<int64_t> timesSeen(std::string_view sha1Hex) override;

 private:
  using range = std::unordered_map<std::string, int64_t>;
  Result<range> fetch(const std::string& prefix);
  Context ctx_;
  std::string base_;
  std::unordered_map<std::string, range> ranges_;
};

}  // namespace vault
