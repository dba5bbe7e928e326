#include "cmd/ks/secret_template.h"

#include <gtest/gtest.h>

#include <string>

namespace ks {
namespace {

// Each piece as [text] or <reference@line>.
std::string pieces(std::string_view text) {
  vault::Result<std::vector<TemplatePiece>> got = ParseTemplate(text);
  if (!got.ok()) return "error: " + got.error().message();
  std::string out;
  for (const TemplatePiece& p : *got) {
    out += p.reference ? '<' : '[';
    out += p.text;
    if (p.reference) out.append("@").append(std::to_string(p.line));
    out += p.reference ? '>' : ']';
  }
  return out;
}

TEST(ParseTemplate, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {
           Case{"", ""},
           Case{"no references\n", "[no references\n]"},
           Case{"{{ks://a/b}}", "<ks://a/b@1>"},
           Case{"x={{ \tks://my entry/password  }};",
                "[x=]<ks://my entry/password@1>[;]"},
           Case{"1\n2\n{{ ks://a/b }}\n{{ ks://c/d }}",
                "[1\n2\n]<ks://a/b@3>[\n]<ks://c/d@4>"},
           Case{"{{{ ks://a/b }}}", "[{]<ks://a/b@1>[}]"},
           Case{"{{ .Other }} {{ ks://a/b }}", "[{{ .Other }} ]<ks://a/b@1>"},
           Case{"{{ op://a/b }}", "[{{ op://a/b }}]"},
           Case{"{{", "[{{]"},
           Case{"a\n{{ ks://a/b",
                "error: line 2: a reference without \"}}\" on its line"},
           Case{"{{ ks://a/b\n}}",
                "error: line 1: a reference without \"}}\" on its line"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(pieces(c.in), c.want);
  }
}

}  // namespace
}  // namespace ks
