// Feeds arbitrary bytes to the JSON reader. Whatever it accepts must write
// back (compact and indented) as text that it reads again, and writing is a
// fixed point after one round. Raw echoes of the value's own spans and the
// binding helpers must cope with anything the reader accepts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/json/json.h"
#include "internal/vault/records.h"
#include "internal/base/timestamp.h"

namespace {

using vault::Result;
using vault::Time;
using vault::json::Value;
using vault::json::Writer;

using fuzzing::Check;

std::string compact(const Value& v) {
  Writer w = Writer::Compact();
  w.WriteValue(v);
  return w.Take();
}

Value mustParse(std::string_view text) {
  Result<Value> v = vault::json::Parse(text);
  Check(v.ok());
  return std::move(*v);
}

// Decodes v into one field of every kind; errors are expected and ignored.
void bindAll(const Value& v) {
  std::string s;
  bool b = false;
  int64_t i = 0;
  uint32_t u = 0;
  double d = 0;
  Time t;
  std::optional<std::string> bytes;
  vault::IgnoreError(vault::json::DecodeObject(
      v, {vault::json::Bind("s", s), vault::json::Bind("b", b),
          vault::json::Bind("i", i), vault::json::Bind("u", u),
          vault::json::Bind("d", d), vault::json::Bind("t", t),
          vault::json::BindBytes("bytes", bytes)}));
  if (v.kind() == Value::Kind::kString) {
    Result<Time> parsed = Time::Parse(v.text());
    if (parsed.ok()) {
      Result<Time> again = Time::Parse(parsed->Format());
      Check(again.ok() && again->Equal(*parsed) &&
            again->Format() == parsed->Format());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The vault file's streaming read must agree with reading the whole tree.
  vault::file streamed;
  vault::file whole;
  const bool streamedOk = !vault::ReadVaultFile(text, streamed);
  const bool wholeOk = !vault::FromJson(text, whole);
  Check(streamedOk == wholeOk);
  if (streamedOk) Check(vault::ToJson(streamed) == vault::ToJson(whole));

  Result<Value> v = vault::json::Parse(text);
  if (!v.ok()) return 0;
  Check(v->rawBegin() <= v->rawEnd() && v->rawEnd() <= text.size());

  const std::string out = compact(*v);
  const Value back = mustParse(out);
  Check(compact(back) == out);

  Writer indented = Writer::Indented("\t", "  ");
  indented.WriteValue(*v);
  Check(compact(mustParse(indented.str())) == out);

  // Echoing the whole value raw keeps its meaning.
  Writer raw = Writer::Compact();
  raw.Raw(text.substr(v->rawBegin(), v->rawEnd() - v->rawBegin()));
  Check(compact(mustParse(raw.str())) == out);

  for (const Value& item : v->items()) {
    Check(item.rawEnd() <= text.size());
    Writer one = Writer::Compact();
    one.Raw(text.substr(item.rawBegin(), item.rawEnd() - item.rawBegin()));
    Check(compact(mustParse(one.str())) == compact(item));
  }
  for (const Value::Member& m : v->members()) {
    const Value& item = m.second;
    Check(item.rawEnd() <= text.size());
    Writer one = Writer::Compact();
    one.Raw(text.substr(item.rawBegin(), item.rawEnd() - item.rawBegin()));
    Check(compact(mustParse(one.str())) == compact(item));
    bindAll(item);
  }
  bindAll(*v);
  return 0;
}
