// Random passwords: the alphabet they are drawn from and the drawing.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/base/secret.h"

namespace vault {

// 69 characters: no l, I, O, 0 or 1, which are easily confused.
inline constexpr std::string_view kPasswordAlphabet =
    "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789!@#$%^&*-_=+";
static_assert(kPasswordAlphabet.size() == 69);

// Fills out[0, n) with characters drawn uniformly from kPasswordAlphabet.
void FillPassword(char* out, size_t n);

// A new password of length characters.
SecretString NewPassword(size_t length);

}  // namespace vault
