#include "internal/vault/entry_index_internal.h"

#include <utility>

namespace vault {

uint32_t EntryIndex::rankOf(const std::vector<Version>& log,
                            const EntryKey& key, std::string_view id) const {
  return ranks_.find(key, [&](uint32_t rank) {
    return log[tops_[rank].newestAt].EntryID == id;
  });
}

void EntryIndex::build(const std::vector<Version>& log) {
  if (covered_ == log.size()) return;
  ++generation_;
  tops_.clear();
  ranks_.clear();
  for (size_t i = 0; i < log.size(); ++i) {
    const Version& v = log[i];
    if (v.N <= 0) continue;
    const EntryKey key = EntryKey::Of(v.EntryID);
    const uint32_t rank = rankOf(log, key, v.EntryID);
    if (rank == KeyTable::kNone) {
      ranks_.insert(key, static_cast<uint32_t>(tops_.size()));
      tops_.push_back({v.N, i});
    } else if (v.N > tops_[rank].n) {
      tops_[rank] = {v.N, i};
    }
  }
  covered_ = log.size();
}

int64_t EntryIndex::highestN(const std::vector<Version>& log,
                             const std::string& id) {
  build(log);
  const uint32_t rank = rankOf(log, EntryKey::Of(id), id);
  return rank == KeyTable::kNone ? 0 : tops_[rank].n;
}

void EntryIndex::appended(const std::vector<Version>& log,
                          const std::string& id, int64_t n) {
  if (covered_ + 1 != log.size()) {
    drop();
    return;
  }
  const size_t at = log.size() - 1;
  const EntryKey key = EntryKey::Of(id);
  const uint32_t rank = rankOf(log, key, id);
  if (rank == KeyTable::kNone) {
    ranks_.insert(key, static_cast<uint32_t>(tops_.size()));
    tops_.push_back({n, at});
  } else {
    tops_[rank] = {n, at};
  }
  covered_ = log.size();
}

std::vector<const Version*> EntryIndex::newest(
    const std::vector<Version>& log) {
  build(log);
  std::vector<const Version*> out;
  out.reserve(tops_.size());
  for (const top& t : tops_) out.push_back(&log[t.newestAt]);
  return out;
}

const std::vector<newestRef>* EntryIndex::refs(const Version* base,
                                               size_t size) const {
  if (memo_ && memo_->generation == generation_ && memo_->base == base &&
      memo_->size == size) {
    return &memo_->refs;
  }
  return nullptr;
}

void EntryIndex::rememberRefs(const Version* base, size_t size,
                              std::vector<newestRef> refs) {
  memo_ = refsMemo{generation_, base, size, std::move(refs)};
}

}  // namespace vault
