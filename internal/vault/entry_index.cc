#include <utility>

#include "internal/base/unicode.h"
#include "internal/vault/entry_index_internal.h"

namespace vault {

BlobNonceText LogView::nonce(size_t at) const {
  const Version* v = stored(at);
  if (v == nullptr) return RowBlobNonce(text_, log_->rows[at]);
  if (!v->Blob) return BlobNonceText();
  // A blob still held as its text gives its nonce from the first 32
  // characters, without decoding (and keeping) the rest.
  if (std::optional<std::string_view> text = v->Blob.text()) {
    return Base64Nonce(*text);
  }
  return BlobNonce(*v->Blob);
}

Version LogView::version(size_t at) const {
  if (const Version* v = stored(at)) return *v;
  return RowVersion(text_, log_->rows[at], log_->bytes);
}

uint32_t EntryIndex::rankOf(const LogView& log, const EntryKey& key,
                            std::string_view id) const {
  return ranks_.find(
      key, [&](uint32_t rank) { return log.id(tops_[rank].newestAt) == id; });
}

void EntryIndex::build(const LogView& log) {
  if (covered_ == log.size()) return;
  ++generation_;
  tops_.clear();
  ranks_.clear();
  const size_t size = log.size();
  for (size_t i = 0; i < size; ++i) {
    const int64_t n = log.n(i);
    if (n <= 0) continue;
    const EntryKey key = log.key(i);
    const uint32_t rank = rankOf(log, key, log.id(i));
    if (rank == KeyTable::kNone) {
      ranks_.insert(key, static_cast<uint32_t>(tops_.size()));
      tops_.push_back({n, i});
    } else if (n > tops_[rank].n) {
      tops_[rank] = {n, i};
    }
  }
  covered_ = size;
}

int64_t EntryIndex::highestN(const LogView& log, std::string_view id) {
  build(log);
  const uint32_t rank = rankOf(log, EntryKey::Of(id), id);
  return rank == KeyTable::kNone ? 0 : tops_[rank].n;
}

void EntryIndex::appended(const LogView& log, std::string_view id, int64_t n,
                          const NameCacheEntry* names) {
  if (covered_ + 1 != log.size()) {
    drop();
    return;
  }
  const size_t at = log.size() - 1;
  const EntryKey key = EntryKey::Of(id);
  uint32_t rank = rankOf(log, key, id);
  if (rank == KeyTable::kNone) {
    rank = static_cast<uint32_t>(tops_.size());
    ranks_.insert(key, rank);
    tops_.push_back({n, at});
  } else {
    tops_[rank] = {n, at};
  }
  // The refs are in the order of tops_: one changes, or one is added, and
  // a long-lived reader (ks-mcp) does not decide every entry again.
  if (memo_ && memo_->generation == generation_ && memo_->size == covered_) {
    std::vector<uint64_t>& hashes = memo_->nameHashes;
    const bool hashed = hashes.size() == memo_->refs.size() && !hashes.empty();
    if (rank < memo_->refs.size()) {
      memo_->refs[rank] = {at, names};
      if (hashed) hashes[rank] = FoldHash(names->name);
    } else {
      memo_->refs.push_back({at, names});
      if (hashed) hashes.push_back(FoldHash(names->name));
    }
    memo_->size = log.size();
  } else {
    ++generation_;
  }
  covered_ = log.size();
}

std::vector<size_t> EntryIndex::newest(const LogView& log) {
  build(log);
  std::vector<size_t> out;
  out.reserve(tops_.size());
  for (const top& t : tops_) out.push_back(t.newestAt);
  return out;
}

const std::vector<newestRef>* EntryIndex::refs(size_t size) const {
  if (memo_ && memo_->generation == generation_ && memo_->size == size) {
    return &memo_->refs;
  }
  return nullptr;
}

void EntryIndex::rememberRefs(size_t size, std::vector<newestRef> refs) {
  memo_ = refsMemo{generation_, size, std::move(refs), {}};
}

const std::vector<uint64_t>& EntryIndex::nameHashes() {
  std::vector<uint64_t>& hashes = memo_->nameHashes;
  if (hashes.size() != memo_->refs.size()) {
    hashes.clear();
    hashes.reserve(memo_->refs.size());
    for (const newestRef& r : memo_->refs) {
      hashes.push_back(FoldHash(r.names->name));
    }
  }
  return hashes;
}

}  // namespace vault
