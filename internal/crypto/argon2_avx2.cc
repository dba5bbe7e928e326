// Argon2's compression G with AVX2, four 64-bit words per register (built
// with -mavx2; entered only when the CPU has AVX2).
//
// A 256-bit register holds four adjacent words, so a row of 16 words is four
// registers and they are exactly the four rows a, b, c, d of P's 4x4 matrix:
// the column step works lane by lane, and the diagonal step rotates b, c and
// d across their lanes. A column of the block (two adjacent words from each
// row) is half a register; two neighbouring columns share registers, and P
// runs on both at once with each matrix row split over two registers, where
// the diagonal rotation is a two-register permute and the rotation by two
// is just a swap of the pair. Nothing has to be transposed in between.
//
// Only intrinsics and functions private to this file: see argon2_compress.h.
#include <immintrin.h>

#include "internal/crypto/argon2_compress.h"

namespace vault {
namespace {

constexpr int kRegs = 32;  // 256-bit registers per block

inline __m256i blaMka(__m256i x, __m256i y) {
  const __m256i lo = _mm256_mul_epu32(x, y);
  return _mm256_add_epi64(_mm256_add_epi64(x, y), _mm256_add_epi64(lo, lo));
}

inline __m256i rotr32(__m256i x) {
  return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1));
}

inline __m256i rotr24(__m256i x) {
  const __m256i bytes =
      _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10,  //
                       3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
  return _mm256_shuffle_epi8(x, bytes);
}

inline __m256i rotr16(__m256i x) {
  const __m256i bytes =
      _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9,  //
                       2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
  return _mm256_shuffle_epi8(x, bytes);
}

inline __m256i rotr63(__m256i x) {
  return _mm256_xor_si256(_mm256_srli_epi64(x, 63), _mm256_add_epi64(x, x));
}

inline void gb(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  a = blaMka(a, b);
  d = rotr32(_mm256_xor_si256(d, a));
  c = blaMka(c, d);
  b = rotr24(_mm256_xor_si256(b, c));
  a = blaMka(a, b);
  d = rotr16(_mm256_xor_si256(d, a));
  c = blaMka(c, d);
  b = rotr63(_mm256_xor_si256(b, c));
}

// P on one row held as its matrix rows a, b, c, d.
inline void permuteRow(__m256i* q) {
  __m256i a = q[0], b = q[1], c = q[2], d = q[3];
  gb(a, b, c, d);
  b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));
  c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));
  gb(a, b, c, d);
  q[0] = a;
  q[1] = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));
  q[2] = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  q[3] = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));
}

// A matrix row of two columns at once is a register pair (x, y): x holds
// words 0 and 1 of the row for each column, y words 2 and 3. Rotating it by
// one word moves word 1 to 0, y's word 0 to 1, and so on.
inline void rotate1(__m256i& x, __m256i& y) {
  const __m256i nx = _mm256_alignr_epi8(y, x, 8);
  y = _mm256_alignr_epi8(x, y, 8);
  x = nx;
}

inline void rotate3(__m256i& x, __m256i& y) {
  const __m256i nx = _mm256_alignr_epi8(x, y, 8);
  y = _mm256_alignr_epi8(y, x, 8);
  x = nx;
}

// P on two neighbouring columns; x[j] holds their words from row j.
inline void permuteColumns(__m256i x[8]) {
  gb(x[0], x[2], x[4], x[6]);
  gb(x[1], x[3], x[5], x[7]);
  rotate1(x[2], x[3]);
  rotate3(x[6], x[7]);
  gb(x[0], x[2], x[5], x[6]);
  gb(x[1], x[3], x[4], x[7]);
  rotate3(x[2], x[3]);
  rotate1(x[6], x[7]);
}

}  // namespace

void argon2CompressAvx2(Argon2Block* next, const Argon2Block& prev,
                        const Argon2Block& ref, Argon2Store store) {
  const auto* p = reinterpret_cast<const __m256i*>(prev.v);
  const auto* f = reinterpret_cast<const __m256i*>(ref.v);
  auto* out = reinterpret_cast<__m256i*>(next->v);
  __m256i r[kRegs];
  __m256i q[kRegs];
  for (int i = 0; i < kRegs; ++i) {
    r[i] = _mm256_xor_si256(_mm256_load_si256(p + i), _mm256_load_si256(f + i));
    q[i] = r[i];
  }
  for (int row = 0; row < 8; ++row) permuteRow(q + 4 * row);
  for (int pair = 0; pair < 4; ++pair) {
    __m256i x[8];
    for (int j = 0; j < 8; ++j) x[j] = q[4 * j + pair];
    permuteColumns(x);
    for (int j = 0; j < 8; ++j) {
      const int i = 4 * j + pair;
      __m256i g = _mm256_xor_si256(x[j], r[i]);
      if (store == Argon2Store::kXor) {
        g = _mm256_xor_si256(g, _mm256_load_si256(out + i));
      }
      _mm256_store_si256(out + i, g);
    }
  }
}

}  // namespace vault
