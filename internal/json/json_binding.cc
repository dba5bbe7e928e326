#include "internal/json/json_binding.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "internal/base/encoding.h"
#include "internal/base/unicode.h"

namespace vault::json {

namespace {

Error typeError(const Value& v, std::string_view target) {
  if (v.kind() == Value::Kind::kNumber) {
    return Errorf("cannot unmarshal number %s into %s", v.text(), target);
  }
  return Errorf("cannot unmarshal %s into %s", KindName(v), target);
}

}  // namespace

Error Decode(const Value& v, std::string& out) {
  if (v.isNull()) return Error();
  if (v.kind() != Value::Kind::kString) return typeError(v, "a string");
  out = v.text();
  return Error();
}

Error Decode(const Value& v, SecretString& out) {
  if (v.isNull()) return Error();
  if (v.kind() != Value::Kind::kString) return typeError(v, "a string");
  out.assign(v.text());
  return Error();
}

Error Decode(const Value& v, bool& out) {
  if (v.isNull()) return Error();
  if (v.kind() != Value::Kind::kBool) return typeError(v, "a boolean");
  out = v.boolean();
  return Error();
}

// Integers accept only integral literals (no fraction, no exponent) that fit,
// so 1.0 and 1e3 are refused just like 2^63.
Error Decode(const Value& v, int64_t& out) {
  constexpr std::string_view kTarget = "a 64-bit integer";
  if (v.isNull()) return Error();
  if (v.kind() != Value::Kind::kNumber) return typeError(v, kTarget);
  const std::string& s = v.text();
  int64_t n = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    return typeError(v, kTarget);
  }
  out = n;
  return Error();
}

Error Decode(const Value& v, uint32_t& out) {
  constexpr std::string_view kTarget = "an unsigned 32-bit integer";
  if (v.isNull()) return Error();
  if (v.kind() != Value::Kind::kNumber) return typeError(v, kTarget);
  const std::string& s = v.text();
  // from_chars would take "-0"; an unsigned field takes no sign at all.
  if (s.empty() || s[0] == '-') return typeError(v, kTarget);
  uint64_t n = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || ptr != s.data() + s.size() ||
      n > std::numeric_limits<uint32_t>::max()) {
    return typeError(v, kTarget);
  }
  out = static_cast<uint32_t>(n);
  return Error();
}

// Any number literal; one whose magnitude is too large for a double is an
// error, one too small becomes zero or a subnormal.
Error Decode(const Value& v, double& out) {
  constexpr std::string_view kTarget = "a 64-bit float";
  if (v.isNull()) return Error();
  if (v.kind() != Value::Kind::kNumber) return typeError(v, kTarget);
  const std::string& s = v.text();
  double d = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ptr != s.data() + s.size()) return typeError(v, kTarget);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike; strtod tells them
    // apart. The text is a JSON number, which strtod reads in the C locale
    // that the programs never change.
    errno = 0;
    d = std::strtod(s.c_str(), nullptr);
    if (std::isinf(d)) return typeError(v, kTarget);
  } else if (ec != std::errc()) {
    return typeError(v, kTarget);
  }
  out = d;
  return Error();
}

Error Decode(const Value& v, Time& out) {
  if (v.isNull()) return Error();
  if (v.kind() != Value::Kind::kString) return typeError(v, "a time");
  Result<Time> t = Time::Parse(v.text());
  if (!t.ok()) return t.error();
  out = *t;
  return Error();
}

Error DecodeBytes(const Value& v, std::optional<std::string>& out) {
  if (v.isNull()) {
    // A null over an earlier duplicate member leaves the field absent again.
    out.reset();
    return Error();
  }
  if (v.kind() != Value::Kind::kString) return typeError(v, "a byte string");
  Result<std::string> b = Base64Decode(v.text());
  if (!b.ok()) return b.error();
  out = std::move(*b);
  return Error();
}

const Field* FindField(const std::vector<Field>& fields,
                       std::string_view name) {
  for (const Field& f : fields) {
    if (f.key == name) return &f;
  }
  for (const Field& f : fields) {
    if (EqualFold(f.key, name)) return &f;
  }
  return nullptr;
}

// Keeps going after a member fails to decode, so one bad member does not
// hide the others (a reader that tolerates errors still gets every field it
// can); the first error is returned.
Error DecodeObject(const Value& v, const std::vector<Field>& fields) {
  if (v.isNull()) return Error();
  if (v.kind() != Value::Kind::kObject) return typeError(v, "an object");
  Error first;
  for (const Value::Member& m : v.members()) {
    const Field* match = FindField(fields, m.first);
    if (match == nullptr) continue;
    Error err = match->decode(m.second);
    if (err && !first) first = Errorf("%s: %w", match->key, err);
  }
  return first;
}

}  // namespace vault::json
