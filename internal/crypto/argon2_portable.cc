// Argon2's compression G in plain 64-bit arithmetic, for CPUs without the
// vector sets of the other argon2_*.cc files. It is also the shape the
// vector versions follow: the 1 KiB block is 8 rows of 16 words; G applies
// the permutation P to every row, then to every column, where a column is
// made of two adjacent words from each row.
#include <cstring>

#include "internal/crypto/argon2_compress.h"

namespace vault {
namespace {

// BlaMka's multiplication-hardened addition: x + y + 2 * lo32(x) * lo32(y).
uint64_t blaMka(uint64_t x, uint64_t y) {
  const uint64_t lo =
      uint64_t{static_cast<uint32_t>(x)} * static_cast<uint32_t>(y);
  return x + y + 2 * lo;
}

uint64_t rotr(uint64_t w, unsigned n) { return (w >> n) | (w << (64 - n)); }

// Forced inline: as calls, the words would make a round trip through memory
// for every one of the 16 steps of every block.
[[gnu::always_inline]] inline void gb(uint64_t& a, uint64_t& b, uint64_t& c,
                                      uint64_t& d) {
  a = blaMka(a, b);
  d = rotr(d ^ a, 32);
  c = blaMka(c, d);
  b = rotr(b ^ c, 24);
  a = blaMka(a, b);
  d = rotr(d ^ a, 16);
  c = blaMka(c, d);
  b = rotr(b ^ c, 63);
}

// P over 16 words seen as a 4x4 matrix: its columns, then its diagonals.
[[gnu::always_inline]] inline void permute(uint64_t v[16]) {
  gb(v[0], v[4], v[8], v[12]);
  gb(v[1], v[5], v[9], v[13]);
  gb(v[2], v[6], v[10], v[14]);
  gb(v[3], v[7], v[11], v[15]);
  gb(v[0], v[5], v[10], v[15]);
  gb(v[1], v[6], v[11], v[12]);
  gb(v[2], v[7], v[8], v[13]);
  gb(v[3], v[4], v[9], v[14]);
}

// P on each of the 8 rows or columns; at(line, k) is the index in q of
// word k of that line.
template <typename Index>
void permuteEach(uint64_t q[kArgon2BlockWords], Index at) {
  for (size_t line = 0; line < 8; ++line) {
    uint64_t v[16];
    for (size_t k = 0; k < 16; ++k) v[k] = q[at(line, k)];
    permute(v);
    for (size_t k = 0; k < 16; ++k) q[at(line, k)] = v[k];
  }
}

}  // namespace

void argon2CompressPortable(Argon2Block* next, const Argon2Block& prev,
                            const Argon2Block& ref, Argon2Store store) {
  uint64_t r[kArgon2BlockWords];
  uint64_t q[kArgon2BlockWords];
  for (size_t i = 0; i < kArgon2BlockWords; ++i) r[i] = prev.v[i] ^ ref.v[i];
  std::memcpy(q, r, sizeof q);
  permuteEach(q, [](size_t row, size_t k) { return 16 * row + k; });
  // A column is two adjacent words from each row.
  permuteEach(
      q, [](size_t col, size_t k) { return 16 * (k / 2) + 2 * col + k % 2; });
  for (size_t i = 0; i < kArgon2BlockWords; ++i) {
    const uint64_t g = q[i] ^ r[i];
    next->v[i] = store == Argon2Store::kXor ? next->v[i] ^ g : g;
  }
}

}  // namespace vault
