#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/vault/csv.h"
#include "internal/vault/testutil.h"
#include "internal/vault/vault.h"
#include "internal/vault/vault_access_internal.h"

namespace vault {
namespace {

using testing::NewVault;
using testing::TempDir;

// Name, user, password, url, notes.
using Row = std::array<std::string, 5>;

std::vector<Row> liveRows(const Vault& v) {
  Result<std::vector<Entry>> live = v.latest(false);
  EXPECT_TRUE(live.ok()) << live.error().message();
  std::vector<Row> rows;
  if (!live.ok()) return rows;
  for (const Entry& e : *live) {
    rows.push_back({e.Name, e.Username, std::string(e.Password.Reveal()), e.URL,
                    std::string(e.Notes.Reveal())});
  }
  return rows;
}

Vault::ImportCounts importText(Vault& v, const std::string& csv) {
  std::istringstream in(csv);
  return v.ImportCSV(in);
}

std::string fixturePath(const std::string& name) {
  std::string here = __FILE__;
  return here.substr(0, here.rfind("internal/vault/")) + "tests/fixtures/csv/" +
         name;
}

TEST(ImportCSV, ExportsOfBrowsersAndPasswordManagers) {
  struct Case {
    const char* file;
    int64_t imported, skipped;
    std::vector<Row> want;  // sorted by name, as latest lists them
  };
  const Case cases[] = {
      {"chrome.csv",
       4,
       0,
       {{"Bücherei München", "ada@example.de", "lesen-2024!",
         "https://www.muenchen.de/buecherei",
         "Ausweis-Nr. 4711, gültig bis 2026\nPIN am Automaten: 1234"},
        {"accounts.google.com", "ada.lovelace@gmail.com", "Tr0ub4dor&3",
         "https://accounts.google.com/signin", ""},
        {"github.com", "adalovelace", "correct,horse\"battery",
         "https://github.com/login", ""},
        {"localhost:8443", "admin", " spaced pw ", "https://localhost:8443/",
         ""}}},
      {"firefox.csv",
       3,
       1,
       {{"192.168.1.1", "admin", "router\"pw", "http://192.168.1.1", ""},
        {"intranet.example.com:8443", "ada.l", "int-ранет-9",
         "https://intranet.example.com:8443", ""},
        {"www.mozilla.org", "ada", "m0z!lla-pass", "https://www.mozilla.org",
         ""}}},
      {"bitwarden.csv",
       4,
       1,
       {{"Mastodon", "ada@example.org", "t00t-t00t",
         "https://mastodon.social/auth/sign_in", ""},
        {"Wi-Fi at home", "", "", "",
         "SSID: Lovelace-5G, key: analytical-engine"},
        {"forum.example.net:8080", "ada_forum", "f0rum",
         "https://ada@forum.example.net:8080/login", ""},
        {"Ωmega Bank", "ada-omega", "Ω-secret-77",
         "https://omega-bank.example/login",
         "Security question: first pet, \"Rex\"\nCard ends 0042"}}},
      {"lastpass.csv",
       3,
       0,
       {{"DB server", "", "", "http://sn",
         "NoteType:Server\nHostname:db1.internal"},
        {"Example Accounts", "ada@example.org", "lp-Pass-1",
         "https://accounts.example.org/login",
         "Recovery codes: 1234 5678\n5678 1234"},
        {"News", "ada", "n3ws!", "https://news.example.com", ""}}},
      {"onepassword.csv",
       3,
       1,
       {{"Dropbox", "ada@example.com", "dr0pb0x-Pass",
         "https://www.dropbox.com/login", ""},
        {"Server notes", "", "", "", "Rack 4, slot 2"},
        {"日本の銀行", "ada.jp", "銀行パス-88", "https://bank.example.jp/login",
         "支店: 東京\n口座番号: 1234567"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    Vault v = NewVault(dir);
    std::ifstream in(fixturePath(c.file), std::ios::binary);
    ASSERT_TRUE(in.is_open());
    Vault::ImportCounts got = v.ImportCSV(in);
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.imported, c.imported);
    EXPECT_EQ(got.skipped, c.skipped);
    // Saved: a reopened vault holds the same entries.
    Result<Vault> again = Open(dir.file("vault.json"), "master");
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(liveRows(*again), c.want);

    // The same file again adds nothing and skips every row.
    std::ifstream second(fixturePath(c.file), std::ios::binary);
    Vault::ImportCounts repeat = again->ImportCSV(second);
    ASSERT_FALSE(repeat.err) << repeat.err.message();
    EXPECT_EQ(repeat.imported, 0);
    EXPECT_EQ(repeat.skipped, c.imported + c.skipped);
    EXPECT_EQ(liveRows(*again), c.want);
  }
}

// What the exports hold beyond the five columns: tags from folders, groups
// and tag lists, fields from Bitwarden's fields column, LastPass's extra as
// notes.
TEST(ImportCSV, TagsFieldsAndNotesOfEachExporter) {
  struct Case {
    const char* file;
    const char* entry;
    std::vector<std::string> tags;
    std::vector<std::pair<std::string, std::string>> fields;
    const char* notes;
  };
  const Case cases[] = {
      {"bitwarden.csv", "Mastodon", {"Social"}, {}, ""},
      {"bitwarden.csv",
       "Ωmega Bank",
       {},
       {{"PIN", "2468"}},
       "Security question: first pet, \"Rex\"\nCard ends 0042"},
      {"onepassword.csv",
       "日本の銀行",
       {"finance", "jp"},
       {},
       "支店: 東京\n口座番号: 1234567"},
      {"onepassword.csv", "Dropbox", {"personal"}, {}, ""},
      {"keepassxc.csv", "GitLab", {"Web"}, {}, ""},
      {"keepassxc.csv", "Router", {}, {}, ""},
      {"lastpass.csv",
       "Example Accounts",
       {"Work\\Admin"},
       {},
       "Recovery codes: 1234 5678\n5678 1234"},
      {"lastpass.csv",
       "DB server",
       {"Work"},
       {},
       "NoteType:Server\nHostname:db1.internal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.entry);
    TempDir dir;
    Vault v = NewVault(dir);
    std::ifstream in(fixturePath(c.file), std::ios::binary);
    Vault::ImportCounts got = v.ImportCSV(in);
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_TRUE(got.leftBehind.empty());
    Result<Entry> e = v.find(c.entry, false);
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_EQ(e->Tags, c.tags);
    std::vector<std::pair<std::string, std::string>> fields;
    for (const ItemField& f : e->Fields) {
      EXPECT_FALSE(f.Hidden);
      fields.emplace_back(f.Name, f.Value.Reveal());
    }
    EXPECT_EQ(fields, c.fields);
    EXPECT_EQ(e->Notes, c.notes);
  }
}

TEST(ImportCSV, FieldLinesTagListsAndWhatIsLeftBehind) {
  TempDir dir;
  Vault v = NewVault(dir);
  Vault::ImportCounts got = importText(
      v,
      "name,password,fields,tags,group,custom,type\n"
      "a,p,\"PIN: 1: 2\n\nno separator\n empty:  \",\" x , Y,,x,y \","
      "Root/Web/Dev,kept,login\n"
      "b,,\"only: fields\",,Root,,note\n");
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.imported, 2);  // a row with only fields is worth storing
  Result<Entry> a = v.find("a", false);
  ASSERT_TRUE(a.ok());
  // The group's path below its root comes first; empty and repeated
  // (folded) tags are dropped.
  EXPECT_EQ(a->Tags, (std::vector<std::string>{"Web/Dev", "x", "Y"}));
  std::vector<std::pair<std::string, std::string>> fields;
  for (const ItemField& f : a->Fields) {
    fields.emplace_back(f.Name, f.Value.Reveal());
  }
  EXPECT_EQ(fields,
            (std::vector<std::pair<std::string, std::string>>{
                {"PIN", "1: 2"}, {"no separator", ""}, {"empty", " "}}));
  // Only the column nothing takes, never the exporter's bookkeeping.
  ASSERT_EQ(got.leftBehind.size(), 1u);
  EXPECT_EQ(got.leftBehind[0].column, "custom");
  EXPECT_EQ(got.leftBehind[0].rows, 1);
}

// Tags and fields count in the duplicate rule only where both sides have
// some: old imports (without either) still cover their rows.
TEST(ImportCSV, DuplicatesWithTagsAndFields) {
  TempDir dir;
  Vault v = NewVault(dir);
  Item old;
  old.Name = "mail";
  old.Password = SecretString("p");
  ASSERT_TRUE(v.Put("", old).ok());
  struct Case {
    const char* row;
    int64_t imported;
  };
  const std::string header = "name,password,folder,fields\n";
  for (const Case& c : {
           Case{"mail,p,Work,\n", 0},       // the untagged entry covers it
           Case{"mail,p2,Work,k: v\n", 1},  // new: tag and field
           Case{"mail,p2,work,k: v\n", 0},  // the same under folding
           Case{"mail,p2,,k: v\n", 0},      // fewer tags: covered
           Case{"mail,p2,Home,k: v\n", 1},  // another tag: new
           Case{"mail,p2,Work,k: w\n", 1},  // another value: new
       }) {
    SCOPED_TRACE(c.row);
    Vault::ImportCounts got = importText(v, header + c.row);
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.imported, c.imported);
    EXPECT_EQ(got.imported + got.skipped, 1);
  }
}

TEST(ImportCSV, HeaderCells) {
  struct Case {
    const char* name;
    std::string csv;
    Row want;
  };
  const Case cases[] = {
      {"letter case and spaces",
       " Title ,URL,\tUSERNAME ,PassWord,  Notes\nT,https://t.example,u,p,n\n",
       {"T", "u", "p", "https://t.example", "n"}},
      {"name before title",
       "name,title,password\nN,T,p\n",
       {"N", "", "p", "", ""}},
      {"title before name",
       "title,name,password\nT,N,p\n",
       {"T", "", "p", "", ""}},
      {"leftmost of each alias pair",
       "login_uri,website,login,username,login_password,password,notes,note,"
       "url\nu1,u2,l1,l2,p1,p2,n1,n2,u3\n",
       {"u1", "l1", "p1", "u1", "n1"}},
      {"byte-order mark on the first cell",
       "\xEF\xBB\xBFname,url,password\nN,https://n.example,p\n",
       {"N", "", "p", "https://n.example", ""}},
      {"byte-order mark on a later cell",
       "url,\xEF\xBB\xBFpassword\nhttps://a.example/x,p\n",
       {"a.example", "", "p", "https://a.example/x", ""}},
      {"capitals beyond ASCII are lowered too",
       "T\xC4\xB0TLE,password\nN,p\n",
       {"N", "", "p", "", ""}},
      {"white space beyond ASCII is trimmed",
       "\xC2\xA0name\xE3\x80\x80,password\nN,p\n",
       {"N", "", "p", "", ""}},
      {"unknown columns ignored",
       "custom,name,password,otp\nx,N,p,123\n",
       {"N", "", "p", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Vault v = NewVault(dir);
    Vault::ImportCounts got = importText(v, c.csv);
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.imported, 1);
    EXPECT_EQ(liveRows(v), std::vector<Row>{c.want});
  }
}

TEST(ImportCSV, HeaderErrors) {
  struct Case {
    const char* name;
    std::string csv;
    std::string want;
  };
  const Case cases[] = {
      {"empty file", "", "reading CSV header: EOF"},
      {"only empty lines", "\r\n\n", "reading CSV header: EOF"},
      {"malformed header", "name,pass\"word\n",
       "reading CSV header: parse error on line 1, column 10: bare \" in "
       "non-quoted field"},
      {"password but neither name nor url",
       "\xEF\xBB\xBFusername, Password ,\"a\"\"b\\c\"\nu,p,x\n",
       "unrecognised CSV header [\"\\ufeffusername\" \" Password \" "
       "\"a\\\"b\\\\c\"]: need a password column and a name or url column"},
      {"name and url but no password", "name,url,pass\nN,U,p\n",
       "unrecognised CSV header [\"name\" \"url\" \"pass\"]: need a password "
       "column and a name or url column"},
      {"more than 8 cells and a long one",
       "a,b,c,d,e,f,g," + std::string(39, 'x') + "\xc3\xa9,i\n",
       "unrecognised CSV header [\"a\" \"b\" \"c\" \"d\" \"e\" \"f\" \"g\" \"" +
           std::string(39, 'x') +
           "\"\u2026 \u2026]: need a password column and a name or url "
           "column"},
      {"a row of data",
       "GitHub,https://github.com,me@example.com,hunter2\n",
       "unrecognised CSV header [\"GitHub\" \"https://github.com\" "
       "\"me@example.com\" \"hunter2\"]: need a password column and a name "
       "or url column\n(its first line looks like data, not column names: "
       "the file seems to have no header row)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Vault v = NewVault(dir);
    const std::string before = testing::ReadFile(dir.file("vault.json"));
    Vault::ImportCounts got = importText(v, c.csv);
    EXPECT_EQ(got.err.message(), c.want);
    EXPECT_EQ(got.imported, 0);
    EXPECT_EQ(got.skipped, 0);
    EXPECT_EQ(testing::ReadFile(dir.file("vault.json")), before);
  }
}

TEST(ImportCSV, EmptyFileWrapsEndOfInput) {
  TempDir dir;
  Vault v = NewVault(dir);
  Vault::ImportCounts got = importText(v, "");
  EXPECT_TRUE(Is(got.err, kEOF));
}

TEST(ImportCSV, RowRules) {
  TempDir dir;
  Vault v = NewVault(dir);
  Vault::ImportCounts got = importText(
      v,
      "name,url,username,password,notes\r\n"
      "only name and url,https://skip.example,,,\r\n"   // nothing to store
      ",https://notes.example/x,,,just notes\r\n"       // named by host
      ",,,,orphan notes\r\n"                            // no url at all
      ",https://bob:pw@Example.com:8443/x,bob,p1,\r\n"  // host:port
      ",example.com/login,u2,p2,\r\n"                   // no scheme: whole url
      ",http://[::1]:8080/,u3,p3,\r\n"                  // IPv6 literal
      "  Spaced  ,  https://sp.example  ,  u4  ,  p4  ,  n4  \r\n"
      "dup,,u5,p5,\r\n"
      "dup,,u5,p5,\r\n"      // the same row twice imports once
      "dup,,u5,p5 ,\r\n"     // a space in the password makes it different
      "short,,u6\r\n"        // missing cells are empty
      "user only,,u7,,\r\n"  // a user alone is worth storing
      "\r\n"                 // blank lines count as nothing
      "ragged,,u8,p8,n8,extra,cells\r\n");
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.imported, 11);
  EXPECT_EQ(got.skipped, 2);
  const std::vector<Row> want = {
      {"(unnamed)", "", "", "", "orphan notes"},
      {"Example.com:8443", "bob", "p1", "https://bob:pw@Example.com:8443/x",
       ""},
      {"Spaced", "u4", "  p4  ", "https://sp.example", "n4"},
      {"[::1]:8080", "u3", "p3", "http://[::1]:8080/", ""},
      {"dup", "u5", "p5", "", ""},
      {"dup", "u5", "p5 ", "", ""},
      {"example.com/login", "u2", "p2", "example.com/login", ""},
      {"notes.example", "", "", "https://notes.example/x", "just notes"},
      {"ragged", "u8", "p8", "", "n8"},
      {"short", "u6", "", "", ""},
      {"user only", "u7", "", "", ""},
  };
  std::vector<Row> rows = liveRows(v);
  std::sort(rows.begin(), rows.end());  // equal names keep no fixed order
  EXPECT_EQ(rows, want);
}

TEST(ImportCSV, SkipsLiveEntriesButNotReplacedOnes) {
  TempDir dir;
  Vault v = NewVault(dir);
  Item existing;
  existing.Name = "mail";
  existing.Username = "ada";
  existing.Password = SecretString("old");
  existing.URL = "https://mail.example";
  Result<Vault::PutResult> put = v.Put("", existing);
  ASSERT_TRUE(put.ok());
  const std::string csv =
      "name,url,username,password\nmail,https://mail.example,ada,old\n";

  Vault::ImportCounts first = importText(v, csv);
  ASSERT_FALSE(first.err);
  EXPECT_EQ(first.imported, 0);
  EXPECT_EQ(first.skipped, 1);

  // Once edited, the entry no longer matches, so its old row comes back as
  // a new entry.
  existing.Password = SecretString("new");
  ASSERT_TRUE(v.Put(put->id, existing).ok());
  Vault::ImportCounts second = importText(v, csv);
  ASSERT_FALSE(second.err);
  EXPECT_EQ(second.imported, 1);
  EXPECT_EQ(second.skipped, 0);
  EXPECT_EQ(liveRows(v).size(), 2u);

  // Deleted entries are not live: their rows are imported again.
  Item gone = existing.Clone();
  gone.Deleted = true;
  ASSERT_TRUE(v.Put(put->id, gone).ok());
  Vault::ImportCounts third = importText(
      v, "name,url,username,password\nmail,https://mail.example,ada,new\n");
  ASSERT_FALSE(third.err);
  EXPECT_EQ(third.imported, 1);
}

TEST(ImportCSV, ParseErrorKeepsEarlierRowsOnDisk) {
  TempDir dir;
  Vault v = NewVault(dir);
  Vault::ImportCounts got = importText(v,
                                       "name,password\r\n"
                                       "first,p1\r\n"
                                       "first,p1\r\n"
                                       "\"second\",\"p2\r\nline two\"\r\n"
                                       "third,p\"3\r\n"
                                       "fourth,p4\r\n");
  EXPECT_EQ(got.err.message(),
            "parse error on line 6, column 8: bare \" in non-quoted field");
  EXPECT_TRUE(Is(got.err, kBareQuote));
  EXPECT_EQ(got.imported, 2);
  EXPECT_EQ(got.skipped, 1);

  Result<Vault> again = Open(dir.file("vault.json"), "master");
  ASSERT_TRUE(again.ok()) << again.error().message();
  const std::vector<Row> want = {{"first", "", "p1", "", ""},
                                 {"second", "", "p2\nline two", "", ""}};
  EXPECT_EQ(liveRows(*again), want);
}

TEST(ImportCSV, FailedSaveCountsNothingImported) {
  TempDir dir;
  Vault v = NewVault(dir);
  const std::string before = testing::ReadFile(dir.file("vault.json"));
  // A directory in place of the lock file makes every save fail.
  ASSERT_EQ(::unlink(dir.file("vault.json.lock").c_str()), 0);
  ASSERT_TRUE(vault::testing::MakeDir(dir.file("vault.json.lock")));

  Vault::ImportCounts got = importText(v, "name,password\na,1\nb,2\n");
  EXPECT_TRUE(got.err);
  EXPECT_EQ(got.imported, 0);
  EXPECT_EQ(testing::ReadFile(dir.file("vault.json")), before);
  // Nor are they in memory, where a later save or sync would store them.
  EXPECT_FALSE(v.doc().Versions.has_value());

  // The save failure wins over a later parse error: the rows are not on
  // disk, whatever else went wrong.
  Vault::ImportCounts bad = importText(v, "name,password\nc,3\nd,\"4\n");
  EXPECT_TRUE(bad.err);
  EXPECT_FALSE(Is(bad.err, kQuote));
  EXPECT_EQ(bad.imported, 0);

  // Nothing imported, nothing saved, no save error.
  Vault::ImportCounts none = importText(v, "name,password\na,\n");
  EXPECT_FALSE(none.err) << none.err.message();
  EXPECT_EQ(none.skipped, 1);
}

TEST(ImportCSV, UnreadableEntryIsSkippedWithAWarning) {
  TempDir dir;
  testing::WarningCapture warnings;
  Vault v = NewVault(dir, "master", "", warnings.into());
  Item item;
  item.Name = "x";
  item.Password = SecretString("p");
  ASSERT_TRUE(v.Put("", item).ok());
  (*VaultInternal::doc(v).Versions)[0].Blob = std::string(40, 'z');
  const size_t versions = v.doc().Versions->size();

  Vault::ImportCounts got = importText(v, "name,password\na,1\n");
  EXPECT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.imported, 1);
  EXPECT_EQ(got.skipped, 0);
  EXPECT_EQ(v.doc().Versions->size(), versions + 1);
  EXPECT_EQ(warnings.lines().size(), 1u);
}

TEST(HostOrURL, Cases) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"https://bob:pw@Example.com:8443/x", "Example.com:8443"},
      {"https://example.com", "example.com"},
      {"HTTPS://WWW.Example.COM/Login?next=/", "WWW.Example.COM"},
      {"http://[::1]:8080/", "[::1]:8080"},
      {"http://[fe80::1]/", "[fe80::1]"},
      {"//cdn.example.net/lib.js", "cdn.example.net"},
      {"android://hash@com.example.app/", "com.example.app"},
      {"https://ex%41mple.com/", "ex%41mple.com"},  // as written
      {"https://bücher.example/straße", "bücher.example"},
      {"https://example.com/a path with spaces?q={x}", "example.com"},
      {"example.com/login", "example.com/login"},
      {"example.com", "example.com"},
      {"localhost:8080/x", "localhost:8080/x"},
      {"mailto:ada@example.com", "mailto:ada@example.com"},
      {"file:///etc/hosts", "file:///etc/hosts"},
      {"https://exa mple.com/", "https://exa mple.com/"},
      {"https://example.com:port/", "https://example.com:port/"},
      {"https://[::1/", "https://[::1/"},
      {"https://example.com/\x01", "https://example.com/\x01"},
      {"not a url at all", "not a url at all"},
      {"", "(unnamed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(hostOrURL(c.url), c.want);
  }
}

}  // namespace
}  // namespace vault
