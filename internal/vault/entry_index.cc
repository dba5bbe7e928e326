#include "internal/vault/entry_index_internal.h"

#include <utility>

namespace vault {

void EntryIndex::build(const std::vector<Version>& log) {
  if (covered_ == log.size()) return;
  ++generation_;
  tops_.clear();
  tops_.reserve(log.size());
  newestAt_.clear();
  for (size_t i = 0; i < log.size(); ++i) {
    const Version& v = log[i];
    if (v.N <= 0) continue;
    auto [it, inserted] = tops_.try_emplace(v.EntryID);
    if (inserted) {
      it->second = {v.N, newestAt_.size()};
      newestAt_.push_back(i);
    } else if (v.N > it->second.n) {
      it->second.n = v.N;
      newestAt_[it->second.rank] = i;
    }
  }
  covered_ = log.size();
}

int64_t EntryIndex::highestN(const std::vector<Version>& log,
                             const std::string& id) {
  build(log);
  auto it = tops_.find(id);
  return it == tops_.end() ? 0 : it->second.n;
}

void EntryIndex::appended(const std::vector<Version>& log,
                          const std::string& id, int64_t n) {
  if (covered_ + 1 != log.size()) {
    drop();
    return;
  }
  const size_t at = log.size() - 1;
  auto [it, inserted] = tops_.try_emplace(id);
  if (inserted) {
    it->second.rank = newestAt_.size();
    newestAt_.push_back(at);
  } else {
    newestAt_[it->second.rank] = at;
  }
  it->second.n = n;
  covered_ = log.size();
}

std::vector<const Version*> EntryIndex::newest(
    const std::vector<Version>& log) {
  build(log);
  std::vector<const Version*> out;
  out.reserve(newestAt_.size());
  for (size_t at : newestAt_) out.push_back(&log[at]);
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
