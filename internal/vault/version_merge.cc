#include "internal/vault/version_merge.h"

#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/crypto/crypto.h"
#include "internal/vault/vault.h"
#include "internal/vault/vault_access_internal.h"

namespace vault {
namespace {

// A missing blob compares like an empty one, without copying or decoding
// either.
bool sameBlob(const Version& a, const Version& b) {
  if (a.Blob.has_value() && b.Blob.has_value()) return a.Blob == b.Blob;
  return a.Blob.encodedSize() == 0 && b.Blob.encodedSize() == 0;
}

}  // namespace

Result<slotMerge> mergeSlots(const Vault& v, std::vector<Version> held,
                             std::vector<Version> incoming,
                             const slotRules& rules) {
  slotMerge m;
  m.list = std::move(held);
  std::unordered_map<vkey, size_t, vkeyHash> index;
  index.reserve(m.list.size() + incoming.size());
  for (size_t i = 0; i < m.list.size(); ++i) {
    index[vkey{m.list[i].EntryID, m.list[i].N}] = i;
  }
  for (Version& p : incoming) {
    auto [it, fresh] = index.try_emplace(vkey{p.EntryID, p.N}, m.list.size());
    if (fresh) {
      m.list.push_back(std::move(p));
      ++m.taken;
      continue;
    }
    Version& kept = m.list[it->second];
    if (sameBlob(kept, p)) {
      rules.sameBlob(kept, p);
      continue;
    }
    const bool incomingWins = rules.incomingWins(kept, p);
    if (!incomingWins && !rules.reappendLosingIncoming) continue;
    const Version& loser = incomingWins ? kept : p;
    Result<Item> item = v.decrypt(loser);
    if (!item.ok()) return item.error();
    m.displaced.emplace_back(loser.EntryID, loser.N,
                             incomingWins ? Side::kHeld : Side::kIncoming,
                             std::move(*item));
    if (incomingWins) {
      kept = std::move(p);
      ++m.taken;
    }
  }
  return m;
}

Result<std::vector<renumbered>> installMerged(Vault& v, slotMerge& m) {
  file& f = VaultInternal::doc(v);
  std::optional<std::vector<Version>> before = std::move(f.Versions);
  if (before || !m.list.empty()) f.Versions = std::move(m.list);
  std::vector<renumbered> moved;
  moved.reserve(m.displaced.size());
  for (const displacedEdit& d : m.displaced) {
    Result<Vault::PutResult> put = v.append(d.id, d.item);
    if (!put.ok()) {
      // Through the document again: the index of highest numbers goes with
      // it.
      VaultInternal::doc(v).Versions = std::move(before);
      return put.error();
    }
    moved.push_back(renumbered{d.id, d.n, put->n, d.side});
  }
  return moved;
}

}  // namespace vault
