#include "internal/vault/id_prefix.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

namespace vault {
namespace {

size_t commonPrefix(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

// In sorted order, the ids sharing the most with an id are its neighbours,
// so one more character than it shares with either one is enough.
std::vector<size_t> UniquePrefixLengths(const std::vector<std::string>& ids,
                                        size_t minLength) {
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
