/*
 * Reads a whole XML document from memory into a tree of XmlElement, and wipes such a tree after
 * use. The parser first checks size and characters, then walks the text once with a shared
 * position that its methods move forward. Open elements sit on an explicit stack instead of the
 * call stack: a start tag pushes, an end tag pops and hands the element to its parent, or makes it
 * the root. The first error ends the reading, and no partial tree is returned.
 */
#include "internal/vault/xml_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include "internal/base/secret.h"
#include "internal/base/unicode.h"

namespace vault {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// ASCII by the XML grammar; every character beyond ASCII is let through,
// which takes a few symbols the grammar leaves out but no markup.
bool isNameStart(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Each byte of a multi-byte character is 0x80 or more, so a name is not cut inside one.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         c == ':' || u >= 0x80;
}

bool isNameChar(char c) {
  return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The characters XML 1.0 allows at all, even as references.
bool isXmlChar(char32_t r) {
  // The gaps leave out the surrogates D800 to DFFF as well as FFFE and FFFF. Raw text and numeric
  // references both go through this test.
  return r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// Good for one document: document() does not reset the position, the stack or the counters, and it
// moves the root out.
class parser {
 public:
  parser(std::string_view doc, const XmlLimits& limits)
      : s_(doc), limits_(limits) {}

  Result<XmlElement> document();

 private:
  Error fail(size_t at, std::string_view what) const;
  bool at(std::string_view token) const {
    // substr throws if the position lies past the end, so code that moves pos_ must step only over
    // text it has already found there.
    return s_.substr(pos_).starts_with(token);
  }
  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }
  Error checkCharacters() const;
  Error declaration();
  // White space, comments and processing instructions outside the root.
  Error misc();
  Result<std::string> name();
  Error comment();
  Error instruction();
  Error startTag();
  Error endTag();
  Error cdata();
  Error charData();
  Error reference(std::string& out);
  Result<std::string> attributeValue();
  Error content();
  // Appends s[from, to) with CR LF and lone CR read as LF.
  void appendText(std::string& out, size_t from, size_t to) const;

  std::string_view s_;
  // Held by reference, as the text is by view: both must outlive the parser.
  const XmlLimits& limits_;
  size_t pos_ = 0;
  // Counts start tags over the whole document, not just those still open.
  size_t elements_ = 0;
  std::vector<XmlElement> open_;  // the element being read and its parents
  std::optional<XmlElement> root_;
};

Error parser::fail(size_t at, std::string_view what) const {
  at = std::min(at, s_.size());
  int64_t line = 1;
  size_t lineStart = 0;
  for (size_t i = 0; i < at; ++i) {
    if (s_[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  const auto column = static_cast<int64_t>(at - lineStart) + 1;
  return Errorf("xml: line %d, column %d: %s: %w", line, column, what,
                kMalformedXml);
}

// One pass up front, so that everything after may treat the text as valid
// UTF-8 of characters XML allows.
Error parser::checkCharacters() const {
  for (size_t i = 0; i < s_.size();) {
    const auto c = static_cast<unsigned char>(s_[i]);
    if (c < 0x80) {
      if (!isXmlChar(c)) return fail(i, "a control character");
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(s_, i);
    // Width 1 marks a byte that could not be decoded. A genuine U+FFFD in the text is three bytes
    // wide and passes.
    if (r.rune == kReplacementChar && r.width == 1) {
      return fail(i, "not UTF-8");
    }
    if (!isXmlChar(r.rune)) return fail(i, "a character XML does not allow");
    i += static_cast<size_t>(r.width);
  }
  return Error();
}

Result<std::string> parser::name() {
  const size_t start = pos_;
  if (pos_ >= s_.size() || !isNameStart(s_[pos_])) {
    return fail(pos_, "a name expected");
  }
  while (pos_ < s_.size() && isNameChar(s_[pos_])) ++pos_;
  return std::string(s_.substr(start, pos_ - start));
}

Error parser::comment() {
  const size_t start = pos_;
  pos_ += 4;  // <!--
  // The search starts behind the opening, so the dashes of "<!-->" do not also close it. Since the
  // first "--" must be followed by ">", a comment ending in "--->" is refused too.
  const size_t dashes = s_.find("--", pos_);
  if (dashes == std::string_view::npos) return fail(start, "unclosed comment");
  if (dashes + 2 >= s_.size() || s_[dashes + 2] != '>') {
    return fail(dashes, "\"--\" inside a comment");
  }
  pos_ = dashes + 3;
  return Error();
}

Error parser::instruction() {
  const size_t start = pos_;
  pos_ += 2;  // <?
  Result<std::string> target = name();
  if (!target.ok()) return target.error();
  std::string lower = *target;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  // Compares the whole target, in either letter case, so "xml-stylesheet" is still accepted.
  if (lower == "xml") return fail(start, "an XML declaration out of place");
  const size_t end = s_.find("?>", pos_);
  if (end == std::string_view::npos) {
    return fail(start, "unclosed processing instruction");
  }
  // Only a target with something behind it needs the space: "<?go?>" passes, "<?go!?>" does not.
  if (end > pos_ && !isSpace(s_[pos_])) {
    return fail(pos_, "white space expected after the target");
  }
  pos_ = end + 2;
  return Error();
}

Error parser::declaration() {
  // The declaration is optional: without one this succeeds and leaves the position alone. Looking
  // at the character after "<?xml" keeps "<?xml-stylesheet" out of here, for misc() to read as an
  // instruction.
  if (!at("<?xml") || pos_ + 5 >= s_.size() ||
      !(isSpace(s_[pos_ + 5]) || s_.substr(pos_ + 5).starts_with("?>"))) {
    return Error();
  }
  const size_t start = pos_;
  pos_ += 5;
  bool sawVersion = false;
  for (;;) {
    const size_t before = pos_;
    skipSpace();
    if (at("?>")) {
      pos_ += 2;
      break;
    }
    // No space was skipped and the end was not reached, so two members touch, as in
    // version="1.0"encoding="UTF-8".
    if (pos_ == before) return fail(pos_, "white space expected");
    const size_t nameAt = pos_;
    Result<std::string> key = name();
    if (!key.ok()) return key.error();
    skipSpace();
    if (!at("=")) return fail(pos_, "\"=\" expected");
    ++pos_;
    skipSpace();
    Result<std::string> value = attributeValue();
    if (!value.ok()) return value.error();
    if (*key == "version") {
      if (!value->starts_with("1.")) return fail(nameAt, "not XML 1.x");
      sawVersion = true;
    } else if (*key == "encoding") {
      std::string enc = *value;
      std::transform(enc.begin(), enc.end(), enc.begin(),
                     [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
      if (enc != "UTF-8" && enc != "UTF8") {
        return fail(nameAt, "an encoding other than UTF-8");
      }
    } else if (*key != "standalone") {
      return fail(nameAt, "an unknown member of the XML declaration");
    }
  }
  if (!sawVersion) return fail(start, "an XML declaration without a version");
  return Error();
}

Error parser::misc() {
  for (;;) {
    skipSpace();
    if (at("<!--")) {
      if (Error err = comment()) return err;
    } else if (at("<?")) {
      if (Error err = instruction()) return err;
    } else if (at("<!DOCTYPE")) {
      // With no document type there are no declared entities, which is why reference() can do with
      // its fixed table of names.
      return fail(pos_, "a document type declaration, which is not read");
    } else {
      return Error();
    }
  }
}

void parser::appendText(std::string& out, size_t from, size_t to) const {
  // Sized first: a text that grows by reallocation leaves copies of what it
  // held (passwords, often) in the memory it gives back.
  out.reserve(out.size() + (to - from));
  for (size_t i = from; i < to; ++i) {
    if (s_[i] != '\r') {
      out += s_[i];
      continue;
    }
    out += '\n';
    // "a\r\nb" becomes a, LF, b: the CR has written the LF, so the one after it is skipped.
    // Callers end their runs at markup, a quote or "&", so a CR LF pair is not split between two
    // calls.
    if (i + 1 < to && s_[i + 1] == '\n') ++i;
  }
}

Error parser::reference(std::string& out) {
  const size_t start = pos_;
  const size_t semi = s_.find(';', pos_);
  // Entity names here are short; a long run without ';' is no reference.
  if (semi == std::string_view::npos || semi - pos_ > 12) {
    return fail(start, "\"&\" that starts no reference");
  }
  // What lies between "&" and ";" is at most 11 characters here; the longest plain hexadecimal
  // form, "#x10FFFF", takes 8.
  const std::string_view ref = s_.substr(pos_ + 1, semi - pos_ - 1);
  pos_ = semi + 1;
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& [n, c] : kNamed) {
    if (ref == n) {
      out += c;
      return Error();
    }
  }
  if (!ref.starts_with('#')) return fail(start, "an undefined entity");
  std::string_view digits = ref.substr(1);
  int base = 10;
  // Only a small x means hexadecimal. In "&#X41;" the X stays among the digits and fails as a
  // decimal number.
  if (digits.starts_with('x')) {
    base = 16;
    digits.remove_prefix(1);
  }
  uint32_t code = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), code, base);
  // Each test catches something else: no digits at all, a number too big for 32 bits, trailing
  // characters as in "&#12a;", and codes such as 0 that XML forbids. "&#x41;" passes with 65 and
  // appends "A".
  if (digits.empty() || ec != std::errc() ||
      end != digits.data() + digits.size() || !isXmlChar(code)) {
    return fail(start, "a character reference to no XML character");
  }
  AppendRune(out, code);
  return Error();
}

// Between quotes: references decoded, white space characters read as
// spaces (after line ends are read as one LF), as XML normalises them.
Result<std::string> parser::attributeValue() {
  if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) {
    return fail(pos_, "a quoted value expected");
  }
  const char quote = s_[pos_++];
  std::string out;
  for (;;) {
    const size_t run = pos_;
    while (pos_ < s_.size() && s_[pos_] != quote && s_[pos_] != '&' &&
           s_[pos_] != '<') {
      ++pos_;
    }
    // Only what this run adds is normalised. A line feed written as "&#10;" was appended by
    // reference() before this point, so it stays a line feed, while a literal one becomes a space.
    const size_t from = out.size();
    appendText(out, run, pos_);
    for (size_t i = from; i < out.size(); ++i) {
      if (out[i] == '\n' || out[i] == '\t') out[i] = ' ';
    }
    if (pos_ >= s_.size()) return fail(run, "unclosed attribute value");
    if (s_[pos_] == '<') return fail(pos_, "\"<\" in an attribute value");
    if (s_[pos_] == quote) {
      ++pos_;
      return out;
    }
    if (Error err = reference(out)) return err;
  }
}

Error parser::startTag() {
  // Checked before the push: with a limit of 2, a root and its child are read, and a grandchild
  // fails even if it is an empty element.
  if (open_.size() >= limits_.maxDepth) {
    return fail(pos_,
                Sprintf("elements nested deeper than %d", limits_.maxDepth));
  }
  if (++elements_ > limits_.maxElements) {
    return fail(pos_, Sprintf("more than %d elements", limits_.maxElements));
  }
  ++pos_;  // <
  XmlElement e;
  Result<std::string> n = name();
  if (!n.ok()) return n.error();
  e.name = std::move(*n);
  for (;;) {
    const size_t before = pos_;
    skipSpace();
    if (at("/>") || at(">")) break;
    if (pos_ == before) return fail(pos_, "white space expected");
    const size_t nameAt = pos_;
    Result<std::string> key = name();
    if (!key.ok()) return key.error();
    skipSpace();
    if (!at("=")) return fail(pos_, "\"=\" expected");
    ++pos_;
    skipSpace();
    Result<std::string> value = attributeValue();
    if (!value.ok()) return value.error();
    // Must come before the move below, which empties the key.
    if (e.attribute(*key) != nullptr) {
      return fail(nameAt, "an attribute given twice");
    }
    e.attributes.emplace_back(std::move(*key), std::move(*value));
  }
  // An empty element never enters the stack. If it is the root, content() finds nothing open and
  // returns at once.
  const bool empty = at("/>");
  pos_ += empty ? 2 : 1;
  if (!empty) {
    open_.push_back(std::move(e));
    return Error();
  }
  if (open_.empty()) {
    root_ = std::move(e);
  } else {
    open_.back().children.push_back(std::move(e));
  }
  return Error();
}

Error parser::endTag() {
  const size_t start = pos_;
  pos_ += 2;  // </
  Result<std::string> n = name();
  if (!n.ok()) return n.error();
  // The stack is not empty here, because content() calls this only while an element is open.
  if (*n != open_.back().name) {
    return fail(start, "an end tag that closes no open element");
  }
  skipSpace();
  if (!at(">")) return fail(pos_, "\">\" expected");
  ++pos_;
  // Moved out before the pop destroys it; afterwards the back of the stack is its parent. Siblings
  // close in the order they opened, so children keep document order.
  XmlElement done = std::move(open_.back());
  open_.pop_back();
  if (open_.empty()) {
    root_ = std::move(done);
  } else {
    open_.back().children.push_back(std::move(done));
  }
  return Error();
}

Error parser::cdata() {
  const size_t start = pos_;
  pos_ += 9;  // <![CDATA[
  const size_t end = s_.find("]]>", pos_);
  if (end == std::string_view::npos) return fail(start, "unclosed CDATA");
  // Nothing is decoded inside CDATA: "&amp;" stays five characters, and only line ends change.
  appendText(open_.back().text, pos_, end);
  pos_ = end + 3;
  return Error();
}

Error parser::charData() {
  const size_t start = pos_;
  while (pos_ < s_.size() && s_[pos_] != '<' && s_[pos_] != '&') ++pos_;
  // "]]&gt;" is allowed, since the run stops at "&" and the decoded ">" is not looked at again.
  const size_t bad = s_.substr(start, pos_ - start).find("]]>");
  if (bad != std::string_view::npos) {
    return fail(start + bad, "\"]]>\" outside CDATA");
  }
  appendText(open_.back().text, start, pos_);
  return Error();
}

// Runs until the root is closed. All text directly inside an element collects in one string, so
// "<a>x<b/>y</a>" gives a the text "xy".
Error parser::content() {
  while (!open_.empty()) {
    if (pos_ >= s_.size()) {
      return fail(pos_, "the document ends inside <" + open_.back().name + ">");
    }
    Error err;
    if (s_[pos_] == '&') {
      err = reference(open_.back().text);
    } else if (s_[pos_] != '<') {
      err = charData();
    } else if (at("</")) {
      err = endTag();
    } else if (at("<!--")) {
      err = comment();
    } else if (at("<![CDATA[")) {
      err = cdata();
    } else if (at("<?")) {
      // Has to follow the tests for comments and CDATA, which begin with the same two characters.
      err = instruction();
    } else if (at("<!")) {
      err = fail(pos_, "markup that is not read");
    } else {
      err = startTag();
    }
    if (err) return err;
  }
  return Error();
}

Result<XmlElement> parser::document() {
  if (s_.size() > limits_.maxBytes) {
    return Errorf("xml: a document of %d bytes, more than the %d read: %w",
                  s_.size(), limits_.maxBytes, kMalformedXml);
  }
  if (Error err = checkCharacters()) return err;
  // A byte order mark is skipped only at the very start; the declaration is looked for right
  // behind it.
  if (s_.starts_with(kBOM)) pos_ = kBOM.size();
  if (Error err = declaration()) return err;
  if (Error err = misc()) return err;
  // startTag() steps over the "<" without checking it, so this must rule out end tags, other
  // markup and an empty document first.
  if (pos_ >= s_.size() || s_[pos_] != '<' || pos_ + 1 >= s_.size() ||
      !isNameStart(s_[pos_ + 1])) {
    return fail(pos_, "a root element expected");
  }
  if (Error err = startTag()) return err;
  if (Error err = content()) return err;
  if (Error err = misc()) return err;
  if (pos_ < s_.size()) return fail(pos_, "content after the root element");
  // Set by now: startTag() or endTag() stored the root before content() could succeed.
  return std::move(*root_);
}

}  // namespace

// Gives the first direct child of that name, or null. The pointer leads into the tree and lasts
// only while children is left unchanged.
const XmlElement* XmlElement::child(std::string_view childName) const {
  for (const XmlElement& c : children) {
    if (c.name == childName) return &c;
  }
  return nullptr;
}

// An attribute with an empty value gives a pointer to an empty string, and only a missing one
// gives null. startTag() relies on this to find duplicates.
const std::string* XmlElement::attribute(std::string_view attrName) const {
  for (const auto& [k, v] : attributes) {
    if (k == attrName) return &v;
  }
  return nullptr;
}

// The tree holds its own copies of names and texts, so doc may go once this returns.
Result<XmlElement> ParseXml(std::string_view doc, const XmlLimits& limits) {
  parser p(doc, limits);
  return p.document();
}

void WipeXml(XmlElement& e) {
  // Iterative, like the reading: a tree as deep as the limit allows must
  // not exhaust the stack here either.
  std::vector<XmlElement*> todo = {&e};
  while (!todo.empty()) {
    XmlElement* x = todo.back();
    todo.pop_back();
    // The tree keeps its texts as std::string, like the JSON tree, for
    // every element of the document: the passwords among them are wiped
    // here, once the entries have taken them.
    WipeString(x->text);
    for (auto& [k, v] : x->attributes) WipeString(v);
    for (XmlElement& c : x->children) todo.push_back(&c);
  }
  e.children.clear();
  e.attributes.clear();
}

}  // namespace vault
