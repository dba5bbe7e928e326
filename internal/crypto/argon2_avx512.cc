// Argon2's compression G with AVX-512F, eight 64-bit words per register
// (built with -mavx512f; entered only when the CPU has AVX-512F).
//
// The whole block is 16 registers, so it stays in registers through both
// rounds. A row of 16 words is two registers; P wants the row's four matrix
// rows a, b, c, d lane against lane, so two rows are regrouped with one
// 128-bit shuffle per register into a, b, c, d of both rows (one row in each
// 256-bit half), and the diagonal step rotates within the halves. A column
// of the block (two adjacent words from each row) is a quarter of a
// register, so four neighbouring columns share registers unchanged: P runs
// on all four with each matrix row split over a register pair, the diagonal
// rotation being a two-register permute and the rotation by two a swap.
//
// Only intrinsics and functions private to this file: see argon2_compress.h.
// GCC 12's AVX-512 header seeds the unused lanes of several intrinsics with
// a deliberately self-initialised value, which its own -Wuninitialized then
// reports from inside the header.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "internal/crypto/argon2_compress.h"

namespace vault {
namespace {

constexpr int kRegs = 16;  // 512-bit registers per block

inline __m512i blaMka(__m512i x, __m512i y) {
  const __m512i lo = _mm512_mul_epu32(x, y);
  return _mm512_add_epi64(_mm512_add_epi64(x, y), _mm512_add_epi64(lo, lo));
}

inline void gb(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
  a = blaMka(a, b);
  d = _mm512_ror_epi64(_mm512_xor_si512(d, a), 32);
  c = blaMka(c, d);
  b = _mm512_ror_epi64(_mm512_xor_si512(b, c), 24);
  a = blaMka(a, b);
  d = _mm512_ror_epi64(_mm512_xor_si512(d, a), 16);
  c = blaMka(c, d);
  b = _mm512_ror_epi64(_mm512_xor_si512(b, c), 63);
}

// P on rows 2m and 2m + 1, which are z[0], z[1] and z[2], z[3].
inline void permuteRowPair(__m512i* z) {
  constexpr int kLow = _MM_SHUFFLE(1, 0, 1, 0);   // 256-bit halves 0 of both
  constexpr int kHigh = _MM_SHUFFLE(3, 2, 3, 2);  // halves 1 of both
  __m512i a = _mm512_shuffle_i64x2(z[0], z[2], kLow);
  __m512i b = _mm512_shuffle_i64x2(z[0], z[2], kHigh);
  __m512i c = _mm512_shuffle_i64x2(z[1], z[3], kLow);
  __m512i d = _mm512_shuffle_i64x2(z[1], z[3], kHigh);
  gb(a, b, c, d);
  b = _mm512_permutex_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));
  c = _mm512_permutex_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm512_permutex_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));
  gb(a, b, c, d);
  b = _mm512_permutex_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));
  c = _mm512_permutex_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm512_permutex_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));
  z[0] = _mm512_shuffle_i64x2(a, b, kLow);
  z[2] = _mm512_shuffle_i64x2(a, b, kHigh);
  z[1] = _mm512_shuffle_i64x2(c, d, kLow);
  z[3] = _mm512_shuffle_i64x2(c, d, kHigh);
}

// A matrix row of four columns at once is a register pair (x, y): x holds
// words 0 and 1 of the row for each column, y words 2 and 3. Rotating it by
// one word takes x's word 1 and y's word 0 of each column into x, and y's
// word 1 and x's word 0 into y.
inline __m512i interleave(__m512i from, __m512i next) {
  const __m512i pick = _mm512_setr_epi64(1, 8, 3, 10, 5, 12, 7, 14);
  return _mm512_permutex2var_epi64(from, pick, next);
}

inline void rotate1(__m512i& x, __m512i& y) {
  const __m512i nx = interleave(x, y);
  y = interleave(y, x);
  x = nx;
}

inline void rotate3(__m512i& x, __m512i& y) {
  const __m512i nx = interleave(y, x);
  y = interleave(x, y);
  x = nx;
}

// P on four neighbouring columns; x[j] holds their words from row j.
inline void permuteColumns(__m512i x[8]) {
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

void argon2CompressAvx512(Argon2Block* next, const Argon2Block& prev,
                          const Argon2Block& ref, Argon2Store store) {
  __m512i r[kRegs];
  __m512i z[kRegs];
  for (int i = 0; i < kRegs; ++i) {
    r[i] = _mm512_xor_si512(_mm512_load_si512(prev.v + 8 * i),
                            _mm512_load_si512(ref.v + 8 * i));
    z[i] = r[i];
  }
  for (int m = 0; m < 4; ++m) permuteRowPair(z + 4 * m);
  for (int half = 0; half < 2; ++half) {
    __m512i x[8];
    for (int j = 0; j < 8; ++j) x[j] = z[2 * j + half];
    permuteColumns(x);
    for (int j = 0; j < 8; ++j) {
      const int i = 2 * j + half;
      uint64_t* out = next->v + 8 * i;
      const __m512i g =
          store == Argon2Store::kXor
              ? _mm512_ternarylogic_epi64(x[j], r[i], _mm512_load_si512(out),
                                          0x96)  // three-way XOR
              : _mm512_xor_si512(x[j], r[i]);
      _mm512_store_si512(out, g);
    }
  }
}

}  // namespace vault
