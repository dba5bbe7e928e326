// SHA-1 (RFC 3174), written here because the one-time passwords of most
// authenticator setups are HMAC-SHA-1 and libsodium offers no SHA-1. It
// serves HMAC for one-time passwords and the lookup of passwords in breach
// lists, which are keyed by SHA-1; nothing else may use it, since SHA-1 no
// longer resists collisions (neither use relies on that).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vault {

class Sha1 {
 public:
  static constexpr size_t kDigestSize = 20;
  static constexpr size_t kBlockSize = 64;

  Sha1();
  // Wipes the state, which holds message bytes.
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  void Update(std::string_view data);
  // The digest of everything given so far; the object is spent afterwards.
  std::array<unsigned char, kDigestSize> Final();

 private:
  void compress(const unsigned char* block);
  std::array<uint32_t, 5> h_;
  std::array<unsigned char, kBlockSize> buf_{};
  size_t used_ = 0;
  uint64_t length_ = 0;  // bytes given so far
};

// HMAC-SHA-1 (RFC 2104) of message under key.
std::string HmacSha1(std::string_view key, std::string_view message);

}  // namespace vault
