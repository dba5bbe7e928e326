// The JSON reader: Boost.JSON's grammar under our own value tree.
// json_reader.cc is the only file that includes Boost.JSON.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/json_binding.h"
#include "internal/json/json_value.h"

namespace vault::json {

// Reads exactly one JSON value; white space around it is allowed, anything
// else is an error. Invalid UTF-8 inside strings is accepted (each bad byte
// becomes U+FFFD); nesting deeper than 1000 is refused. Never throws,
// crashes or hangs on any bytes.
Result<Value> Parse(std::string_view text);

// A list read element by element: the array that is the value of a
// top-level member that binding with fields gives to the field named key
// (FindField decides, so the stream and the later DecodeObject over the
// tree agree on every name) is not kept in the tree. onStart runs when such
// an array begins (again for a repeated member), onElement with each
// element as soon as it is complete; its first error becomes Parse's error
// unless the text itself is malformed. The tree keeps that member as an
// empty array and has no spans.
struct ListStream {
  const std::vector<Field>* fields;  // the top-level object's table
  std::string_view key;
  std::function<void()> onStart;
  std::function<Error(const Value&)> onElement;
};
// Parse for a document dominated by one large list: memory stays at one
// element's tree instead of the whole list's.
Result<Value> ParseStreamingList(std::string_view text,
                                 const ListStream& stream);

}  // namespace vault::json
