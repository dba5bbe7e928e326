#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/base/encoding.h"
#include "internal/sync/account.h"
#include "internal/sync/fake_server.h"
#include "internal/sync/sync.h"
#include "internal/vault/testutil.h"
#include "internal/vault/vault.h"

namespace vault {
namespace {

using testing::FakeServer;
using testing::kFakeBase;
using testing::ReadFile;
using testing::TempDir;

constexpr const char* kEmail = "me@example.com";

class AccountTest : public ::testing::Test {
 protected:
  Vault makeA(const std::string& server = std::string(kFakeBase)) {
    Vault v = testing::NewVault(dirA, "master", server);
    EXPECT_FALSE(Register(v, ctx, ""));
    return v;
  }
  std::string pathB() const { return dirB.file("vault.json"); }
  Vault joinB() {
    VaultAndError j =
        Join(ctx, pathB(), kFakeBase, kEmail, "master", testing::kFakeKdfFloor);
    EXPECT_FALSE(j.err) << j.err.message();
    return std::move(*j.vault);
  }
  static std::string put(Vault& v, const std::string& id,
                         const std::string& pw) {
    Item it;
    it.Name = "entry";
    it.Password = SecretString(pw);
    Result<Vault::PutResult> r = v.Put(id, it);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->id : "";
  }
  static std::string b64(const SecretBytes& key) {
    return Base64Encode(key.Reveal());
  }
  static std::string b64(const LockedBytes& key) {
    return Base64Encode(key.Reveal());
  }

  FakeServer fake;
  TempDir dirA, dirB;
  Context ctx = fake.context();
};

TEST_F(AccountTest, RegisterSendsAuthCodeAndHeaderInKeyOrder) {
  for (const char* code : {"", "C 1+x"}) {
    SCOPED_TRACE(code);
    fake.accounts.clear();
    TempDir dir;
    Vault v = testing::NewVault(dir, "master", std::string(kFakeBase));
    fake.requests.clear();
    ASSERT_FALSE(Register(v, ctx, code));
    ASSERT_EQ(fake.requests.size(), 1u);
    const HttpRequest& r = fake.requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url, "http://fake.test/v1/register");
    EXPECT_EQ(r.token, "");
    EXPECT_EQ(*r.body, "{\"auth\":\"" + b64(v.Auth()) + "\",\"code\":\"" +
                           code + "\",\"header\":" + ToJson(v.doc().Header) +
                           "}");
    EXPECT_EQ(fake.accounts[kEmail].auth, b64(v.Auth()));
  }
}

TEST_F(AccountTest, RefusedRegistrationChangesNothing) {
  Vault v = testing::NewVault(dirA, "master", std::string(kFakeBase));
  const std::string before = ReadFile(v.path());
  fake.hook = [](const HttpRequest&) -> std::optional<Result<HttpResponse>> {
    return Result<HttpResponse>(HttpResponse{403, "bad registration code\n"});
  };
  EXPECT_EQ(Register(v, ctx, "x").message(),
            "POST http://fake.test/v1/register: 403 bad registration code");
  EXPECT_EQ(ReadFile(v.path()), before);
}

TEST_F(AccountTest, AttachMovesALocalVaultOntoTheServerInBatches) {
  Vault v = testing::NewVault(dirA);
  for (const char* pw : {"a", "b", "c"}) put(v, "", pw);
  const std::string id = put(v, "", "d");
  put(v, id, "e");
  fake.pushBatch = 2;
  SyncCounts got = Attach(v, ctx, kFakeBase, "code");
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.pushed, 5);
  EXPECT_EQ(fake.stored.size(), 5u);
  EXPECT_EQ(fake.accounts[kEmail].auth, b64(v.Auth()));
  EXPECT_EQ(fake.requests[0].url, "http://fake.test/v1/register");
  size_t batches = 0;
  for (const HttpRequest& r : fake.requests) {
    batches += r.url == "http://fake.test/v1/versions/batch";
  }
  EXPECT_EQ(batches, 3u);
  // Saved tied to the server: the device goes on as if made with init.
  Result<Vault> again = Open(v.path(), "master");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Server(), kFakeBase);
  SyncCounts next = Sync(*again, ctx);
  EXPECT_FALSE(next.err);
  EXPECT_EQ(next.pushed, 0);
}

TEST_F(AccountTest, AttachRefusalsChangeNothing) {
  Vault tied = makeA();
  fake.requests.clear();
  EXPECT_EQ(Attach(tied, ctx, kFakeBase, "").err.message(),
            "the vault is already tied to http://fake.test");
  EXPECT_EQ(Attach(tied, ctx, "https://u:p@x.test", "").err.message(),
            "the vault is already tied to http://fake.test");
  EXPECT_TRUE(fake.requests.empty());

  Vault local = testing::NewVault(dirB);
  put(local, "", "pw");
  const std::string before = ReadFile(local.path());
  EXPECT_TRUE(Attach(local, ctx, "https://u:p@x.test", "")
                  .err.message()
                  .starts_with("the server URL holds a user name"));
  fake.hook = [](const HttpRequest&) -> std::optional<Result<HttpResponse>> {
    return Result<HttpResponse>(HttpResponse{403, "bad registration code\n"});
  };
  EXPECT_EQ(Attach(local, ctx, kFakeBase, "x").err.message(),
            "registration failed: POST http://fake.test/v1/register: 403 bad "
            "registration code");
  EXPECT_EQ(local.Server(), "");
  EXPECT_EQ(ReadFile(local.path()), before);
}

TEST_F(AccountTest, LoginEscapesTheEmailAndSendsItUnchanged) {
  const std::string email = "a+b c@x.org";
  TempDir dir;
  Result<Vault> v = Create(dir.file("vault.json"), email, "pw", kFakeBase,
                           testing::kCheapKdf);
  ASSERT_TRUE(v.ok());
  ASSERT_FALSE(Register(*v, ctx, ""));
  fake.requests.clear();
  Result<LoginResult> got =
      login(ctx, kFakeBase, email, "pw", testing::kFakeKdfFloor);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(b64(got->auth), b64(v->Auth()));
  EXPECT_EQ(got->resp.Header.Email, email);
  EXPECT_EQ(got->resp.Token, "tok1");
  ASSERT_EQ(fake.requests.size(), 2u);
  EXPECT_EQ(fake.requests[0].method, "GET");
  EXPECT_EQ(fake.requests[0].url,
            "http://fake.test/v1/prelogin?email=a%2Bb+c%40x.org");
  EXPECT_EQ(fake.requests[0].token, "");
  EXPECT_EQ(*fake.requests[1].body,
            "{\"auth\":\"" + b64(v->Auth()) + "\",\"email\":\"a+b c@x.org\"}");
  EXPECT_EQ(fake.requests[1].token, "");
}

TEST_F(AccountTest, LoginRefusesParametersArgon2idCannotRun) {
  makeA();
  for (auto spoil : std::vector<void (*)(KDF&)>{
           [](KDF& k) { k.Time = 0; },
           [](KDF& k) { k.Threads = 256; },  // low 8 bits are 0
       }) {
    KDF good = fake.accounts[kEmail].header.KDF;
    spoil(fake.accounts[kEmail].header.KDF);
    fake.requests.clear();
    Result<LoginResult> got =
        login(ctx, kFakeBase, kEmail, "master", testing::kFakeKdfFloor);
    EXPECT_FALSE(got.ok());
    EXPECT_TRUE(fake.requestsTo("POST", "/v1/login").empty());
    fake.accounts[kEmail].header.KDF = good;
  }
}

// Without a floor of their own, the account operations hold a server to
// the shipped one: the fake server's cheap parameters are refused before
// anything is derived or sent, and nothing is written.
TEST_F(AccountTest, ServersAreHeldToTheShippedFloor) {
  Vault a = makeA();
  const std::string refused =
      "key-derivation parameters out of range (time 1, memory 64 KiB, lanes "
      "1)";
  fake.requests.clear();
  Result<LoginResult> in = login(ctx, kFakeBase, kEmail, "master");
  ASSERT_FALSE(in.ok());
  EXPECT_EQ(in.error().message(), refused);
  VaultAndError j = Join(ctx, pathB(), kFakeBase, kEmail, "master");
  EXPECT_EQ(j.err.message(), refused);
  EXPECT_FALSE(std::filesystem::exists(pathB()));
  const std::string before = ReadFile(a.path());
  VaultAndError r = Relogin(ctx, a.path(), kFakeBase, kEmail, "master");
  EXPECT_EQ(r.err.message(), refused);
  EXPECT_EQ(ReadFile(a.path()), before);
  EXPECT_TRUE(fake.requestsTo("POST", "/v1/login").empty());
}

TEST_F(AccountTest, JoinPullsTheAccountIntoANewFile) {
  Vault a = makeA();
  const std::string id = put(a, "", "secret");
  ASSERT_FALSE(Sync(a, ctx).err);
  Vault b = joinB();
  EXPECT_TRUE(std::filesystem::exists(pathB()));
  EXPECT_EQ(b.Server(), kFakeBase);
  EXPECT_EQ(ToJson(b.doc().Header), ToJson(a.doc().Header));
  Result<Entry> e = b.find(id, false);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->Password, "secret");
}

TEST_F(AccountTest, JoinFailuresWriteNoFile) {
  makeA();
  VaultAndError j =
      Join(ctx, pathB(), kFakeBase, kEmail, "wrong", testing::kFakeKdfFloor);
  EXPECT_FALSE(j.vault.has_value());
  EXPECT_EQ(j.err.message(), "POST http://fake.test/v1/login: 401 ");
  EXPECT_FALSE(std::filesystem::exists(pathB()));

  j = Join(ctx, pathB(), kFakeBase, "nobody@example.com", "master",
           testing::kFakeKdfFloor);
  EXPECT_EQ(j.err.message(),
            "GET http://fake.test/v1/prelogin?email=nobody%40example.com: 404 "
            "no such account");
  EXPECT_FALSE(std::filesystem::exists(pathB()));
}

TEST_F(AccountTest, JoinReturnsTheVaultWhenTheFinalSyncFails) {
  makeA();
  fake.hook = [](const HttpRequest& r) -> std::optional<Result<HttpResponse>> {
    if (r.method == "GET" && r.url.find("/v1/versions") != std::string::npos) {
      return Result<HttpResponse>(HttpResponse{500, "down"});
    }
    return std::nullopt;
  };
  VaultAndError j =
      Join(ctx, pathB(), kFakeBase, kEmail, "master", testing::kFakeKdfFloor);
  EXPECT_EQ(j.err.message(), "GET http://fake.test/v1/versions: 500 down");
  ASSERT_TRUE(j.vault.has_value());
  EXPECT_TRUE(std::filesystem::exists(pathB()));
}

TEST_F(AccountTest, ReloginRefusesOtherFilesWithoutSendingAnything) {
  Vault a = makeA();
  TempDir local;
  Vault l = testing::NewVault(local);
  const std::string aBefore = ReadFile(a.path());
  fake.requests.clear();

  VaultAndError r = Relogin(ctx, l.path(), kFakeBase, kEmail, "master",
                            testing::kFakeKdfFloor);
  EXPECT_EQ(r.err.message(),
            l.path() + " is a local-only vault; nothing to log in to");

  struct Case {
    const char* server;
    const char* email;
  };
  for (const Case& c :
       {Case{"http://other.test", kEmail}, Case{"https://fake.test", kEmail},
        Case{"http://fake.test/sub", kEmail},
        Case{"http://fake.test", "you@example.com"}}) {
    SCOPED_TRACE(std::string(c.server) + " " + c.email);
    r = Relogin(ctx, a.path(), c.server, c.email, "master",
                testing::kFakeKdfFloor);
    EXPECT_FALSE(r.vault.has_value());
    EXPECT_EQ(r.err.message(),
              a.path() + " belongs to me@example.com at http://fake.test");
  }
  r = Relogin(ctx, dirB.file("missing.json"), kFakeBase, kEmail, "master",
              testing::kFakeKdfFloor);
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(fake.requests.empty());
  EXPECT_EQ(ReadFile(a.path()), aBefore);
}

TEST_F(AccountTest,
       ReloginAcceptsTrailingSlashesAndEmailCaseAndUsesStoredForms) {
  Vault a = makeA();
  // Stored with a trailing slash: the requests keep it.
  TempDir dir;
  Result<Vault> slashed = Import(dir.file("vault.json"), "master",
                                 "http://fake.test/", a.doc().Header);
  ASSERT_TRUE(slashed.ok());
  fake.requests.clear();
  VaultAndError r =
      Relogin(ctx, slashed->path(), "http://fake.test", "  ME@Example.COM\t",
              "master", testing::kFakeKdfFloor);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(fake.requests[0].url,
            "http://fake.test//v1/prelogin?email=me%40example.com");

  r = Relogin(ctx, a.path(), "http://fake.test///", "Me@example.com", "master",
              testing::kFakeKdfFloor);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.vault->Server(), "http://fake.test");
}

TEST_F(AccountTest, ReloginFollowsAPasswordChangeAndKeepsLocalEdits) {
  Vault a = makeA();
  put(a, "", "one");
  ASSERT_FALSE(Sync(a, ctx).err);
  Vault b = joinB();
  const std::string mine = put(b, "", "offline");  // not yet pushed
  const std::string both = put(a, "", "first");
  ASSERT_FALSE(Sync(a, ctx).err);
  ASSERT_FALSE(Sync(b, ctx).err);
  put(b, both, "b's offline edit");  // and A's below takes its slot
  put(a, both, "a's edit");
  ASSERT_FALSE(Sync(a, ctx).err);

  ASSERT_FALSE(ChangeMaster(a, ctx, "new master", testing::kCheapKdf));
  SyncCounts failed = Sync(b, ctx);
  EXPECT_EQ(failed.err.message(),
            "POST http://fake.test/v1/login: 401  (if the master password was "
            "changed on another device, run 'ks login' here)");

  VaultAndError r = Relogin(ctx, pathB(), kFakeBase, kEmail, "new master",
                            testing::kFakeKdfFloor);
  ASSERT_FALSE(r.err) << r.err.message();
  // The edit made on both sides is kept twice, and the login says so.
  ASSERT_EQ(r.conflicts.size(), 1u);
  EXPECT_EQ(r.conflicts[0].id, both);
  EXPECT_EQ(ToJson(r.vault->doc().Header), ToJson(a.doc().Header));
  bool pushed = false;
  for (const Version& v : fake.stored) pushed = pushed || v.EntryID == mine;
  EXPECT_TRUE(pushed);
  EXPECT_TRUE(Open(pathB(), "new master").ok());
  EXPECT_FALSE(Open(pathB(), "master").ok());
  ASSERT_FALSE(Sync(a, ctx).err);
  EXPECT_TRUE(a.find(mine, false).ok());
}

TEST_F(AccountTest, ReloginWithAnotherVaultKeyLeavesTheFileAlone) {
  makeA();
  Vault b = joinB();
  put(b, "", "sealed under the first key");
  const std::string before = ReadFile(pathB());
  // The account now holds another vault key under the same email.
  TempDir other;
  Vault c = testing::NewVault(other, "master", std::string(kFakeBase));
  fake.accounts[kEmail] = {c.doc().Header, b64(c.Auth())};

  VaultAndError r = Relogin(ctx, pathB(), kFakeBase, kEmail, "master",
                            testing::kFakeKdfFloor);
  EXPECT_FALSE(r.vault.has_value());
  EXPECT_EQ(
      r.err.message(),
      "local versions do not match this account's vault key (move " + pathB() +
          " aside and run a fresh 'ks login'): " + kDecryptionFailed.message());
  EXPECT_TRUE(Is(r.err, kDecryptionFailed));
  EXPECT_EQ(ReadFile(pathB()), before);

  // A file with no versions passes the check and takes the new header.
  std::filesystem::remove(pathB());
  Result<Vault> empty = Import(pathB(), "master", kFakeBase, b.doc().Header);
  ASSERT_TRUE(empty.ok());
  r = Relogin(ctx, pathB(), kFakeBase, kEmail, "master",
              testing::kFakeKdfFloor);
  ASSERT_FALSE(r.err) << r.err.message();
  Result<Vault> reread = read(pathB());
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(ToJson(reread->doc().Header), ToJson(c.doc().Header));
}

TEST_F(AccountTest, ChangeMasterOnALocalVaultTouchesOnlyTheHeader) {
  Vault v = testing::NewVault(dirA);
  const std::string id = put(v, "", "pw");
  const Header old = v.doc().Header;
  const std::string versionsBefore = ToJson(v.doc().Versions->at(0));
  const std::string authBefore = b64(v.Auth());

  ASSERT_FALSE(ChangeMaster(v, ctx, "new", testing::kCheapKdf));
  EXPECT_TRUE(fake.requests.empty());
  EXPECT_EQ(v.doc().Header.Email, old.Email);
  EXPECT_NE(v.doc().Header.KDF.Salt, old.KDF.Salt);
  EXPECT_NE(v.doc().Header.WrappedKey, old.WrappedKey);
  EXPECT_NE(b64(v.Auth()), authBefore);
  Result<Vault> reopened = Open(v.path(), "new");
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(ToJson(reopened->doc().Versions->at(0)), versionsBefore);
  EXPECT_EQ(reopened->find(id, false)->Password, "pw");
  EXPECT_FALSE(Open(v.path(), "master").ok());
  EXPECT_EQ(ReadFile(v.path()).find(b64(v.Auth())), std::string::npos);
}

TEST_F(AccountTest, ChangeMasterTellsTheServerFirst) {
  Vault a = makeA();
  const std::string oldAuth = b64(a.Auth());
  fake.requests.clear();
  ASSERT_FALSE(ChangeMaster(a, ctx, "new", testing::kCheapKdf));
  ASSERT_EQ(fake.requests.size(), 1u);
  const HttpRequest& r = fake.requests[0];
  EXPECT_EQ(r.url, "http://fake.test/v1/password");
  EXPECT_EQ(r.token, "");
  EXPECT_EQ(*r.body, "{\"auth\":\"" + b64(a.Auth()) +
                         "\",\"email\":\"me@example.com\",\"header\":" +
                         ToJson(a.doc().Header) + ",\"old\":\"" + oldAuth +
                         "\"}");
  EXPECT_EQ(fake.accounts[kEmail].auth, b64(a.Auth()));
  Result<Vault> reopened = Open(a.path(), "new");
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(b64(reopened->Auth()), b64(a.Auth()));
}

TEST_F(AccountTest, RefusedChangeMasterChangesNothing) {
  Vault a = makeA();
  const std::string before = ReadFile(a.path());
  const std::string header = ToJson(a.doc().Header);
  const std::string auth = b64(a.Auth());
  fake.hook = [](const HttpRequest&) -> std::optional<Result<HttpResponse>> {
    return Result<HttpResponse>(HttpResponse{401, "wrong password"});
  };
  EXPECT_EQ(ChangeMaster(a, ctx, "new", testing::kCheapKdf).message(),
            "POST http://fake.test/v1/password: 401 wrong password");
  EXPECT_EQ(ReadFile(a.path()), before);
  EXPECT_EQ(ToJson(a.doc().Header), header);
  EXPECT_EQ(b64(a.Auth()), auth);
}

// A server must not take a change that the file, read-only, then cannot.
TEST_F(AccountTest, AReadOnlyVaultIsRefusedBeforeTheServerHears) {
  namespace fs = std::filesystem;
  Vault tied = makeA();
  Vault local = testing::NewVault(dirB);
  for (const std::string& path : {tied.path(), local.path()}) {
    fs::permissions(path, fs::perms::owner_read, fs::perm_options::replace);
  }
  fake.requests.clear();
  EXPECT_TRUE(
      Is(ChangeMaster(tied, ctx, "new", testing::kCheapKdf), kReadOnlyVault));
  Error attached = Attach(local, ctx, kFakeBase, "").err;
  EXPECT_EQ(attached.message(), local.path() + ": vault file is read-only");
  EXPECT_TRUE(fake.requests.empty());
  EXPECT_EQ(local.Server(), "");
}

}  // namespace
}  // namespace vault
