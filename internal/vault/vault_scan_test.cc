#include "internal/vault/vault_scan.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/json/json.h"
#include "internal/vault/records.h"

namespace vault {
namespace {

std::string indented(const file& f) {
  json::Writer w = json::Writer::Indented("", " ");
  WriteJson(w, f);
  return w.Take();
}

Time at(std::string_view text) { return *Time::Parse(text); }

// Blob lengths of every remainder modulo 3, times with and without
// fractions and offsets, a server time not yet set.
file sample() {
  file f;
  f.Header.Email = "ana@example.com";
  f.Header.KDF = KDF{std::string("0123456789abcdef"), 3, 65536, 4};
  f.Header.WrappedKey = std::string("\x00\xff wrapped", 10);
  f.Server = "https://sync.example.com";
  f.Cursor = at("2024-05-06T07:08:09.5Z");
  f.Versions.emplace();
  f.Versions->push_back(
      {"00aa", 1, std::string("\x01\x02\x03", 3), at("2024-01-02T03:04:05Z"),
       at("2024-01-02T03:04:06.123456789Z")});
  f.Versions->push_back({"00aa", 2, std::string("\xfb\xff", 2),
                         at("2024-01-02T03:04:05.1+05:30"), Time()});
  f.Versions->push_back({"00bb", 7, std::string("\xfc", 1),
                         at("0001-01-01T00:00:00-00:30"), Time()});
  f.Versions->push_back({"00bb", 8, std::string(), Time(), Time()});
  return f;
}

// The general reading of text next to the quick one, which must have been
// taken (or refused) as want says and agree in every case.
void expectSameReading(const std::string& text, bool wantQuick) {
  file quick;
  std::vector<VersionSpan> spans;
  EXPECT_EQ(ScanVaultFile(text, quick, &spans), wantQuick);
  // The rows are taken exactly when the versions are, and are them.
  ScannedVaultFile rows;
  EXPECT_EQ(ScanVaultRows(text, rows), wantQuick);
  // Read in pieces of a few bytes, as a big file is on threads: the same.
  ScannedVaultFile pieces;
  EXPECT_EQ(ScanVaultRows(text, pieces, 1), wantQuick);
  if (wantQuick) {
    ASSERT_EQ(pieces.rows.size(), rows.rows.size());
    for (size_t i = 0; i < rows.rows.size(); ++i) {
      EXPECT_EQ(pieces.rows[i].at, rows.rows[i].at);
      EXPECT_EQ(pieces.rows[i].length, rows.rows[i].length);
    }
  }
  if (wantQuick) {
    ASSERT_EQ(rows.rows.size(), quick.Versions ? quick.Versions->size() : 0);
    const auto owner = std::make_shared<const std::string>(text);
    for (size_t i = 0; i < rows.rows.size(); ++i) {
      const Version& want = (*quick.Versions)[i];
      EXPECT_EQ(ToJson(RowVersion(*owner, rows.rows[i], owner)), ToJson(want));
      EXPECT_TRUE(RowCreatedAt(text, rows.rows[i]).Equal(want.CreatedAt));
    }
  }
  file general;
  const Error generalErr = ReadVaultFile(text, general);
  file viaBoth;
  const Error bothErr = ReadVaultText(text, viaBoth, &spans);
  EXPECT_EQ(bothErr.message(), generalErr.message());
  if (generalErr) return;
  EXPECT_EQ(ToJson(viaBoth), ToJson(general));
  if (!wantQuick) {
    EXPECT_TRUE(spans.empty());
    return;
  }
  EXPECT_EQ(ToJson(quick), ToJson(general));
  EXPECT_EQ(indented(quick), text);
  ASSERT_EQ(spans.size(), quick.Versions ? quick.Versions->size() : 0);
  for (size_t i = 0; i < spans.size(); ++i) {
    EXPECT_EQ(text[spans[i].offset], '{');
    EXPECT_TRUE(SpanHolds(text, spans[i], (*quick.Versions)[i]));
  }
}

TEST(ScanVaultFile, ReadsWhatTheWriterWrites) {
  std::vector<file> files(8, sample());
  // The last days of February and of a year, where the quick check of a
  // time's fields has its edges.
  files[6].Versions->front().CreatedAt = at("2024-02-29T23:59:59Z");
  files[7].Versions->front().CreatedAt = at("2000-02-29T00:00:00.000000001Z");
  files[7].Versions->back().CreatedAt = at("9999-12-31T23:59:59.999999999Z");
  files[1].Versions.reset();
  files[2].Versions->clear();
  files[3].Server.clear();
  files[4].Header.KDF.Salt.reset();
  files[4].Header.WrappedKey.reset();
  files[4].Header.KDF.Threads = -3;
  files[5].Header.Email = "\xc3\xa9l\xc3\xa8ve \xe2\x82\xac\x7f\xef\xbf\xbd";
  for (const file& f : files) {
    const std::string text = indented(f);
    SCOPED_TRACE(text);
    expectSameReading(text, true);
  }
}

// Each change makes a file the writer would not have written: the quick
// reading refuses it and the general one decides.
TEST(ScanVaultFile, LeavesEverythingElseToTheGeneralReading) {
  const std::string base = indented(sample());
  struct Case {
    std::string from, to;
  };
  for (const Case& c : std::vector<Case>{
           {"}", "}\n"},                                  // trailing space
           {"\n \"cursor\"", "\n\t\"cursor\""},           // other white space
           {"ana@", "an\\u0061@"},                        // an escape
           {"ana@", "ana<"},                              // writer escapes <
           {"ana@", "ana\xe2\x80\xa8"},                   // U+2028
           {"ana@", "ana\xff"},                           // invalid UTF-8
           {"\"n\": 2", "\"n\": 02"},                     // leading zero
           {"\"n\": 2", "\"n\": 2.0"},                    // not an integer
           {"\"n\": 2", "\"n\": -0"},                     // negative zero
           {"\"n\": 2", "\"n\": 99999999999999999999"},   // out of range
           {"\"time\": 3", "\"time\": -3"},               // sign on unsigned
           {"\"time\": 3", "\"time\": 4294967296"},       // beyond 32 bits
           {"\"threads\": 4", "\"threads\": 4e0"},        // exponent
           {"AQID", "AQJ="},                              // bits after end
           {"+/8=", "+/9="},                              // bits after end
           {"/A==", "/B=="},                              // bits after end
           {"\"/A==\"", "null"},                          // null blob
           {"\"/A==\"", "\"/A\""},                        // missing padding
           {"\"AQID\"", "\"AQ\\r\\nID\""},                // line break
           {"05Z\"", "05z\""},                            // lower-case z
           {"T03:04:05Z", "t03:04:05Z"},                  // lower-case t
           {":05Z\"", ":05+00:00\""},                     // zero offset
           {":09.5Z", ":09.50Z"},                         // trailing zero
           {".123456789Z", ".1234567891Z"},               // ten digits
           {"-02T03:04:05Z", "-32T03:04:05Z"},            // no such day
           {"2024-01-02T03:04:05Z", "2023-02-29T03:04:05Z"},  // not leap
           {"2024-01-02T03:04:05Z", "1900-02-29T03:04:05Z"},  // century
           {"2024-01-02T03:04:05Z", "2024-13-02T03:04:05Z"},  // month 13
           {"2024-01-02T03:04:05Z", "2024-00-02T03:04:05Z"},  // month 0
           {"2024-01-02T03:04:05Z", "2024-01-00T03:04:05Z"},  // day 0
           {"2024-01-02T03:04:05Z", "2024-01-02T24:04:05Z"},  // hour 24
           {"2024-01-02T03:04:05Z", "2024-01-02T03:60:05Z"},  // minute 60
           {"2024-01-02T03:04:05Z", "2024-01-02T03:04:60Z"},  // second 60
           {"2024-01-02T03:04:05Z", "2024/01-02T03:04:05Z"},  // separator
           {"2024-01-02T03:04:05Z", "2024-01-02T03.04:05Z"},  // separator
           {"2024-01-02T03:04:05Z", "2O24-01-02T03:04:05Z"},  // letter O
           {"2024-01-02T03:04:05Z", "2024-01-02T03:04:0:Z"},  // colon digit
           {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05.Z"},  // no digits
           {"\"entryId\"", "\"EntryId\""},                // folded key
           {"\"entryId\"", "\"other\""},                  // unknown member
           {"\"versions\"", "\"Versions\""},              // folded key
           {"\"server\": \"https://sync.example.com\"",
            "\"server\": \"\""},                          // empty server
           {"\"entryId\": \"00aa\",\n   \"n\": 1",
            "\"n\": 1,\n   \"entryId\": \"00aa\""},       // member order
           {"\n ]\n}", "\n ],\n \"versions\": null\n}"},  // duplicate
           {"\n ]\n}", "\n ]\n"},                         // cut short
           {"\"/A==\"", "\"/A=="},                        // unterminated
       }) {
    std::string text = base;
    const size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, c.from.size(), c.to);
    SCOPED_TRACE(c.from + " -> " + c.to);
    expectSameReading(text, false);
  }
}

// A span matches only the version it was read for, unchanged.
TEST(SpanHolds, RefusesAnyChange) {
  const file f = sample();
  const std::string text = indented(f);
  file read;
  std::vector<VersionSpan> spans;
  ASSERT_TRUE(ScanVaultFile(text, read, &spans));
  const Version& v = (*read.Versions)[1];
  EXPECT_TRUE(SpanHolds(text, spans[1], v));
  EXPECT_FALSE(SpanHolds(text, spans[0], v));
  std::vector<Version> changed(8, v);
  changed[0].EntryID = "00ab";
  changed[1].N = 3;
  changed[2].Blob->back() = '\xfe';
  changed[3].Blob->push_back('x');
  changed[4].Blob.reset();
  changed[5].ServerTime = at("2024-01-02T03:04:05Z");
  changed[6].CreatedAt = changed[6].CreatedAt.AddNanos(1);
  // The same instant in another offset is written otherwise.
  changed[7].CreatedAt = at("2024-01-01T21:34:05.1Z");
  ASSERT_TRUE(changed[7].CreatedAt.Equal(v.CreatedAt));
  for (const Version& c : changed) EXPECT_FALSE(SpanHolds(text, spans[1], c));
  EXPECT_FALSE(SpanHolds(text, VersionSpan{text.size() - 2, 10}, v));
}

}  // namespace
}  // namespace vault
