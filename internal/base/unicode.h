// The Unicode services the vault needs: UTF-8 decoding, printability,
// white space, lower-casing and case-insensitive comparison.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/secret.h"

namespace vault {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one rune at s[i]. Invalid or truncated sequences (overlongs,
// surrogates, values above U+10FFFF) yield U+FFFD with width 1, as Go does.
struct DecodedRune {
  char32_t rune;
  int width;
};
DecodedRune DecodeRune(std::string_view s, size_t i);

// Appends r as UTF-8; values that are not scalar values append U+FFFD.
void AppendRune(std::string& out, char32_t r);

// Go's unicode.IsSpace.
bool IsSpace(char32_t r);
// Roughly Go's unicode.IsPrint: letters, marks, numbers, punctuation,
// symbols and U+0020; other spaces, controls and format characters are not.
bool IsPrint(char32_t r);

// Simple (one-to-one) Unicode mappings.
char32_t ToLower(char32_t r);
char32_t ToUpper(char32_t r);
// A canonical member of r's simple case-folding orbit.
char32_t FoldCase(char32_t r);

// Removes Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);
// Per-rune simple lower-casing; invalid bytes are kept as they are.
std::string Lower(std::string_view s);
// Go's strings.EqualFold: equal under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);
// A hash of s's runes under simple case folding: texts that EqualFold
// finds equal have equal hashes, so it can rule most others out first.
uint64_t FoldHash(std::string_view s);

// Text that is safe to print on a terminal: every control character except
// line feed and tab is written as an escape ("\r", "\x1b", "\x7f", and
// "\u009b" for the C1 controls encoded in UTF-8), so stored or received
// text cannot retitle the window, move the cursor or write the clipboard.
// Everything else stays as it is.
std::string EscapeControls(std::string_view s);
// The same appended to out, for a secret.
void AppendEscapedControls(SecretString& out, std::string_view s);

// Text a server sent, for an error or a warning: control characters
// escaped, line feeds and tabs included, and cut to at most 512 bytes (an
// escape or a character is never split; "…" marks the cut).
std::string ServerText(std::string_view s);

}  // namespace vault
