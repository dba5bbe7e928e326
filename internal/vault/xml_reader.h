// A strict reader for XML 1.0 in UTF-8, as much of it as a password
// manager's export needs: elements, attributes, character data, CDATA
// sections, comments, processing instructions, the five predefined entities
// and numeric character references. A document type declaration is refused,
// and with it every DTD, entity definition and external entity, so reading
// never fetches anything nor expands a definition. Anything that is not
// well-formed is an error. Nesting, size and the number of elements are
// bounded, and the reading never crashes, hangs or recurses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace vault {

// What every reading error wraps, after "xml: line L, column C: ".
inline const Error kMalformedXml = Error::Sentinel("malformed XML");

struct XmlElement {
  std::string name;
  // In document order; no name occurs twice.
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<XmlElement> children;
  // The character data directly inside the element, CDATA sections
  // included, joined in document order (the white space between child
  // elements too). Line ends are read as LF, as XML requires.
  std::string text;

  // The first child named name; null when there is none.
  const XmlElement* child(std::string_view childName) const;
  // The value of the attribute named name; null when there is none.
  const std::string* attribute(std::string_view attrName) const;
};

struct XmlLimits {
  size_t maxBytes = size_t{256} << 20;
  size_t maxDepth = 256;
  size_t maxElements = size_t{8} << 20;
};

// The root element of doc (an optional byte-order mark and XML declaration,
// which must not name an encoding other than UTF-8, then comments,
// processing instructions and white space around one element). Errors wrap
// kMalformedXml in "xml: line L, column C: <what>", L and C counted from 1,
// C in bytes.
Result<XmlElement> ParseXml(std::string_view doc, const XmlLimits& limits = {});

// Wipes every text and attribute value of the tree, and empties it: an
// export's tree holds passwords.
void WipeXml(XmlElement& e);

}  // namespace vault
