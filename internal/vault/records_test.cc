#include "internal/vault/records.h"

#include <gtest/gtest.h>

#include "internal/vault/vault.h"

namespace vault {
namespace {

TEST(ItemJson, OmitsEmptyMembersButNeverName) {
  struct Case {
    Item item;
    const char* want;
  };
  Item marker;
  marker.Name = "x";
  marker.Deleted = true;
  Item full{
      "n",  "u", SecretString("p<&>"), "https://e", SecretString("a\u2028b"),
      false};
  // The one-time secret comes last, so items without one keep their bytes.
  Item withTotp{
      "n", "", {}, "", {}, true, SecretString("otpauth://totp/x?secret=AB")};
  // So does the SSH key, and its confirm flag only when set.
  Item withSsh{"n", "", SecretString("p")};
  withSsh.SSH = {SecretString("KEY\n"), true};
  Item withPlainSsh{"n"};
  withPlainSsh.SSH.PrivateKey = SecretString("KEY");
  for (const Case& c :
       {Case{Item{"github"}, R"({"name":"github"})"},
        Case{std::move(withTotp), R"({"name":"n","deleted":true,)"
                                  R"("totp":"otpauth://totp/x?secret=AB"})"},
        Case{std::move(withSsh),
             R"({"name":"n","password":"p",)"
             R"("ssh":{"privateKey":"KEY\n","confirm":true}})"},
        Case{std::move(withPlainSsh),
             R"({"name":"n","ssh":{"privateKey":"KEY"}})"},
        Case{std::move(marker), R"({"name":"x","deleted":true})"},
        Case{Item{}, R"({"name":""})"},
        Case{std::move(full),
             "{\"name\":\"n\",\"username\":\"u\",\"password\":"
             "\"p\\u003c\\u0026\\u003e\",\"url\":\"https://e\","
             "\"notes\":\"a\\u2028b\"}"}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ToJson(c.item), c.want);
    Item back;
    ASSERT_FALSE(FromJson(c.want, back));
    EXPECT_EQ(ToJson(back), c.want);
  }
}

TEST(ItemJson, FieldsAndTagsLastAndOnlyWhenSet) {
  Item item{"n", "", {}, "", {}, false, SecretString("s")};
  item.Fields.push_back({"PIN", SecretString("12<3"), true});
  item.Fields.push_back({"", SecretString(), false});
  item.Tags = {"Work", "ünï"};
  const std::string want =
      R"({"name":"n","totp":"s","fields":[{"name":"PIN","value":"12\u003c3",)"
      R"("hidden":true},{"name":"","value":"","hidden":false}],)"
      R"("tags":["Work","ünï"]})";
  EXPECT_EQ(ToJson(item), want);
  Item back;
  ASSERT_FALSE(FromJson(want, back));
  ASSERT_EQ(back.Fields.size(), 2u);
  EXPECT_EQ(back.Fields[0].Value, "12<3");
  EXPECT_TRUE(back.Fields[0].Hidden);
  EXPECT_EQ(back.Tags, item.Tags);
  EXPECT_EQ(ToJson(back), want);

  Entry e;
  static_cast<Item&>(e) = std::move(back);
  e.ID = "i";
  EXPECT_EQ(ToJson(e),
            R"({"ID":"i","N":0,"At":"0001-01-01T00:00:00Z",)" + want.substr(1));
}

// Moving an item hands the buffers of its secrets over, so the item moved
// from keeps no copy of them; what is written stays the same.
TEST(Item, MovesHandTheSecretsOverAndOnlyCloneCopies) {
  const std::string want =
      R"({"name":"n","username":"u","password":"pw","notes":"note",)"
      R"("totp":"JBSWY3DPEHPK3PXP","fields":[{"name":"PIN","value":"1234",)"
      R"("hidden":true}],"tags":["t"],)"
      R"("ssh":{"privateKey":"KEY","confirm":true}})";
  Item read;
  ASSERT_FALSE(FromJson(want, read));
  const char* password = read.Password.Reveal().data();
  const char* pin = read.Fields[0].Value.Reveal().data();

  Entry e;
  static_cast<Item&>(e) = std::move(read);
  Entry moved = std::move(e);
  EXPECT_EQ(moved.Password.Reveal().data(), password);
  EXPECT_EQ(moved.Fields[0].Value.Reveal().data(), pin);
  EXPECT_EQ(ToJson(static_cast<const Item&>(moved)), want);
  for (const Item* from : {&read, static_cast<Item*>(&e)}) {
    for (const SecretString* s :
         {&from->Password, &from->Notes, &from->TOTP, &from->SSH.PrivateKey}) {
      EXPECT_EQ(s->capacity(), 0u);
    }
    EXPECT_TRUE(from->Fields.empty());
  }

  const Entry copy = moved.Clone();
  EXPECT_NE(copy.Password.Reveal().data(), password);
  EXPECT_NE(copy.Fields[0].Value.Reveal().data(), pin);
  EXPECT_EQ(ToJson(copy), ToJson(moved));
  // The SSH key too, which the entry's own JSON leaves out.
  EXPECT_EQ(ToJson(static_cast<const Item&>(copy)), want);
}

TEST(ItemJson, ReadingFieldsAndTags) {
  struct Case {
    const char* text;
    size_t fields, tags;
    bool wantErr;
  };
  for (const Case& c : {
           Case{R"({"fields":null,"tags":null})", 0, 0, false},
           Case{R"({"fields":[],"tags":[]})", 0, 0, false},
           Case{R"({"fields":[{"name":"a"}],"tags":["x","y"]})", 1, 2, false},
           Case{R"({"FIELDS":[{"NAME":"a","Hidden":true}]})", 1, 0, false},
           Case{R"({"fields":[{"name":"a"}],"fields":null})", 0, 0, false},
           Case{R"({"fields":{"name":"a"}})", 0, 0, true},
           Case{R"({"fields":["a"]})", 0, 0, true},
           Case{R"({"fields":[{"hidden":"yes"}]})", 0, 0, true},
           Case{R"({"tags":"a"})", 0, 0, true},
           Case{R"({"tags":[1]})", 0, 0, true},
       }) {
    SCOPED_TRACE(c.text);
    Item item;
    Error err = FromJson(c.text, item);
    EXPECT_EQ(static_cast<bool>(err), c.wantErr);
    if (c.wantErr) continue;
    EXPECT_EQ(item.Fields.size(), c.fields);
    EXPECT_EQ(item.Tags.size(), c.tags);
    // Nothing set, nothing written: the item reads back as it was written.
    if (c.fields == 0 && c.tags == 0) {
      EXPECT_EQ(ToJson(item), R"({"name":""})");
    }
  }
}

// Items sealed before fields and tags existed must seal to the same bytes
// after a read and a write, or every re-encrypted or re-pushed version would
// differ from its copies elsewhere.
TEST(ItemJson, OldItemsKeepTheirSealedBytes) {
  const std::string key(32, 'k');
  const std::string nonce(24, 'n');
  const std::string label = versionLabel("0123456789abcdef01234567", 3);
  for (
      const char* old : {
          R"({"name":"github"})",
          R"({"name":"x","deleted":true})",
          R"({"name":"n","username":"u","password":"p\u003c","url":"https://e",)"
          R"("notes":"a\nb","totp":"otpauth://totp/x?secret=AB"})",
      }) {
    SCOPED_TRACE(old);
    const std::string sealed = sealNonce(key, nonce, old, label);
    Result<SecretString> plain = open(key, sealed, label);
    ASSERT_TRUE(plain.ok());
    Item item;
    ASSERT_FALSE(FromJson(plain->Reveal(), item));
    EXPECT_TRUE(item.Fields.empty() && item.Tags.empty());
    EXPECT_EQ(sealNonce(key, nonce, ToJson(item).Reveal(), label), sealed);
  }
}

TEST(EntryJson, MembersInFieldOrderWithEmbeddedItem) {
  Entry e;
  // The private key stays out of what programs print.
  static_cast<Item&>(e) = Item{"n", "", SecretString("p")};
  e.SSH = {SecretString("KEY"), true};
  e.ID = "abc";
  e.N = 2;
  e.At = Time::FromUnix(1700000000, 500000000);
  EXPECT_EQ(ToJson(e),
            R"({"ID":"abc","N":2,"At":"2023-11-14T22:13:20.5Z","name":"n","password":"p"})");
}

TEST(FileJson, VersionsNullVersusEmptyAndServerOmitted) {
  file f;
  f.Header.Email = "e";
  std::string compact = ToJson(f);
  EXPECT_EQ(compact,
            R"({"header":{"email":"e","kdf":{"salt":null,"time":0,"memKiB":0,"threads":0},)"
            R"("wrappedKey":null},"cursor":"0001-01-01T00:00:00Z","versions":null})");
  file back;
  ASSERT_FALSE(FromJson(R"({"header":{},"versions":[]})", back));
  EXPECT_TRUE(back.Versions.has_value());
  EXPECT_NE(ToJson(back).find(R"("versions":[])"), std::string::npos);
}

TEST(FileJson, IndentedFormWithOneSpace) {
  file f;
  f.Header.Email = "e";
  f.Header.KDF.Salt = std::string("\x01\x02", 2);
  f.Server = "https://s";
  Version v;
  v.EntryID = "id";
  v.N = 1;
  v.Blob = "";
  v.CreatedAt = Time::FromUnix(0, 0);
  f.Versions = std::vector<Version>{v};
  json::Writer w = json::Writer::Indented("", " ");
  WriteJson(w, f);
  EXPECT_EQ(w.str(),
            "{\n"
            " \"header\": {\n"
            "  \"email\": \"e\",\n"
            "  \"kdf\": {\n"
            "   \"salt\": \"AQI=\",\n"
            "   \"time\": 0,\n"
            "   \"memKiB\": 0,\n"
            "   \"threads\": 0\n"
            "  },\n"
            "  \"wrappedKey\": null\n"
            " },\n"
            " \"server\": \"https://s\",\n"
            " \"cursor\": \"0001-01-01T00:00:00Z\",\n"
            " \"versions\": [\n"
            "  {\n"
            "   \"entryId\": \"id\",\n"
            "   \"n\": 1,\n"
            "   \"blob\": \"\",\n"
            "   \"createdAt\": \"1970-01-01T00:00:00Z\",\n"
            "   \"serverTime\": \"0001-01-01T00:00:00Z\"\n"
            "  }\n"
            " ]\n"
            "}");
}

TEST(HeaderJson, ReadingRules) {
  Header h;
  ASSERT_FALSE(FromJson(R"({"EMAIL":"a@b","kdf":{"salt":"AQ\r\nI=","TIME":3},)"
                        R"("unknown":[1,{"x":2}],"wrappedKey":null})",
                        h));
  EXPECT_EQ(h.Email, "a@b");
  EXPECT_EQ(h.KDF.Salt, std::string("\x01\x02", 2));
  EXPECT_EQ(h.KDF.Time, 3u);
  EXPECT_FALSE(h.WrappedKey.has_value());

  Version v;
  ASSERT_FALSE(FromJson(R"({"entry_id":"x","entryid":"y","n":1})", v));
  EXPECT_EQ(v.EntryID, "y");  // case folds; the underscore must match

  // A repeated member refines what came before.
  ASSERT_FALSE(FromJson(R"({"email":"a","kdf":{"time":1},"kdf":{"memKiB":2}})", h));
  EXPECT_EQ(h.KDF.Time, 1u);
  EXPECT_EQ(h.KDF.MemKiB, 2u);
}

TEST(RecordJson, TypeAndRangeErrors) {
  Version v;
  KDF k;
  Item i;
  EXPECT_TRUE(FromJson(R"({"n":"1"})", v));
  EXPECT_TRUE(FromJson(R"({"n":1.5})", v));
  EXPECT_TRUE(FromJson(R"({"n":9223372036854775808})", v));
  EXPECT_TRUE(FromJson(R"({"time":-1})", k));
  EXPECT_TRUE(FromJson(R"({"time":4294967296})", k));
  EXPECT_TRUE(FromJson(R"({"blob":"!!"})", v));
  EXPECT_TRUE(FromJson(R"({"name":"a"} {})", i));
  EXPECT_TRUE(FromJson(R"({"name":"a"}x)", i));
  EXPECT_TRUE(FromJson(R"([])", i));
  EXPECT_FALSE(FromJson(R"({"n":-9223372036854775808})", v));
  EXPECT_FALSE(FromJson(" {\"name\":null} \n", i));
}

TEST(LoginReplyJson, BatchOfferOnlyAsAPositiveInteger) {
  struct Case {
    const char* member;
    int64_t want;
  };
  for (const Case& c : {
           Case{"", 0},
           Case{R"(,"pushBatch":1000)", 1000},
           Case{R"(,"PUSHBATCH":7)", 7},
           Case{R"(,"pushBatch":0)", 0},
           Case{R"(,"pushBatch":-3)", 0},
           Case{R"(,"pushBatch":2.5)", 0},
           Case{R"(,"pushBatch":"9")", 0},
           Case{R"(,"pushBatch":null)", 0},
           Case{R"(,"pushBatch":{"n":1})", 0},
       }) {
    SCOPED_TRACE(c.member);
    loginResp r;
    EXPECT_FALSE(FromJson(std::string(R"({"token":"t")") + c.member + "}", r));
    EXPECT_EQ(r.Token, "t");
    EXPECT_EQ(r.PushBatch, c.want);
  }
}

}  // namespace
}  // namespace vault

namespace vault {
namespace {

// The vault file is read without keeping the tree of its version list; the
// outcome must be what reading the whole tree gives.
TEST(ReadVaultFile, MatchesTreeReading) {
  struct Case {
    const char* text;
    size_t versions;  // 99: nullopt
    bool wantErr;
  };
  for (const Case& c : {
           Case{R"({"versions":[{"n":1},{"n":2}]})", 2, false},
           Case{R"({"VERSIONS":[{"n":1}]})", 1, false},
           Case{R"({"versions":[{"n":1}],"versions":[]})", 0, false},
           Case{R"({"versions":[{"n":1}],"versions":null})", 99, false},
           Case{R"({"versions":null,"versions":[{"n":1}]})", 1, false},
           Case{R"({"versions":null})", 99, false},
           Case{R"({"header":{"versions":[1]},"versions":[null]})", 1, false},
           Case{R"({"versions":[{"n":"x"}]})", 0, true},
           Case{R"({"versions":[1]})", 0, true},
           Case{R"({"versions":5})", 0, true},
           Case{R"({"versions":[{"n":1}]} x)", 0, true},
           Case{R"({"versions":[{"n":1}])", 0, true},
       }) {
    SCOPED_TRACE(c.text);
    file streamed;
    Error err = ReadVaultFile(c.text, streamed);
    file whole;
    Error wholeErr = FromJson(c.text, whole);
    EXPECT_EQ(static_cast<bool>(err), c.wantErr);
    EXPECT_EQ(static_cast<bool>(wholeErr), c.wantErr);
    if (c.wantErr) continue;
    if (c.versions == 99) {
      EXPECT_FALSE(streamed.Versions.has_value());
    } else {
      ASSERT_TRUE(streamed.Versions.has_value());
      EXPECT_EQ(streamed.Versions->size(), c.versions);
    }
    EXPECT_EQ(ToJson(streamed), ToJson(whole));
  }
}

}  // namespace
}  // namespace vault
