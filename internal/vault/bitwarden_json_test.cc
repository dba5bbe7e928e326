#include "internal/vault/bitwarden_json.h"

#include <gtest/gtest.h>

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

TEST(ReadBitwardenJson, EveryItemTypeOfARealExport) {
  Result<ParsedExport> got = ReadBitwardenJson(fixture("bitwarden.json"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  const char* want[] = {
      R"({"name":"Mastodon","username":"ada@example.org","password":"t00t-t00t",)"
      R"("url":"https://mastodon.social/auth/sign_in","totp":"JBSWY3DPEHPK3PXP",)"
      R"("fields":[{"name":"URL 2","value":"https://mastodon.online","hidden":false},)"
      R"({"name":"Recovery code","value":"rc-9911","hidden":true},)"
      R"({"name":"Instance","value":"mastodon.social","hidden":false},)"
      R"({"name":"Verified","value":"true","hidden":false}],"tags":["Social"]})",
      R"({"name":"Wi-Fi at home","notes":"SSID: Lovelace-5G\nkey: analytical-engine"})",
      R"({"name":"Visa","notes":"Limit 2000","fields":[)"
      R"({"name":"Cardholder name","value":"Ada Lovelace","hidden":false},)"
      R"({"name":"Brand","value":"Visa","hidden":false},)"
      R"({"name":"Number","value":"4111111111111111","hidden":true},)"
      R"({"name":"Expiration month","value":"12","hidden":false},)"
      R"({"name":"Expiration year","value":"2029","hidden":false},)"
      R"({"name":"Security code","value":"737","hidden":true}],"tags":["Finance/Banks"]})",
      R"({"name":"Me","username":"countess","fields":[)"
      R"({"name":"Title","value":"Ms","hidden":false},)"
      R"({"name":"First name","value":"Ada","hidden":false},)"
      R"({"name":"Last name","value":"Lovelace","hidden":false},)"
      R"({"name":"Address 1","value":"12 St James's Square","hidden":false},)"
      R"({"name":"City / Town","value":"London","hidden":false},)"
      R"({"name":"Zip / Postal code","value":"SW1Y 4JH","hidden":false},)"
      R"({"name":"Country","value":"GB","hidden":false},)"
      R"({"name":"Email","value":"ada@example.org","hidden":false},)"
      R"({"name":"Passport number","value":"P1234567","hidden":true}]})",
      R"({"name":"Build server key","fields":[{"name":"Private key","value":)"
      R"("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n)"
      R"(-----END OPENSSH PRIVATE KEY-----\n","hidden":true},)"
      R"({"name":"Public key","value":"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIK ada@build",)"
      R"("hidden":false},{"name":"Fingerprint","value":"SHA256:q9mVt3x2Bv1yO0",)"
      R"("hidden":false}]})",
      R"({"name":"","username":"ada","url":"https://passkeys.example/login"})",
  };
  ASSERT_EQ(got->entries.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(got->entries[i].revisions.size(), 1u);
    EXPECT_EQ(ToJson(got->entries[i].revisions[0].item), want[i]);
  }
  EXPECT_EQ(got->entries[0].revisions[0].at.Format(),
            "2024-02-03T04:05:06.789Z");
  std::vector<std::pair<std::string, int64_t>> left;
  for (const LeftOut& l : got->leftOut) left.emplace_back(l.what, l.count);
  EXPECT_EQ(left, (std::vector<std::pair<std::string, int64_t>>{
                      {"linked fields", 1},
                      {"password history", 1},
                      {"items in the trash", 1},
                      {"passkeys", 1}}));
}

TEST(ReadBitwardenJson, OrganisationCollectionsBecomeTags) {
  Result<ParsedExport> got = ReadBitwardenJson(R"({"encrypted":false,
      "collections":[{"id":"c1","organizationId":"o","name":"Marketing"},
                     {"id":"c2","organizationId":"o","name":"Social"}],
      "items":[{"type":1,"name":"Twitter","collectionIds":["c2","c1","c9"],
                "login":{"username":"u","password":"p"}}]})");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->entries[0].revisions[0].item.Tags,
            (std::vector<std::string>{"Social", "Marketing"}));
}

TEST(ReadBitwardenJson, Errors) {
  struct Case {
    const char* text;
    const char* want;  // after "reading Bitwarden JSON: "
  };
  const Case cases[] = {
      {"[1]", "not a Bitwarden JSON export: no \"items\" list"},
      {R"({"folders":[]})", "not a Bitwarden JSON export: no \"items\" list"},
      {R"({"encrypted":true,"items":[]})",
       "the Bitwarden export is encrypted: export the vault as JSON without a "
       "password"},
      {R"({"folders":5,"items":[]})", "\"folders\" is not a list"},
      {R"({"folders":[{"id":1,"name":"x"}],"items":[]})",
       "\"folders\": an entry without a text id and name"},
      {R"({"items":[1]})", "item 1 is not an object"},
      {R"({"items":[{},{"name":{}}]})", "item 2: \"name\" is not text"},
      {R"({"items":[{"type":"x"}]})", "item 1: \"type\" is not a whole number"},
      {R"({"items":[{"type":1,"login":[]}]})",
       "item 1: \"login\" is not an object"},
      {R"({"items":[{"type":1,"login":{"uris":{}}}]})",
       "item 1: \"uris\" is not a list"},
      {R"({"items":[{"fields":[5]}]})",
       "item 1: \"fields\" is not a list of objects"},
      {R"({"items":[{"type":3,"card":{"number":[1]}}]})",
       "item 1: \"number\" is not text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<ParsedExport> got = ReadBitwardenJson(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              std::string("reading Bitwarden JSON: ") + c.want);
  }
  // The JSON reader's own errors come wrapped.
  Result<ParsedExport> cut = ReadBitwardenJson(R"({"items":[)");
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().message().starts_with("reading Bitwarden JSON: "));
}

}  // namespace
}  // namespace vault
