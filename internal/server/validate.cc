#include "internal/server/validate.h"

#include "internal/base/unicode.h"
#include "internal/vault/kdf.h"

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
  // The client's own bounds, so that no account holds parameters its
  // devices would refuse to derive. Threads must be the lanes themselves:
  // a client reads only its low 8 bits, and one header means one thing.
  if (!vault::KdfTimeInBounds(h.KDF.Time)) {
    return Errorf("time must be 1 to %d", vault::kMaxKdfTime);
  }
  if (h.KDF.Threads < 1 || h.KDF.Threads > vault::kMaxKdfLanes) {
    return Errorf("threads must be 1 to %d", vault::kMaxKdfLanes);
  }
  if (!vault::KdfMemoryInBounds(h.KDF.MemKiB, vault::KdfLanes(h.KDF))) {
    return Errorf("memKiB must be from %d times threads to %d",
                  vault::kMinKdfMemKiBPerLane, vault::kMaxKdfMemKiB);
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

Error ReadPushedVersion(const vault::json::Value& v, vault::Version& out) {
  if (v.kind() != vault::json::Value::Kind::kObject) {
    return Errorf("a version must be a JSON object");
  }
  Error err = vault::ReadJson(v, out);
  if (err) return err;
  out.ServerTime = vault::Time();
  return CheckVersion(out);
}

}  // namespace server
