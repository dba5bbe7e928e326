#include "cmd/ks-mcp/item_args.h"

#include <algorithm>
#include <string_view>

#include "cmd/ks-mcp/tools.h"
#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/base/unicode.h"
#include "internal/vault/tags.h"

namespace ksmcp {
namespace {

using vault::Item;
using vault::ItemField;
using vault::json::Value;

const Value* member(const Value& v, std::string_view key) {
  const Value* found = nullptr;
  for (const Value::Member& m : v.members()) {
    if (m.first == key) found = &m.second;
  }
  return found;
}

ItemField* fieldNamed(Item& item, std::string_view name) {
  for (ItemField& f : item.Fields) {
    if (vault::EqualFold(f.Name, name)) return &f;
  }
  return nullptr;
}

const ItemField* sameName(const Item& item, const std::string& name) {
  for (const ItemField& f : item.Fields) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

void setField(Item& item, const Value& given) {
  if (given.kind() != Value::Kind::kObject) return;
  const Value* name = member(given, "name");
  const Value* value = member(given, "value");
  const Value* hidden = member(given, "hidden");
  if (name == nullptr || name->kind() != Value::Kind::kString ||
      name->text().empty() || value == nullptr ||
      value->kind() != Value::Kind::kString) {
    return;
  }
  const bool flag = hidden != nullptr && hidden->kind() == Value::Kind::kBool &&
                    hidden->boolean();
  ItemField* f = fieldNamed(item, name->text());
  if (f == nullptr) {
    f = &item.Fields.emplace_back();
    f->Name = name->text();
    f->Hidden = flag;
  } else if (hidden != nullptr && hidden->kind() == Value::Kind::kBool) {
    f->Hidden = flag;
  }
  f->Value.assign(value->text());
}

}  // namespace

void SetFields(Item& item, const Value& args) {
  const std::vector<Value>* given = listArg(args, "fields");
  if (given == nullptr) return;
  // Sized first, so that the list grows once.
  item.Fields.reserve(item.Fields.size() + given->size());
  for (const Value& g : *given) setField(item, g);
}

void RemoveFields(Item& item, const Value& args) {
  const std::vector<Value>* names = listArg(args, "removeFields");
  if (names == nullptr) return;
  auto named = [names](const ItemField& f) {
    return std::any_of(names->begin(), names->end(), [&f](const Value& n) {
      return n.kind() == Value::Kind::kString &&
             vault::EqualFold(f.Name, n.text());
    });
  };
  // The values that go, and those moved over them, wipe themselves.
  std::erase_if(item.Fields, named);
}

void SetTags(Item& item, const Value& args) {
  const std::vector<Value>* given = listArg(args, "tags");
  if (given == nullptr) return;
  item.Tags.clear();
  item.Tags.reserve(given->size());
  for (const Value& t : *given) {
    if (t.kind() == Value::Kind::kString) vault::AddTag(item.Tags, t.text());
  }
}

void ClearFieldsAndTags(Item& item, const Value& args) {
  const std::vector<Value>* clear = listArg(args, "clear");
  if (clear == nullptr) return;
  for (const Value& c : *clear) {
    if (c.kind() != Value::Kind::kString) continue;
    if (c.text() == "fields") item.Fields.clear();
    if (c.text() == "tags") item.Tags.clear();
  }
}

std::vector<std::string> ChangedFieldsAndTags(const Item& before,
                                              const Item& after) {
  std::vector<std::string> names;
  auto note = [&names](const std::string& name) {
    std::string label = "field " + vault::Quote(name);
    if (std::find(names.begin(), names.end(), label) == names.end()) {
      names.push_back(std::move(label));
    }
  };
  for (const ItemField& f : after.Fields) {
    const ItemField* old = sameName(before, f.Name);
    if (old == nullptr || old->Value != f.Value || old->Hidden != f.Hidden) {
      note(f.Name);
    }
  }
  for (const ItemField& f : before.Fields) {
    if (sameName(after, f.Name) == nullptr) note(f.Name);
  }
  if (before.Tags != after.Tags) names.push_back("tags");
  return names;
}

}  // namespace ksmcp
