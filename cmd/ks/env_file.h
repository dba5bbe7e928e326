// Environment files for ks run --env-file: NAME=VALUE lines, as .env files
// write them, whose values may be references.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/secret.h"

namespace ks {

struct EnvAssignment {
  std::string Name;
  vault::SecretString Value;  // may be a secret itself
  int64_t Line = 0;  // from 1
};

// Whether name can be a variable's name: a letter or underscore, then
// letters, digits and underscores.
bool IsVariableName(std::string_view name);

// The assignments of an environment file, in order. Each line is blank, a
// comment (# first, after white space), or NAME=VALUE, optionally after
// "export "; white space around NAME and VALUE is dropped, and a VALUE in a
// pair of single or double quotes is what lies between them, as it is (no
// escapes). Lines may end in CR LF. An error names the first line that is
// none of these; it never holds the line's text, which may be a secret.
vault::Result<std::vector<EnvAssignment>> ParseEnvFile(std::string_view text);

}  // namespace ks
