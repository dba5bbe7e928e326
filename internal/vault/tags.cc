#include "internal/vault/tags.h"

#include <algorithm>

#include "internal/base/unicode.h"

namespace vault {
namespace {

std::vector<std::string>::const_iterator findTag(
    const std::vector<std::string>& tags, std::string_view tag) {
  return std::find_if(tags.begin(), tags.end(), [tag](const std::string& t) {
    return EqualFold(t, tag);
  });
}

}  // namespace

bool AddTag(std::vector<std::string>& tags, std::string_view tag) {
  tag = TrimSpace(tag);
  if (tag.empty() || findTag(tags, tag) != tags.end()) return false;
  tags.emplace_back(tag);
  return true;
}

bool RemoveTag(std::vector<std::string>& tags, std::string_view tag) {
  const auto it = findTag(tags, TrimSpace(tag));
  if (it == tags.end()) return false;
  tags.erase(it);
  return true;
}

bool HasTag(const std::vector<std::string>& tags, std::string_view tag) {
  return findTag(tags, TrimSpace(tag)) != tags.end();
}

}  // namespace vault
