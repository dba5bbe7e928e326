// Concealing secrets in a program's output for ks run --mask: each value
// is replaced wherever it appears in the stream, also when the program
// writes it in pieces, or the pipe hands it over across two reads.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/secret.h"

namespace ks {

inline constexpr std::string_view kConcealed = "<concealed by ks>";

// One stream's filter. Of two values that match at the same place the
// longer is concealed. Empty values are never looked for.
class OutputMask {
 public:
  explicit OutputMask(const std::vector<vault::SecretString>& values);

  // What may be shown of the stream so far, given its next bytes: text up
  // to where a value could still begin, with each value replaced. Bytes
  // that could be the start of a value are held back until the bytes
  // after them (or the end) tell.
  std::string Filter(std::string_view bytes);
  // The rest at the end of the stream, with the values in it replaced.
  std::string Finish();

 private:
  std::string take(bool atEnd);
  std::vector<vault::SecretString> values_;
  std::array<bool, 256> starts_{};  // the first bytes of the values
  vault::SecretString pending_;     // held back; may hold part of a value
};

}  // namespace ks
