// Tags: the labels an entry is filed under. Two tags are the same tag when
// they are equal under simple case folding, so "Work" and "work" never both
// label one entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vault {

// Appends tag, with white space removed at both ends, unless it is empty
// then or tags already holds it. Returns whether it was appended.
bool AddTag(std::vector<std::string>& tags, std::string_view tag);

// Removes the tag that equals tag (trimmed likewise); returns whether there
// was one. The others keep their order.
bool RemoveTag(std::vector<std::string>& tags, std::string_view tag);

// Whether tags holds tag (trimmed likewise).
bool HasTag(const std::vector<std::string>& tags, std::string_view tag);

}  // namespace vault
