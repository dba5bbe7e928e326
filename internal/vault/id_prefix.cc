#include "internal/vault/id_prefix.h"

#include <algorithm>
#include <numeric>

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

}  // namespace vault
