/*
 * Pins down what ParseXml accepts, how it words and places its errors, and what WipeXml leaves
 * behind. One document that mixes many features is read and its tree inspected, then a table of
 * broken documents is matched against whole messages, so rewording an error or moving its column
 * fails here. Depth and element limits are tried exactly at their bound and one past it. The tests
 * share no state and go through the public functions alone.
 */
#include "internal/vault/xml_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace vault {
namespace {

TEST(ParseXml, ReadsTheTree) {
  // The document starts with a byte-order mark and names its encoding in lower case, so both must
  // be accepted. Comments stand before and after the root, where character data would be an error.
  Result<XmlElement> doc = ParseXml(
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\" "
      "standalone=\"yes\"?>\n"
      "<!-- exported -->\n"
      "<KeePassFile a='1' b=\"x&amp;y\tz&#10;\">\r\n"
      " <Value ProtectInMemory=\"True\">p&lt;1&#x263A;&#9731;&gt;&quot;&apos;"
      "<![CDATA[ <raw> & ]]>\r\nend\rx</Value>\n"
      " <?pi some data?><Empty/><Spaced   />\n"
      " <ünï>ok</ünï>\n"
      "</KeePassFile >\n<!-- after -->\n");
  // Stops the test here on failure, because everything below dereferences the result.
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc->name, "KeePassFile");
  ASSERT_EQ(doc->attributes.size(), 2u);
  // The literal tab in the source became a space, as XML normalizes white space in attribute
  // values.
  EXPECT_EQ(*doc->attribute("b"), "x&y z\n");  // a reference keeps its LF
  // Value, Empty, Spaced and ünï. The processing instruction leaves no child, and white space
  // between elements goes to the parent's text.
  ASSERT_EQ(doc->children.size(), 4u);
  const XmlElement* value = doc->child("Value");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value->attribute("ProtectInMemory"), "True");
  // One string from three kinds of source: decoded references, a CDATA section whose <raw> and &
  // stay literal, and plain text in which CR LF and a lone CR each became one LF.
  EXPECT_EQ(value->text, "p<1\u263A\u2603>\"' <raw> & \nend\nx");
  EXPECT_TRUE(doc->child("Empty")->children.empty());
  EXPECT_EQ(doc->child("Spaced")->text, "");
  EXPECT_EQ(doc->child("ünï")->text, "ok");
  EXPECT_EQ(doc->child("Missing"), nullptr);
  EXPECT_EQ(doc->attribute("c"), nullptr);
}

TEST(ParseXml, RefusesWhatIsNotWellFormed) {
  struct Case {
    std::string doc;
    const char* want;  // the message after "xml: "
  };
  // Where the column points depends on the error. A repeated attribute is reported at its second
  // name, the tenth byte of <a x='1' x='2'/>. An unclosed comment or CDATA section is reported
  // where it opens, but an unclosed element where the document ends.
  const Case cases[] = {
      {"", "line 1, column 1: a root element expected"},
      {"text", "line 1, column 1: a root element expected"},
      {"<a>", "line 1, column 4: the document ends inside <a>"},
      {"<a></b>", "line 1, column 4: an end tag that closes no open element"},
      {"<a><b></a></b>",
       "line 1, column 7: an end tag that closes no open element"},
      {"<a/><b/>", "line 1, column 5: content after the root element"},
      {"<a/>text", "line 1, column 5: content after the root element"},
      {"<a x='1' x='2'/>", "line 1, column 10: an attribute given twice"},
      {"<a x=1/>", "line 1, column 6: a quoted value expected"},
      {"<a x '1'/>", "line 1, column 6: \"=\" expected"},
      {"<a x='<'/>", "line 1, column 7: \"<\" in an attribute value"},
      {"<a x='1'y='2'/>", "line 1, column 9: white space expected"},
      {"<a>&nbsp;</a>", "line 1, column 4: an undefined entity"},
      {"<a>&amp</a>", "line 1, column 4: \"&\" that starts no reference"},
      {"<a>&#0;</a>",
       "line 1, column 4: a character reference to no XML character"},
      {"<a>&#xD800;</a>",
       "line 1, column 4: a character reference to no XML character"},
      {"<a>&#x110000;</a>",
       "line 1, column 4: a character reference to no XML character"},
      {"<a>&#12a;</a>",
       "line 1, column 4: a character reference to no XML character"},
      {"<a>]]></a>", "line 1, column 4: \"]]>\" outside CDATA"},
      {"<a><![CDATA[x</a>", "line 1, column 4: unclosed CDATA"},
      {"<a><!-- x -- y --></a>", "line 1, column 11: \"--\" inside a comment"},
      {"<a><!-- x", "line 1, column 4: unclosed comment"},
      {"<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>",
       "line 1, column 1: a document type declaration, which is not read"},
      {"<a><!ENTITY e \"x\"></a>", "line 1, column 4: markup that is not read"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>",
       "line 1, column 21: an encoding other than UTF-8"},
      {"<?xml version=\"2.0\"?><a/>", "line 1, column 7: not XML 1.x"},
      {"<?xml version='1.0' x = '1'?><a/>",
       "line 1, column 21: an unknown member of the XML declaration"},
      {"<?xml encoding=\"UTF-8\"?><a/>",
       "line 1, column 1: an XML declaration without a version"},
      {"<a/><?xml version=\"1.0\"?>",
       "line 1, column 5: an XML declaration out of place"},
      {"\n<a>\n\x01</a>", "line 3, column 1: a control character"},
      {"<a>\xFF</a>", "line 1, column 4: not UTF-8"},
      {"<a>\xEF\xBF\xBF</a>",
       "line 1, column 4: a character XML does not allow"},
      {"<1a/>", "line 1, column 1: a root element expected"},
      {"<a><1/></a>", "line 1, column 5: a name expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    Result<XmlElement> got = ParseXml(c.doc);
    // A document wrongly accepted ends the whole test, since there is no error to look at; a wrong
    // message only fails its own case and the loop goes on.
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), kMalformedXml));
    // The sentinel's own text comes last, so the expected string is the prefix, the case's words
    // and then the wrapped error.
    EXPECT_EQ(got.error().message(),
              std::string("xml: ") + c.want + ": malformed XML");
  }
}

TEST(ParseXml, Limits) {
  XmlLimits limits;
  limits.maxDepth = 3;
  limits.maxElements = 5;
  limits.maxBytes = 64;
  EXPECT_TRUE(ParseXml("<a><b><c/></b></a>", limits).ok());
  // The element d would be the fourth level, and its tag opens at byte 10, after three tags of
  // three bytes.
  EXPECT_EQ(ParseXml("<a><b><c><d/></c></b></a>", limits).error().message(),
            "xml: line 1, column 10: elements nested deeper than 3: malformed "
            "XML");
  // The root counts too: a and four b make the five allowed. The fifth b below is the sixth
  // element, at column 3 + 4 * 4 + 1 = 20.
  EXPECT_TRUE(ParseXml("<a><b/><b/><b/><b/></a>", limits).ok());
  EXPECT_EQ(ParseXml("<a><b/><b/><b/><b/><b/></a>", limits).error().message(),
            "xml: line 1, column 20: more than 5 elements: malformed XML");
  // 3 + 60 + 4 = 67 bytes. The size error carries no line or column.
  EXPECT_EQ(
      ParseXml("<a>" + std::string(60, 'x') + "</a>", limits).error().message(),
      "xml: a document of 67 bytes, more than the 64 read: malformed XML");

  // The default depth, deep and wide: no recursion to run out of stack.
  std::string deep;
  // 256 levels equal the default maxDepth, so this parses; the x wrapped around it below makes 257
  // and must fail.
  for (int i = 0; i < 256; ++i) deep += "<e>";
  for (int i = 0; i < 256; ++i) deep += "</e>";
  EXPECT_TRUE(ParseXml(deep).ok());
  EXPECT_FALSE(ParseXml("<x>" + deep + "</x>").ok());
}

TEST(WipeXml, EmptiesTheTree) {
  // Holds an attribute, text and a child, so that each member checked below has something to lose.
  Result<XmlElement> doc = ParseXml("<a k='v'>t<b>secret</b></a>");
  ASSERT_TRUE(doc.ok());
  WipeXml(*doc);
  EXPECT_TRUE(doc->text.empty());
  EXPECT_TRUE(doc->children.empty());
  EXPECT_TRUE(doc->attributes.empty());
}

}  // namespace
}  // namespace vault
