#include "internal/base/lazy_blob.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vault {
namespace {

// Texts in memory of their own, as a vault file's bytes are, so that a
// view that outlives them is caught.
struct Texts {
  std::shared_ptr<const std::string> bytes;
  LazyBlob view(std::string_view text) const {
    const size_t at = bytes->find(text);
    EXPECT_NE(at, std::string::npos);
    EXPECT_TRUE(IsCanonicalBase64(text));
    return LazyBlob::View(bytes, std::string_view(*bytes).substr(at, text.size()));
  }
};

Texts texts() {
  return {std::make_shared<const std::string>("\"aGVsbG8=\" \"aGVsbG9=\" \"\" \"YQ==\"")};
}

TEST(LazyBlob, EqualityAcrossForms) {
  const Texts t = texts();
  LazyBlob decoded = t.view("aGVsbG8=");
  (void)*decoded;  // text and bytes both held
  struct Case {
    const char* what;
    LazyBlob a, b;
    bool equal;
  };
  for (const Case& c : std::vector<Case>{
           {"both absent", std::nullopt, LazyBlob(), true},
           {"absent, empty", std::nullopt, "", false},
           {"absent, empty text", std::nullopt, t.view(""), false},
           {"empty, empty text", "", t.view(""), true},
           {"same bytes", "hello", std::string("hello"), true},
           {"other bytes", "hello", "hellp", false},
           {"same text", t.view("aGVsbG8="), t.view("aGVsbG8="), true},
           {"other text", t.view("aGVsbG8="), t.view("YQ=="), false},
           {"text, its bytes", t.view("aGVsbG8="), "hello", true},
           {"bytes, their text", "hello", t.view("aGVsbG8="), true},
           {"text, other bytes", t.view("aGVsbG8="), "hellp", false},
           {"text, absent", t.view("YQ=="), std::nullopt, false},
           {"decoded text, bytes", decoded, "hello", true},
           {"bytes, decoded text", "hellp", decoded, false},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
  // Reading an absent blob by mistake leaves it absent.
  const LazyBlob none;
  EXPECT_EQ(*none, "");
  EXPECT_FALSE(none.has_value());
}

TEST(LazyBlob, ReadsAsItsBytesAndLetsGoOfTheTextWhenChanged) {
  Texts t = texts();
  std::weak_ptr<const std::string> alive = t.bytes;
  LazyBlob v = t.view("aGVsbG8=");
  LazyBlob copy = v;
  t.bytes.reset();  // the views keep the text alive
  EXPECT_TRUE(v.has_value());
  EXPECT_EQ(v.encodedSize(), 8u);
  EXPECT_TRUE(v.encodesAs("aGVsbG8="));
  EXPECT_FALSE(v.encodesAs("aGVsbG9="));
  // Reading (through const, as everything that only reads does) keeps the
  // text; writing through * or -> lets it go, as the cases below show.
  EXPECT_EQ(*std::as_const(v), "hello");
  EXPECT_EQ(std::as_const(v)->size(), 5u);
  EXPECT_EQ(v.value_or("x"), "hello");
  EXPECT_EQ(v.text(), std::optional<std::string_view>("aGVsbG8="));

  struct Case {
    const char* what;
    void (*change)(LazyBlob&);
    std::optional<std::string> after;
  };
  for (const Case& c : std::vector<Case>{
           {"bytes changed", [](LazyBlob& b) { b->back() = '!'; }, "hell!"},
           {"bytes grown", [](LazyBlob& b) { *b += "!"; }, "hello!"},
           {"string assigned", [](LazyBlob& b) { b = std::string("x"); }, "x"},
           {"optional assigned",
            [](LazyBlob& b) { b = std::optional<std::string>("y"); }, "y"},
           {"nullopt assigned", [](LazyBlob& b) { b = std::nullopt; }, std::nullopt},
           {"reset", [](LazyBlob& b) { b.reset(); }, std::nullopt},
           {"emplaced", [](LazyBlob& b) { b.emplace().push_back('z'); }, "z"},
       }) {
    SCOPED_TRACE(c.what);
    LazyBlob b = copy;
    c.change(b);
    EXPECT_FALSE(b.text().has_value());
    EXPECT_EQ(b.has_value(), c.after.has_value());
    EXPECT_EQ(b.value_or("absent"), c.after.value_or("absent"));
    EXPECT_EQ(b.encodedSize(), c.after ? (c.after->size() + 2) / 3 * 4 : 0);
    EXPECT_EQ(*std::as_const(copy), "hello");  // the one it came from is untouched
  }
  EXPECT_FALSE(alive.expired());
  v = "owned";
  EXPECT_FALSE(alive.expired());  // the copy still holds it
  EXPECT_EQ(copy.text(), std::optional<std::string_view>("aGVsbG8="));
  copy.reset();
  EXPECT_TRUE(alive.expired());
}

TEST(LazyBlob, CanonicalBase64Only) {
  struct Case {
    const char* text;
    bool canonical;
  };
  for (const Case& c : std::vector<Case>{
           {"", true},
           {"YQ==", true},
           {"YWI=", true},
           {"YWJj", true},
           {"YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXorLw==", true},
           {"YR==", false},   // bits after the last byte
           {"YWJ=", false},
           {"YQ=", false},    // not whole quanta
           {"Y===", false},
           {"YQ==YQ==", false},  // padding inside
           {"YW\nJj", false},
           {"YW-j", false},   // the URL alphabet
           {"YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXo_Lw==", false},
           {"YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXorL\xc3\xa9=", false},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsCanonicalBase64(c.text), c.canonical);
    std::string out;
    EXPECT_EQ(DecodeCanonicalBase64(c.text, out), c.canonical);
  }
}

// Every byte outside the alphabet ends the run wherever it stands, also
// the neighbours of each range ('@' and '[' around the capitals), inside a
// block of sixteen and in the tail after the last whole block.
TEST(LazyBlob, AlphabetRunStopsAtTheFirstOtherByte) {
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  EXPECT_EQ(Base64AlphabetRun(alphabet.data(), alphabet.size()),
            alphabet.size());
  for (int c = 0; c < 256; ++c) {
    if (alphabet.find(static_cast<char>(c)) != std::string::npos) continue;
    for (size_t at : {size_t{0}, size_t{15}, size_t{16}, size_t{40}}) {
      std::string text = alphabet.substr(0, 45);
      text[at] = static_cast<char>(c);
      EXPECT_EQ(Base64AlphabetRun(text.data(), text.size()), at)
          << "byte " << c << " at " << at;
    }
  }
}

}  // namespace
}  // namespace vault
