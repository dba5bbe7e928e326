#include "internal/json/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace vault::json {
namespace {

using namespace std::string_literals;

Value mustParse(std::string_view text) {
  Result<Value> v = Parse(text);
  EXPECT_TRUE(v.ok()) << v.error().message();
  return v.ok() ? std::move(*v) : Value();
}

std::string compact(const Value& v) {
  Writer w = Writer::Compact();
  w.WriteValue(v);
  return w.Take();
}

std::string writtenString(std::string_view s) {
  Writer w = Writer::Compact();
  w.String(s);
  return w.Take();
}

// ---- Reading ----

TEST(JsonParse, RejectsMalformedInput) {
  const std::string cases[] = {
      "1 2",
      "{} x",
      "{}{}",
      "[1,]",
      "{\"a\":1,}",
      "/*c*/1",
      "// c\n1",
      "{\"a\" 1}",
      "01",
      "nul",
      "{'a':1}",
      "[1 2]",
      "\"\x01\""s,
      "NaN",
      "-",
      "1.",
      ".5",
      "+1",
      "\xef\xbb\xbf{}",
      "\"\\x\"",
      "\"\\u12\"",
      "[1]]",
      "{\"a\":1}}",
      "tru e",
      "\"a\"\"b\"",
      "\0"s,
      "1\0"s,
      "{\"a\"}",
  };
  for (const std::string& in : cases) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(Parse(in).ok());
  }
}

TEST(JsonParse, EndOfInputMessage) {
  for (const char* in : {"", "   ", " \n\t\r ", "[", "{\"a\":", "\"abc", "-"}) {
    SCOPED_TRACE(in);
    Result<Value> v = Parse(in);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), "unexpected end of JSON input");
  }
}

TEST(JsonParse, BuildsTreeInInputOrder) {
  const Value v = mustParse(
      " {\"b\":1,\"a\":[true,false,null,\"s\",-0.5e+3,1.50],\"b\":{}} \n");
  ASSERT_EQ(v.kind(), Value::Kind::kObject);
  ASSERT_EQ(v.members().size(), 3u);
  EXPECT_EQ(v.members()[0].first, "b");
  EXPECT_EQ(v.members()[0].second.text(), "1");
  EXPECT_EQ(v.members()[1].first, "a");
  EXPECT_EQ(v.members()[2].first, "b");
  EXPECT_EQ(v.members()[2].second.kind(), Value::Kind::kObject);
  const auto& items = v.members()[1].second.items();
  ASSERT_EQ(items.size(), 6u);
  EXPECT_TRUE(items[0].boolean());
  EXPECT_EQ(items[1].kind(), Value::Kind::kBool);
  EXPECT_FALSE(items[1].boolean());
  EXPECT_TRUE(items[2].isNull());
  EXPECT_EQ(items[3].text(), "s");
  EXPECT_EQ(items[4].kind(), Value::Kind::kNumber);
  EXPECT_EQ(items[4].text(), "-0.5e+3");
  EXPECT_EQ(items[5].text(), "1.50");
}

TEST(JsonParse, DecodesStrings) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"("\u00e9\u20ac")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u003c\u0000")", "<\0"s},
      // Unpaired surrogate escapes read as U+FFFD.
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00x")", "\xef\xbf\xbdx"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud800\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"("\\ud800")", "\\ud800"},
      // Invalid UTF-8 is accepted; each bad byte becomes U+FFFD.
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"\"\xc3\"", "\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xef\xbf\xbd\"", "\xef\xbf\xbd"},
      {"\"\x7f\"", "\x7f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const Value v = mustParse(c.in);
    EXPECT_EQ(v.kind(), Value::Kind::kString);
    EXPECT_EQ(v.text(), c.want);
  }
  const Value obj = mustParse("{\"\xff\":1}");
  ASSERT_EQ(obj.members().size(), 1u);
  EXPECT_EQ(obj.members()[0].first, "\xef\xbf\xbd");
}

TEST(JsonParse, RecordsRawSpans) {
  const std::string text = R"({"id": 1.50, "params": {"a" : [1, 2]}})";
  const Value v = mustParse(text);
  auto span = [&](const Value& x) {
    return text.substr(x.rawBegin(), x.rawEnd() - x.rawBegin());
  };
  EXPECT_EQ(span(v), text);
  ASSERT_EQ(v.members().size(), 2u);
  EXPECT_EQ(span(v.members()[0].second), "1.50");
  const Value& params = v.members()[1].second;
  EXPECT_EQ(span(params), R"({"a" : [1, 2]})");
  const Value& list = params.members()[0].second;
  EXPECT_EQ(span(list), "[1, 2]");
  EXPECT_EQ(span(list.items()[1]), "2");

  const std::string text2 = " [ \"x\\\"]\" , true,{ } ,[ ],null ]\n";
  const Value w = mustParse(text2);
  auto span2 = [&](const Value& x) {
    return text2.substr(x.rawBegin(), x.rawEnd() - x.rawBegin());
  };
  EXPECT_EQ(span2(w), "[ \"x\\\"]\" , true,{ } ,[ ],null ]");
  ASSERT_EQ(w.items().size(), 5u);
  EXPECT_EQ(span2(w.items()[0]), "\"x\\\"]\"");
  EXPECT_EQ(span2(w.items()[1]), "true");
  EXPECT_EQ(span2(w.items()[2]), "{ }");
  EXPECT_EQ(span2(w.items()[3]), "[ ]");
  EXPECT_EQ(span2(w.items()[4]), "null");

  // A rewritten surrogate escape keeps the offsets of the original text.
  const std::string text3 = R"(["\ud800", 7])";
  const Value s = mustParse(text3);
  EXPECT_EQ(text3.substr(s.items()[1].rawBegin(), 1), "7");
}

TEST(JsonParse, ExponentsOfAnyLengthAreNumbers) {
  const std::string text =
      R"({"id":1E99999999999999999999999,"s":"2e99999999999999999999",)"
      R"("x":[-0.5e-000000000000000000000001,true,4e0]})";
  const Value v = mustParse(text);
  ASSERT_EQ(v.members().size(), 3u);
  EXPECT_EQ(v.members()[0].second.text(), "1E99999999999999999999999");
  EXPECT_EQ(v.members()[1].second.text(), "2e99999999999999999999");
  const Value& x = v.members()[2].second;
  EXPECT_EQ(x.items()[0].text(), "-0.5e-000000000000000000000001");
  EXPECT_EQ(x.items()[2].text(), "4e0");
  EXPECT_EQ(text.substr(x.rawBegin(), x.rawEnd() - x.rawBegin()),
            "[-0.5e-000000000000000000000001,true,4e0]");
  // Still refused where the grammar is broken.
  EXPECT_FALSE(Parse("[1e99999999999999999999,]").ok());
}

TEST(JsonParse, NestingLimit) {
  const std::string ok = std::string(1000, '[') + std::string(1000, ']');
  Result<Value> v = Parse(ok);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(compact(*v), ok);
  EXPECT_EQ(v->rawEnd(), ok.size());

  std::string objects1000;
  for (int i = 0; i < 1000; ++i) objects1000 += "{\"a\":";
  objects1000 += "1" + std::string(1000, '}');
  Result<Value> obj = Parse(objects1000);
  ASSERT_TRUE(obj.ok()) << obj.error().message();
  Writer indented = Writer::Indented("", " ");
  indented.WriteValue(*obj);
  // Level k (0..999) adds "{", "\n", k+1 spaces and "\"a\": ", then "\n", k
  // spaces and "}"; plus the innermost "1".
  EXPECT_EQ(indented.str().size(), 1009001u);

  const std::string tooDeep = std::string(1001, '[') + std::string(1001, ']');
  Result<Value> deep = Parse(tooDeep);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "exceeded max depth");

  // Far deeper input, unterminated, must fail cleanly without exhausting the
  // stack anywhere.
  EXPECT_FALSE(Parse(std::string(100000, '[')).ok());
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(Parse(objects).ok());
}

// ---- Binding ----

struct Rec {
  std::string Name;
  int64_t N = 0;
  uint32_t U = 0;
  double D = 0;
  bool B = false;
  Time T;
  std::optional<std::string> Blob;
  std::string EntryID;
};

Error decodeRec(const Value& v, Rec& r) {
  return DecodeObject(
      v, {Bind("name", r.Name), Bind("n", r.N), Bind("u", r.U), Bind("d", r.D),
          Bind("b", r.B), Bind("t", r.T), BindBytes("blob", r.Blob),
          Bind("entryId", r.EntryID)});
}

struct Read {
  Rec rec;
  Error err;
};

Read readRec(std::string_view text) {
  Read out;
  Result<Value> v = Parse(text);
  if (!v.ok()) {
    out.err = v.error();
    return out;
  }
  out.err = decodeRec(*v, out.rec);
  return out;
}

TEST(JsonBind, MatchesKeysExactlyThenIgnoringCase) {
  Read r = readRec(R"({"NAME":"a","ENTRYID":"e","Blob":"aGVsbG8="})");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.rec.Name, "a");
  EXPECT_EQ(r.rec.EntryID, "e");
  EXPECT_EQ(r.rec.Blob, "hello");

  // Hyphen and underscore are not folded away.
  for (const char* in : {R"({"entry_id":"x"})", R"({"entry-id":"x"})",
                         R"({"entryid ":"x"})", R"({"entryIdx":"x"})"}) {
    SCOPED_TRACE(in);
    r = readRec(in);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.rec.EntryID, "");
  }

  // Unicode simple case folding: the Kelvin sign folds to k.
  std::string kind;
  ASSERT_FALSE(DecodeObject(mustParse("{\"\xe2\x84\xaaind\":\"x\"}"),
                            {Bind("kind", kind)}));
  EXPECT_EQ(kind, "x");

  // An exact match beats an earlier case-insensitive one.
  std::string lower, upper;
  const std::vector<Field> fields = {Bind("ab", lower), Bind("AB", upper)};
  ASSERT_FALSE(DecodeObject(mustParse(R"({"AB":"1"})"), fields));
  EXPECT_EQ(lower, "");
  EXPECT_EQ(upper, "1");
  ASSERT_FALSE(DecodeObject(mustParse(R"({"Ab":"2"})"), fields));
  EXPECT_EQ(lower, "2");
  EXPECT_EQ(upper, "1");
}

TEST(JsonBind, UnknownDuplicateAndNullMembers) {
  Read r =
      readRec(R"({"zzz":[1,{"x":{}}],"name":"first","n":3,"name":"second"})");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.rec.Name, "second");
  EXPECT_EQ(r.rec.N, 3);

  r = readRec(R"({"name":null,"n":null,"u":null,"d":null,"b":null,"t":null,)"
              R"("blob":null,"entryId":null})");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.rec.Name, "");
  EXPECT_EQ(r.rec.N, 0);
  EXPECT_TRUE(r.rec.T.IsZero());
  EXPECT_FALSE(r.rec.Blob.has_value());

  // A later null over a byte string leaves it absent again.
  r = readRec(R"({"blob":"","blob":null})");
  ASSERT_FALSE(r.err);
  EXPECT_FALSE(r.rec.Blob.has_value());
  r = readRec(R"({"blob":""})");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.rec.Blob, "");

  // A null record changes nothing and is no error.
  Rec rec;
  rec.Name = "kept";
  ASSERT_FALSE(decodeRec(Value::Null(), rec));
  EXPECT_EQ(rec.Name, "kept");
}

TEST(JsonBind, WrongTypesAreErrors) {
  const char* cases[] = {
      R"({"name":1})",
      R"({"name":{}})",
      R"({"name":true})",
      R"({"n":"1"})",
      R"({"n":[]})",
      R"({"u":false})",
      R"({"d":"1.5"})",
      R"({"b":"true"})",
      R"({"b":0})",
      R"({"t":5})",
      R"({"t":"soon"})",
      R"({"blob":5})",
      R"({"blob":"!!"})",
      R"({"blob":"aGVsbG8"})",
      "[]",
      "\"x\"",
      "1",
      "true",
  };
  for (const char* in : cases) {
    SCOPED_TRACE(in);
    EXPECT_TRUE(readRec(in).err);
  }
}

TEST(JsonBind, SecretTextIsReadAsItStands) {
  SecretString pw("kept");
  ASSERT_FALSE(Decode(Value::Null(), pw));
  EXPECT_EQ(pw, "kept");
  ASSERT_FALSE(Decode(mustParse(R"("p\u00e9\n\u0000x")"), pw));
  EXPECT_EQ(pw, "p\xc3\xa9\n\0x"s);
  EXPECT_EQ(Decode(mustParse("12"), pw).message(),
            "cannot unmarshal number 12 into a string");
  EXPECT_EQ(pw, "p\xc3\xa9\n\0x"s);
}

TEST(JsonBind, KeepsDecodingAfterABadMember) {
  Read r = readRec(R"({"n":"bad","name":"a","u":-1,"b":true})");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(),
            "n: cannot unmarshal string into a 64-bit integer");
  EXPECT_EQ(r.rec.Name, "a");
  EXPECT_TRUE(r.rec.B);
  EXPECT_EQ(r.rec.U, 0u);
}

TEST(JsonBind, SignedIntegers) {
  struct Case {
    const char* in;
    int64_t want;
    bool ok;
  };
  const Case cases[] = {
      {"0", 0, true},
      {"-0", 0, true},
      {"42", 42, true},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), true},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), true},
      {"9223372036854775808", 0, false},
      {"-9223372036854775809", 0, false},
      {"100000000000000000000000", 0, false},
      {"1.0", 0, false},
      {"1.5", 0, false},
      {"1e3", 0, false},
      {"1E0", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    int64_t n = 7;
    Error err = Decode(mustParse(c.in), n);
    EXPECT_EQ(!err, c.ok) << err.message();
    EXPECT_EQ(n, c.ok ? c.want : 7);
  }
}

TEST(JsonBind, Unsigned32BitIntegers) {
  struct Case {
    const char* in;
    uint32_t want;
    bool ok;
  };
  const Case cases[] = {
      {"0", 0, true},
      {"65536", 65536, true},
      {"4294967295", 4294967295u, true},
      {"4294967296", 0, false},
      {"-1", 0, false},
      {"-0", 0, false},
      {"1.0", 0, false},
      {"1e2", 0, false},
      {"18446744073709551616", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    uint32_t n = 7;
    Error err = Decode(mustParse(c.in), n);
    EXPECT_EQ(!err, c.ok) << err.message();
    EXPECT_EQ(n, c.ok ? c.want : 7u);
  }
}

TEST(JsonBind, Doubles) {
  struct Case {
    const char* in;
    double want;
    bool ok;
  };
  const Case cases[] = {
      {"1.5", 1.5, true},
      {"-0.25e2", -25, true},
      {"3", 3, true},
      {"1.50", 1.5, true},
      {"12345678901234567890", 12345678901234567890.0, true},
      {"1e-400", 0, true},
      {"1e400", 0, false},
      {"-1e400", 0, false},
      {"1e99999999999999999999", 0, false},
      {"1e-99999999999999999999", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    double d = 7;
    Error err = Decode(mustParse(c.in), d);
    EXPECT_EQ(!err, c.ok) << err.message();
    EXPECT_EQ(d, c.ok ? c.want : 7);
  }
}

TEST(JsonBind, TimesAndBytes) {
  Read r =
      readRec(R"({"t":"2024-03-05T10:41:12.5+02:00","blob":"aGVs\r\nbG8="})");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.rec.T.Format(), "2024-03-05T10:41:12.5+02:00");
  EXPECT_EQ(r.rec.T.OffsetSeconds(), 7200);
  // Carriage return and line feed inside Base64 are ignored.
  EXPECT_EQ(r.rec.Blob, "hello");
}

// ---- Writing ----

TEST(JsonWrite, EscapesStrings) {
  struct Case {
    std::string in;
    std::string want;  // between the quotes
    bool validUtf8;    // so it reads back unchanged
  };
  const Case cases[] = {
      {"plain text / '", "plain text / '", true},
      {"a\"b\\c", "a\\\"b\\\\c", true},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r", true},
      {"\x01\x1f\0\x0b"s, "\\u0001\\u001f\\u0000\\u000b", true},
      {"<p&q>", "\\u003cp\\u0026q\\u003e", true},
      {"\x7f", "\x7f", true},
      {"x\xe2\x80\xa8y\xe2\x80\xa9", "x\\u2028y\\u2029", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"\xef\xbf\xbd", "\xef\xbf\xbd", true},
      // Each byte outside valid UTF-8 becomes the bytes of U+FFFD.
      {"\xff", "\xef\xbf\xbd", false},
      {"a\xc3", "a\xef\xbf\xbd", false},
      {"\xe2\x80", "\xef\xbf\xbd\xef\xbf\xbd", false},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", false},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string out = writtenString(c.in);
    EXPECT_EQ(out, "\"" + c.want + "\"");
    std::string appended = "x";
    AppendQuoted(appended, c.in);
    EXPECT_EQ(appended, "x" + out);
    const Value back = mustParse(out);
    EXPECT_EQ(back.text(), c.validUtf8 ? c.in : c.want);
  }
  EXPECT_EQ(mustParse(writtenString("pw<&>")).text(), "pw<&>");
}

// For display, the C1 controls are escaped as the C0 ones are, in keys,
// strings and the strings of raw values; the neighbouring characters and
// the reading back are unchanged.
TEST(JsonWrite, ForDisplayEscapesC1Controls) {
  struct Case {
    std::string in;
    std::string want;  // between the quotes
  };
  const Case cases[] = {
      {"\xc2\x80", "\\u0080"},
      {"a\xc2\x9b[2Jb", "a\\u009b[2Jb"},
      {"\xc2\x9f\xc2\xa0", "\\u009f\xc2\xa0"},  // U+00A0 is printed
      {"\xc2\x9b\xc2\x9b", "\\u009b\\u009b"},
      {"\xc3\xa9", "\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Writer w = Writer::CompactForDisplay();
    w.BeginObject();
    w.Key(c.in);
    w.String(c.in);
    w.Key("raw");
    w.Raw("\"" + c.in + "\"");
    w.EndObject();
    const std::string q = "\"" + c.want + "\"";
    EXPECT_EQ(w.str(), "{" + q + ":" + q + ",\"raw\":" + q + "}");
    EXPECT_EQ(mustParse(q).text(), c.in);
  }
  // The plain writer, which writes files, keeps them as they are.
  EXPECT_EQ(writtenString("\xc2\x9b"), "\"\xc2\x9b\"");
}

// The secret writer is the same writer over another buffer: every call
// gives the same bytes, also when the buffer grows from nothing.
TEST(JsonWrite, SecretWriterWritesWhatThePlainOneWrites) {
  auto write = [](Writer& w) {
    w.BeginObject();
    w.Key("pass\xc2\x9b");
    w.String("p<&>\"\n\xff\xc2\x9b" + std::string(300, 'x'));
    w.Key("list");
    w.BeginArray();
    w.Int(-7);
    w.Bool(true);
    w.Null();
    w.Base64("\xff\xfe\x00"s);
    w.TimeValue(Time());
    w.Raw(R"( {"a" : [1.50, "\u00e9<"]} )");
    w.Verbatim("{}");
    w.WriteValue(mustParse(R"({"k":["v",2e3]})"));
    w.EndArray();
    w.EndObject();
  };
  Writer plain = Writer::Compact();
  write(plain);
  SecretWriter secret = SecretWriter::Compact();
  write(secret);
  EXPECT_EQ(secret.Reveal(), plain.str());
  EXPECT_EQ(secret.Take(), plain.Take());

  Writer shown = Writer::CompactForDisplay();
  write(shown);
  SecretWriter secretShown = SecretWriter::CompactForDisplay(16);
  write(secretShown);
  EXPECT_EQ(secretShown.Take(), shown.Take());
}

TEST(JsonWrite, Scalars) {
  Writer w = Writer::Compact();
  w.BeginArray();
  w.Int(std::numeric_limits<int64_t>::min());
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.Int(0);
  w.Bool(true);
  w.Bool(false);
  w.Null();
  w.Bytes(std::nullopt);
  w.Bytes(std::string());
  w.Bytes(std::string("hello"));
  w.Bytes(std::string("\xff\xfe\x00"s));
  w.TimeValue(Time());
  w.EndArray();
  EXPECT_EQ(w.str(),
            "[-9223372036854775808,18446744073709551615,0,true,false,null,"
            "null,\"\",\"aGVsbG8=\",\"//4A\",\"0001-01-01T00:00:00Z\"]");
}

void writeSample(Writer& w) {
  w.BeginObject();
  w.Key("a");
  w.Int(1);
  w.Key("b");
  w.BeginArray();
  w.EndArray();
  w.Key("c");
  w.BeginObject();
  w.EndObject();
  w.Key("d");
  w.BeginArray();
  w.Bool(true);
  w.Null();
  w.BeginObject();
  w.Key("e<");
  w.String("x");
  w.EndObject();
  w.EndArray();
  w.EndObject();
}

TEST(JsonWrite, CompactAndIndentedForms) {
  Writer c = Writer::Compact();
  writeSample(c);
  EXPECT_EQ(c.str(),
            R"({"a":1,"b":[],"c":{},"d":[true,null,{"e\u003c":"x"}]})");

  Writer one = Writer::Indented("", " ");
  writeSample(one);
  EXPECT_EQ(one.str(),
            "{\n"
            " \"a\": 1,\n"
            " \"b\": [],\n"
            " \"c\": {},\n"
            " \"d\": [\n"
            "  true,\n"
            "  null,\n"
            "  {\n"
            "   \"e\\u003c\": \"x\"\n"
            "  }\n"
            " ]\n"
            "}");

  Writer prefixed = Writer::Indented("> ", "\t");
  writeSample(prefixed);
  EXPECT_EQ(prefixed.str(),
            "{\n"
            "> \t\"a\": 1,\n"
            "> \t\"b\": [],\n"
            "> \t\"c\": {},\n"
            "> \t\"d\": [\n"
            "> \t\ttrue,\n"
            "> \t\tnull,\n"
            "> \t\t{\n"
            "> \t\t\t\"e\\u003c\": \"x\"\n"
            "> \t\t}\n"
            "> \t]\n"
            "> }");

  Writer empty = Writer::Indented("", "  ");
  empty.BeginObject();
  empty.EndObject();
  EXPECT_EQ(empty.str(), "{}");
  Writer scalar = Writer::Indented("", "  ");
  scalar.String("s");
  EXPECT_EQ(scalar.str(), "\"s\"");
}

TEST(JsonWrite, RawEchoesValuesExactly) {
  const std::string line =
      R"({"id": 1.50, "params": {"a" : [1, 2], "s": "<\u0041\n>"}})";
  const Value req = mustParse(line);
  auto raw = [&](const Value& v) {
    return std::string_view(line).substr(v.rawBegin(),
                                         v.rawEnd() - v.rawBegin());
  };
  Writer w = Writer::Compact();
  w.BeginObject();
  w.Key("id");
  w.Raw(raw(req.members()[0].second));
  w.Key("params");
  w.Raw(raw(req.members()[1].second));
  w.Key("z");
  w.Raw("null");
  w.EndObject();
  EXPECT_EQ(
      w.str(),
      R"({"id":1.50,"params":{"a":[1,2],"s":"\u003c\u0041\n\u003e"},"z":null})");

  Writer top = Writer::Compact();
  top.Raw(" \"\xff\xe2\x80\xa8\" ");
  EXPECT_EQ(top.str(), "\"\xef\xbf\xbd\\u2028\"");

  Writer ind = Writer::Indented("", " ");
  ind.BeginArray();
  ind.Raw(R"({"k": [1, {}]})");
  ind.EndArray();
  EXPECT_EQ(ind.str(),
            "[\n"
            " {\n"
            "  \"k\": [\n"
            "   1,\n"
            "   {}\n"
            "  ]\n"
            " }\n"
            "]");

  // Malformed raw text cannot unbalance the enclosing value.
  Writer bad = Writer::Compact();
  bad.BeginArray();
  bad.Raw("]]]{[");
  bad.Int(1);
  bad.EndArray();
  EXPECT_EQ(bad.str().back(), ']');
}

TEST(JsonWrite, WriteValueKeepsOrderAndNumberText) {
  const std::string in =
      R"({"b":1.50,"a":[],"b":{"x":"\u2028<","y":[-0,1E+2,true,null]}})";
  EXPECT_EQ(
      compact(mustParse(in)),
      R"({"b":1.50,"a":[],"b":{"x":"\u2028\u003c","y":[-0,1E+2,true,null]}})");

  const Value built =
      Value::Object({{"k", Value::String("v")},
                     {"n", Value::Number("2.50")},
                     {"l", Value::Array({Value::Bool(false), Value::Null()})}});
  EXPECT_EQ(compact(built), R"({"k":"v","n":2.50,"l":[false,null]})");
}

}  // namespace
}  // namespace vault::json
