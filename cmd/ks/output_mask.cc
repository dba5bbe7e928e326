#include "cmd/ks/output_mask.h"

#include <algorithm>

namespace ks {
namespace {

// Reserved up front, with the longest value, so that holding back never
// moves the pending bytes and leaves a copy of them behind: the reads of
// a child's pipes are never bigger.
constexpr size_t kChunkReserve = 64 * 1024;

}  // namespace

OutputMask::OutputMask(const std::vector<vault::SecretBytes>& values) {
  size_t longest = 0;
  for (const vault::SecretBytes& v : values) {
    if (v.empty()) continue;
    values_.push_back(v.Clone());
    starts_[v.data()[0]] = true;
    longest = std::max(longest, v.size());
  }
  pending_.reserve(2 * longest + kChunkReserve);
}

OutputMask::~OutputMask() {
  pending_.resize(pending_.capacity());
  vault::WipeString(pending_);
}

std::string OutputMask::Filter(std::string_view bytes) {
  pending_.append(bytes);
  return take(false);
}

std::string OutputMask::Finish() { return take(true); }

std::string OutputMask::take(bool atEnd) {
  std::string out;
  out.reserve(pending_.size());
  const std::string_view p = pending_;
  size_t i = 0;
  while (i < p.size()) {
    if (!starts_[static_cast<unsigned char>(p[i])]) {
      out.push_back(p[i++]);
      continue;
    }
    const std::string_view rest = p.substr(i);
    size_t match = 0;
    bool undecided = false;
    for (const vault::SecretBytes& v : values_) {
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
  // Moves the held-back tail to the front, within the reserved capacity.
  pending_.erase(0, i);
  return out;
}

}  // namespace ks
