#include "internal/vault/totp.h"

#include <charconv>
#include <optional>

#include "internal/base/encoding.h"
#include "internal/base/unicode.h"

namespace vault {
namespace {

constexpr std::string_view kScheme = "otpauth://";
// A day is longer than any period an issuer uses; beyond it a code would
// hardly be a one-time password.
constexpr int64_t kMaxPeriod = 86400;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a query value; '+' stays as it is, since secrets and
// numbers never hold one and labels are not read.
std::optional<SecretString> percentDecode(std::string_view s) {
  SecretString out = SecretString::WithCapacity(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexDigit(s[i + 1]);
    const int lo = hexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

Result<SecretBytes> decodeSecret(std::string_view text) {
  SecretString compact = SecretString::WithCapacity(text.size());
  for (char c : text) {
    if (c != ' ' && c != '-') compact.push_back(c);
  }
  Result<SecretString> raw = Base32Decode(compact.Reveal());
  if (!raw.ok()) return Errorf("totp: secret is not Base32");
  if (raw->empty()) return Errorf("totp: empty secret");
  return SecretBytes(raw->Reveal());
}

std::optional<int64_t> parseNumber(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Applies one query parameter of the URI to p.
Error applyParameter(TotpParams& p, bool& sawSecret, std::string_view name,
                     std::string_view rawValue) {
  const std::optional<SecretString> decoded = percentDecode(rawValue);
  if (!decoded) return Errorf("totp: bad escape in parameter %q", name);
  const std::string_view value = decoded->Reveal();
  const std::string key = Lower(name);
  Error err;
  if (key == "secret") {
    Result<SecretBytes> s = decodeSecret(value);
    if (s.ok()) {
      p.secret = std::move(*s);
      sawSecret = true;
    } else {
      err = s.error();
    }
  } else if (key == "algorithm") {
    const std::string alg = Lower(value);
    if (alg == "sha1") {
      p.algorithm = HashAlg::kSha1;
    } else if (alg == "sha256") {
      p.algorithm = HashAlg::kSha256;
    } else if (alg == "sha512") {
      p.algorithm = HashAlg::kSha512;
    } else {
      err = Errorf("totp: unsupported algorithm %q", value);
    }
  } else if (key == "digits") {
    std::optional<int64_t> n = parseNumber(value);
    if (!n || *n < 6 || *n > 8) {
      err = Errorf("totp: digits must be 6, 7 or 8, not %q", value);
    } else {
      p.digits = static_cast<int>(*n);
    }
  } else if (key == "period") {
    std::optional<int64_t> n = parseNumber(value);
    if (!n || *n < 1 || *n > kMaxPeriod) {
      err = Errorf("totp: period must be 1 to %d seconds, not %q", kMaxPeriod,
                   value);
    } else {
      p.period = *n;
    }
  }
  return err;
}

Result<TotpParams> parseUri(std::string_view uri) {
  std::string_view rest = uri.substr(kScheme.size());
  const size_t slash = rest.find('/');
  const std::string type = Lower(rest.substr(0, slash));
  if (type != "totp") {
    return Errorf("totp: only otpauth://totp/ URIs are supported, not %q",
                  type);
  }
  const size_t q = rest.find('?');
  TotpParams p;
  bool sawSecret = false;
  std::string_view query =
      q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  if (const size_t hash = query.find('#'); hash != std::string_view::npos) {
    query = query.substr(0, hash);
  }
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view()
                                          : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    Error err =
        applyParameter(p, sawSecret, pair.substr(0, eq), pair.substr(eq + 1));
    if (err) return err;
  }
  if (!sawSecret) return Errorf("totp: the URI has no secret");
  return p;
}

}  // namespace

Result<TotpParams> ParseTotp(std::string_view text) {
  text = TrimSpace(text);
  if (text.size() >= kScheme.size() &&
      Lower(text.substr(0, kScheme.size())) == kScheme) {
    return parseUri(text);
  }
  if (text.find("://") != std::string_view::npos) {
    return Errorf("totp: want an otpauth:// URI or a Base32 secret");
  }
  Result<SecretBytes> secret = decodeSecret(text);
  if (!secret.ok()) return secret.error();
  TotpParams p;
  p.secret = std::move(*secret);
  return p;
}

SecretString TotpCode(const TotpParams& params, int64_t unixSeconds) {
  // Floor division, so a moment before 1970 gets its own counter too.
  int64_t counter = unixSeconds / params.period;
  if (unixSeconds % params.period < 0) --counter;
  char msg[8];
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<char>(static_cast<uint64_t>(counter) >> (8 * (7 - i)));
  }
  std::string mac =
      Hmac(params.algorithm, params.secret.Reveal(), std::string_view(msg, 8));
  const auto* m = reinterpret_cast<const unsigned char*>(mac.data());
  const size_t offset = m[mac.size() - 1] & 0x0F;
  uint32_t bin = (uint32_t{m[offset]} & 0x7F) << 24 |
                 uint32_t{m[offset + 1]} << 16 | uint32_t{m[offset + 2]} << 8 |
                 uint32_t{m[offset + 3]};
  // Hmac hands every MAC back as a std::string; this one is the code before
  // its truncation.
  WipeString(mac);
  SecretString code;
  code.resize(static_cast<size_t>(params.digits), '0');
  for (size_t i = code.size(); i-- > 0; bin /= 10) {
    code.data()[i] = static_cast<char>('0' + bin % 10);
  }
  return code;
}

}  // namespace vault
