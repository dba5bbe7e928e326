// Binding: filling records from a Value, with the one set of matching rules
// every reader of the system goes through.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/base/timestamp.h"
#include "internal/json/json_value.h"

namespace vault::json {

// Every Decode leaves its target unchanged when v is null, and returns an
// error for a value of the wrong JSON type or an out-of-range number.
Error Decode(const Value& v, std::string& out);
// The same text, held as a secret.
Error Decode(const Value& v, SecretString& out);
Error Decode(const Value& v, bool& out);
Error Decode(const Value& v, int64_t& out);   // integral literal only
Error Decode(const Value& v, uint32_t& out);  // integral literal only
Error Decode(const Value& v, double& out);
Error Decode(const Value& v, Time& out);      // RFC 3339 string
// A byte string: standard Base64 text (CR and LF ignored). Absent stays
// nullopt and null makes it nullopt (so a later null member over an earlier
// one leaves it absent); "" gives an empty string.
Error DecodeBytes(const Value& v, std::optional<std::string>& out);

// One field of a record: its JSON key and how to decode a member into it.
struct Field {
  std::string_view key;
  std::function<Error(const Value&)> decode;
};
template <typename T>
Field Bind(std::string_view key, T& target) {
  return {key, [&target](const Value& v) { return Decode(v, target); }};
}
inline Field BindBytes(std::string_view key, std::optional<std::string>& t) {
  return {key, [&t](const Value& v) { return DecodeBytes(v, t); }};
}

// The matching rule of binding, the one every reader uses: the field whose
// key equals name exactly, else the first field whose key equals it under
// Unicode simple case folding; null when none does.
const Field* FindField(const std::vector<Field>& fields, std::string_view name);

// Decodes an object into fields: each member goes to the field FindField
// picks for its name; unmatched members are ignored; a later duplicate is
// decoded over an earlier one. A null v changes nothing; any
// other non-object is an error. A member that fails to decode does not stop
// the others; the first failure is returned as "<key>: <error>".
Error DecodeObject(const Value& v, const std::vector<Field>& fields);

// Decodes an array element by element with decodeOne; null leaves out
// unchanged (nullopt); [] gives an empty list.
template <typename T>
Error DecodeList(const Value& v, std::optional<std::vector<T>>& out,
                 const std::function<Error(const Value&, T&)>& decodeOne) {
  if (v.isNull()) {
    // A null over an earlier duplicate member leaves the list absent again,
    // as it does a byte string.
    out.reset();
    return Error();
  }
  if (v.kind() != Value::Kind::kArray) {
    return Errorf("cannot unmarshal %s into a list", KindName(v));
  }
  std::vector<T> list;
  list.reserve(v.items().size());
  for (const Value& item : v.items()) {
    T one{};
    Error err = decodeOne(item, one);
    if (err) return err;
    list.push_back(std::move(one));
  }
  out = std::move(list);
  return Error();
}

}  // namespace vault::json
