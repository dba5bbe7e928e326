#include "internal/vault/id_prefix.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <numeric>
#include <optional>
#include <unordered_map>

#include "internal/vault/entry_key.h"

namespace vault {
namespace {

size_t commonPrefix(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Ids of this system's form (24 lowercase hexadecimal digits) are compared
// as their keys' twelve bytes, first byte highest: the numbers sort as the
// texts do, and two of them share as many digits as their leading bits
// show.
constexpr size_t kHexIdDigits = 24;

struct sortedId {
  uint64_t high;   // the first eight bytes
  uint32_t low;    // the last four
  uint32_t index;  // in the ids given
  bool operator<(const sortedId& o) const {
    return high != o.high ? high < o.high : low < o.low;
  }
};

size_t sharedDigits(const sortedId& a, const sortedId& b) {
  if (a.high != b.high) {
    return static_cast<size_t>(std::countl_zero(a.high ^ b.high)) / 4;
  }
  if (a.low != b.low) {
    return 16 + static_cast<size_t>(std::countl_zero(a.low ^ b.low)) / 4;
  }
  return kHexIdDigits;
}

// The ids' keys in the texts' order, or nothing when any id is of another
// form: a big vault's ids are then sorted without comparing texts.
std::optional<std::vector<sortedId>> sortHexIds(
    const std::vector<std::string>& ids) {
  std::vector<sortedId> out;
  out.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const EntryKey key = EntryKey::Of(ids[i]);
    if (!key.exact()) return std::nullopt;
    out.push_back({__builtin_bswap64(key.high), __builtin_bswap32(key.low),
                   static_cast<uint32_t>(i)});
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The key whose bytes s holds.
EntryKey keyOf(const sortedId& s) {
  EntryKey key;
  key.high = __builtin_bswap64(s.high);
  key.low = __builtin_bswap32(s.low);
  return key;
}

// UniquePrefixLengths of the ids that sorted holds, all of one length.
std::vector<size_t> hexLengths(const std::vector<sortedId>& sorted,
                               size_t minLength) {
  std::vector<size_t> out(sorted.size());
  for (size_t k = 0; k < sorted.size(); ++k) {
    size_t shared = 0;
    if (k > 0) shared = sharedDigits(sorted[k], sorted[k - 1]);
    if (k + 1 < sorted.size()) {
      shared = std::max(shared, sharedDigits(sorted[k], sorted[k + 1]));
    }
    out[sorted[k].index] =
        std::min(kHexIdDigits, std::max(minLength, shared + 1));
  }
  return out;
}

}  // namespace

// In sorted order, the ids sharing the most with an id are its neighbours,
// so one more character than it shares with either one is enough.
std::vector<size_t> UniquePrefixLengths(const std::vector<std::string>& ids,
                                        size_t minLength) {
  if (std::optional<std::vector<sortedId>> sorted = sortHexIds(ids)) {
    return hexLengths(*sorted, minLength);
  }
  std::vector<size_t> order(ids.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(),
            [&ids](size_t a, size_t b) { return ids[a] < ids[b]; });
  std::vector<size_t> out(ids.size());
  for (size_t k = 0; k < order.size(); ++k) {
    const std::string& id = ids[order[k]];
    size_t shared = 0;
    if (k > 0) shared = commonPrefix(id, ids[order[k - 1]]);
    if (k + 1 < order.size()) {
      shared = std::max(shared, commonPrefix(id, ids[order[k + 1]]));
    }
    out[order[k]] = std::min(id.size(), std::max(minLength, shared + 1));
  }
  return out;
}

// Beyond this many wanted ids, sorting them all costs less than comparing
// each one with every id.
constexpr size_t kFewWanted = 32;

std::vector<size_t> UniquePrefixLengthsOf(
    const std::vector<std::string>& ids,
    const std::vector<std::string_view>& wanted, size_t minLength) {
  std::vector<size_t> out;
  out.reserve(wanted.size());
  if (wanted.size() > kFewWanted) {
    if (std::optional<std::vector<sortedId>> sorted = sortHexIds(ids)) {
      const std::vector<size_t> all = hexLengths(*sorted, minLength);
      // Equal keys are equal ids here, so no text is compared.
      KeyTable at;
      at.reserve(ids.size());
      auto never = [](uint32_t) { return false; };
      for (const sortedId& id : *sorted)
        at.insertNew(keyOf(id), id.index, never);
      for (std::string_view w : wanted) {
        const EntryKey key = EntryKey::Of(w);
        const uint32_t i = key.exact() ? at.find(key, never) : KeyTable::kNone;
        out.push_back(i == KeyTable::kNone ? w.size() : all[i]);
      }
      return out;
    }
    const std::vector<size_t> all = UniquePrefixLengths(ids, minLength);
    std::unordered_map<std::string_view, size_t> lengthOf;
    for (size_t i = 0; i < ids.size(); ++i) lengthOf.emplace(ids[i], all[i]);
    for (std::string_view w : wanted) {
      auto it = lengthOf.find(w);
      out.push_back(it == lengthOf.end() ? w.size() : it->second);
    }
    return out;
  }
  // The most an id shares with any other is what it shares with its
  // neighbours in sorted order, so this gives what the sort gives.
  for (std::string_view w : wanted) {
    bool held = false;
    size_t shared = 0;
    for (const std::string& id : ids) {
      if (!held && id == w) {
        held = true;
        continue;
      }
      shared = std::max(shared, commonPrefix(w, id));
    }
    out.push_back(held ? std::min(w.size(), std::max(minLength, shared + 1))
                       : w.size());
  }
  return out;
}

}  // namespace vault
