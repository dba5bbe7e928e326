// Templates for ks inject: text in which each {{ ks://NAME/FIELD }} stands
// for the value the reference names, and everything else is copied as it
// is (other {{ ... }} included, so templates of other tools pass through).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace ks {

// A run of literal text, or a reference with the line it is on (from 1).
struct TemplatePiece {
  std::string_view text;  // into the template; the reference without braces
  bool reference = false;
  int64_t line = 0;
};

// Splits text into pieces that, with each reference replaced by its value,
// give the output. Between "{{" and "}}" a reference may have spaces and
// tabs around it; it must end on its own line. An error names the line of
// a "{{ ks://" that has no "}}" after it on that line. Linear in the text.
vault::Result<std::vector<TemplatePiece>> ParseTemplate(std::string_view text);

}  // namespace ks
