/*
 * Checks the escaped form of each string for text and for attributes, then feeds both through
 * ParseXml to prove that the original comes back. Writer and reader are thus tested against each
 * other.
 */
#include "internal/vault/xml_writer.h"

#include <gtest/gtest.h>

#include "internal/vault/xml_reader.h"

namespace vault {
namespace {

TEST(AppendXmlEscaped, ReadsBackAsWritten) {
  struct Case {
    std::string in;
    std::string wantText, wantAttr;
    size_t replaced;
  };
  // The explicit length 8 keeps the NUL inside the string. In the last case the stray FF and the
  // three-byte U+FFFE count as one replacement each, making 2.
  const Case cases[] = {
      {"plain ünï ☺", "plain ünï ☺", "plain ünï ☺", 0},
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d\"e'f", "a&amp;b&lt;c&gt;d&quot;e'f",
       0},
      {" lead\ttab\nlf\r\ncrlf\rcr ", " lead\ttab\nlf&#13;\ncrlf&#13;cr ",
       " lead&#9;tab&#10;lf&#13;&#10;crlf&#13;cr ", 0},
      {"]]>", "]]&gt;", "]]&gt;", 0},
      {std::string("nul\0esc\x1b", 8), "nul\uFFFDesc\uFFFD",
       "nul\uFFFDesc\uFFFD", 2},
      {"bad\xFF\xEF\xBF\xBE", "bad\uFFFD\uFFFD", "bad\uFFFD\uFFFD", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string text, attr;
    EXPECT_EQ(AppendXmlEscaped(text, c.in, XmlPlace::kText), c.replaced);
    EXPECT_EQ(AppendXmlEscaped(attr, c.in, XmlPlace::kAttribute), c.replaced);
    EXPECT_EQ(text, c.wantText);
    EXPECT_EQ(attr, c.wantAttr);
    // Replaced characters are lost, so such a case cannot read back as its input.
    if (c.replaced > 0) continue;
    Result<XmlElement> back =
        ParseXml("<a v=\"" + attr + "\">" + text + "</a>");
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->text, c.in);
    EXPECT_EQ(*back->attribute("v"), c.in);
  }
}

}  // namespace
}  // namespace vault
