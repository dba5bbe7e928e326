#include "cmd/ks/output_mask.h"

#include <algorithm>
#include <cstring>

namespace ks {
namespace {

// Reserved up front, with the longest value, so that holding back seldom
// has to grow the pending bytes: the reads of a child's pipes are never
// bigger.
constexpr size_t kChunkReserve = 64 * 1024;

}  // namespace

OutputMask::OutputMask(const std::vector<vault::SecretString>& values) {
  size_t longest = 0;
  for (const vault::SecretString& v : values) {
    if (v.empty()) continue;
    values_.push_back(v.Clone());
    starts_[static_cast<unsigned char>(v.Reveal()[0])] = true;
    longest = std::max(longest, v.size());
  }
  pending_.reserve(2 * longest + kChunkReserve);
}

std::string OutputMask::Filter(std::string_view bytes) {
  pending_.append(bytes);
  return take(false);
}

std::string OutputMask::Finish() { return take(true); }

std::string OutputMask::take(bool atEnd) {
  std::string out;
  out.reserve(pending_.size());
  const std::string_view p = pending_.Reveal();
  size_t i = 0;
  while (i < p.size()) {
    if (!starts_[static_cast<unsigned char>(p[i])]) {
      out.push_back(p[i++]);
      continue;
    }
    const std::string_view rest = p.substr(i);
    size_t match = 0;
    bool undecided = false;
    for (const vault::SecretString& v : values_) {
      const std::string_view value = v.Reveal();
      if (rest.starts_with(value)) {
        match = std::max(match, value.size());
      } else if (!atEnd && rest.size() < value.size() &&
                 value.starts_with(rest)) {
        undecided = true;  // the next bytes may complete it
      }
    }
    if (undecided) break;
    if (match > 0) {
      out.append(kConcealed);
      i += match;
    } else {
      out.push_back(p[i++]);
    }
  }
  // Moves the held-back tail to the front; the bytes it leaves are wiped.
  if (i > 0 && i < p.size()) {
    std::memmove(pending_.data(), pending_.data() + i, p.size() - i);
  }
  pending_.resize(p.size() - i);
  return out;
}

}  // namespace ks
