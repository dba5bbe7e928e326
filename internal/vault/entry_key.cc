#include "internal/vault/entry_key.h"

#include <array>
#include <cstring>

#include "internal/crypto/crypto.h"

namespace vault {
namespace {

// Drawn once per process, so that no file can be made to collide.
uint64_t seed() {
  static const uint64_t s = [] {
    InitCrypto();
    uint64_t x = 0;
    RandomFill(reinterpret_cast<unsigned char*>(&x), sizeof x);
    return x;
  }();
  return s;
}

// A multiply-and-fold mix: every input bit reaches the low bits that pick
// a slot.
uint64_t mix(uint64_t a, uint64_t b) {
  const unsigned __int128 m =
      static_cast<unsigned __int128>(a ^ 0x9E3779B97F4A7C15ull) *
      (b ^ 0xD6E8FEB86659FD93ull);
  return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
}

// Each lowercase hexadecimal digit's value, and 0x10 for every other byte.
constexpr std::array<uint8_t, 256> kHexValue = [] {
  std::array<uint8_t, 256> t{};
  t.fill(0x10);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
  return t;
}();

}  // namespace

EntryKey EntryKey::Of(std::string_view id) {
  EntryKey k;
  if (id.size() == 24) {
    uint8_t raw[12];
    uint8_t other = 0;
    for (size_t i = 0; i < 12; ++i) {
      const uint8_t hi = kHexValue[static_cast<uint8_t>(id[2 * i])];
      const uint8_t lo = kHexValue[static_cast<uint8_t>(id[2 * i + 1])];
      other |= hi | lo;
      raw[i] = static_cast<uint8_t>((hi << 4) | (lo & 15));
    }
    if ((other & 0x10) == 0) {
      std::memcpy(&k.high, raw, 8);
      std::memcpy(&k.low, raw + 8, 4);
      return k;
    }
  }
  uint64_t a = seed(), b = id.size();
  size_t i = 0;
  for (; i + 8 <= id.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, id.data() + i, 8);
    a = mix(a ^ w, b);
    b += 0x9E3779B97F4A7C15ull;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, id.data() + i, id.size() - i);
  a = mix(a ^ tail, b);
  k.high = a;
  k.low = static_cast<uint32_t>(mix(a, seed()));
  k.hashed = 1;
  return k;
}

std::optional<KeyPrefix> KeyPrefix::Of(std::string_view digits) {
  if (digits.empty() || digits.size() > 24) return std::nullopt;
  // The key's bytes in order, as EntryKey::Of lays them out: each byte two
  // digits, the first in its high half.
  uint8_t raw[12] = {};
  uint8_t mask[12] = {};
  for (size_t i = 0; i < digits.size(); ++i) {
    const uint8_t v = kHexValue[static_cast<uint8_t>(digits[i])];
    if (v == 0x10) return std::nullopt;
    const int shift = i % 2 == 0 ? 4 : 0;
    raw[i / 2] |= static_cast<uint8_t>(v << shift);
    mask[i / 2] |= static_cast<uint8_t>(0xF << shift);
  }
  KeyPrefix p;
  std::memcpy(&p.high_, raw, 8);
  std::memcpy(&p.low_, raw + 8, 4);
  std::memcpy(&p.highMask_, mask, 8);
  std::memcpy(&p.lowMask_, mask + 8, 4);
  return p;
}

size_t KeyTable::hash(const EntryKey& key) {
  return static_cast<size_t>(
      mix(key.high ^ seed(), (uint64_t{key.low} << 1 | key.hashed) + seed()));
}

void KeyTable::reserve(size_t n) {
  size_t want = 16;
  while (want < 2 * n) want *= 2;
  if (want <= slots_.size()) return;
  std::vector<slot> old = std::move(slots_);
  slots_.assign(want, slot{});
  count_ = 0;
  for (const slot& s : old) {
    if (s.at != kNone) insert(s.key, s.at);
  }
}

void KeyTable::insert(const EntryKey& key, uint32_t at) {
  if (2 * (count_ + 1) > slots_.size()) reserve(count_ + 1);
  const size_t mask = slots_.size() - 1;
  size_t i = hash(key) & mask;
  while (slots_[i].at != kNone) i = (i + 1) & mask;
  slots_[i] = slot{key, at};
  ++count_;
}

}  // namespace vault
