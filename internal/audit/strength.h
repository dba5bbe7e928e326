// How hard a password is to guess, as zxcvbn estimates it: the bits of
// guessing its weakest split into dictionary words, keyboard runs, dates,
// repeats and plain characters would take.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vault {

// The estimate in bits for password, which counts as weaker where it holds
// one of userWords (an entry's name, user name or host). Nothing where the
// program was built without an estimator (the Windows build: libzxcvbn is
// not built for it).
std::optional<double> EstimateBits(std::string_view password,
                                   const std::vector<std::string>& userWords);

}  // namespace vault
