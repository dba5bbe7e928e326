// Writing text into XML so that a reader gets back exactly that text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/secret.h"

namespace vault {

enum class XmlPlace { kText, kAttribute };

// Appends s as character data, or as the value of an attribute in double
// quotes, such that ParseXml reads back s: & < > (and " in an attribute)
// escaped, and carriage returns as references, which a reader would
// otherwise turn into line feeds (in an attribute tabs and line feeds too,
// which it would turn into spaces). What XML cannot hold even as a
// reference (controls other than tab, LF and CR, U+FFFE, U+FFFF, bytes that
// are not UTF-8) is written as U+FFFD. Returns how many characters were
// replaced so.
size_t AppendXmlEscaped(std::string& out, std::string_view s, XmlPlace place);
size_t AppendXmlEscaped(SecretString& out, std::string_view s, XmlPlace place);

}  // namespace vault
