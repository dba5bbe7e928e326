/*
 * Checks the vault export by its exact text, by its report of what was lost, and by a round trip
 * through import. The tests that export share one fixture, which writes entries through Put into a
 * fresh vault in a temporary directory. The CSV test pins the bytes, the counting test pins the
 * summary, and the round trip compares the two vaults as lists of item JSON. Entry counts rest on
 * the fixture's contents, so a change there shifts the expected values in several tests.
 */
#include "internal/vault/export.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "internal/vault/testutil.h"
#include "internal/vault/vault.h"

namespace vault {
namespace {

using testing::NewVault;
using testing::TempDir;

// id goes in and comes out: empty, it makes a new entry and receives its id, so a second call with
// the same string adds a version to that entry. A failed assertion returns from this helper only,
// leaving id as it was.
void put(Vault& v, std::string& id, const Item& item) {
  Result<Vault::PutResult> r = v.Put(id, item);
  ASSERT_TRUE(r.ok()) << r.error().message();
  id = r->id;
}

// A vault with what an export must carry: history, tags, fields (some
// hidden), one-time secrets, notes with line breaks, a deleted entry.
void fill(Vault& v, bool csvOnly) {
  std::string mail, bank, gone, note;
  // A KeePass history has no groups: a version before the newest is read
  // back in its entry's group, so here it is already there.
  Item m{"mail", "ada", SecretString("old"), "https://mail.example"};
  m.Tags = {"Web/Mail"};
  put(v, mail, m);
  // m is changed and put again, so the second version keeps the user name, address and first tag
  // of the first.
  m.Password = SecretString(" new, \"quoted\" ");
  m.Notes = SecretString("two\nlines");
  m.TOTP = SecretString("JBFHX9CSUMMI2IFV");
  // The last member marks the field hidden. With csvOnly it is plain, since CSV cannot carry the
  // mark and a round trip would lose it.
  m.Fields.push_back({"PIN", SecretString("1234"), !csvOnly});
  m.Fields.push_back({"Backup", SecretString("b@x"), false});
  if (!csvOnly) m.Tags.push_back("personal");
  put(v, mail, m);
  Item b{"bank", "ada.l", SecretString("b4nk&<>"), "https://bank.example"};
  b.Tags = {"Finanzen"};
  put(v, bank, b);
  Item n{"note"};
  n.Notes = SecretString("just a note");
  put(v, note, n);
  Item g{"gone", "", SecretString("x")};
  put(v, gone, g);
  // The entry ends in a deletion marker, so three of the four entries stay live.
  g.Deleted = true;
  put(v, gone, g);
}

// Every live entry by name, each version as its item JSON (and, with
// times, its time).
std::vector<std::vector<std::string>> histories(const Vault& v, bool times,
                                                bool all = true) {
  std::vector<std::vector<std::string>> out;
  Result<std::vector<Entry>> live = v.latest(false);
  EXPECT_TRUE(live.ok());
  if (!live.ok()) return out;
  for (const Entry& e : *live) {
    // Added before the history is read, so an entry whose history fails still shows as an empty
    // list.
    out.emplace_back();
    Result<std::vector<Entry>> h = v.History(e.ID);
    EXPECT_TRUE(h.ok());
    if (!h.ok()) continue;
    for (const Entry& ver : *h) {
      if (!all && ver.N != e.N) continue;
      // Only the Item part is written, so entry ids and version numbers play no part in the
      // comparison.
      out.back().push_back(
          (times ? ver.At.Format() + " " : "") +
          std::string(ToJson(static_cast<const Item&>(ver)).Reveal()));
    }
  }
  return out;
}

TEST(Export, CSVInBitwardensLayout) {
  TempDir dir;
  Vault v = NewVault(dir);
  fill(v, true);
  std::ostringstream out;
  ExportSummary got =
      Export(v, ExportFormat::kCSV, ExportHistory::kNewest, out);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.entries, 3);
  EXPECT_EQ(got.versions, 3);
  // Rows end in CRLF while breaks inside a value stay LF. The password is quoted with its inner
  // quotes doubled; "b4nk&<>" needs no quoting.
  EXPECT_EQ(
      out.str(),
      "folder,favorite,type,name,notes,fields,reprompt,login_uri,"
      "login_username,login_password,login_totp\r\n"
      "Finanzen,,login,bank,,,0,https://bank.example,ada.l,b4nk&<>,\r\n"
      "Web/Mail,,login,mail,\"two\nlines\",\"PIN: 1234\nBackup: b@x\",0,"
      "https://mail.example,ada,\" new, \"\"quoted\"\" \",JBFHX9CSUMMI2IFV\r\n"
      ",,note,note,just a note,,0,,,,\r\n");
  // The mail entry has an older version, yet with kNewest it does not count as left out.
  EXPECT_TRUE(got.leftOut.empty());
}

TEST(Export, WhatEachFormatCannotHoldIsCounted) {
  TempDir dir;
  Vault v = NewVault(dir);
  fill(v, false);
  struct Case {
    ExportFormat format;
    ExportHistory history;
    std::vector<std::pair<std::string, int64_t>> want;
  };
  // Each count of 1 comes from the mail entry: its older version, its tag "personal" and its
  // hidden PIN.
  const Case cases[] = {
      {ExportFormat::kCSV,
       ExportHistory::kAll,
       {{"earlier versions (CSV holds the newest)", 1},
        {"tags after the first (CSV has one folder)", 1},
        {"hidden fields (CSV shows them plainly)", 1}}},
      {ExportFormat::kJSON, ExportHistory::kAll, {}},
      {ExportFormat::kKeePassXML, ExportHistory::kAll, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    std::ostringstream out;
    ExportSummary got = Export(v, c.format, c.history, out);
    ASSERT_FALSE(got.err);
    std::vector<std::pair<std::string, int64_t>> left;
    for (const LeftOut& l : got.leftOut) left.emplace_back(l.what, l.count);
    EXPECT_EQ(left, c.want);
  }
}

// Export, then import into an empty vault: the same entries come back,
// with their history where the format holds one.
TEST(Export, ImportIntoAnEmptyVaultGivesTheSameItems) {
  struct Case {
    ExportFormat format;
    ExportHistory history;
    bool csvOnly;  // the vault holds only what the format can carry
    bool allVersions;
    bool times;  // to the nanosecond
  };
  const Case cases[] = {
      {ExportFormat::kJSON, ExportHistory::kAll, false, true, true},
      {ExportFormat::kJSON, ExportHistory::kNewest, false, false, true},
      {ExportFormat::kKeePassXML, ExportHistory::kAll, false, true, false},
      {ExportFormat::kCSV, ExportHistory::kNewest, true, false, false},
  };
  for (const Case& c : cases) {
    // Format and history as two digits: JSON with kNewest traces as 10, with kAll as 11.
    SCOPED_TRACE(static_cast<int>(c.format) * 10 + static_cast<int>(c.history));
    TempDir dir;
    Vault from = NewVault(dir);
    fill(from, c.csvOnly);
    std::stringstream file;
    ExportSummary exported = Export(from, c.format, c.history, file);
    ASSERT_FALSE(exported.err);

    TempDir other;
    Vault to = NewVault(other);
    ImportSummary imported = ImportFile(to, file);
    ASSERT_FALSE(imported.err) << imported.err.message();
    EXPECT_EQ(imported.imported, exported.entries);
    // The imported side lists all its versions, whatever the case, so a surplus version would show
    // as a difference; only the source is cut down to the newest.
    EXPECT_EQ(histories(to, c.times), histories(from, c.times, c.allVersions));
  }
}

TEST(Export, UnknownFormatNames) {
  EXPECT_EQ(*ParseExportFormat("keepass-xml"), ExportFormat::kKeePassXML);
  EXPECT_EQ(ParseExportFormat("xml").error().message(),
            "unknown export format \"xml\": use csv, json or keepass-xml");
}

}  // namespace
}  // namespace vault
