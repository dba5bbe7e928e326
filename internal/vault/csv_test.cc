#include "internal/vault/csv.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vault {
namespace {

using Records = std::vector<std::vector<std::string>>;

struct ReadAll {
  Records records;
  Error err;  // the error that ended the reading: kEOF or a failure
};

ReadAll readAll(const std::string& input) {
  std::istringstream in(input);
  CSVReader r(in);
  ReadAll out;
  for (;;) {
    Result<std::vector<SecretString>> rec = r.Read();
    if (!rec.ok()) {
      out.err = rec.error();
      return out;
    }
    std::vector<std::string>& fields = out.records.emplace_back();
    for (const SecretString& f : *rec) fields.emplace_back(f.Reveal());
  }
}

TEST(CSVReader, Records) {
  struct Case {
    const char* name;
    std::string in;
    Records want;
  };
  const Case cases[] = {
      {"plain", "a,b,c\n", {{"a", "b", "c"}}},
      {"quoted comma and line break",
       "a,\"b,c\",\"d\ne\"\n",
       {{"a", "b,c", "d\ne"}}},
      {"doubled quotes", "\"say \"\"hi\"\"\",x\n", {{"say \"hi\"", "x"}}},
      {"doubled quote before comma", "\"a\"\"\",b\n", {{"a\"", "b"}}},
      {"empty quoted field", "\"\",x,\"\"\n", {{"", "x", ""}}},
      {"LF line ends", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
      {"CR LF line ends", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"CR LF inside quotes is LF", "\"x\r\ny\",z\r\n", {{"x\ny", "z"}}},
      {"empty line inside quotes is data", "\"x\n\ny\"\n", {{"x\n\ny"}}},
      {"empty lines skipped", "\na,b\n\n\r\nc\n\n", {{"a", "b"}, {"c"}}},
      {"leading and trailing spaces kept",
       " a, b ,c \n",
       {{" a", " b ", "c "}}},
      {"a line of spaces is a record", "  \n", {{"  "}}},
      {"ragged records",
       "a,b,c\nd\ne,f\n",
       {{"a", "b", "c"}, {"d"}, {"e", "f"}}},
      {"trailing comma gives an empty field", "a,\n,\n", {{"a", ""}, {"", ""}}},
      {"last record without line end",
       "a,b\nc,\"d\"",
       {{"a", "b"}, {"c", "d"}}},
      {"lone CR in unquoted field kept", "a\rb,c\r\n", {{"a\rb", "c"}}},
      {"lone CR in quoted field kept", "\"a\rb\"\n", {{"a\rb"}}},
      {"CR at end of input ends the line", "a,b\r", {{"a", "b"}}},
      {"NUL and non-ASCII bytes are data",
       std::string("\xc3\xa9,a\0b\n", 7),
       {{"\xc3\xa9", std::string("a\0b", 3)}}},
      {"empty input", "", {}},
      {"only line ends", "\n\r\n\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadAll got = readAll(c.in);
    EXPECT_TRUE(Is(got.err, kEOF)) << got.err.message();
    EXPECT_EQ(got.records, c.want);
  }
}

TEST(CSVReader, ParseErrors) {
  struct Case {
    const char* name;
    std::string in;
    Records before;  // records read before the error
    const char* want;
    const Error* kind;
  };
  const Case cases[] = {
      {"bare quote",
       "a,b\nc,d\"e\n",
       {{"a", "b"}},
       "parse error on line 2, column 4: bare \" in non-quoted field",
       &kBareQuote},
      {"bare quote after leading space",
       " \"a\"\n",
       {},
       "parse error on line 1, column 2: bare \" in non-quoted field",
       &kBareQuote},
      {"column counts bytes",
       "\xc3\xa9\"x\n",
       {},
       "parse error on line 1, column 3: bare \" in non-quoted field",
       &kBareQuote},
      {"bare quote after multi-line record",
       "\"a\nb\",c\nd\"\n",
       {{"a\nb", "c"}},
       "parse error on line 3, column 2: bare \" in non-quoted field",
       &kBareQuote},
      {"bare quote in a record spanning lines",
       "\"a\nb\",c\"\n",
       {},
       "record on line 1; parse error on line 2, column 5: bare \" in "
       "non-quoted field",
       &kBareQuote},
      {"stray character after closing quote",
       "\"ab\"c,d\n",
       {},
       "parse error on line 1, column 4: extraneous or missing \" in "
       "quoted-field",
       &kQuote},
      {"stray character on a later line of the record",
       "x\n\"a\nb\"x\n",
       {{"x"}},
       "record on line 2; parse error on line 3, column 2: extraneous or "
       "missing \" in quoted-field",
       &kQuote},
      {"unterminated quote without line end",
       "a,\"bc",
       {},
       "parse error on line 1, column 6: extraneous or missing \" in "
       "quoted-field",
       &kQuote},
      {"unterminated quote over lines",
       "x\n\"ab\ncd\n",
       {{"x"}},
       "record on line 2; parse error on line 3, column 4: extraneous or "
       "missing \" in quoted-field",
       &kQuote},
      {"lone quote",
       "\"",
       {},
       "parse error on line 1, column 2: extraneous or missing \" in "
       "quoted-field",
       &kQuote},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadAll got = readAll(c.in);
    EXPECT_EQ(got.records, c.before);
    EXPECT_EQ(got.err.message(), c.want);
    EXPECT_TRUE(Is(got.err, *c.kind));
    EXPECT_FALSE(Is(got.err, kEOF));
  }
}

TEST(CSVReader, EndOfInputIsTheSentinel) {
  std::istringstream in("");
  CSVReader r(in);
  Result<std::vector<SecretString>> rec = r.Read();
  ASSERT_FALSE(rec.ok());
  EXPECT_EQ(rec.error().message(), "EOF");
  EXPECT_TRUE(Is(rec.error(), kEOF));
  // It stays at the end.
  EXPECT_TRUE(Is(r.Read().error(), kEOF));
}

TEST(CSVReader, ReadsOneRecordAtATime) {
  std::istringstream in("a,b\n\"c\nd\"\ne\n");
  CSVReader r(in);
  ASSERT_TRUE(r.Read().ok());
  EXPECT_EQ(in.tellg(), 4);  // only the first line has been consumed
  ASSERT_TRUE(r.Read().ok());
  EXPECT_EQ(in.tellg(), 10);
}

TEST(CSVReader, StreamFailureIsNotEndOfInput) {
  std::istringstream in("a,b\n");
  in.setstate(std::ios::badbit);
  CSVReader r(in);
  Result<std::vector<SecretString>> rec = r.Read();
  ASSERT_FALSE(rec.ok());
  EXPECT_FALSE(Is(rec.error(), kEOF));
  EXPECT_EQ(rec.error().message(), "read error");
}

}  // namespace
}  // namespace vault
