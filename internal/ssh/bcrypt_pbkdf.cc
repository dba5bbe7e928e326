#include "internal/ssh/bcrypt_pbkdf.h"

#include <algorithm>
#include <array>
#include <string>

#include "internal/crypto/crypto.h"

namespace vault::ssh {
namespace {

constexpr uint32_t kInitialState[18 + 4 * 256] = {
#include "internal/ssh/blowfish_pi.inc"
};

// The hash works on SHA-512 outputs and yields 32 bytes: eight words of a
// fixed text, encrypted 64 times.
constexpr size_t kHashOutput = 32;
constexpr std::string_view kMagic = "OxychromaticBlowfishSwatDynamite";
static_assert(kMagic.size() == kHashOutput);

// Blowfish's P-array and S-boxes. They hold what the passphrase was mixed
// into, so they are wiped when done.
struct blowfish {
  std::array<uint32_t, 18> p;
  std::array<std::array<uint32_t, 256>, 4> s;

  blowfish() {
    std::copy_n(kInitialState, 18, p.begin());
    for (size_t i = 0; i < 4; ++i) {
      std::copy_n(kInitialState + 18 + 256 * i, 256, s[i].begin());
    }
  }
  ~blowfish() { Wipe(this, sizeof(*this)); }
  blowfish(const blowfish&) = delete;
  blowfish& operator=(const blowfish&) = delete;

  uint32_t f(uint32_t x) const {
    return ((s[0][x >> 24] + s[1][(x >> 16) & 0xff]) ^ s[2][(x >> 8) & 0xff]) +
           s[3][x & 0xff];
  }

  void encipher(uint32_t& left, uint32_t& right) const {
    uint32_t l = left;
    uint32_t r = right;
    for (size_t i = 0; i < 16; i += 2) {
      l ^= p[i];
      r ^= f(l);
      r ^= p[i + 1];
      l ^= f(r);
    }
    l ^= p[16];
    r ^= p[17];
    left = r;
    right = l;
  }
};

// Four bytes of data as a big-endian word, going round to its start when
// it runs out, as the key schedule reads its key and salt.
uint32_t nextWord(std::string_view data, size_t& pos) {
  uint32_t w = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos >= data.size()) pos = 0;
    w = w << 8 | static_cast<uint8_t>(data[pos++]);
  }
  return w;
}

// The expensive key schedule's step: the key into the P-array, then every
// word of the state replaced by encryptions chained through it, with the
// salt (when there is one) mixed into each.
void expand(blowfish& bf, std::string_view salt, std::string_view key) {
  size_t pos = 0;
  for (uint32_t& w : bf.p) w ^= nextWord(key, pos);
  pos = 0;
  uint32_t l = 0;
  uint32_t r = 0;
  auto fill = [&](uint32_t* words, size_t n) {
    for (size_t i = 0; i < n; i += 2) {
      if (!salt.empty()) {
        l ^= nextWord(salt, pos);
        r ^= nextWord(salt, pos);
      }
      bf.encipher(l, r);
      words[i] = l;
      words[i + 1] = r;
    }
  };
  fill(bf.p.data(), bf.p.size());
  for (auto& box : bf.s) fill(box.data(), box.size());
}

// bcrypt's core on the hashed passphrase and salt.
void bcryptHash(const SecretBytes& sha2pass, const SecretBytes& sha2salt,
                unsigned char out[kHashOutput]) {
  const std::string_view pass = sha2pass.Reveal();
  const std::string_view salt = sha2salt.Reveal();
  blowfish bf;
  expand(bf, salt, pass);
  for (int i = 0; i < 64; ++i) {
    expand(bf, {}, salt);
    expand(bf, {}, pass);
  }
  std::array<uint32_t, kHashOutput / 4> words;
  size_t pos = 0;
  for (uint32_t& w : words) w = nextWord(kMagic, pos);
  for (int i = 0; i < 64; ++i) {
    for (size_t j = 0; j < words.size(); j += 2) {
      bf.encipher(words[j], words[j + 1]);
    }
  }
  // Unlike everything before it, the output is little-endian.
  for (size_t i = 0; i < words.size(); ++i) {
    for (size_t b = 0; b < 4; ++b) {
      out[4 * i + b] = static_cast<unsigned char>(words[i] >> (8 * b));
    }
  }
  Wipe(words.data(), sizeof(words));
}

std::string_view view(const unsigned char* p, size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

}  // namespace

Result<SecretBytes> BcryptPbkdf(std::string_view passphrase,
                                std::string_view salt, uint32_t rounds,
                                size_t keyLength) {
  if (rounds == 0 || rounds > kMaxBcryptRounds) {
    return Errorf("bcrypt_pbkdf: %d rounds (1 to %d are accepted)", rounds,
                  kMaxBcryptRounds);
  }
  if (salt.empty()) return Errorf("bcrypt_pbkdf: empty salt");
  if (keyLength == 0 || keyLength > kMaxBcryptOutput) {
    return Errorf("bcrypt_pbkdf: cannot derive %d bytes", keyLength);
  }
  // Each block of output feeds every stride-th byte of the key, so that
  // the whole key costs the same to get as any part of it.
  const size_t stride = (keyLength + kHashOutput - 1) / kHashOutput;
  const size_t perBlock = (keyLength + stride - 1) / stride;
  const SecretBytes sha2pass = Sha512(passphrase);
  SecretBytes key(keyLength);
  SecretBytes countSalt(salt.size() + 4);
  std::copy(salt.begin(), salt.end(), countSalt.data());
  unsigned char block[kHashOutput];
  unsigned char acc[kHashOutput];
  for (uint32_t count = 1; (count - 1) < stride; ++count) {
    unsigned char* c = countSalt.data() + salt.size();
    c[0] = static_cast<unsigned char>(count >> 24);
    c[1] = static_cast<unsigned char>(count >> 16);
    c[2] = static_cast<unsigned char>(count >> 8);
    c[3] = static_cast<unsigned char>(count);
    bcryptHash(sha2pass, Sha512(countSalt.Reveal()), block);
    std::copy_n(block, kHashOutput, acc);
    for (uint32_t r = 1; r < rounds; ++r) {
      bcryptHash(sha2pass, Sha512(view(block, kHashOutput)), block);
      for (size_t i = 0; i < kHashOutput; ++i) acc[i] ^= block[i];
    }
    for (size_t i = 0; i < perBlock; ++i) {
      const size_t dest = i * stride + (count - 1);
      if (dest >= keyLength) break;
      key.data()[dest] = acc[i];
    }
  }
  Wipe(block, sizeof(block));
  Wipe(acc, sizeof(acc));
  return key;
}

}  // namespace vault::ssh
