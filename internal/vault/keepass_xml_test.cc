#include "internal/vault/keepass_xml.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "internal/vault/testutil.h"

namespace vault {
namespace {

std::string fixture(const std::string& name) {
  std::string here = __FILE__;
  return testing::ReadFile(here.substr(0, here.rfind("internal/vault/")) +
                           "tests/fixtures/import/" + name);
}

// Each revision of each entry as "<time> <item JSON>".
std::vector<std::vector<std::string>> revisions(const ParsedExport& p) {
  std::vector<std::vector<std::string>> out;
  for (const ImportedEntry& e : p.entries) {
    out.emplace_back();
    for (const ImportedEntry::Revision& r : e.revisions) {
      out.back().push_back(r.at.Format() + " " +
                           std::string(ToJson(r.item).Reveal()));
    }
  }
  return out;
}

TEST(ReadKeePassXml, GroupsHistoryFieldsAndTheRecycleBin) {
  Result<ParsedExport> got = ReadKeePassXml(fixture("keepassxc.xml"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  const std::vector<std::vector<std::string>> want = {
      {R"(2024-03-04T12:00:00Z {"name":"Router","username":"admin",)"
       R"("password":"r0uter-admin","url":"http://192.168.1.1"})"},
      {R"(2021-01-02T03:04:05Z {"name":"GitLab","username":"ada",)"
       R"("password":"gl-first","url":"https://gitlab.com","tags":["Dev"]})",
       R"(2022-02-03T04:05:06Z {"name":"GitLab","username":"ada",)"
       R"("password":"gl-second","url":"https://gitlab.com/users/sign_in",)"
       R"("tags":["Dev"]})",
       R"(2023-03-04T05:06:07Z {"name":"GitLab","username":"ada",)"
       R"("password":"gl-pass-3 \u003c\u0026\u003e",)"
       R"("url":"https://gitlab.com/users/sign_in",)"
       R"("notes":"Two-factor since 2022 \u0026 backup codes below",)"
       R"("totp":"otpauth://totp/GitLab:ada?secret=JBSWY3DPEHPK3PXP\u0026)"
       R"(period=30\u0026digits=6\u0026issuer=GitLab",)"
       R"("fields":[{"name":"Recovery codes","value":"a1b2-c3d4\nе5f6-g7h8",)"
       R"("hidden":true},{"name":"SSH port","value":"2222","hidden":false}],)"
       R"("tags":["Dev","code","work"]})"},
      {R"(2024-01-02T10:00:00Z {"name":"Sparkasse","username":"ada.l",)"
       R"("password":" spk pass ","url":"https://banking.example.de",)"
       R"("notes":"Kontonummer 123","tags":["Finanzen/Banks"]})"},
  };
  EXPECT_EQ(revisions(*got), want);
  ASSERT_EQ(got->leftOut.size(), 1u);
  EXPECT_EQ(got->leftOut[0].what, "attachments");
  EXPECT_EQ(got->leftOut[0].count, 1);
}

TEST(ReadKeePassXml, Errors) {
  struct Case {
    const char* text;
    const char* want;  // after "reading KeePass XML: "
  };
  const Case cases[] = {
      {"<html/>", "not a KeePass XML file"},
      {"<KeePassFile><Root/></KeePassFile>",
       "not a KeePass XML file: no root group"},
      {"<KeePassFile><Root><Group>",
       "xml: line 1, column 27: the document "
       "ends inside <Group>: malformed XML"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<ParsedExport> got = ReadKeePassXml(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              std::string("reading KeePass XML: ") + c.want);
  }
  // Values a KDBX file's inner stream protects cannot be read from XML.
  Result<ParsedExport> inner = ReadKeePassXml(
      "<KeePassFile><Root><Group><Entry><String><Key>Password</Key>"
      "<Value Protected=\"True\">c2VjcmV0</Value></String><String><Key>Title"
      "</Key><Value>t</Value></String></Entry></Group></Root></KeePassFile>");
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(inner->entries[0].revisions[0].item.Password, "");
  EXPECT_EQ(inner->leftOut[0].what,
            "values protected by a database's inner stream");
}

Entry version(const std::string& id, int64_t n, int64_t at, Item item) {
  Entry e;
  static_cast<Item&>(e) = std::move(item);
  e.ID = id;
  e.N = n;
  e.At = Time::FromUnix(at, 0);
  return e;
}

// Entries with what KeePass XML must carry: history (a deletion in it),
// nested and sibling groups, protected values, text XML needs escaped.
std::vector<std::vector<Entry>> sampleEntries() {
  Item first{"mail", "ada", SecretString("old pw"), "https://mail.example"};
  Item gone = first.Clone();
  gone.Deleted = true;
  Item mail{"mail",
            "ada",
            SecretString(" <&>\"' ünï\ttab "),
            "https://mail.example",
            SecretString("line 1\nline 2\r\nline 3"),
            false,
            SecretString("JBSWY3DPEHPK3PXP")};
  mail.Fields.push_back({"API key", SecretString("k-123"), true});
  mail.Fields.push_back({"Backup email", SecretString("b@x"), false});
  mail.Tags = {"Web/Mail", "personal", "zeta"};
  Item bank{"bank", "", SecretString("b4nk"), ""};
  bank.Tags = {"Web"};
  Item bare{"bare", "", SecretString("p"), ""};
  std::vector<std::vector<Entry>> entries(3);
  entries[0].push_back(version("e1", 1, 1600000000, std::move(first)));
  entries[0].push_back(version("e1", 2, 1600000100, std::move(gone)));
  entries[0].push_back(version("e1", 3, 1700000000, std::move(mail)));
  entries[1].push_back(version("e2", 1, 1710000000, std::move(bank)));
  entries[2].push_back(version("e3", 1, 1720000000, std::move(bare)));
  return entries;
}

TEST(WriteKeePassXml, ReadsBackAsWritten) {
  std::vector<std::vector<Entry>> entries = sampleEntries();
  std::ostringstream out;
  std::vector<LeftOut> left;
  WriteKeePassXml(out, entries, left);
  Result<ParsedExport> back = ReadKeePassXml(out.str());
  ASSERT_TRUE(back.ok()) << back.error().message();
  // The root's entries first, then each group's before its subgroups';
  // the deletion marker has no place in a KeePass history, and a revision
  // there sits in its entry's group, which gives it that first tag.
  std::vector<std::vector<std::string>> want;
  for (size_t i : {2, 1, 0}) {  // bare (root), bank (Web), mail (Web/Mail)
    want.emplace_back();
    for (const Entry& kept : entries[i]) {
      if (kept.Deleted) continue;
      Entry e = kept.Clone();
      const std::vector<std::string>& now = entries[i].back().Tags;
      if (e.Tags.empty() && !now.empty()) e.Tags = {now.front()};
      want.back().push_back(
          e.At.Format() + " " +
          std::string(ToJson(static_cast<const Item&>(e)).Reveal()));
    }
  }
  EXPECT_EQ(revisions(*back), want);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].what, "deletions in the history");
}

TEST(WriteKeePassXml, CountsWhatKeePassCannotHold) {
  Item item{"x", "", SecretString("p\x01"), ""};
  for (const auto& [name, value] :
       {std::pair{"Password", "a"}, {"k", "b"}, {"k", "c"}}) {
    item.Fields.push_back({name, SecretString(value)});
  }
  item.Tags = {"first", "a,b"};
  std::vector<std::vector<Entry>> entries(1);
  entries[0].push_back(version("e", 1, 0, std::move(item)));
  std::ostringstream out;
  std::vector<LeftOut> left;
  WriteKeePassXml(out, entries, left);
  std::vector<std::string> what;
  for (const LeftOut& l : left) what.push_back(l.what);
  EXPECT_EQ(what, (std::vector<std::string>{
                      "fields renamed (KeePass keys are unique)",
                      "tags holding ',' or ';' (KeePass splits them)",
                      "characters XML cannot hold (written as U+FFFD)"}));
  Result<ParsedExport> back = ReadKeePassXml(out.str());
  ASSERT_TRUE(back.ok());
  const Item& got = back->entries[0].revisions[0].item;
  EXPECT_EQ(got.Password, "p\uFFFD");
  std::vector<std::string> names;
  for (const ItemField& f : got.Fields) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Password (2)", "k", "k (2)"}));
}

#ifdef KS_KEEPASSXC_CLI
// KeePassXC itself, as the peer the XML is for.
class KeePassXC {
 public:
  // Runs keepassxc-cli with args, the database password on its input, and
  // its home in the test's directory; returns its output, or nullopt when
  // it fails.
  std::optional<std::string> run(const std::string& args,
                                 const std::string& input = "pw\n") {
    testing::WriteFile(dir_.file("in"), input);
    const std::string cmd =
        "HOME=" + dir_.path() + " XDG_CONFIG_HOME=" + dir_.path() +
        " XDG_CACHE_HOME=" + dir_.path() + " " + KS_KEEPASSXC_CLI + " " + args +
        " < " + dir_.file("in") + " > " + dir_.file("out") + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    return testing::ReadFile(dir_.file("out"));
  }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  testing::TempDir dir_;
};

TEST(KeePassXCRoundTrip, ItsImportShowsWhatWeWrote) {
  KeePassXC kp;
  std::vector<std::vector<Entry>> entries = sampleEntries();
  std::ostringstream out;
  std::vector<LeftOut> left;
  WriteKeePassXml(out, entries, left);
  testing::WriteFile(kp.file("ours.xml"), out.str());
  ASSERT_TRUE(kp.run(
      "import -q -p -t 100 " + kp.file("ours.xml") + " " + kp.file("db.kdbx"),
      "pw\npw\n"));
  struct Case {
    const char* path;
    const char* attribute;
    std::string want;
  };
  const Case cases[] = {
      {"Web/Mail/mail", "Password", " <&>\"' ünï\ttab "},
      {"Web/Mail/mail", "API key", "k-123"},
      // KeePassXC keeps line ends as LF.
      {"Web/Mail/mail", "Notes", "line 1\nline 2\nline 3"},
      {"Web/bank", "Password", "b4nk"},
      {"bare", "Password", "p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.attribute);
    std::optional<std::string> shown =
        kp.run("show -q -s -a '" + std::string(c.attribute) + "' " +
               kp.file("db.kdbx") + " '" + c.path + "'");
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, c.want + "\n");
  }

  // And its own export reads back as the same entries.
  std::optional<std::string> exported =
      kp.run("export -q " + kp.file("db.kdbx"));
  ASSERT_TRUE(exported);
  Result<ParsedExport> theirs = ReadKeePassXml(*exported);
  ASSERT_TRUE(theirs.ok()) << theirs.error().message();
  Result<ParsedExport> mine = ReadKeePassXml(out.str());
  ASSERT_TRUE(mine.ok());
  for (ImportedEntry& e : mine->entries) {
    for (ImportedEntry::Revision& r : e.revisions) {
      if (r.item.Notes == "line 1\nline 2\r\nline 3") {
        r.item.Notes = SecretString("line 1\nline 2\nline 3");
      }
    }
  }
  EXPECT_EQ(revisions(*theirs), revisions(*mine));
}

TEST(KeePassXCRoundTrip, ItsExportOfOurFixtureReadsTheSame) {
  KeePassXC kp;
  testing::WriteFile(kp.file("fixture.xml"), fixture("keepassxc.xml"));
  ASSERT_TRUE(kp.run("import -q -p -t 100 " + kp.file("fixture.xml") + " " +
                         kp.file("db.kdbx"),
                     "pw\npw\n"));
  std::optional<std::string> exported =
      kp.run("export -q " + kp.file("db.kdbx"));
  ASSERT_TRUE(exported);
  Result<ParsedExport> theirs = ReadKeePassXml(*exported);
  Result<ParsedExport> direct = ReadKeePassXml(fixture("keepassxc.xml"));
  ASSERT_TRUE(theirs.ok() && direct.ok());
  EXPECT_EQ(revisions(*theirs), revisions(*direct));
}
#else
TEST(KeePassXCRoundTrip, NeedsKeePassXC) {
  GTEST_SKIP() << "keepassxc-cli was not found when building";
}
#endif

}  // namespace
}  // namespace vault
