// Entry ids as fixed-size keys, and a flat table that finds an entry by its
// key: the indexes of a big vault hold one small record per entry in one
// array instead of a node and a string per entry, so building them costs no
// allocation per entry and dropping them costs none either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vault {

// An id of 24 lowercase hexadecimal digits, as this system makes them, is
// held as its 12 bytes: then equal keys are equal ids. Any other id (a file
// or a server may hold any text) is held as a hash of its text and marked,
// and a table compares such ids' texts before it takes a match.
struct EntryKey {
  uint64_t high = 0;
  uint32_t low = 0;
  uint32_t hashed = 0;  // 1 when the key is a hash of an id of another form
  bool operator==(const EntryKey&) const = default;

  static EntryKey Of(std::string_view id);
  // Whether equal keys prove equal ids.
  bool exact() const { return hashed == 0; }
};

// What an id or id prefix of lowercase hexadecimal digits (at most 24)
// says of the exact keys of the ids that begin with it: the bits its digits
// fix and their values. Telling such ids apart by their keys takes no look
// at their texts.
class KeyPrefix {
 public:
  // Nothing when digits is empty, longer than 24 or holds any other
  // character: no id whose key is exact begins with such a text.
  static std::optional<KeyPrefix> Of(std::string_view digits);
  // Whether the id of key, which must be exact, begins with the digits.
  bool holds(const EntryKey& key) const {
    return ((key.high ^ high_) & highMask_) == 0 &&
           ((key.low ^ low_) & lowMask_) == 0;
  }

 private:
  uint64_t high_ = 0, highMask_ = 0;
  uint32_t low_ = 0, lowMask_ = 0;
};

// Open addressing from keys to the positions of the caller's records
// (below 2^32 - 1). The probe sequence is seeded per process, so that ids
// made to collide in a crafted file cannot make lookups quadratic.
class KeyTable {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFF;

  void clear() {
    slots_.clear();
    count_ = 0;
  }
  // Room for n keys without growing.
  void reserve(size_t n);
  size_t size() const { return count_; }

  // The position stored for key whose id same(position) accepts (asked only
  // for keys that are not exact), or kNone.
  template <typename Same>
  uint32_t find(const EntryKey& key, Same same) const {
    if (slots_.empty()) return kNone;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      const slot& s = slots_[i];
      if (s.at == kNone) return kNone;
      if (s.key == key && (key.exact() || same(s.at))) return s.at;
    }
  }
  // Stores position at for key; the caller has found no position for it.
  void insert(const EntryKey& key, uint32_t at);
  // Stores position at for key unless a position whose id same accepts
  // (asked as find asks) is stored for it: then that position, else kNone.
  // One probe where find and insert take one each.
  template <typename Same>
  uint32_t insertNew(const EntryKey& key, uint32_t at, Same same) {
    if (2 * (count_ + 1) > slots_.size()) reserve(count_ + 1);
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      slot& s = slots_[i];
      if (s.at == kNone) {
        s = slot{key, at};
        ++count_;
        return kNone;
      }
      if (s.key == key && (key.exact() || same(s.at))) return s.at;
    }
  }

 private:
  struct slot {
    EntryKey key;
    uint32_t at = kNone;
  };
  static size_t hash(const EntryKey& key);
  std::vector<slot> slots_;
  size_t count_ = 0;
};

}  // namespace vault
