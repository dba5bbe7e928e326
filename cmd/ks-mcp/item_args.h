// The further fields and tags of an entry as the writing tools take them:
// applying the arguments to an item, and naming what an update changed.
#pragma once

#include <string>
#include <vector>

#include "internal/json/json.h"
#include "internal/vault/records.h"

namespace ksmcp {

// Sets each element of the "fields" argument on item by name: the first
// field whose name equals it under simple case folding takes its value,
// and its hidden flag when given; a name not there yet is appended, hidden
// only when "hidden" is true. Elements that are not such objects are
// skipped; without a "fields" list nothing changes.
void SetFields(vault::Item& item, const vault::json::Value& args);

// Removes every field named (under simple case folding) in the
// "removeFields" argument.
void RemoveFields(vault::Item& item, const vault::json::Value& args);

// With a "tags" list in args, item's tags become its strings, trimmed, in
// their order, leaving out empty and repeated ones (see AddTag); without
// one, nothing changes.
void SetTags(vault::Item& item, const vault::json::Value& args);

// Empties the fields or the tags when the "clear" argument names "fields"
// or "tags".
void ClearFieldsAndTags(vault::Item& item, const vault::json::Value& args);

// What differs between before and after beyond the fixed texts: each
// further field added, removed or changed in value or flag, as `field
// "name"` (quoted with escapes, once per name), then "tags" when the tags
// differ. For the question put to the user, so never a value.
std::vector<std::string> ChangedFieldsAndTags(const vault::Item& before,
                                              const vault::Item& after);

}  // namespace ksmcp
