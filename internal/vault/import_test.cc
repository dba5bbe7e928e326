/*
 * Runs ImportFile end to end against vaults in temporary directories and checks what lands in
 * memory and on disk. Input comes either from fixture files, for realistic exports, or from inline
 * text, where one rule at a time is provoked; both go through the same stream entry point. Results
 * are read back by decrypting versions, listing live entries with their histories, or reopening
 * the saved vault. Each test builds its own vault, so the exact counts depend on nothing stored by
 * another test.
 */
#include "internal/vault/import.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/vault/testutil.h"
#include "internal/vault/vault.h"

namespace vault {
namespace {

using testing::NewVault;
using testing::TempDir;

// Cuts the compile-time path of this source at the last "internal/vault/", so
// /src/internal/vault/import_test.cc leads to /src/tests/fixtures/. When the compiler was given a
// relative path, the result is relative too and the test must run from the directory it starts in.
std::string fixturePath(const std::string& name) {
  std::string here = __FILE__;
  return here.substr(0, here.rfind("internal/vault/")) + "tests/fixtures/" +
         name;
}

ImportSummary importFixture(Vault& v, const std::string& name) {
  // Binary mode keeps the byte-order mark and line ends as they are in the file.
  std::ifstream in(fixturePath(name), std::ios::binary);
  EXPECT_TRUE(in.is_open()) << name;
  return ImportFile(v, in);
}

ImportSummary importText(Vault& v, const std::string& text) {
  std::istringstream in(text);
  return ImportFile(v, in);
}

// Every live entry by name, each version as "<time> <item JSON>".
std::vector<std::vector<std::string>> histories(const Vault& v) {
  std::vector<std::vector<std::string>> out;
  Result<std::vector<Entry>> live = v.latest(false);
  EXPECT_TRUE(live.ok());
  if (!live.ok()) return out;
  for (const Entry& e : *live) {
    // The slot is made before the history is read, so a failed read leaves an empty list and the
    // later entries keep their positions.
    out.emplace_back();
    Result<std::vector<Entry>> h = v.History(e.ID);
    EXPECT_TRUE(h.ok());
    if (!h.ok()) continue;
    for (const Entry& ver : *h) {
      out.back().push_back(
          ver.At.Format() + " " +
          std::string(ToJson(static_cast<const Item&>(ver)).Reveal()));
    }
  }
  return out;
}

TEST(SniffFormat, ByTheFirstByteThatCounts) {
  struct Case {
    std::string head;
    ImportFormat want;
  };
  // The last case is a byte-order mark cut short: two of its three bytes are not stripped, so 0xEF
  // itself is the deciding byte and falls to CSV.
  for (const Case& c : {
           Case{"", ImportFormat::kCSV},
           Case{"name,password", ImportFormat::kCSV},
           Case{"\xEF\xBB\xBF \r\n\t<?xml", ImportFormat::kKeePassXML},
           Case{"<KeePassFile>", ImportFormat::kKeePassXML},
           Case{"\n{\"items\":", ImportFormat::kBitwardenJSON},
           Case{"[", ImportFormat::kEntriesJSON},
           Case{"\xEF\xBB\xBF\"url\",", ImportFormat::kCSV},
           Case{"\xEF\xBB", ImportFormat::kCSV},
       }) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(SniffFormat(c.head), c.want);
  }
}

TEST(ImportFile, EachFormatOnceAndNothingTheSecondTime) {
  struct Case {
    const char* file;
    ImportFormat format;
    int64_t imported;
    size_t versions;
    std::vector<std::string> leftOut;
  };
  // The versions exceed the entries only where an export carries history: in the KeePass file
  // GitLab has three revisions and the other two entries one each, 3 + 1 + 1 = 5.
  const Case cases[] = {
      {"import/bitwarden.json",
       ImportFormat::kBitwardenJSON,
       6,
       6,
       {"linked fields", "password history", "items in the trash", "passkeys"}},
      {"import/keepassxc.xml",
       ImportFormat::kKeePassXML,
       3,
       5,
       {"attachments"}},
      {"csv/bitwarden.csv", ImportFormat::kCSV, 4, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    Vault v = NewVault(dir);
    ImportSummary got = importFixture(v, c.file);
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.format, c.format);
    EXPECT_EQ(got.imported, c.imported);
    std::vector<std::string> left;
    for (const LeftOut& l : got.leftOut) left.push_back(l.what);
    EXPECT_EQ(left, c.leftOut);
    // Saved with every version.
    Result<Vault> again = Open(dir.file("vault.json"), "master");
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(again->doc().Versions.has_value());
    EXPECT_EQ(again->doc().Versions->size(), c.versions);
    const auto before = histories(*again);

    // Importing into the reopened vault makes the duplicate index come from decrypted, saved
    // entries and not from anything the first import left in memory.
    ImportSummary repeat = importFixture(*again, c.file);
    ASSERT_FALSE(repeat.err) << repeat.err.message();
    EXPECT_EQ(repeat.imported, 0);
    // Records stored the first time are now covered, and those skipped then are skipped again, so
    // the two earlier counts add up here.
    EXPECT_EQ(repeat.skipped, got.imported + got.skipped);
    // Equal counts alone would not show a changed time or an extra version on an existing entry.
    EXPECT_EQ(histories(*again), before);
  }
}

TEST(ImportFile, KeePassHistoryBecomesEarlierVersionsWithTheirTimes) {
  TempDir dir;
  Vault v = NewVault(dir);
  ASSERT_FALSE(importFixture(v, "import/keepassxc.xml").err);
  Result<Entry> gitlab = v.find("GitLab", false);
  ASSERT_TRUE(gitlab.ok());
  Result<std::vector<Entry>> h = v.History(gitlab->ID);
  ASSERT_TRUE(h.ok());
  std::vector<std::string> got;
  for (const Entry& e : *h) {
    got.push_back(e.At.Format() + " " + std::string(e.Password.Reveal()));
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{"2021-01-02T03:04:05Z gl-first",
                                      "2022-02-03T04:05:06Z gl-second",
                                      "2023-03-04T05:06:07Z gl-pass-3 <&>"}));
}

TEST(ImportFile, TimesThatHaveNotPassedAreNow) {
  TempDir dir;
  Vault v = NewVault(dir);
  const Time before = Time::Now();
  // One time lies in the future, one has passed and one is absent. Only the passed one replaces
  // the time set on appending; 12:00:00.5 at +02:00 is stored as 10:00:00.5Z.
  ImportSummary got = importText(v, R"([
    {"ID":"x","N":1,"At":"2999-01-01T00:00:00Z","name":"future","password":"p"},
    {"ID":"y","N":1,"At":"2020-06-01T12:00:00.5+02:00","name":"past","password":"p"},
    {"name":"none","password":"p"}])");
  ASSERT_FALSE(got.err) << got.err.message();
  ASSERT_EQ(got.imported, 3);
  for (const Version& ver : *v.doc().Versions) {
    Result<Item> item = v.decrypt(ver);
    ASSERT_TRUE(item.ok());
    SCOPED_TRACE(item->Name);
    if (item->Name == "past") {
      // In UTC, as the vault file keeps every time.
      EXPECT_EQ(ver.CreatedAt.Format(), "2020-06-01T10:00:00.5Z");
    } else {
      EXPECT_FALSE(ver.CreatedAt.Before(before));
    }
  }
}

TEST(ImportFile, NamesSkipsAndDeletedEntries) {
  TempDir dir;
  Vault v = NewVault(dir);
  // Six rows make five entries, since both rows of "c" share an ID. "a" and "d" are stored; "b"
  // holds nothing worth storing, the last revision of "c" is deleted, and "e" is covered by "d",
  // which joined the index during this same import.
  ImportSummary got = importText(v, R"([
    {"ID":"a","N":1,"name":"","url":"https://host.example:8443/x","password":"p"},
    {"ID":"b","N":1,"name":"only a name and tags","tags":["t"]},
    {"ID":"c","N":1,"name":"gone","password":"p"},
    {"ID":"c","N":2,"name":"gone","deleted":true},
    {"ID":"d","N":1,"name":"dup","password":"p"},
    {"ID":"e","N":1,"name":"dup","password":"p"}])");
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.imported, 2);
  EXPECT_EQ(got.skipped, 3);
  Result<std::vector<Entry>> live = v.latest(false);
  ASSERT_TRUE(live.ok());
  ASSERT_EQ(live->size(), 2u);
  EXPECT_EQ((*live)[0].Name, "dup");
  EXPECT_EQ((*live)[1].Name, "host.example:8443");
}

TEST(ImportFile, CSVIsReadExactlyAsImportCSVReadsIt) {
  TempDir dir;
  Vault v = NewVault(dir);
  // What was read to tell the format is read again: the byte-order mark
  // and spaces are the header's, as the error shows.
  ImportSummary got = importText(v, "\xEF\xBB\xBF username, Password\nu,p\n");
  EXPECT_EQ(
      got.err.message(),
      "unrecognised CSV header [\"\\ufeff username\" \" Password\"]: need "
      "a password column and a name or url column");
  // The refused header above stored nothing, so the same vault serves again. Here the blank lines
  // and the space before the header are replayed as well, and the reader still finds its columns.
  ImportSummary ok = importText(v, "\n\n name,password,custom\nn,p,c\n");
  ASSERT_FALSE(ok.err) << ok.err.message();
  EXPECT_EQ(ok.imported, 1);
  ASSERT_EQ(ok.leftOut.size(), 1u);
  EXPECT_EQ(ok.leftOut[0].what, "custom");
}

TEST(ImportFile, AFileThatDoesNotParseAddsNothing) {
  TempDir dir;
  Vault v = NewVault(dir);
  const std::string before = testing::ReadFile(dir.file("vault.json"));
  // The first bytes differ, so each text reaches another of the three non-CSV readers.
  for (const char* text :
       {"[{\"name\":\"a\",\"password\":\"p\"},", "{\"items\":5}",
        "<KeePassFile><Root><Group><Entry>"}) {
    SCOPED_TRACE(text);
    ImportSummary got = importText(v, text);
    EXPECT_TRUE(got.err);
    EXPECT_EQ(got.imported, 0);
  }
  EXPECT_EQ(testing::ReadFile(dir.file("vault.json")), before);
  // The list must stay absent, not become an empty one.
  EXPECT_FALSE(v.doc().Versions.has_value());
}

TEST(ImportFile, AFailedSaveLeavesNothingInMemory) {
  TempDir dir;
  Vault v = NewVault(dir);
  Item item;
  item.Name = "kept";
  item.Password = SecretString("p");
  // This gives the vault a version list of size one before the failure, so the rollback has to
  // shorten an existing list and not drop it.
  ASSERT_TRUE(v.Put("", item).ok());
  // A directory in place of the lock file makes every save fail.
  ASSERT_EQ(::unlink(dir.file("vault.json.lock").c_str()), 0);
  ASSERT_TRUE(testing::MakeDir(dir.file("vault.json.lock")));
  ImportSummary got = importFixture(v, "import/keepassxc.xml");
  EXPECT_TRUE(got.err);
  EXPECT_EQ(got.imported, 0);
  // The five KeePass versions had brought the list to six before the save failed; cutting back to
  // the starting size leaves the one from Put.
  EXPECT_EQ(v.doc().Versions->size(), 1u);
}

}  // namespace
}  // namespace vault
