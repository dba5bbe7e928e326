#include "internal/base/lazy_blob.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstdint>
#include <cstring>

#include "internal/base/encoding.h"

namespace vault {
namespace {

// Whether c is in the alphabet, as comparisons only: a loop of these is one
// the compiler turns into vector code, where table look-ups would not be.
inline bool inAlphabet(uint8_t c) {
  return (static_cast<uint8_t>(c - 'A') < 26) |
         (static_cast<uint8_t>(c - 'a') < 26) |
         (static_cast<uint8_t>(c - '0') < 10) | (c == '+') | (c == '/');
}

}  // namespace

namespace {

#if defined(__SSE2__)
// The bytes of v in [lo, hi], as a mask: shifted so that the range starts
// at the lowest signed byte, one signed comparison tells.
inline __m128i inRange(__m128i v, char lo, char hi) {
  const __m128i shifted =
      _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - lo)));
  return _mm_cmplt_epi8(shifted,
                        _mm_set1_epi8(static_cast<char>(0x80 + (hi - lo + 1))));
}

// One bit per byte of the 16 at p that is in the alphabet.
inline unsigned alphabetMask(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i in = _mm_or_si128(
      _mm_or_si128(inRange(v, 'A', 'Z'), inRange(v, 'a', 'z')),
      _mm_or_si128(inRange(v, '0', '9'),
                   _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('+')),
                                _mm_cmpeq_epi8(v, _mm_set1_epi8('/')))));
  return static_cast<unsigned>(_mm_movemask_epi8(in));
}
#endif

}  // namespace

size_t Base64AlphabetRun(const char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: a blob is most of a vault file's bytes.
  for (; n - i >= 16; i += 16) {
    const unsigned in = alphabetMask(p + i);
    if (in != 0xFFFF) return i + static_cast<size_t>(__builtin_ctz(~in));
  }
#endif
  const auto* b = reinterpret_cast<const uint8_t*>(p);
  while (i < n && inAlphabet(b[i])) ++i;
  return i;
}

bool IsCanonicalBase64(std::string_view s) {
  if (s.size() % 4 != 0) return false;
  if (s.empty()) return true;
  const size_t whole = s.size() - 4;  // the last quantum may hold padding
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  bool ok = true;
  for (size_t i = 0; i < whole; ++i) ok &= inAlphabet(p[i]);
  if (!ok) return false;
  // Decoding the last quantum checks its padding and its unused bits.
  std::string last;
  return DecodeCanonicalBase64(s.substr(whole), last);
}

bool DecodeCanonicalBase64(std::string_view s, std::string& out) {
  if (s.size() % 4 != 0) return false;
  if (s.empty()) {
    out.clear();
    return true;
  }
  size_t pad = 0;
  if (s.back() == '=') pad = s[s.size() - 2] == '=' ? 2 : 1;
  out.resize(s.size() / 4 * 3 - pad);
  char* p = out.data();
  const size_t whole = s.size() - 4;  // the last quantum is handled apart
  for (size_t i = 0; i < whole; i += 4) {
    const uint32_t a = kBase64Sextets[static_cast<uint8_t>(s[i])];
    const uint32_t b = kBase64Sextets[static_cast<uint8_t>(s[i + 1])];
    const uint32_t c = kBase64Sextets[static_cast<uint8_t>(s[i + 2])];
    const uint32_t d = kBase64Sextets[static_cast<uint8_t>(s[i + 3])];
    if ((a | b | c | d) >= 64) return false;
    const uint32_t q = a << 18 | b << 12 | c << 6 | d;
    p[0] = static_cast<char>(q >> 16);
    p[1] = static_cast<char>(q >> 8);
    p[2] = static_cast<char>(q);
    p += 3;
  }
  const uint32_t a = kBase64Sextets[static_cast<uint8_t>(s[whole])];
  const uint32_t b = kBase64Sextets[static_cast<uint8_t>(s[whole + 1])];
  const uint32_t c = pad == 2 ? 0 : kBase64Sextets[static_cast<uint8_t>(s[whole + 2])];
  const uint32_t d = pad >= 1 ? 0 : kBase64Sextets[static_cast<uint8_t>(s[whole + 3])];
  if ((a | b | c | d) >= 64) return false;
  // Bits below the last byte must be zero, or another text would encode
  // the same bytes.
  if ((pad == 2 && (b & 15) != 0) || (pad == 1 && (c & 3) != 0)) return false;
  const uint32_t q = a << 18 | b << 12 | c << 6 | d;
  p[0] = static_cast<char>(q >> 16);
  if (pad < 2) p[1] = static_cast<char>(q >> 8);
  if (pad < 1) p[2] = static_cast<char>(q);
  return true;
}

bool Base64Holds(std::string_view text, std::string_view bytes) {
  if (text.size() != (bytes.size() + 2) / 3 * 4) return false;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const char* t = text.data();
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, t += 4) {
    const uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    if (t[0] != kBase64Alphabet[v >> 18] || t[1] != kBase64Alphabet[(v >> 12) & 63] ||
        t[2] != kBase64Alphabet[(v >> 6) & 63] || t[3] != kBase64Alphabet[v & 63]) {
      return false;
    }
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return true;
  const uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
  return t[0] == kBase64Alphabet[v >> 18] && t[1] == kBase64Alphabet[(v >> 12) & 63] &&
         t[2] == (rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=') && t[3] == '=';
}

LazyBlob LazyBlob::View(std::shared_ptr<const void> owner,
                        std::string_view text) {
  LazyBlob b;
  b.owner_ = std::move(owner);
  b.text_ = text;
  return b;
}

void LazyBlob::rebase(std::shared_ptr<const void> owner,
                      std::string_view text) {
  owner_ = std::move(owner);
  text_ = text;
}

const std::string& LazyBlob::decoded() const {
  // Reading an absent blob is a caller's mistake (as with optional); it
  // must not make the blob present.
  static const std::string kNone;
  if (!bytes_ && owner_ == nullptr) return kNone;
  if (!bytes_) {
    // A view's text was checked when it was made, so this cannot fail.
    DecodeCanonicalBase64(text_, bytes_.emplace());
  }
  return *bytes_;
}

std::string& LazyBlob::own() {
  if (!bytes_ && owner_ == nullptr) bytes_.emplace();
  decoded();
  owner_.reset();
  text_ = {};
  return *bytes_;
}

size_t LazyBlob::encodedSize() const {
  if (owner_ != nullptr) return text_.size();
  return bytes_ ? (bytes_->size() + 2) / 3 * 4 : 0;
}

bool LazyBlob::encodesAs(std::string_view text) const {
  if (owner_ != nullptr) return text_ == text;
  return bytes_ && Base64Holds(text, *bytes_);
}

bool operator==(const LazyBlob& a, const LazyBlob& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a.has_value()) return true;
  if (a.owner_ != nullptr && b.owner_ != nullptr) return a.text_ == b.text_;
  // A text not yet decoded against bytes: the bytes are encoded in passing,
  // where decoding the text would keep a copy in the list it belongs to.
  if (!a.bytes_) return Base64Holds(a.text_, *b.bytes_);
  if (!b.bytes_) return Base64Holds(b.text_, *a.bytes_);
  return *a.bytes_ == *b.bytes_;
}

}  // namespace vault
