/*
 * Runs the show commands end to end against a real vault and compares what they print, mostly
 * character for character, so a change of spacing, order or wording in the output fails here.
 * ShowTest builds its vault through the add command and learns the ids from what add prints, while
 * PrefixTest writes versions straight into the vault's document because it needs ids of its own
 * choosing. Most tests are tables of command words and wanted output, run against the vault that
 * SetUp made for that test. Version times are replaced before text blocks are compared.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "cmd/ks/commands.h"
#include "cmd/ks/test_support.h"
#include "internal/vault/vault_access_internal.h"

namespace ks {
namespace {

using testing::Ran;

// A vault holding "github" (ada, with notes) and "mail" (bob, a url).
class ShowTest : public testing::KsTest {
 protected:
  // Each add is given the password as its typed input. The ids differ from run to run, so they are
  // kept from the output and the expected texts are put together from them.
  void SetUp() override {
    makeVault();
    github_ = idOf(
        run({"add", "github", "--user", "ada", "--notes", "2fa"}, "s3cret\n"));
    mail_ =
        idOf(run({"add", "mail", "--user", "bob", "--url", "https://m.test"},
                 "letmein\n"));
  }

  // out without the time of each version, which the vault's clock sets.
  static std::string timeless(const std::string& out) {
    // The line break before a version line is part of the match, so $1 has to put it back; without
    // it a second block would be joined to the line above. For example, "v1 2024-01-02T03:04:05Z"
    // becomes "v1 AT". The regex is static so that it is compiled once.
    static const std::regex at("(^|\n)(v[0-9]+) [0-9T:-]+Z\n");
    return std::regex_replace(out, at, "$1$2 AT\n");
  }

  // Full ids, as JSON records carry them; listings show only their first characters.
  std::string github_, mail_;
};

TEST_F(ShowTest, GetPrintsOneEntryOrOneField) {
  // The two spaces after "url:" belong to the format, so an empty url leaves them at the end of
  // the line.
  const std::string hidden =
      "v1 AT\n  name: github\n  user: ada\n  url:  \n"
      "  pass: (hidden, use --show)\n  notes: 2fa\n";
  struct Case {
    Args words;
    std::string want;
  };
  // An entry is found by name, by id, and by name in other letter case. --field password prints
  // the secret without --show, since asking for that field is request enough, and an empty field
  // still gives its line end.
  for (const Case& c : {
           Case{{"get", "github"}, hidden},
           Case{{"get", github_}, hidden},
           Case{{"get", "GITHUB"}, hidden},
           Case{{"get", "--show", "github"},
                "v1 AT\n  name: github\n  user: ada\n  url:  \n"
                "  pass: s3cret\n  notes: 2fa\n"},
           Case{{"get", "mail", "--field", "password"}, "letmein\n"},
           Case{{"get", "mail", "--field=user"}, "bob\n"},
           Case{{"get", "mail", "--field", "url"}, "https://m.test\n"},
           Case{{"get", "mail", "--field", "notes"}, "\n"},
       }) {
    SCOPED_TRACE(c.words.back());
    const Ran r = run(c.words);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(timeless(r.out), c.want);
    // Nothing may reach the error stream, which timeless and the comparison above would not
    // notice.
    EXPECT_EQ(r.err, "");
  }
}

// Both commands go through printEntriesJson, which empties the secrets before the JSON is made, so
// one loop covers the two.
TEST_F(ShowTest, JsonCarriesThePasswordOnlyWhenShown) {
  for (const Args& words :
       {Args{"get", "mail", "--json"}, Args{"history", "mail", "--json"}}) {
    SCOPED_TRACE(words[0]);
    const std::string hidden = run(words).out;
    // Checked first, because empty output would also hold no password and pass the next line.
    EXPECT_NE(hidden.find("\"name\":\"mail\""), std::string::npos) << hidden;
    EXPECT_EQ(hidden.find("letmein"), std::string::npos);
    Args shown = words;
    shown.push_back("--show");
    EXPECT_NE(run(shown).out.find("\"password\":\"letmein\""),
              std::string::npos);
  }
  // get gives a single object, while history gives an array even when there is only one version.
  EXPECT_TRUE(run({"get", "mail", "--json"}).out.starts_with("{"));
  EXPECT_TRUE(run({"history", "mail", "--json"}).out.starts_with("[{"));
}

TEST_F(ShowTest, ListsShowShortIdsNamesUsersAndVersions) {
  const std::string g = github_.substr(0, 8), m = mail_.substr(0, 8);
  // Names are padded to 24 characters and followed by one space: "github" has 18 spaces of
  // padding, so 19 stand before "ada", and "mail" has 21 before "bob".
  const std::string both = g + "  github                   ada  v1\n" + m +
                           "  mail                     bob  v1\n";
  struct Case {
    Args words;
    std::string want;
  };
  // list ignores words it does not know, and find looks in names, urls and user names without
  // regard to case. Finding nothing prints nothing and is no error. The JSON summaries have no
  // password or notes in them.
  for (const Case& c : {
           Case{{"list"}, both},
           Case{{"list", "ignored", "words"}, both},
           Case{{"find", "GIT"}, g + "  github                   ada  v1\n"},
           Case{{"find", "m.test"}, m + "  mail                     bob  v1\n"},
           Case{{"find", "bob"}, m + "  mail                     bob  v1\n"},
           Case{{"find", "nothing"}, ""},
           Case{{"trash"}, ""},
           Case{{"find", "--json", "bob"},
                "[{\"id\":\"" + mail_ +
                    "\",\"name\":\"mail\",\"url\":\"https://m.test\","
                    "\"username\":\"bob\",\"version\":1}]\n"},
           Case{{"list", "-json"},
                "[{\"id\":\"" + github_ +
                    "\",\"name\":\"github\",\"url\":\"\",\"username\":\"ada\","
                    "\"version\":1},{\"id\":\"" +
                    mail_ +
                    "\",\"name\":\"mail\",\"url\":\"https://m.test\","
                    "\"username\":\"bob\",\"version\":1}]\n"},
       }) {
    SCOPED_TRACE(c.words[0] + " " + c.words.back());
    const Ran r = run(c.words);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.out, c.want);
  }
}

// Names are compared without regard to case, and the spelling that fits exactly does not win:
// "mail" stands for both "mail" and "Mail".
TEST_F(ShowTest, AnAmbiguousNameListsTheCandidates) {
  idOf(run({"add", "Mail"}, "x\n"));
  const Ran r = run({"get", "mail"});
  const std::string lines = r.error.message();
  EXPECT_TRUE(
      lines.starts_with("\"mail\" is ambiguous (2 matches); use the id\n  "))
      << lines;
  // The line break and two spaces in front tie the match to the start of a candidate's line. Only
  // the known entry is looked for, as the id of the new one is not kept.
  EXPECT_NE(lines.find("\n  " + mail_.substr(0, 8) + "  mail  bob"),
            std::string::npos)
      << lines;
  EXPECT_EQ(run({"get", "nosuch"}).error.message(),
            "no entry matches \"nosuch\"");
}

TEST_F(ShowTest, FieldsTagsAndTheSecretShowWhenSet) {
  // One edit sets everything, so the entry moves from v1 to v2 and keeps the password, user and
  // url it was added with.
  ASSERT_FALSE(run({"edit", "mail", "--field", "PIN=12", "--hidden-field",
                    "code=s3", "--tag", "home", "--tag", "mail", "--totp",
                    "JBSWY3DPEHPK3PXP"})
                   .error);
  const std::string head =
      "v2 AT\n  name: mail\n  user: bob\n  url:  https://m.test\n";
  const std::string tail = "  tags: home, mail\n";
  // Without --show only the field marked hidden is masked; PIN is an ordinary field and stays
  // readable. The one-time secret reads "(set)" both here and with --show below.
  EXPECT_EQ(timeless(run({"get", "mail"}).out),
            head +
                "  pass: (hidden, use --show)\n  notes: \n  totp: (set)\n"
                "  fields:\n    PIN: 12\n    code: (hidden, use --show)\n" +
                tail);
  EXPECT_EQ(timeless(run({"get", "mail", "--show"}).out),
            head +
                "  pass: letmein\n  notes: \n  totp: (set)\n"
                "  fields:\n    PIN: 12\n    code: s3\n" +
                tail);
  // The %s takes the value of the hidden field: "" without --show, "s3" with it. The field keeps
  // its name and its hidden mark either way, so a reader of the JSON can tell that something was
  // held back.
  const std::string fields =
      "\"fields\":[{\"name\":\"PIN\",\"value\":\"12\",\"hidden\":false},"
      "{\"name\":\"code\",\"value\":\"%s\",\"hidden\":true}],"
      "\"tags\":[\"home\",\"mail\"]";
  EXPECT_NE(run({"get", "mail", "--json"}).out.find(vault::Sprintf(fields, "")),
            std::string::npos);
  EXPECT_NE(run({"get", "mail", "--json", "--show"})
                .out.find(vault::Sprintf(fields, "s3")),
            std::string::npos);
  // An entry without them prints as it always did.
  EXPECT_EQ(timeless(run({"get", "github"}).out),
            "v1 AT\n  name: github\n  user: ada\n  url:  \n"
            "  pass: (hidden, use --show)\n  notes: 2fa\n");
}

TEST_F(ShowTest, ListByTagAndFindByTag) {
  // The tag is stored with a capital letter and asked for in other cases below. The edit makes
  // version 2, hence v2 in the expected lines.
  ASSERT_FALSE(run({"edit", "github", "--tag", "Work"}).error);
  const std::string g = github_.substr(0, 8);
  const std::string line = g + "  github                   ada  v2\n";
  struct Case {
    Args words;
    std::string want;
  };
  // A tag that no entry has gives an empty list and no error. find is satisfied with part of a
  // tag, as "wor" shows.
  for (const Case& c : {
           Case{{"list", "--tag", "work"}, line},
           Case{{"list", "--tag=WORK"}, line},
           Case{{"list", "-tag", "home"}, ""},
           Case{{"find", "wor"}, line},
           Case{{"list", "--json", "--tag", "work"},
                "[{\"id\":\"" + github_ +
                    "\",\"name\":\"github\",\"url\":\"\",\"username\":"
                    "\"ada\",\"version\":2}]\n"},
       }) {
    SCOPED_TRACE(c.words.back());
    const Ran r = run(c.words);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.out, c.want);
  }
}

// Entries of ids chosen to share their first characters, as they would
// among many entries.
class PrefixTest : public testing::KsTest {
 protected:
  // The versions are planted in an opened vault and then saved, since the commands under test open
  // the file themselves. The id ending in 1s gets two versions, the second marked deleted, which
  // puts "gone" in the trash.
  void SetUp() override {
    makeVault();
    Result<vault::Vault> v = vault::Open(path(), kMaster);
    ASSERT_TRUE(v.ok());
    plant(*v, "0123456789abcdef01234567", 1, "alone");
    plant(*v, "abcd00001111111111111111", 1, "twin");
    plant(*v, "abcd00002222222222222222", 1, "twin");
    plant(*v, "ffff0000aa22222222222222", 1, "live");
    plant(*v, "ffff0000aa11111111111111", 1, "gone");
    plant(*v, "ffff0000aa11111111111111", 2, "gone", true);
    ASSERT_FALSE(v->Save());
  }

  // Adds one version as the vault would store it: the item's JSON sealed with the vault key. The
  // label is made from the same id and number that the version carries, so the two have to be
  // changed together.
  static void plant(vault::Vault& v, const std::string& id, int64_t n,
                    const std::string& name, bool deleted = false) {
    vault::Item item;
    item.Name = name;
    item.Password = vault::SecretString("pw");
    item.Deleted = deleted;
    vault::Version ver;
    ver.EntryID = id;
    ver.N = n;
    ver.Blob = vault::seal(v.VaultKey().Reveal(), vault::ToJson(item).Reveal(),
                           vault::versionLabel(id, n));
    ver.CreatedAt = vault::Time::FromUnix(kNow, 0);
    // Held by reference, so that the push reaches the document and not a copy. The list is
    // optional and has to be created before the first version goes in.
    auto& versions = vault::VaultInternal::doc(v).Versions;
    if (!versions) versions.emplace();
    versions->push_back(ver);
  }
};

TEST_F(PrefixTest, IdsAreShownAsLongAsItTakesToTellThemApart) {
  // Fills a four-letter name up to the column of 24. "alone" has five letters and needs one space
  // less, which is why its line ends in two spaces before v1 and the others in three.
  const std::string pad = std::string(20, ' ');
  struct Case {
    Args words;
    std::string want;
  };
  // Eight characters are the least shown, enough for 01234567. The twins share "abcd0000" and need
  // nine, while "live" and the deleted "gone" share "ffff0000aa" and need eleven.
  for (const Case& c : {
           // A deleted entry counts, since history and restore take ids.
           Case{{"list"},
                "01234567  alone" + pad + "  v1\n"
                "ffff0000aa2  live" + pad + "   v1\n"
                "abcd00001  twin" + pad + "   v1\n"
                "abcd00002  twin" + pad + "   v1\n"},
           Case{{"trash"}, "ffff0000aa1  gone" + pad + " deleted at v2\n"},
           Case{{"find", "twin"},
                "abcd00001  twin" + pad + "   v1\nabcd00002  twin" + pad +
                    "   v1\n"},
       }) {
    SCOPED_TRACE(c.words[0]);
    const Ran r = run(c.words);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.out, c.want);
  }
  // The candidates carry ids of the same length as the listings, so each can be copied into the
  // next command.
  EXPECT_EQ(run({"get", "twin"}).error.message(),
            "\"twin\" is ambiguous (2 matches); use the id\n"
            "  abcd00001  twin\n  abcd00002  twin");
  // What is shown is enough to name the entry.
  EXPECT_EQ(run({"get", "abcd00002", "--field", "password"}).out, "pw\n");
  // Restoring adds a version after the deleted one, so v2 is followed by v3, and the full id is
  // printed.
  EXPECT_EQ(run({"restore", "ffff0000aa1"}).out,
            "ffff0000aa11111111111111 v3\n");
}

// Stored text may hold control characters; on a terminal they are shown
// escaped, and a pipe gets them as stored.
TEST_F(ShowTest, ControlCharactersAreEscapedOnlyOnATerminal) {
  // The notes hold an escape sequence that would set a terminal's title if it were printed raw.
  ASSERT_FALSE(run({"edit", "mail", "--notes", "a\x1b]0;x\x07z"}).error);
  EXPECT_EQ(run({"get", "mail", "--field", "notes"}).out, "a\x1b]0;x\x07z\n");
  // The entry is not edited again, so the difference comes from printing alone.
  terminal_ = true;
  EXPECT_EQ(run({"get", "mail", "--field", "notes"}).out, "a\\x1b]0;x\\x07z\n");
}

}  // namespace
}  // namespace ks
