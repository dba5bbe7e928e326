// The XML reader over arbitrary bytes: it must fail cleanly or give a tree
// within its limits, and every text and attribute value it reads must come
// back unchanged through the writer's escaping.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "internal/vault/xml_reader.h"
#include "internal/vault/xml_writer.h"

namespace {

using fuzzing::Check;

void roundTrips(const std::string& s) {
  std::string text, attr;
  Check(vault::AppendXmlEscaped(text, s, vault::XmlPlace::kText) == 0);
  Check(vault::AppendXmlEscaped(attr, s, vault::XmlPlace::kAttribute) == 0);
  vault::Result<vault::XmlElement> back =
      vault::ParseXml("<a v=\"" + attr + "\">" + text + "</a>");
  Check(back.ok());
  Check(back->text == s && *back->attribute("v") == s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vault::XmlLimits limits;
  limits.maxDepth = 32;
  limits.maxElements = 4096;
  vault::Result<vault::XmlElement> doc = vault::ParseXml(
      std::string_view(reinterpret_cast<const char*>(data), size), limits);
  if (!doc.ok()) {
    Check(vault::Is(doc.error(), vault::kMalformedXml));
    return 0;
  }
  std::vector<std::pair<const vault::XmlElement*, size_t>> todo = {{&*doc, 1}};
  size_t elements = 0;
  while (!todo.empty()) {
    auto [e, depth] = todo.back();
    todo.pop_back();
    Check(depth <= limits.maxDepth && ++elements <= limits.maxElements);
    Check(!e->name.empty());
    roundTrips(e->text);
    for (const auto& [k, v] : e->attributes) roundTrips(v);
    for (const vault::XmlElement& c : e->children)
      todo.push_back({&c, depth + 1});
  }
  vault::WipeXml(*doc);
  return 0;
}
