#include "internal/crypto/sha1.h"

#include <algorithm>
#include <cstring>

#include "internal/base/secret.h"

namespace vault {
namespace {

uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

uint32_t loadBig(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 |
         uint32_t{p[3]};
}

}  // namespace

Sha1::Sha1() : h_{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0} {}

Sha1::~Sha1() {
  Wipe(buf_.data(), buf_.size());
  Wipe(h_.data(), sizeof(h_));
}

void Sha1::compress(const unsigned char* block) {
  uint32_t w[80];
  for (int t = 0; t < 16; ++t) w[t] = loadBig(block + 4 * t);
  for (int t = 16; t < 80; ++t) {
    w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  }
  uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    const uint32_t temp = rotl(a, 5) + f + e + w[t] + k;
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = temp;
  }
  h_[0] += a;
  h_[1] += b;
  h_[2] += c;
  h_[3] += d;
  h_[4] += e;
  Wipe(w, sizeof(w));
}

void Sha1::Update(std::string_view data) {
  length_ += data.size();
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  while (n > 0) {
    const size_t take = std::min(n, kBlockSize - used_);
    std::memcpy(buf_.data() + used_, p, take);
    used_ += take;
    p += take;
    n -= take;
    if (used_ == kBlockSize) {
      compress(buf_.data());
      used_ = 0;
    }
  }
}

std::array<unsigned char, Sha1::kDigestSize> Sha1::Final() {
  const uint64_t bits = length_ * 8;
  // A one bit, zeros up to 56 bytes into a block, then the length in bits.
  buf_[used_++] = 0x80;
  if (used_ > kBlockSize - 8) {
    std::memset(buf_.data() + used_, 0, kBlockSize - used_);
    compress(buf_.data());
    used_ = 0;
  }
  std::memset(buf_.data() + used_, 0, kBlockSize - 8 - used_);
  for (int i = 0; i < 8; ++i) {
    buf_[kBlockSize - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  }
  compress(buf_.data());
  std::array<unsigned char, kDigestSize> out;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) {
      out[4 * i + j] = static_cast<unsigned char>(h_[i] >> (24 - 8 * j));
    }
  }
  return out;
}

std::string HmacSha1(std::string_view key, std::string_view message) {
  // A key longer than a block is hashed first; a shorter one is padded
  // with zeros to the block size.
  std::array<unsigned char, Sha1::kBlockSize> block{};
  if (key.size() > Sha1::kBlockSize) {
    Sha1 h;
    h.Update(key);
    const auto digest = h.Final();
    std::memcpy(block.data(), digest.data(), digest.size());
  } else if (!key.empty()) {
    std::memcpy(block.data(), key.data(), key.size());
  }
  std::array<unsigned char, Sha1::kBlockSize> pad;
  for (size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x36;
  Sha1 inner;
  inner.Update({reinterpret_cast<const char*>(pad.data()), pad.size()});
  inner.Update(message);
  auto innerDigest = inner.Final();
  for (size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x5c;
  Sha1 outer;
  outer.Update({reinterpret_cast<const char*>(pad.data()), pad.size()});
  outer.Update(
      {reinterpret_cast<const char*>(innerDigest.data()), innerDigest.size()});
  const auto mac = outer.Final();
  Wipe(block.data(), block.size());
  Wipe(pad.data(), pad.size());
  Wipe(innerDigest.data(), innerDigest.size());
  return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

}  // namespace vault
