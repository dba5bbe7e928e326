// The behaviour every Store backend shares, run on SQLite always and on
// PostgreSQL when KS_SERVER_TEST_PG is set (the test suite sets it inside a
// throwaway cluster made by pg_virtualenv; each test gets its own database).
#include "internal/server/store/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "internal/server/store/credentials.h"
#include "internal/server/store/server_time.h"
#include "internal/server/store/testutil.h"

namespace server {
namespace {

using vault::Version;

class StoreTest : public testing::TestWithParam<BackendKind> {
 protected:
  void SetUp() override {
    db_ = TestDatabase::Make(GetParam());
    if (db_ == nullptr) GTEST_SKIP() << TestDatabase::SkipReason(GetParam());
    store_ = Open();
    ASSERT_NE(store_, nullptr);
  }
  std::unique_ptr<Store> Open() {
    auto s = OpenStore(db_->url(), OpenMode::kShared);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(*s) : nullptr;
  }
  int64_t NewAccount(std::string_view email) {
    EXPECT_TRUE(Ok(store_->CreateAccount(
        {std::string(email), "{}", CredentialHash("auth")}, std::nullopt)));
    auto a = store_->FindAccount(email);
    EXPECT_TRUE(a.ok());
    return a.ok() ? a->ID : 0;
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<Store> store_;
};

TEST_P(StoreTest, AccountsInvitesAndCredentials) {
  const server::NewAccount a{"me@example.com", R"({"email":"Me@example.com"})",
                             CredentialHash("auth")};
  // An unknown code is refused before the email is looked at.
  EXPECT_TRUE(vault::Is(store_->CreateAccount(a, CredentialHash("code")),
                        kCodeRejected));
  ASSERT_TRUE(Ok(store_->AddInvite(CredentialHash("code"))));
  ASSERT_TRUE(Ok(store_->CreateAccount(a, CredentialHash("code"))));
  // The code is spent.
  EXPECT_TRUE(vault::Is(
      store_->CreateAccount({"other@x", "{}", "h"}, CredentialHash("code")),
      kCodeRejected));
  // A taken email spends no code.
  ASSERT_TRUE(Ok(store_->AddInvite(CredentialHash("second"))));
  EXPECT_TRUE(vault::Is(store_->CreateAccount(a, CredentialHash("second")),
                        kEmailTaken));
  EXPECT_TRUE(vault::Is(store_->CreateAccount(a, std::nullopt), kEmailTaken));
  EXPECT_TRUE(Ok(
      store_->CreateAccount({"other@x", "{}", "h"}, CredentialHash("second"))));

  auto found = store_->FindAccount("me@example.com");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->HeaderJson, a.HeaderJson);
  EXPECT_EQ(found->AuthHash, a.AuthHash);
  EXPECT_TRUE(vault::Is(store_->FindAccount("nobody@x").error(), kNotFound));
  // Bytes that are not UTF-8 are only looked up, never refused.
  EXPECT_TRUE(
      vault::Is(store_->FindAccount(std::string_view("\xff\x00@x", 4)).error(),
                kNotFound));

  ASSERT_TRUE(Ok(store_->AddToken(found->ID, CredentialHash("t1"), 0, 1000)));
  ASSERT_TRUE(Ok(store_->AddToken(found->ID, CredentialHash("t2"), 0, 5000)));
  auto t1 = store_->TokenAccount(CredentialHash("t1"), 999);
  ASSERT_TRUE(t1.ok());
  EXPECT_EQ(*t1, found->ID);
  EXPECT_TRUE(vault::Is(
      store_->TokenAccount(CredentialHash("t1"), 1000).error(), kNotFound));
  EXPECT_TRUE(vault::Is(store_->TokenAccount(CredentialHash("t3"), 0).error(),
                        kNotFound));

  ASSERT_TRUE(Ok(store_->ReplaceCredentials(found->ID, "{\"new\":1}",
                                            CredentialHash("new"))));
  EXPECT_TRUE(vault::Is(store_->TokenAccount(CredentialHash("t2"), 0).error(),
                        kNotFound));
  auto changed = store_->FindAccount("me@example.com");
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed->HeaderJson, "{\"new\":1}");
  EXPECT_EQ(changed->AuthHash, CredentialHash("new"));

  auto rows = store_->CountRows();
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->accounts, 2);
}

TEST_P(StoreTest, PushesKeepSlotsAndOrderTimes) {
  const int64_t acct = NewAccount("a@x");
  const int64_t other = NewAccount("b@x");
  const Micros now = 1'700'000'000'000'000;
  const Version v1 = TestVersion("e1", 1, 'a');
  const Version v2 = TestVersion("e1", 2, 'b');
  auto first = store_->PutVersions(acct, {v1, v2}, now);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].kind, PutOutcome::Kind::kStored);
  EXPECT_EQ((*first)[0].version.Blob, v1.Blob);
  const Micros t1 = MicrosFromTime((*first)[0].version.ServerTime);
  const Micros t2 = MicrosFromTime((*first)[1].version.ServerTime);
  EXPECT_EQ(t1, now);
  EXPECT_GT(t2, t1);

  // A retry is answered with the stored copy; another blob conflicts; the
  // same slot twice in one batch meets the first copy.
  const Version v3 = TestVersion("e2", 1, 'c');
  auto second = store_->PutVersions(
      acct, {v1, TestVersion("e1", 1, 'z'), v3, v3, TestVersion("e2", 1, 'y')},
      now);
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->size(), 5u);
  EXPECT_EQ((*second)[0].kind, PutOutcome::Kind::kAlreadyStored);
  EXPECT_EQ(MicrosFromTime((*second)[0].version.ServerTime), t1);
  EXPECT_EQ((*second)[1].kind, PutOutcome::Kind::kConflict);
  EXPECT_EQ((*second)[2].kind, PutOutcome::Kind::kStored);
  EXPECT_EQ((*second)[3].kind, PutOutcome::Kind::kAlreadyStored);
  EXPECT_EQ((*second)[4].kind, PutOutcome::Kind::kConflict);
  const Micros t3 = MicrosFromTime((*second)[2].version.ServerTime);
  EXPECT_GT(t3, t2);

  // The other account has its own slots and its own times.
  auto theirs = store_->PutVersions(other, {TestVersion("e1", 1, 'z')}, now);
  ASSERT_TRUE(theirs.ok());
  EXPECT_EQ((*theirs)[0].kind, PutOutcome::Kind::kStored);
  EXPECT_EQ(MicrosFromTime((*theirs)[0].version.ServerTime), now);

  auto all = store_->ListVersions(acct, std::nullopt, 1 << 20);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Blob, v1.Blob);
  EXPECT_TRUE((*all)[0].CreatedAt.Equal(v1.CreatedAt));
  EXPECT_EQ((*all)[2].EntryID, "e2");
  auto after = store_->ListVersions(acct, t1, 1 << 20);
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ(MicrosFromTime((*after)[0].ServerTime), t2);

  auto rows = store_->CountRows();
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->versions, 4);
}

TEST_P(StoreTest, PullIsCappedAtWholeVersions) {
  const int64_t acct = NewAccount("a@x");
  std::vector<Version> vs;
  for (int i = 1; i <= 5; ++i) vs.push_back(TestVersion("e", i, 'a' + i));
  auto put = store_->PutVersions(acct, vs, 1'000'001);
  ASSERT_TRUE(put.ok());
  const size_t one = vault::ToJson((*put)[0].version).size();
  struct Case {
    size_t cap;
    size_t want;
  };
  // The array's brackets take 2 bytes and each further version a comma;
  // one version is always listed so a pull moves on.
  for (const Case& c : {Case{1, 1}, Case{2 * one + 3, 2}, Case{2 * one + 2, 1},
                        Case{5 * one + 6, 5}, Case{1 << 20, 5}}) {
    SCOPED_TRACE(c.cap);
    auto got = store_->ListVersions(acct, std::nullopt, c.cap);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->size(), c.want);
    for (size_t i = 0; i < got->size(); ++i) EXPECT_EQ((*got)[i].N, i + 1);
  }
}

TEST_P(StoreTest, ConcurrentPushesGetDistinctIncreasingTimes) {
  const int64_t acct = NewAccount("a@x");
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 1; i <= kEach; ++i) {
        // One fixed clock: only the spacing rule keeps times apart.
        std::string id = "t";
        id += std::to_string(t);
        auto r = store_->PutVersions(acct, {TestVersion(id, i, 'x')},
                                     5'000'000);
        if (!r.ok() || (*r)[0].kind != PutOutcome::Kind::kStored) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  auto all = store_->ListVersions(acct, std::nullopt, 64 << 20);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), size_t{kThreads * kEach});
  for (size_t i = 1; i < all->size(); ++i) {
    EXPECT_LT(MicrosFromTime((*all)[i - 1].ServerTime),
              MicrosFromTime((*all)[i].ServerTime));
  }
}

TEST_P(StoreTest, RacingPushesOfOneSlotStoreOneBlob) {
  const int64_t acct = NewAccount("a@x");
  auto other = Open();  // a second store, as another instance would have
  for (int n = 1; n <= 20; ++n) {
    std::optional<Result<std::vector<PutOutcome>>> got[2];
    std::thread rival([&] {
      got[1] = other->PutVersions(acct, {TestVersion("e", n, 'b')}, 0);
    });
    got[0] = store_->PutVersions(acct, {TestVersion("e", n, 'a')}, 0);
    rival.join();
    ASSERT_TRUE(got[0]->ok()) << got[0]->error().message();
    ASSERT_TRUE(got[1]->ok()) << got[1]->error().message();
    std::multiset<PutOutcome::Kind> kinds = {(**got[0])[0].kind,
                                             (**got[1])[0].kind};
    EXPECT_EQ(kinds,
              (std::multiset<PutOutcome::Kind>{PutOutcome::Kind::kStored,
                                               PutOutcome::Kind::kConflict}));
  }
}

TEST_P(StoreTest, FailedLoginsAreCountedInTheirWindow) {
  const std::string k1 = CredentialHash("k1");
  const std::string k2 = CredentialHash("k2");
  ASSERT_TRUE(Ok(store_->AddFailures({k1, k2}, 100, 0)));
  ASSERT_TRUE(Ok(store_->AddFailures({k1}, 200, 0)));
  auto c = store_->CountFailures(k1, 100);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->count, 2);
  EXPECT_EQ(c->oldest, 100);
  EXPECT_EQ(store_->CountFailures(k1, 101)->count, 1);
  EXPECT_EQ(store_->CountFailures(k2, 0)->count, 1);
  EXPECT_EQ(store_->CountFailures(CredentialHash("k3"), 0)->count, 0);
  // Old failures are forgotten as new ones come in.
  ASSERT_TRUE(Ok(store_->AddFailures({k2}, 300, 150)));
  EXPECT_EQ(store_->CountFailures(k1, 0)->count, 1);
  EXPECT_EQ(store_->CountFailures(k2, 0)->count, 1);
}

TEST_P(StoreTest, DecoySecretLastsWithTheDatabase) {
  auto first = store_->DecoySecret();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->size(), 32u);
  store_.reset();
  store_ = Open();
  ASSERT_NE(store_, nullptr);
  EXPECT_EQ(*store_->DecoySecret(), *first);
  EXPECT_TRUE(Ok(store_->Ping()));
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest,
                         testing::Values(BackendKind::kSqlite,
                                         BackendKind::kPostgres),
                         [](const auto& info) {
                           return std::string(BackendName(info.param));
                         });

// SQLite alone: the lock against a second serve, and the backup.
TEST(SqliteStore, SecondServeIsRefusedAndBackupCopies) {
  auto db = TestDatabase::Make(BackendKind::kSqlite);
  auto serving = OpenStore(db->url(), OpenMode::kServe);
  ASSERT_TRUE(serving.ok()) << serving.error().message();
  auto second = OpenStore(db->url(), OpenMode::kServe);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(vault::Is(second.error(), kDatabaseBusy));
  // invite and backup run beside a serve.
  auto shared = OpenStore(db->url(), OpenMode::kShared);
  ASSERT_TRUE(shared.ok());
  ASSERT_TRUE(Ok((*shared)->CreateAccount({"a@x", "{}", "h"}, std::nullopt)));
  auto acct = (*serving)->FindAccount("a@x");
  ASSERT_TRUE(acct.ok());
  ASSERT_TRUE(
      (*serving)->PutVersions(acct->ID, {TestVersion("e", 1, 'q')}, 1).ok());

  const std::string copy = db->dir() + "/copy.db";
  ASSERT_TRUE(Ok(BackupSqlite(db->path(), copy)));
  EXPECT_EQ(
      std::filesystem::status(copy).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto restored = OpenStore("sqlite:" + copy, OpenMode::kServe);
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ((*restored)->CountRows()->versions, 1);
  EXPECT_EQ(*(*restored)->DecoySecret(), *(*serving)->DecoySecret());
  serving->reset();
  EXPECT_TRUE(OpenStore(db->url(), OpenMode::kServe).ok());
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A backup replaces its file whole or not at all, and leaves nothing else
// in the directory either way.
TEST(SqliteStore, BackupReplacesTheCopyOrLeavesIt) {
  auto db = TestDatabase::Make(BackendKind::kSqlite);
  auto out = TestDatabase::Make(BackendKind::kSqlite);  // for its directory
  {
    auto s = OpenStore(db->url(), OpenMode::kShared);
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_TRUE(Ok((*s)->CreateAccount({"a@x", "{}", "h"}, std::nullopt)));
  }
  const std::string copy = out->dir() + "/copy.db";
  std::ofstream(copy, std::ios::binary) << "the previous copy";
  // A name a fixed temporary name would take: not the backup's to touch.
  std::ofstream(copy + ".tmp", std::ios::binary) << "another's";
  const std::vector<std::string> before = {"copy.db", "copy.db.tmp"};
  const std::string notADatabase = db->dir() + "/garbage.db";
  std::ofstream(notADatabase, std::ios::binary) << std::string(4096, 'x');

  for (const std::string& source : {notADatabase, db->dir() + "/missing.db"}) {
    SCOPED_TRACE(source);
    EXPECT_TRUE(BackupSqlite(source, copy));
    EXPECT_EQ(readFile(copy), "the previous copy");
    EXPECT_EQ(namesIn(out->dir()), before);
  }

  ASSERT_TRUE(Ok(BackupSqlite(db->path(), copy)));
  EXPECT_EQ(namesIn(out->dir()), before);
  EXPECT_EQ(readFile(copy + ".tmp"), "another's");
  auto restored = OpenStore("sqlite:" + copy, OpenMode::kShared);
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  EXPECT_EQ((*restored)->CountRows()->accounts, 1);
}

}  // namespace
}  // namespace server
