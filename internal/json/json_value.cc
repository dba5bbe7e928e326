#include "internal/json/json_value.h"

#include "internal/base/secret.h"

namespace vault::json {

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.b_ = b;
  return v;
}

Value Value::Number(std::string raw) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(raw);
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}

Value Value::Object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::kObject;
  v.members_ = std::move(members);
  return v;
}

std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kNumber:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
  }
  return "value";
}

void WipeTree(Value& v) {
  std::vector<Value*> todo = {&v};
  while (!todo.empty()) {
    Value* x = todo.back();
    todo.pop_back();
    // The tree holds every kind of text of every document read, names and
    // numbers as well as secrets, as std::string: what reading an item or
    // an export left in it is wiped here, once.
    WipeString(x->text_);
    for (Value& item : x->items_) todo.push_back(&item);
    for (Value::Member& m : x->members_) todo.push_back(&m.second);
  }
}

}  // namespace vault::json
