#include "internal/server/validate.h"

#include "internal/base/unicode.h"

namespace server {
namespace {

using vault::Error;
using vault::Errorf;

bool isControl(char32_t r) { return r < 0x20 || (r >= 0x7f && r < 0xa0); }

bool isSoundEmail(std::string_view email) {
  if (email.empty() || email.size() > 254) return false;
  if (email.find('@') == std::string_view::npos) return false;
  for (size_t i = 0; i < email.size();) {
    const vault::DecodedRune d = vault::DecodeRune(email, i);
    if (d.rune == vault::kReplacementChar && d.width == 1) return false;
    if (isControl(d.rune)) return false;
    i += d.width;
  }
  return true;
}

}  // namespace

std::string FoldEmail(std::string_view email) {
  std::string out;
  out.reserve(email.size());
  for (size_t i = 0; i < email.size();) {
    const vault::DecodedRune d = vault::DecodeRune(email, i);
    if (d.rune == vault::kReplacementChar && d.width == 1) {
      out.push_back(email[i]);
    } else {
      vault::AppendRune(out, vault::FoldCase(d.rune));
    }
    i += d.width;
  }
  return out;
}

Error CheckHeader(const vault::Header& h) {
  if (!isSoundEmail(h.Email)) {
    return Errorf(
        "email must be 1 to 254 bytes of UTF-8 with an @ and no control "
        "characters");
  }
  const size_t salt = h.KDF.Salt ? h.KDF.Salt->size() : 0;
  if (salt < 16 || salt > 64) return Errorf("salt must be 16 to 64 bytes");
  if (h.KDF.Time < 1 || h.KDF.Time > 100)
    return Errorf("time must be 1 to 100");
  if (h.KDF.Threads < 1 || h.KDF.Threads > 255) {
    return Errorf("threads must be 1 to 255");
  }
  if (h.KDF.MemKiB < 8 * h.KDF.Threads || h.KDF.MemKiB > 4194304) {
    return Errorf("memKiB must be from 8 times threads to 4194304");
  }
  if (!h.WrappedKey || h.WrappedKey->size() != kWrappedKeySize) {
    return Errorf("wrappedKey must be %d bytes", kWrappedKeySize);
  }
  return Error();
}

Error CheckAuthKey(const std::optional<std::string>& auth) {
  if (!auth || auth->size() != kAuthKeySize) {
    return Errorf("auth must be %d bytes", kAuthKeySize);
  }
  return Error();
}

Error CheckVersion(const vault::Version& v) {
  bool hex = v.EntryID.size() == 24;
  for (char c : v.EntryID) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) hex = false;
  }
  if (!hex) return Errorf("entryId must be 24 lowercase hexadecimal digits");
  if (v.N < 1) return Errorf("n must be at least 1");
  const size_t blob = v.Blob ? v.Blob->size() : 0;
  if (blob < kMinBlobSize || blob > kMaxBlobSize) {
    return Errorf("blob must be 40 bytes to 1 MiB");
  }
  return Error();
}

}  // namespace server
