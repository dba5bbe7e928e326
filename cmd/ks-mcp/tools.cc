#include "cmd/ks-mcp/tools.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/base/context.h"
#include "internal/sync/sync.h"
#include "internal/vault/records.h"

namespace ksmcp {
namespace {

using vault::Entry;
using vault::Error;
using vault::Item;
using vault::Result;
using vault::Vault;
using vault::json::Value;

// Long enough for a slow server, short enough that an unreachable one
// does not stall the assistant for long.
constexpr std::chrono::seconds kSyncTimeout{20};

// Keeps a server-backed vault in step around tool calls. The tools work on
// the local vault whatever the server does, so its outcome is dropped: a
// failed sync is retried before the next call.
void syncIfServerBacked(Vault& v, AutoSync sync) {
  if (v.Server().empty() || sync == AutoSync::kOff) return;
  const vault::Context ctx =
      vault::Context::WithTimeout(vault::ScaledLimit(kSyncTimeout));
  vault::IgnoreError(vault::Sync(v, ctx).err);
}

struct Property {
  std::string_view name;
  std::string_view type;  // "string" or "boolean"
};

struct Tool {
  std::string_view name;
  std::string_view description;
  std::vector<Property> properties;
  std::vector<std::string_view> required;
  bool writes;
  Result<std::string> (*run)(Vault& v, const Value& args, AutoSync sync);
};

// An object built as a map: members in ascending byte order of their keys.
Value mapObject(std::vector<Value::Member> members) {
  std::sort(members.begin(), members.end(),
            [](const Value::Member& a, const Value::Member& b) {
              return a.first < b.first;
            });
  return Value::Object(std::move(members));
}

// Every text property shares this one schema; nothing changes it.
const Value& stringSchema() {
  static const Value schema = mapObject({{"type", Value::String("string")}});
  return schema;
}

Value describe(const Tool& t) {
  std::vector<Value::Member> props;
  for (const Property& p : t.properties) {
    props.emplace_back(
        p.name,
        p.type == "string"
            ? stringSchema()
            : mapObject({{"type", Value::String(std::string(p.type))}}));
  }
  std::vector<Value> required;
  for (std::string_view r : t.required) {
    required.push_back(Value::String(std::string(r)));
  }
  Value schema = mapObject({{"properties", mapObject(std::move(props))},
                            {"required", Value::Array(std::move(required))},
                            {"type", Value::String("object")}});
  return mapObject({{"description", Value::String(std::string(t.description))},
                    {"inputSchema", std::move(schema)},
                    {"name", Value::String(std::string(t.name))}});
}

Result<std::string> listEntries(Vault& v, const Value& args, AutoSync) {
  // Through the vault's index, kept across calls: only the entries
  // returned are made.
  Result<std::vector<Entry>> entries = v.search(textArg(args, "query"));
  if (!entries.ok()) return entries.error();
  vault::json::Writer w = vault::json::Writer::Compact();
  vault::WriteSummaries(w, *entries);
  return w.Take();
}

Result<std::string> getEntry(Vault& v, const Value& args, AutoSync) {
  Result<Entry> found = v.find(textArg(args, "query"), false);
  if (!found.ok()) return found.error();
  if (!boolArg(args, "history")) return vault::ToJson(*found);
  Result<std::vector<Entry>> history = v.History(found->ID);
  if (!history.ok()) return history.error();
  return vault::ToJson(*history);
}

// Copies the optional text fields that were given; an empty or non-text
// argument leaves the field as it was.
void applyTextArgs(Item& item, const Value& args) {
  const std::pair<std::string_view, std::string Item::*> fields[] = {
      {"username", &Item::Username},
      {"password", &Item::Password},
      {"url", &Item::URL},
      {"notes", &Item::Notes},
  };
  for (const auto& [key, field] : fields) {
    std::string value = textArg(args, key);
    if (!value.empty()) item.*field = std::move(value);
  }
}

Result<std::string> saved(Vault& v, std::string_view id, const Item& item,
                          AutoSync sync) {
  Result<Vault::PutResult> put = v.Put(id, item);
  if (!put.ok()) return put.error();
  syncIfServerBacked(v, sync);
  return vault::Sprintf("saved %s version %d", put->id, put->n);
}

Result<std::string> addEntry(Vault& v, const Value& args, AutoSync sync) {
  Item item;
  item.Name = textArg(args, "name");
  if (item.Name.empty() || textArg(args, "password").empty()) {
    return vault::Errorf("name and password required");
  }
  applyTextArgs(item, args);
  return saved(v, "", item, sync);
}

Result<std::string> updateEntry(Vault& v, const Value& args, AutoSync sync) {
  Result<Entry> found = v.find(textArg(args, "query"), false);
  if (!found.ok()) return found.error();
  Item item = static_cast<const Item&>(*found);
  item.Deleted = false;
  applyTextArgs(item, args);  // the name cannot be changed here
  return saved(v, found->ID, item, sync);
}

// The catalogue in the order tools/list shows it; properties in key order.
const std::vector<Tool>& catalogue() {
  static const std::vector<Tool> kTools = {
      {"list_entries",
       "List vault entries (names, usernames, urls; no passwords). Optional "
       "case-insensitive substring filter.",
       {{"query", "string"}},
       {},
       false,
       listEntries},
      {"get_entry",
       "Get one entry including its password, by name or id. Set "
       "history=true for all past versions.",
       {{"history", "boolean"}, {"query", "string"}},
       {"query"},
       false,
       getEntry},
      {"add_entry",
       "Create a new entry.",
       {{"name", "string"},
        {"notes", "string"},
        {"password", "string"},
        {"url", "string"},
        {"username", "string"}},
       {"name", "password"},
       true,
       addEntry},
      {"update_entry",
       "Append a new version of an existing entry (old versions are kept). "
       "Only supplied fields change; 'query' is name or id.",
       {{"notes", "string"},
        {"password", "string"},
        {"query", "string"},
        {"url", "string"},
        {"username", "string"}},
       {"query"},
       true,
       updateEntry},
  };
  return kTools;
}

// The last member named key, as a map keeps the later of two equal keys.
const Value* lookup(const Value& args, std::string_view key) {
  if (args.kind() != Value::Kind::kObject) return nullptr;
  const auto& members = args.members();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

}  // namespace

std::vector<Value> tools(Access access) {
  std::vector<Value> list;
  for (const Tool& t : catalogue()) {
    if (t.writes && access == Access::kReadOnly) continue;
    list.push_back(describe(t));
  }
  return list;
}

std::string textArg(const Value& args, std::string_view key) {
  const Value* v = lookup(args, key);
  if (v == nullptr || v->kind() != Value::Kind::kString) return "";
  return v->text();
}

bool boolArg(const Value& args, std::string_view key) {
  const Value* v = lookup(args, key);
  return v != nullptr && v->kind() == Value::Kind::kBool && v->boolean();
}

Result<std::string> call(Vault& v, std::string_view name, const Value& args,
                         Access access, AutoSync sync) {
  // ks and other tool servers may have saved since the last call; the
  // assistant sees their entries, and a write of ours keeps them. When
  // another vault has taken the file's place, no tool runs on it.
  Error err = v.Refresh();
  if (err) return err;
  syncIfServerBacked(v, sync);
  for (const Tool& t : catalogue()) {
    if (t.name != name) continue;
    // Hidden tools are still found by name, and refuse before reading any
    // argument.
    if (t.writes && access == Access::kReadOnly) {
      return vault::Errorf("read-only");
    }
    return t.run(v, args, sync);
  }
  return vault::Errorf("unknown tool %q", name);
}

}  // namespace ksmcp
