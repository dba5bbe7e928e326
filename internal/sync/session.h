// Session tokens a process keeps between its syncs, in memory only, so
// that a long-lived process (the agent, the tool server, the browser host)
// logs in once per token instead of at every sync. A token the server
// refuses (it expired, or a master-password change revoked it) is dropped
// and the next request logs in again. A program that lives long owns one
// and names it in the Context of its syncs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/secret.h"
#include "internal/vault/vault.h"

namespace vault {

class SessionTokens {
 public:
  // A token and what its login said of batch pushes.
  struct Held {
    SecretBytes token;
    int64_t pushBatch = 0;
  };

  // A copy of the token kept for v's account (its server, email and auth
  // key, so a changed auth key finds none), or nullopt.
  std::optional<Held> Find(const Vault& v) const;
  // Keeps token for v's account in place of any other. At most kMaxHeld
  // accounts are kept; the one kept longest ago gives way.
  void Keep(const Vault& v, const SecretBytes& token, int64_t pushBatch);
  // Drops v's token if it is still `token`, or whatever token v's account
  // has when token is empty.
  void Forget(const Vault& v, std::string_view token = {});

  static constexpr size_t kMaxHeld = 16;

 private:
  struct entry {
    Held held;
    uint64_t keptAt = 0;  // a sequence number: smaller was kept earlier
  };
  mutable std::mutex mu_;
  uint64_t next_ = 0;
  std::map<std::string, entry> held_;  // by a hash of the account
};

}  // namespace vault
