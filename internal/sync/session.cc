/*
 * Keeps login tokens in one map that several threads may use, keyed by a hash of server, email and
 * auth key. Each method computes that key before it takes mu_, so the lock covers only the map
 * work. Tokens are cloned on the way in and out, so a caller's copy outlives an eviction.
 */
#include "internal/sync/session.h"

#include <utility>

#include "internal/base/secret.h"
#include "internal/crypto/crypto.h"

namespace vault {
namespace {

// The account a token belongs to, as a hash: the map holds no auth key.
std::string accountKey(const Vault& v) {
  SecretString material(v.Server());
  material += '\n';
  material += v.header().Email;
  material += '\n';
  material += v.Auth().Reveal();
  return Sha256(material.Reveal());
}

}  // namespace

std::optional<SessionTokens::Held> SessionTokens::Find(const Vault& v) const {
  const std::string key = accountKey(v);
  std::lock_guard<std::mutex> lock(mu_);
  auto e = held_.find(key);
  if (e == held_.end()) return std::nullopt;
  return Held{e->second.held.token.Clone(), e->second.held.pushBatch};
}

void SessionTokens::Keep(const Vault& v, const SecretBytes& token,
                         int64_t pushBatch) {
  std::string key = accountKey(v);
  std::lock_guard<std::mutex> lock(mu_);
  // Only a new account evicts one; replacing a held account's token leaves the other entries
  // alone.
  if (held_.size() >= kMaxHeld && held_.find(key) == held_.end()) {
    auto oldest = held_.begin();
    for (auto e = held_.begin(); e != held_.end(); ++e) {
      if (e->second.keptAt < oldest->second.keptAt) oldest = e;
    }
    held_.erase(oldest);
  }
  held_[std::move(key)] = entry{Held{token.Clone(), pushBatch}, next_++};
}

void SessionTokens::Forget(const Vault& v, std::string_view token) {
  const std::string key = accountKey(v);
  std::lock_guard<std::mutex> lock(mu_);
  auto e = held_.find(key);
  if (e == held_.end()) return;
  // A newer token, kept since the refused one was read, stays.
  if (!token.empty() && e->second.held.token.Reveal() != token) return;
  held_.erase(e);
}

}  // namespace vault
