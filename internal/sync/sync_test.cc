/*
 * Checks the sync client end to end against an in-process fake server, plus its escaping, query
 * and request helpers on their own. The SyncTest fixture gives a test one server and two devices
 * of one account; a test edits vaults, calls Sync, then compares the counts, the requests the
 * server saw, the list in memory and the file on disk. Failures and races are staged through the
 * fake: a hook answers or alters single requests, and a canned pull reply replaces the server's
 * own listing until it is reset. The order of the steps matters, since the context keeps its
 * session token and the vault its cursor from one sync to the next.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/base/encoding.h"
#include "internal/port/disk_file.h"
#include "internal/sync/account.h"
#include "internal/sync/fake_server.h"
#include "internal/sync/sync.h"
#include "internal/sync/sync_internal.h"
#include "internal/vault/testutil.h"
#include "internal/vault/vault.h"
#include "internal/vault/vault_access_internal.h"

namespace vault {
namespace {

using testing::FakeServer;
using testing::kFakeBase;
using testing::ReadFile;
using testing::TempDir;

// The address the tests' vaults are registered under; it is also the key of the account in the
// fake server.
constexpr const char* kEmail = "me@example.com";
// Starts with a space because it is appended as it stands to the call's error. That error already
// ends in "401 " when the body is empty, so the full message has two spaces before the bracket.
constexpr const char* kHint =
    " (if the master password was changed on another device, run 'ks login' "
    "here)";

TEST(QueryEscape, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {
           // The unreserved characters stay as they are. A literal plus has to become %2B, as a
           // bare one in a query stands for a space.
           Case{"AZaz09-._~", "AZaz09-._~"},
           Case{"a+b c@x.org", "a%2Bb+c%40x.org"},
           Case{"12:00+02:00", "12%3A00%2B02%3A00"},
           Case{"/?&=#%", "%2F%3F%26%3D%23%25"},
           Case{"\xc3\xa9", "%C3%A9"},  // é, byte by byte
           Case{"\x01\x7f\xff", "%01%7F%FF"},
           Case{"", ""},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QueryEscape(c.in), c.want);
  }
}

// The offset and the fraction must survive the subtraction, and the date must roll back when the
// minute crosses midnight.
TEST(PullQuery, SixtySecondsBeforeTheCursorInItsOwnOffset) {
  struct Case {
    const char* cursor;
    const char* want;
  };
  for (const Case& c : {
           // 12:00:30.5 less 60 seconds is 11:59:30.5, still at +02:00. In the third case 00:00:30
           // falls back to 23:59:30 of the day before, and in the last one .100 is written as .1.
           Case{"2024-05-01T12:00:30.5+02:00",
                "?after=2024-05-01T11%3A59%3A30.5%2B02%3A00"},
           Case{"2024-05-01T12:01:00Z", "?after=2024-05-01T12%3A00%3A00Z"},
           Case{"2024-05-01T00:00:30.123456789-05:30",
                "?after=2024-04-30T23%3A59%3A30.123456789-05%3A30"},
           Case{"2024-05-01T00:00:59.100Z",
                "?after=2024-04-30T23%3A59%3A59.1Z"},
       }) {
    SCOPED_TRACE(c.cursor);
    Result<Time> t = Time::Parse(c.cursor);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(PullQuery(*t), c.want);
  }
  // With a zero cursor there is nothing to ask after, so the request carries no query and lists
  // the whole account.
  EXPECT_EQ(PullQuery(Time()), "");
}

// Two devices of one account on the fake server: A registered it, B joins.
class SyncTest : public ::testing::Test {
 protected:
  // Registers the account but leaves no session token behind, so the first sync after it still has
  // to log in.
  Vault makeA() {
    Vault v = testing::NewVault(dirA, "master", std::string(kFakeBase));
    EXPECT_FALSE(Register(v, ctx, ""));
    return v;
  }
  // Join also brings in what the server holds at that moment, so B starts level with the versions
  // A has pushed by then. Tests that need a vault without versions use Import instead.
  Vault joinB(const VaultOptions& options = {}) {
    VaultAndError j = Join(ctx, dirB.file("vault.json"), kFakeBase, kEmail,
                           "master", testing::kFakeKdfFloor, options);
    EXPECT_FALSE(j.err) << j.err.message();
    EXPECT_TRUE(j.vault.has_value());
    return std::move(*j.vault);
  }
  static Item item(const std::string& name, const std::string& pw,
                   bool deleted = false) {
    Item it;
    it.Name = name;
    it.Password = SecretString(pw);
    it.Deleted = deleted;
    return it;
  }
  // An empty id makes a new entry, and the returned id is then used to add further versions to it.
  // A failed Put is reported here and gives back an empty id.
  static std::string put(Vault& v, const std::string& id, const Item& it) {
    Result<Vault::PutResult> r = v.Put(id, it);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r->id : "";
  }
  // Passwords of an entry's versions in ascending number, "-" for a
  // deletion marker.
  static std::vector<std::string> passwords(const Vault& v,
                                            const std::string& id) {
    // Reads through History, which decrypts, so a matching result also shows that re-appended
    // versions were sealed properly for their new numbers.
    Result<std::vector<Entry>> h = v.History(id);
    EXPECT_TRUE(h.ok());
    std::vector<std::string> out;
    if (!h.ok()) return out;
    for (const Entry& e : *h) {
      out.emplace_back(e.Deleted ? "-" : e.Password.Reveal());
    }
    return out;
  }
  // Needs a vault that holds a version: Versions is an optional and stays unset until the first
  // one is stored. The result refers to the live list, so a test that compares before and after a
  // sync must take a copy.
  static const std::vector<Version>& list(const Vault& v) {
    return *v.doc().Versions;
  }
  SyncCounts sync(Vault& v) { return Sync(v, ctx); }
  // Writes versions in the compact form used on the wire, for canned pull replies as well as for
  // the expected body of a batch push.
  static std::string jsonList(const std::vector<Version>& vs) {
    json::Writer w = json::Writer::Compact();
    w.BeginArray();
    for (const Version& v : vs) WriteJson(w, v);
    w.EndArray();
    return w.Take();
  }
  // Looks up what the server holds in one slot, that is one entry id and number; nullptr means the
  // server has nothing there. The pointer leads into fake.stored.
  const Version* storedAt(const std::string& id, int64_t n) const {
    for (const Version& v : fake.stored) {
      if (v.EntryID == id && v.N == n) return &v;
    }
    return nullptr;
  }

  FakeServer fake;
  TempDir dirA, dirB;
  // Built from fake, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  Context ctx = fake.context();
};

// The vault is made without a server. The refusal must come before any request and before any
// write, hence the checks on the request log and the file's bytes.
TEST_F(SyncTest, LocalOnlyVaultRefusesWithoutAnyTraffic) {
  Vault v = testing::NewVault(dirA);
  put(v, "", item("x", "1"));
  const std::string before = ReadFile(v.path());
  SyncCounts got = sync(v);
  EXPECT_EQ(got.err.message(), "local-only vault: nothing to sync");
  EXPECT_EQ(got.pushed, 0);
  EXPECT_EQ(got.pulled, 0);
  EXPECT_TRUE(fake.requests.empty());
  EXPECT_EQ(ReadFile(v.path()), before);
}

TEST_F(SyncTest, PushSendsOneVersionPerRequestInWireForm) {
  Vault a = makeA();
  const std::string id = put(a, "", item("github", "pw1"));
  put(a, id, item("github", "pw2"));
  // Drops what came before, so that index 0 below is this sync's login.
  fake.requests.clear();
  SyncCounts got = sync(a);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.pushed, 2);
  EXPECT_EQ(got.pulled, 0);

  // One login, one pull and one PUT for each of the two versions.
  ASSERT_EQ(fake.requests.size(), 4u);
  const HttpRequest& login = fake.requests[0];
  EXPECT_EQ(login.url, "http://fake.test/v1/login");
  EXPECT_EQ(login.token, "");
  EXPECT_EQ(*login.body, "{\"auth\":\"" + Base64Encode(a.Auth().Reveal()) +
                             "\",\"email\":\"me@example.com\"}");
  const HttpRequest& pull = fake.requests[1];
  EXPECT_EQ(pull.method, "GET");
  EXPECT_EQ(pull.url, "http://fake.test/v1/versions");  // zero cursor: no query
  EXPECT_FALSE(pull.body.has_value());
  EXPECT_EQ(pull.token, "tok1");
  // The loop index is the version number less one: the first PUT carries number 1 and the second
  // number 2. Both carry the zero server time, as the server is the one to set it.
  for (int i = 0; i < 2; ++i) {
    const HttpRequest& push = fake.requests[2 + i];
    EXPECT_EQ(push.method, "PUT");
    EXPECT_EQ(push.token, "tok1");
    const std::string prefix = "{\"entryId\":\"" + id +
                               "\",\"n\":" + std::to_string(i + 1) +
                               ",\"blob\":\"";
    EXPECT_TRUE(push.body->starts_with(prefix)) << *push.body;
    EXPECT_TRUE(
        push.body->ends_with("\",\"serverTime\":\"0001-01-01T00:00:00Z\"}"))
        << *push.body;
  }
  // The server times are kept, in memory and in the file.
  Result<Vault> onDisk = read(a.path());
  ASSERT_TRUE(onDisk.ok());
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(list(a)[i].ServerTime.Format(),
              fake.stored[i].ServerTime.Format());
    EXPECT_EQ(list(*onDisk)[i].ServerTime.Format(),
              fake.stored[i].ServerTime.Format());
  }
  // The pull came before the pushes and listed nothing, and a push does not move the cursor, so it
  // is still zero after two acknowledged versions.
  EXPECT_EQ(onDisk->doc().Cursor.Format(), "0001-01-01T00:00:00Z");
}

TEST_F(SyncTest, FirstSyncPullsEverythingAndLaterOnesAskAfterTheCursor) {
  Vault a = makeA();
  put(a, "", item("one", "1"));
  put(a, "", item("two", "2"));
  ASSERT_FALSE(sync(a).err);  // stored at ...21.25 and ...22.25

  // Import builds B from the header alone, with no versions and a zero cursor. A joined vault
  // would already hold both versions and leave nothing to pull.
  Result<Vault> b =
      Import(dirB.file("vault.json"), "master", kFakeBase, a.doc().Header);
  ASSERT_TRUE(b.ok());
  fake.requests.clear();
  SyncCounts got = sync(*b);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.pushed, 0);
  EXPECT_EQ(got.pulled, 2);
  EXPECT_EQ(fake.requestsTo("GET", "/v1/versions")[0].url,
            "http://fake.test/v1/versions");
  // The cursor takes the newest listed server time, here that of the second version.
  EXPECT_EQ(b->doc().Cursor.Format(), "2023-11-14T22:13:22.25Z");

  // The overlap lists both again: nothing changes.
  fake.requests.clear();
  got = sync(*b);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.pushed, 0);
  EXPECT_EQ(got.pulled, 0);
  // 22:13:22.25 less 60 seconds is 22:12:22.25. Both versions, stored at 22:13:21.25 and
  // 22:13:22.25, lie after it and are listed again, yet neither counts as pulled.
  EXPECT_EQ(fake.requestsTo("GET", "/v1/versions")[0].url,
            "http://fake.test/v1/versions?after=2023-11-14T22%3A12%3A22.25Z");
  EXPECT_EQ(list(*b).size(), 2u);
}

// The core conflict rule: both devices fill slot 2 while apart, and whoever pushed first keeps it.
TEST_F(SyncTest, ServerCopyWinsTheSlotAndTheLocalEditMovesUp) {
  Vault a = makeA();
  const std::string id = put(a, "", item("github", "v1"));
  ASSERT_FALSE(sync(a).err);
  Vault b = joinB();
  put(a, id, item("github", "from-a"));
  ASSERT_FALSE(sync(a).err);
  // B has seen just v1, so its edit takes number 2, the slot that A's edit already holds on the
  // server.
  put(b, id, item("github", "from-b"));  // offline edit of the same slot

  SyncCounts got = sync(b);
  ASSERT_FALSE(got.err) << got.err.message();
  // One version comes in, from-a at number 2, and one goes out, from-b under its new number 3.
  EXPECT_EQ(got.pulled, 1);
  EXPECT_EQ(got.pushed, 1);
  const std::vector<std::string> want = {"v1", "from-a", "from-b"};
  EXPECT_EQ(passwords(b, id), want);
  ASSERT_NE(storedAt(id, 3), nullptr);
  // The edit is sealed again when it moves, so the server's copy of slot 3 must equal B's new
  // blob, while slot 2 holds A's blob on both sides.
  EXPECT_EQ(storedAt(id, 3)->Blob, list(b)[2].Blob);
  EXPECT_EQ(storedAt(id, 2)->Blob, list(b)[1].Blob);

  got = sync(a);
  ASSERT_FALSE(got.err);
  // A fetches the moved edit as an ordinary new version, after which both devices have the same
  // history.
  EXPECT_EQ(got.pulled, 1);
  EXPECT_EQ(passwords(a, id), want);
  // B's saved file has it all too.
  Result<Vault> onDisk = Open(b.path(), "master");
  ASSERT_TRUE(onDisk.ok());
  EXPECT_EQ(passwords(*onDisk, id), want);
}

// The parameter tells whether the pull reply lists the two contested slots in reverse.
class DisplacedOrder : public SyncTest,
                       public ::testing::WithParamInterface<bool> {};

TEST_P(DisplacedOrder, ReappendsInTheOrderOfTheReply) {
  const bool reversed = GetParam();
  Vault a = makeA();
  const std::string id = put(a, "", item("e", "1"));
  put(a, id, item("e", "2"));
  ASSERT_FALSE(sync(a).err);
  Vault b = joinB();
  put(a, id, item("e", "a3"));
  put(a, id, item("e", "a4"));
  ASSERT_FALSE(sync(a).err);
  put(b, id, item("e", "b3"));
  put(b, id, item("e", "b4"));

  // Taken from the server's store, so the canned reply carries genuine blobs and server times and
  // differs from a real listing just in its order.
  std::vector<Version> listed = {*storedAt(id, 3), *storedAt(id, 4)};
  if (reversed) std::swap(listed[0], listed[1]);
  fake.pullReply = jsonList(listed);
  SyncCounts got = sync(b);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.pulled, 2);
  EXPECT_EQ(got.pushed, 2);
  // Edits move up as their slots are met. In ascending order b3 goes to 5 and b4 to 6; reversed,
  // slot 4 is met first, so b4 gets 5 and b3 gets 6. A's versions keep 3 and 4 either way.
  const std::vector<std::string> want =
      reversed ? std::vector<std::string>{"1", "2", "a3", "a4", "b4", "b3"}
               : std::vector<std::string>{"1", "2", "a3", "a4", "b3", "b4"};
  EXPECT_EQ(passwords(b, id), want);
  EXPECT_NE(storedAt(id, 6), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Sync, DisplacedOrder, ::testing::Bool());

// Once a version has a server time its slot is settled, and a different blob listed for that slot
// must change neither its blob nor its time.
TEST_F(SyncTest, AcknowledgedVersionIsNeverReplaced) {
  Vault a = makeA();
  const std::string id = put(a, "", item("e", "mine"));
  put(a, "", item("f", "x"));
  ASSERT_FALSE(sync(a).err);
  const Version mine = list(a)[0];

  Version rival = mine;
  rival.Blob = list(a)[1].Blob;  // another blob under the same slot
  // This instant is 2027-01-15 08:00 UTC, which reads 10:00 at the offset of two hours. It is
  // later than the times of the stored versions, so it moves the cursor even though the blob is
  // not taken.
  rival.ServerTime = Time::FromUnix(1'800'000'000, 0, 2 * 3600);
  fake.pullReply = jsonList({rival});
  SyncCounts got = sync(a);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.pulled, 0);
  EXPECT_EQ(got.pushed, 0);
  ASSERT_EQ(list(a).size(), 2u);
  EXPECT_EQ(list(a)[0].Blob, mine.Blob);
  EXPECT_EQ(list(a)[0].ServerTime.Format(), mine.ServerTime.Format());
  EXPECT_EQ(passwords(a, id), std::vector<std::string>{"mine"});
  // The cursor still advances, keeping the listed offset.
  EXPECT_EQ(a.doc().Cursor.Format(), "2027-01-15T10:00:00+02:00");
  // Returns to the server's own listing. The cursor stays where the rival put it, so the next pull
  // asks from 09:59:00, still at +02:00.
  fake.pullReply.reset();
  fake.requests.clear();
  ASSERT_FALSE(sync(a).err);
  EXPECT_EQ(
      fake.requestsTo("GET", "/v1/versions")[0].url,
      "http://fake.test/v1/versions?after=2027-01-15T09%3A59%3A00%2B02%3A00");
}

TEST_F(SyncTest, LostPushReplyAdoptsTheServerTimeWithoutPushingAgain) {
  Vault a = makeA();
  const std::string id = put(a, "", item("e", "1"));
  // Steps in for PUTs alone; login and pull fall through to the fake server's normal handling.
  fake.hook =
      [this](const HttpRequest& r) -> std::optional<Result<HttpResponse>> {
    if (r.method != "PUT") return std::nullopt;
    Version v;
    EXPECT_FALSE(FromJson(*r.body, v));
    fake.store(v);  // it reached the server; the reply is lost
    return Result<HttpResponse>(
        TransportError(r.method, r.url, "connection reset by peer"));
  };
  SyncCounts got = sync(a);
  // A transport failure names the method as "Put" with the address in quotes, unlike a refusal
  // with a status, which reads "PUT" and leaves the address bare.
  EXPECT_EQ(got.err.message(),
            "push " + id +
                " v1 (run sync again to resolve): Put "
                "\"http://fake.test/v1/versions\": connection reset by peer");
  EXPECT_EQ(got.pushed, 0);
  // Without a reply the client cannot know that the version arrived, so it stays marked as not
  // acknowledged.
  EXPECT_TRUE(list(a)[0].ServerTime.IsZero());

  fake.hook = nullptr;
  fake.requests.clear();
  got = sync(a);
  ASSERT_FALSE(got.err);
  // The pull runs before the pushes and lists the very blob the vault holds. The vault takes over
  // its server time, so nothing is left to push, and a version it already had does not count as
  // pulled.
  EXPECT_EQ(got.pushed, 0);
  EXPECT_EQ(got.pulled, 0);
  EXPECT_TRUE(fake.requestsTo("PUT", "/v1/versions").empty());
  EXPECT_EQ(list(a)[0].ServerTime.Format(), fake.stored[0].ServerTime.Format());
  EXPECT_EQ(fake.stored.size(), 1u);
}

TEST_F(SyncTest, PushFailureHalfwayKeepsEarlierTimesAndNextSyncFinishes) {
  Vault a = makeA();
  put(a, "", item("one", "1"));
  const std::string second = put(a, "", item("two", "2"));
  put(a, "", item("three", "3"));
  int puts = 0;
  fake.hook =
      [&puts](const HttpRequest& r) -> std::optional<Result<HttpResponse>> {
    // The method is tested first, so just PUTs are counted: the first goes through and the second
    // gets the 500.
    if (r.method == "PUT" && ++puts == 2)
      return Result<HttpResponse>(HttpResponse{500, "boom\n"});
    return std::nullopt;
  };
  SyncCounts got = sync(a);
  EXPECT_EQ(got.err.message(), "push " + second +
                                   " v1 (run sync again to resolve): PUT "
                                   "http://fake.test/v1/versions: 500 boom");
  // Pushing one by one stops at the first failure, so the third version was not acknowledged
  // either.
  EXPECT_EQ(got.pushed, 1);
  EXPECT_EQ(got.pulled, 0);
  // read needs no master password: server times are stored in the clear beside the sealed blobs,
  // so the saved progress can be checked directly.
  Result<Vault> onDisk = read(a.path());
  ASSERT_TRUE(onDisk.ok());
  EXPECT_FALSE(list(*onDisk)[0].ServerTime.IsZero());
  EXPECT_TRUE(list(*onDisk)[1].ServerTime.IsZero());
  EXPECT_TRUE(list(*onDisk)[2].ServerTime.IsZero());

  fake.hook = nullptr;
  got = sync(a);
  ASSERT_FALSE(got.err);
  // The sync resumes with the two versions still lacking a server time. The first is not sent
  // again, so the server ends up with three.
  EXPECT_EQ(got.pushed, 2);
  EXPECT_EQ(fake.stored.size(), 3u);
}

TEST_F(SyncTest, OfferedBatchesPushInOrderUpToTheirSize) {
  // The fake server now offers to take up to two versions in one request.
  fake.pushBatch = 2;
  Vault a = makeA();
  const std::string id = put(a, "", item("github", "pw1"));
  ASSERT_FALSE(sync(a).err);  // version 1 acknowledged: not sent again
  put(a, id, item("github", "pw2"));
  put(a, "", item("mail", "m"));
  put(a, id, item("github", "pw3"));
  fake.requests.clear();
  SyncCounts got = sync(a);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.pushed, 3);
  EXPECT_TRUE(fake.requestsTo("PUT", "/v1/versions").empty());
  const std::vector<HttpRequest> batches =
      fake.requestsTo("POST", "/v1/versions/batch");
  // Three versions await a push, at list indices 1 to 3. With two to a batch that makes one
  // request of two and one of a single version, and no PUT.
  ASSERT_EQ(batches.size(), 2u);
  // In wire form and list order, as they were before the server answered.
  auto unsent = [&a](size_t i) {
    // By now the list holds the server's times, so the copy has its time set back to zero to match
    // what was sent.
    Version v = list(a)[i];
    v.ServerTime = Time();
    return v;
  };
  EXPECT_EQ(*batches[0].body, jsonList({unsent(1), unsent(2)}));
  EXPECT_EQ(*batches[1].body, jsonList({unsent(3)}));
  EXPECT_EQ(batches[0].token, "tok1");  // kept from the first sync
  ASSERT_EQ(fake.stored.size(), 4u);
  Result<Vault> onDisk = read(a.path());
  ASSERT_TRUE(onDisk.ok());
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(fake.stored[i].N, list(a)[i].N);
    EXPECT_EQ(fake.stored[i].EntryID, list(a)[i].EntryID);
    EXPECT_EQ(list(*onDisk)[i].ServerTime.Format(),
              fake.stored[i].ServerTime.Format());
  }
}

TEST_F(SyncTest, RefusalInABatchKeepsWhatTheBatchStored) {
  fake.pushBatch = 10;
  Vault a = makeA();
  put(a, "", item("one", "1"));
  const std::string second = put(a, "", item("two", "2"));
  put(a, "", item("three", "3"));
  // Another device's blob already holds the second version's slot.
  Version other = list(a)[1];
  // Sealed with the vault's own key and the label of this very slot, so the rival decrypts like a
  // real edit from another device. The last step of the test relies on that when the pull finally
  // delivers it.
  other.Blob = SealNonce(a.VaultKey().Reveal(), RandomBytes(24),
                         ToJson(item("two", "theirs")).Reveal(),
                         versionLabel(second, 1));
  fake.store(other);
  // Hides the rival from the pull. Otherwise the merge would move the local edit first and the
  // push would meet no conflict.
  fake.pullReply = "[]";
  SyncCounts got = sync(a);
  EXPECT_EQ(got.err.message(),
            "push " + second +
                " v1 (run sync again to resolve): POST "
                "http://fake.test/v1/versions/batch: 409 version exists with "
                "another blob");
  // One refusal does not undo its batch: versions one and three are stored and keep their server
  // times, and the second alone stays unacknowledged.
  EXPECT_EQ(got.pushed, 2);
  Result<Vault> onDisk = read(a.path());
  ASSERT_TRUE(onDisk.ok());
  EXPECT_FALSE(list(*onDisk)[0].ServerTime.IsZero());
  EXPECT_TRUE(list(*onDisk)[1].ServerTime.IsZero());
  EXPECT_FALSE(list(*onDisk)[2].ServerTime.IsZero());

  // A failed batch request is reported for its first version.
  put(a, "", item("four", "4"));
  fake.hook = [](const HttpRequest& r) -> std::optional<Result<HttpResponse>> {
    if (r.url.ends_with("/batch"))
      return Result<HttpResponse>(HttpResponse{500, "boom"});
    return std::nullopt;
  };
  got = sync(a);
  // The refused version is now the first one still to be pushed, ahead of the new entry, so the
  // failed request is reported under its name.
  EXPECT_EQ(got.err.message(), "push " + second +
                                   " v1 (run sync again to resolve): POST "
                                   "http://fake.test/v1/versions/batch: 500 "
                                   "boom");
  EXPECT_EQ(got.pushed, 0);

  // Once the pull hands the slot to the other blob, the edit moves up and
  // everything is pushed.
  fake.hook = nullptr;
  // With the real listing back, the pull shows the rival in slot 1 and the merge can move the edit
  // to slot 2.
  fake.pullReply.reset();
  got = sync(a);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_NE(storedAt(second, 2), nullptr);
  // The moved edit and the entry added in between.
  EXPECT_EQ(got.pushed, 2);
}

// Moving an edit means opening it and sealing it again, and the deletion flag has to survive that,
// or the entry would come back to life.
TEST_F(SyncTest, DisplacedDeletionMarkerStaysADeletionMarker) {
  Vault a = makeA();
  const std::string id = put(a, "", item("e", "1"));
  ASSERT_FALSE(sync(a).err);
  Vault b = joinB();
  put(a, id, item("e", "2"));
  ASSERT_FALSE(sync(a).err);
  // Made while B knows just version 1, so the marker takes number 2, which A's edit already holds
  // on the server.
  put(b, id, item("e", "", true));
  ASSERT_FALSE(sync(b).err);
  EXPECT_EQ(passwords(b, id), (std::vector<std::string>{"1", "2", "-"}));
  Result<std::vector<Entry>> trash = b.latest(true);
  ASSERT_TRUE(trash.ok());
  ASSERT_EQ(trash->size(), 1u);
  // The marker was displaced from 2 to 3. It is still the newest version, so the entry stays
  // deleted.
  EXPECT_EQ((*trash)[0].N, 3);
}

TEST_F(SyncTest, SameSlotListedTwiceIsStoredOnce) {
  Vault a = makeA();
  put(a, "", item("e", "1"));
  put(a, "", item("f", "2"));
  ASSERT_FALSE(sync(a).err);
  Result<Vault> b =
      Import(dirB.file("vault.json"), "master", kFakeBase, a.doc().Header);
  ASSERT_TRUE(b.ok());
  Version first = fake.stored[0];
  Version rival = first;
  rival.Blob = fake.stored[1].Blob;
  // The second listing of the slot is once an exact repeat and once a different blob; in both
  // rounds the one listed first must stay.
  for (const Version& second : {first, rival}) {
    SCOPED_TRACE(second.Blob == first.Blob ? "equal blobs" : "different blobs");
    // Empties the list again for the second round, which would otherwise find the slot already
    // filled and pull nothing.
    VaultInternal::doc(*b).Versions.reset();
    fake.pullReply = jsonList({first, second});
    SyncCounts got = sync(*b);
    ASSERT_FALSE(got.err);
    EXPECT_EQ(got.pulled, 1);
    ASSERT_EQ(list(*b).size(), 1u);
    EXPECT_EQ(list(*b)[0].Blob, first.Blob);
  }
}

TEST_F(SyncTest, EmptyReplyStillPushesAndSaves) {
  // A server may write an empty list as an array or as null, and white space within it must not
  // matter.
  for (const char* reply : {"[]", "null", " [ ] "}) {
    SCOPED_TRACE(reply);
    TempDir dir;
    // Each round registers the same address in a new vault, so the account of the round before has
    // to go first.
    fake.accounts.clear();
    Vault a = testing::NewVault(dir, "master", std::string(kFakeBase));
    ASSERT_FALSE(Register(a, ctx, ""));
    put(a, "", item("e", "1"));
    // With the file gone, its presence after the sync proves that the sync saved.
    std::filesystem::remove(a.path());
    fake.pullReply = reply;
    SyncCounts got = sync(a);
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.pushed, 1);
    EXPECT_EQ(got.pulled, 0);
    EXPECT_TRUE(std::filesystem::exists(a.path()));
  }
}

// The file's inode (its file index on Windows): a save replaces the file by
// a new one.
uint64_t inodeOf(const std::string& path) {
  Result<std::optional<FileIdentity>> st = StatFile(path);
  EXPECT_TRUE(st.ok() && st->has_value());
  // Zero stands for a file that is missing or could not be examined; the expectation above has
  // then already failed the test.
  return st.ok() && *st ? (*st)->inode : 0;
}

TEST_F(SyncTest, SyncThatChangesNothingWritesNothing) {
  Vault a = makeA();
  put(a, "", item("e", "1"));
  // It takes two syncs to settle: the pull of the first one comes before its push, so the pushed
  // version moves the cursor in the second one.
  ASSERT_FALSE(sync(a).err);  // pushes
  ASSERT_FALSE(sync(a).err);  // moves the cursor to the pushed version
  Vault b = joinB();
  const std::string bytes = ReadFile(a.path());
  const uint64_t inode = inodeOf(a.path());
  // Listed again within the overlap with the same blob and time, and then
  // not listed at all: nothing to take, push or move.
  for (const char* reply : {"", "[]"}) {
    SCOPED_TRACE(reply);
    if (*reply) fake.pullReply = reply;
    SyncCounts got = sync(a);
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.pushed + got.pulled, 0);
    // The bytes alone would not show a needless save of the same content; a changed inode does.
    EXPECT_EQ(inodeOf(a.path()), inode);
    EXPECT_EQ(ReadFile(a.path()), bytes);
  }
  // Anything taken is saved: B's version, and the cursor it moves.
  fake.pullReply.reset();
  put(b, "", item("f", "2"));
  ASSERT_FALSE(sync(b).err);
  ASSERT_EQ(sync(a).pulled, 1);
  EXPECT_NE(inodeOf(a.path()), inode);
  EXPECT_NE(ReadFile(a.path()), bytes);
  Result<Vault> onDisk = read(a.path());
  ASSERT_TRUE(onDisk.ok());
  EXPECT_EQ(list(*onDisk).size(), 2u);
  // B's version is the newest one listed, so its server time becomes the saved cursor.
  EXPECT_EQ(onDisk->doc().Cursor.Format(),
            list(*onDisk)[1].ServerTime.Format());
}

// A vault without versions writes null, not an empty array, and a pull that brings nothing must
// not turn one into the other.
TEST_F(SyncTest, EmptyReplyKeepsAVaultWithoutVersionsNull) {
  Vault a = makeA();
  fake.pullReply = "null";
  ASSERT_FALSE(sync(a).err);
  EXPECT_FALSE(a.doc().Versions.has_value());
  EXPECT_NE(ReadFile(a.path()).find("\"versions\": null"), std::string::npos);
}

TEST_F(SyncTest, UndecryptableDisplacedVersionChangesNothing) {
  Vault a = makeA();
  put(a, "", item("e", "1"));
  // A second copy, opened before the damage, keeps the genuine version from which the reply is
  // built.
  Result<Vault> other = Open(a.path(), "master");
  ASSERT_TRUE(other.ok());
  // A damaged local unpushed version in the contested slot.
  (*VaultInternal::doc(a).Versions)[0].Blob = std::string(60, 'x');
  // Puts the damaged blob on disk too, so that memory and file agree before the sync.
  ASSERT_FALSE(a.Save());
  const std::string before = ReadFile(a.path());

  // The server lists a fresh entry first (which would be appended), then a
  // rival for the damaged slot.
  Version fresh = list(*other)[0];
  fresh.EntryID = "aaaaaaaaaaaaaaaaaaaaaaaa";
  fresh.ServerTime = Time::FromUnix(1'700'000'100, 0);
  Version rival = list(*other)[0];
  rival.ServerTime = Time::FromUnix(1'700'000'200, 0);
  fake.pullReply = jsonList({fresh, rival});

  SyncCounts got = sync(a);
  // Re-appending the displaced edit requires decrypting it first. As that fails, the whole merge
  // is dropped, along with what the reply listed before the rival.
  EXPECT_TRUE(Is(got.err, kDecryptionFailed)) << got.err.message();
  EXPECT_EQ(got.pushed, 0);
  EXPECT_EQ(got.pulled, 0);
  EXPECT_EQ(ReadFile(a.path()), before);
  ASSERT_EQ(list(a).size(), 1u);  // memory untouched as well
  EXPECT_EQ(*list(a)[0].Blob, std::string(60, 'x'));
  // A cursor that had moved would make later pulls skip versions that were not taken.
  EXPECT_TRUE(a.doc().Cursor.IsZero());
  EXPECT_TRUE(fake.requestsTo("PUT", "/v1/versions").empty());
}

// Nothing may be written when a sync fails before the merge, whether in the login, the pull or the
// reading of the reply.
TEST_F(SyncTest, LoginAndPullFailuresLeaveTheFileAlone) {
  Vault a = makeA();
  put(a, "", item("e", "1"));
  const std::string before = ReadFile(a.path());
  struct Case {
    std::string path;
    int status;
    const char* body;
    std::string want;
  };
  // The login cases have to come first: once a sync has logged in, its token is kept in ctx and
  // later syncs send no login that could fail.
  for (const Case& c : {
           Case{"/v1/login", 401, "",
                std::string("POST http://fake.test/v1/login: 401 ") + kHint},
           Case{"/v1/login", 500, " down ",
                "POST http://fake.test/v1/login: 500 down"},
           Case{"/v1/versions", 503, "busy",
                "GET http://fake.test/v1/versions: 503 busy"},
           Case{"/v1/versions", 200, "{\"not\":\"a list\"}", ""},
       }) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.status));
    fake.hook =
        [&c](const HttpRequest& r) -> std::optional<Result<HttpResponse>> {
      if (FakeServer::pathOf(r.url) == c.path)
        return Result<HttpResponse>(HttpResponse{c.status, c.body});
      return std::nullopt;
    };
    SyncCounts got = sync(a);
    ASSERT_TRUE(got.err);
    // For the malformed list just the presence of an error is required; the JSON reader's wording
    // is not fixed here.
    if (!c.want.empty()) {
      EXPECT_EQ(got.err.message(), c.want);
    }
    EXPECT_EQ(got.pushed, 0);
    EXPECT_EQ(got.pulled, 0);
    EXPECT_EQ(ReadFile(a.path()), before);
  }
}

TEST_F(SyncTest, OutdatedAuthKeyGetsTheLoginHint) {
  Vault a = makeA();
  // Changes the key on the server's side, as a new master password set on another device would;
  // the vault still sends the old one.
  fake.accounts[kEmail].auth = "changed elsewhere";
  Result<SecretBytes> tok = token(a, ctx);
  ASSERT_FALSE(tok.ok());
  EXPECT_EQ(tok.error().message(),
            std::string("POST http://fake.test/v1/login: 401 ") + kHint);
  // The call's error stays reachable as the cause.
  ASSERT_NE(tok.error().cause(), nullptr);
  // The hint is wrapped around the call's error instead of replacing it, so the cause has the
  // plain message.
  EXPECT_EQ(tok.error().cause()->message(),
            "POST http://fake.test/v1/login: 401 ");
}

// A process that syncs again and again (the agent, the tool server) logs
// in once, and again only when the server refuses the token it kept.
TEST_F(SyncTest, KeepsItsTokenUntilTheServerRefusesIt) {
  Vault a = makeA();
  // Turns the logged requests into lines of method, path and token, then clears the log so that
  // the next check sees just its own traffic. The path leaves out the query, and a login line ends
  // in a space as it carries no token.
  auto exchanges = [this] {
    std::vector<std::string> out;
    for (const HttpRequest& r : fake.requests) {
      out.push_back(r.method + " " + FakeServer::pathOf(r.url) + " " + r.token);
    }
    fake.requests.clear();
    return out;
  };
  using Seen = std::vector<std::string>;
  fake.requests.clear();
  ASSERT_FALSE(sync(a).err);
  EXPECT_EQ(exchanges(), (Seen{"POST /v1/login ", "GET /v1/versions tok1"}));
  put(a, "", item("e", "1"));
  ASSERT_FALSE(sync(a).err);
  EXPECT_EQ(exchanges(),
            (Seen{"GET /v1/versions tok1", "PUT /v1/versions tok1"}));

  // Expired before a pull, and before a push of a later sync: the refused
  // request is sent once more after a new login.
  fake.ExpireTokens();
  ASSERT_FALSE(sync(a).err);
  EXPECT_EQ(exchanges(), (Seen{"GET /v1/versions tok1", "POST /v1/login ",
                               "GET /v1/versions tok2"}));
  put(a, "", item("f", "2"));
  bool expired = false;
  // Expires the tokens as the first PUT arrives and then lets the server handle it, so the refusal
  // is the server's own. The flag lets the repeated PUT through.
  fake.hook = [&](const HttpRequest& r) -> std::optional<Result<HttpResponse>> {
    if (r.method == "PUT" && !expired) {
      expired = true;
      fake.ExpireTokens();
    }
    return std::nullopt;
  };
  SyncCounts got = sync(a);
  ASSERT_FALSE(got.err) << got.err.message();
  // The version was sent twice but counts once, since the first attempt was refused.
  EXPECT_EQ(got.pushed, 1);
  EXPECT_EQ(exchanges(), (Seen{"GET /v1/versions tok2", "PUT /v1/versions tok2",
                               "POST /v1/login ", "PUT /v1/versions tok3"}));
  fake.hook = nullptr;

  // A master password changed elsewhere: the kept token is revoked and the
  // new login refused, with the hint; nothing is kept for the next sync.
  fake.accounts[kEmail].auth = "changed elsewhere";
  fake.ExpireTokens();
  got = sync(a);
  EXPECT_EQ(got.err.message(),
            std::string("POST http://fake.test/v1/login: 401 ") + kHint);
  EXPECT_EQ(exchanges(), (Seen{"GET /v1/versions tok3", "POST /v1/login "}));
  // The refused token was dropped, so this sync starts with a login instead of trying tok3 again.
  EXPECT_TRUE(sync(a).err);
  EXPECT_EQ(exchanges(), (Seen{"POST /v1/login "}));
}

// A token fresh from this sync's login is not second-guessed: its refusal
// ends the sync rather than logging in again and again.
TEST_F(SyncTest, AFreshTokenRefusedEndsTheSync) {
  Vault a = makeA();
  fake.hook = [](const HttpRequest& r) -> std::optional<Result<HttpResponse>> {
    if (r.method == "GET") return Result<HttpResponse>(HttpResponse{401, "no"});
    return std::nullopt;
  };
  fake.requests.clear();
  SyncCounts got = sync(a);
  // The message has no login hint: the login itself succeeded, and it was the pull that was
  // refused.
  EXPECT_EQ(got.err.message(), "GET http://fake.test/v1/versions: 401 no");
  // One login and one pull, with no second round.
  EXPECT_EQ(fake.requests.size(), 2u);
}

TEST_F(SyncTest, ListedVersionWithoutServerTimeIsPushedBack) {
  Vault a = makeA();
  Result<Vault> other = Open(a.path(), "master");
  ASSERT_TRUE(other.ok());
  // Makes a version that vault a does not hold and the server has not seen, still without a server
  // time.
  Result<Vault::PutResult> made = other->append("", item("e", "1"));
  ASSERT_TRUE(made.ok());
  fake.pullReply = jsonList({list(*other)[0]});  // zero server time
  SyncCounts got = sync(a);
  ASSERT_FALSE(got.err);
  // The same version counts on both sides: it is new to the vault, and its zero server time marks
  // it as not acknowledged, so the push phase sends it in the same sync.
  EXPECT_EQ(got.pulled, 1);
  EXPECT_EQ(got.pushed, 1);
  EXPECT_FALSE(list(a)[0].ServerTime.IsZero());
}

// The call layer's rules, through the fake transport.
TEST(Call, StatusAndDecodeRules) {
  FakeServer fake;
  struct Case {
    int status;
    const char* body;
    bool withReply;
    int wantStatus;
    std::string wantErr;  // "" no error, "*" any error
  };
  // From 300 up the status decides and the body is not decoded, even when a reply record is given.
  // Below 300 an unreadable body matters just when a reply is wanted, so 204 with no body passes
  // without one and fails with one. Text after the JSON value is an error as well.
  const Case cases[] = {
      Case{401, "", true, 401, "POST http://fake.test/v1/x: 401 "},
      Case{500, "\xc2\xa0 boom\n\xe2\x80\x83", false, 500,
           "POST http://fake.test/v1/x: 500 boom"},
      Case{304, "", true, 304, "POST http://fake.test/v1/x: 304 "},
      Case{204, "", false, 204, ""},
      Case{204, "", true, 204, "*"},
      Case{200, "not json", false, 200, ""},
      Case{200, "not json", true, 200, "*"},
      Case{200, "{\"time\":3} x", true, 200, "*"},
      Case{201, "{\"time\":3}", true, 201, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    fake.hook =
        [&c](const HttpRequest&) -> std::optional<Result<HttpResponse>> {
      return Result<HttpResponse>(HttpResponse{c.status, c.body});
    };
    // Serves as a small record with a "time" field that the JSON reader can fill; its meaning
    // plays no part here.
    KDF reply;
    CallResult r =
        c.withReply ? call(fake.context(), "POST", FakeServer::url("/v1/x"), "",
                           std::string("{}"), &reply)
                    : callRaw(fake.context(), "POST", FakeServer::url("/v1/x"),
                              "", std::string("{}"), nullptr);
    EXPECT_EQ(r.status, c.wantStatus);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(r.err) << r.err.message();
    } else if (c.wantErr == "*") {
      EXPECT_TRUE(r.err);
    } else {
      EXPECT_EQ(r.err.message(), c.wantErr);
    }
  }
}

TEST(Call, TransportErrorPassesThroughWithStatusZero) {
  FakeServer fake;
  fake.hook = [](const HttpRequest& r) -> std::optional<Result<HttpResponse>> {
    return Result<HttpResponse>(TransportError(r.method, r.url, "no route"));
  };
  CallResult r = callRaw(fake.context(), "GET", FakeServer::url("/v1/versions"),
                         "t", std::nullopt, nullptr);
  // Status 0 sets a request that got no reply apart from one the server refused.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.message(), "Get \"http://fake.test/v1/versions\": no route");
}

TEST(Call, WithoutAClientFailsAsTheTransport) {
  // The background context names no HTTP client, and the failure takes the same form as a network
  // error, so callers need no separate case for it.
  CallResult r =
      callRaw(Context::Background(), "GET", FakeServer::url("/v1/versions"),
              "t", std::nullopt, nullptr);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.message(),
            "Get \"http://fake.test/v1/versions\": no HTTP client");
}

TEST_F(SyncTest, PulledVersionsThatDoNotDecryptAreNotStored) {
  Vault a = makeA();
  const std::string id = put(a, "", item("good", "1"));
  ASSERT_FALSE(sync(a).err);
  testing::WarningCapture warnings;
  // B joins before the bad versions are added, so it holds the genuine version 1 and meets the
  // others in its next pull.
  Vault b = joinB(warnings.into());
  const Version genuine = fake.stored.at(0);
  // A garbled blob in a new slot, and a genuine blob replayed under another
  // number (its associated data no longer matches).
  Version garbled = genuine;
  garbled.N = 2;
  std::string blob = *garbled.Blob;
  // Flipping a single bit is enough, because the cipher authenticates the blob.
  blob[blob.size() / 2] ^= 1;
  garbled.Blob = blob;
  Version moved = genuine;
  // Still number 1 but under a foreign entry, while the next copy keeps its entry and changes the
  // number. Both parts of the slot are bound to the blob.
  moved.EntryID = "0123456789abcdef01234567";
  Version renumbered = genuine;
  renumbered.N = 3;
  for (Version* v : {&garbled, &moved, &renumbered}) {
    // Gives the copies a time later than B's cursor, so that the pull lists them.
    v->ServerTime = Time::Now();
    fake.stored.push_back(*v);
  }
  SyncCounts got = sync(b);
  // Versions that do not decrypt are left out one by one with a warning, and the sync as a whole
  // still succeeds.
  EXPECT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.pulled, 0);
  EXPECT_EQ(list(b).size(), 1u);
  EXPECT_EQ(warnings.lines(),
            (std::vector<std::string>{
                "pulled version 2 of entry " + id +
                    " does not decrypt; not stored",
                "pulled version 1 of entry 0123456789abcdef01234567 does not "
                "decrypt; not stored",
                "pulled version 3 of entry " + id +
                    " does not decrypt; not stored",
            }));
  EXPECT_EQ(ReadFile(b.path()).find("0123456789abcdef01234567"),
            std::string::npos);
  EXPECT_EQ(passwords(b, id), std::vector<std::string>{"1"});
}

// A 200 alone does not acknowledge a push: the reply has to name the version that was sent and
// carry a server time.
TEST_F(SyncTest, APushReplyThatDoesNotNameTheVersionIsARefusal) {
  struct Case {
    const char* name;
    std::string body;
  };
  for (const Case& c : {
           Case{"empty object", "{}"},
           Case{"no server time", ""},
           Case{"another number", ""},
       }) {
    SCOPED_TRACE(c.name);
    // A separate server, directory and context for each round, so that no account, token or stored
    // version carries over.
    FakeServer server;
    TempDir dir;
    Context sctx = server.context();
    Vault v = testing::NewVault(dir, "master", std::string(kFakeBase));
    ASSERT_FALSE(Register(v, sctx, ""));
    const std::string id = put(v, "", item("x", "1"));
    const std::string name = c.name;
    server.hook = [&](const HttpRequest& req)
        -> std::optional<Result<HttpResponse>> {
      if (req.method != "PUT") return std::nullopt;
      // Read back from the request, so without further changes the reply names the right version
      // but still has its zero server time, which is the second case.
      Version echo;
      EXPECT_FALSE(FromJson(*req.body, echo));
      if (name == "empty object") return Result<HttpResponse>(HttpResponse{200, "{}"});
      if (name == "another number") {
        // The version sent has number 1, so a reply for number 7 must not count for it, even with
        // a valid time.
        echo.N = 7;
        echo.ServerTime = Time::Now();
      }
      return Result<HttpResponse>(HttpResponse{200, ToJson(echo)});
    };
    SyncCounts got = Sync(v, sctx);
    EXPECT_EQ(got.err.message(),
              "push " + id + " v1: the server did not acknowledge it");
    EXPECT_EQ(got.pushed, 0);
    // The version stays unacknowledged and so remains due for a later push.
    EXPECT_TRUE(list(v).at(0).ServerTime.IsZero());
  }
}

TEST_F(SyncTest, AFailedSaveOfAMergeTakesTheReappendedEditBack) {
  Vault a = makeA();
  const std::string id = put(a, "", item("e", "a1"));
  ASSERT_FALSE(sync(a).err);
  Vault b = joinB();
  put(a, id, item("e", "a2"));
  ASSERT_FALSE(sync(a).err);
  put(b, id, item("e", "b2"));  // displaced by a2, so re-appended as v3
  // A copy, since the sync works on the live list.
  const std::vector<Version> before = list(b);
  // The save after the merge fails: its lock file cannot be opened.
  const std::string lock = b.path() + ".lock";
  std::filesystem::remove(lock);
  // A directory in the place of the lock file makes opening it fail, which stops the save but not
  // the requests.
  std::filesystem::create_directory(lock);
  SyncCounts got = sync(b);
  // Clears the way so that the next sync can lock and save again.
  std::filesystem::remove(lock);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(list(b).size(), before.size());
  // The merge was undone in memory: a2 is gone again and b2 is back at number 2, matching the
  // file, which was not written.
  EXPECT_EQ(passwords(b, id), (std::vector<std::string>{"a1", "b2"}));
  // The edit is still unpushed and goes up in the next sync, once.
  ASSERT_FALSE(sync(b).err);
  // The same merge runs afresh and b2 moves to 3. Had the failed attempt left its re-appended copy
  // behind, b2 would show up twice.
  EXPECT_EQ(passwords(b, id), (std::vector<std::string>{"a1", "a2", "b2"}));
}

}  // namespace
}  // namespace vault
