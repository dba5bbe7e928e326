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

#include "internal/base/encoding.h"
#include "internal/crypto/crypto.h"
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

  EXPECT_TRUE(store_->FindAccount("other@x").ok());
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

  EXPECT_EQ(store_->ListVersions(other, std::nullopt, 1 << 20)->size(), 1u);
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

TEST_P(StoreTest, LoginAttemptsAreCountedInTheirWindow) {
  const std::string k1 = CredentialHash("k1");
  const std::string k2 = CredentialHash("k2");
  struct Case {
    std::vector<std::string> keys;
    Micros now;
    std::vector<AttemptCount> want;
  };
  const Case cases[] = {
      {{k1, k2}, 100, {{1, 100}, {1, 100}}},
      {{k2, k1}, 150, {{2, 100}, {2, 100}}},
      // A window of 1000 ends at 1100: k1 starts afresh there.
      {{k1}, 1100, {{1, 1100}}},
      {{k2}, 1099, {{3, 100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    auto got = store_->CountAttempt(c.keys, c.now, 1000);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].count, c.want[i].count) << i;
      EXPECT_EQ((*got)[i].windowStart, c.want[i].windowStart) << i;
    }
  }
  // Given back, never below zero.
  ASSERT_TRUE(Ok(store_->ForgiveAttempt({k1, k2})));
  ASSERT_TRUE(Ok(store_->ForgiveAttempt({k1})));
  auto after = store_->CountAttempt({k1, k2}, 1099, 1000);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ((*after)[0].count, 1);
  EXPECT_EQ((*after)[1].count, 3);
}

// Attempts made at once, through two stores as two instances would, each
// get a count of their own: a limit of n lets exactly n through.
TEST_P(StoreTest, RacingLoginAttemptsGetDistinctCounts) {
  auto other = Open();
  ASSERT_NE(other, nullptr);
  const std::vector<std::string> keys = {CredentialHash("pair"),
                                         CredentialHash("address"),
                                         CredentialHash("email")};
  constexpr int kAttempts = 200;
  std::vector<int64_t> counts(kAttempts);
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kAttempts; ++t) {
    threads.emplace_back([&, t] {
      Store& s = t % 2 == 0 ? *store_ : *other;
      // The keys in another order every other time: no two wait in a circle.
      std::vector<std::string> mine = keys;
      if (t % 3 == 0) std::reverse(mine.begin(), mine.end());
      auto got = s.CountAttempt(mine, 5000, 1'000'000);
      if (!got.ok()) {
        ++errors;
        return;
      }
      counts[t] = (*got)[t % 3 == 0 ? 2 : 0].count;
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(errors, 0);
  std::sort(counts.begin(), counts.end());
  for (int i = 0; i < kAttempts; ++i) ASSERT_EQ(counts[i], i + 1);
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

// The schema as the first release made it on each backend (on SQLite with
// the folded email as TEXT), with what the servers of that release kept.
// Left exactly as it was: databases out there hold it.
constexpr std::string_view kFirstSqliteSchema = R"sql(
CREATE TABLE meta (name TEXT PRIMARY KEY, value BLOB NOT NULL);
CREATE TABLE accounts (
  id INTEGER PRIMARY KEY,
  email_fold TEXT NOT NULL UNIQUE,
  header TEXT NOT NULL,
  auth_hash BLOB NOT NULL,
  last_server_us INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE invites (code_hash BLOB PRIMARY KEY);
CREATE TABLE tokens (
  token_hash BLOB PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  expires_us INTEGER NOT NULL
);
CREATE INDEX tokens_by_account ON tokens (account_id);
CREATE TABLE versions (
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  entry_id TEXT NOT NULL,
  n INTEGER NOT NULL,
  blob BLOB NOT NULL,
  created_at TEXT NOT NULL,
  server_us INTEGER NOT NULL,
  json_size INTEGER NOT NULL,
  PRIMARY KEY (account_id, entry_id, n),
  UNIQUE (account_id, server_us)
);
CREATE TABLE login_failures (key BLOB NOT NULL, at_us INTEGER NOT NULL);
CREATE INDEX login_failures_by_key ON login_failures (key, at_us);
CREATE INDEX login_failures_by_time ON login_failures (at_us);
)sql";
constexpr std::string_view kFirstPostgresSchema = R"sql(
CREATE TABLE meta (name TEXT PRIMARY KEY, value BYTEA NOT NULL);
CREATE TABLE accounts (
  id BIGSERIAL PRIMARY KEY,
  email_fold BYTEA NOT NULL UNIQUE,
  header TEXT NOT NULL,
  auth_hash BYTEA NOT NULL,
  last_server_us BIGINT NOT NULL DEFAULT 0
);
CREATE TABLE invites (code_hash BYTEA PRIMARY KEY);
CREATE TABLE tokens (
  token_hash BYTEA PRIMARY KEY,
  account_id BIGINT NOT NULL REFERENCES accounts(id),
  expires_us BIGINT NOT NULL
);
CREATE INDEX tokens_by_account ON tokens (account_id);
CREATE TABLE versions (
  account_id BIGINT NOT NULL REFERENCES accounts(id),
  entry_id TEXT NOT NULL,
  n BIGINT NOT NULL,
  blob BYTEA NOT NULL,
  created_at TEXT NOT NULL,
  server_us BIGINT NOT NULL,
  json_size BIGINT NOT NULL,
  PRIMARY KEY (account_id, entry_id, n),
  UNIQUE (account_id, server_us)
);
CREATE TABLE login_failures (key BYTEA NOT NULL, at_us BIGINT NOT NULL);
CREATE INDEX login_failures_by_key ON login_failures (key, at_us);
CREATE INDEX login_failures_by_time ON login_failures (at_us);
)sql";

std::string bytesLiteral(BackendKind kind, std::string_view bytes) {
  const std::string hex = vault::HexEncode(bytes);
  return kind == BackendKind::kSqlite ? "X'" + hex + "'"
                                      : "'\\x" + hex + "'::bytea";
}

// A database at schema version 1 with one account (Me@Example.com, whose
// auth key is 32 bytes of "a"), a token ("abc"), an unspent invite ("")
// and one version.
std::string firstReleaseDatabase(BackendKind kind) {
  const bool sqlite = kind == BackendKind::kSqlite;
  auto b = [kind](std::string_view bytes) { return bytesLiteral(kind, bytes); };
  std::string sql(sqlite ? kFirstSqliteSchema : kFirstPostgresSchema);
  sql += "CREATE TABLE schema_version (version INTEGER NOT NULL);\n";
  sql += "INSERT INTO schema_version (version) VALUES (1);\n";
  sql += "INSERT INTO meta (name, value) VALUES ('decoy_secret', " +
         b(std::string(32, 'k')) + ");\n";
  // That release bound the folded email as text on SQLite.
  sql +=
      "INSERT INTO accounts (email_fold, header, auth_hash, "
      "last_server_us) VALUES (" +
      std::string(sqlite ? "'me@example.com'" : b("me@example.com")) +
      ", '{\"email\":\"Me@Example.com\"}', " +
      b(vault::Sha256(std::string(32, 'a'))) + ", 1000);\n";
  sql += "INSERT INTO tokens (token_hash, account_id, expires_us) VALUES (" +
         b(vault::Sha256("abc")) + ", 1, 9000000000000000);\n";
  sql += "INSERT INTO invites (code_hash) VALUES (" + b(vault::Sha256("")) +
         ");\n";
  sql +=
      "INSERT INTO versions (account_id, entry_id, n, blob, created_at, "
      "server_us, json_size) VALUES (1, 'e1', 1, " +
      b(std::string(48, 'a')) + ", '2023-11-14T22:13:21.5Z', 1000, 160);\n";
  return sql;
}

class MigrationTest : public testing::TestWithParam<BackendKind> {
 protected:
  void SetUp() override {
    db_ = TestDatabase::Make(GetParam());
    if (db_ == nullptr) GTEST_SKIP() << TestDatabase::SkipReason(GetParam());
  }
  std::unique_ptr<TestDatabase> db_;
};

TEST_P(MigrationTest, FirstReleaseDatabaseOpensWithEverythingInIt) {
  ASSERT_TRUE(Ok(db_->Exec(firstReleaseDatabase(GetParam()))));
  for (int open = 0; open < 2; ++open) {  // migrating, then migrated
    SCOPED_TRACE(open);
    auto s = OpenStore(db_->url(), OpenMode::kShared);
    ASSERT_TRUE(s.ok()) << s.error().message();
    Store& store = **s;
    auto acct = store.FindAccount("me@example.com");
    ASSERT_TRUE(acct.ok()) << acct.error().message();
    EXPECT_EQ(acct->ID, 1);
    EXPECT_EQ(acct->EmailFold, "me@example.com");
    EXPECT_EQ(acct->HeaderJson, "{\"email\":\"Me@Example.com\"}");
    EXPECT_EQ(acct->AuthHash, CredentialHash(std::string(32, 'a')));
    auto token = store.TokenAccount(CredentialHash("abc"), 0);
    ASSERT_TRUE(token.ok()) << token.error().message();
    EXPECT_EQ(*token, 1);
    EXPECT_EQ(*store.DecoySecret(), std::string(32, 'k'));
    auto listed = store.ListVersions(1, std::nullopt, 1 << 20);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), size_t(1 + open));
    EXPECT_EQ((*listed)[0].Blob, std::string(48, 'a'));
    EXPECT_EQ(MicrosFromTime((*listed)[0].ServerTime), 1000);
    EXPECT_TRUE(vault::Is(
        store.CreateAccount({"me@example.com", "{}", "h"}, std::nullopt),
        kEmailTaken));
    if (open > 0) continue;
    // Still writable, with the rules it had: the invite is spent once, the
    // account's times go on from its last, and every token needs its
    // account.
    EXPECT_TRUE(
        Ok(store.CreateAccount({"new@x", "{}", "h"}, CredentialHash(""))));
    EXPECT_TRUE(vault::Is(
        store.CreateAccount({"newer@x", "{}", "h"}, CredentialHash("")),
        kCodeRejected));
    auto put = store.PutVersions(1, {TestVersion("e1", 2, 'b')}, 0);
    ASSERT_TRUE(put.ok()) << put.error().message();
    EXPECT_GT(MicrosFromTime((*put)[0].version.ServerTime), 1000);
    EXPECT_TRUE(store.AddToken(99, CredentialHash("t"), 0, 1));
  }
}

TEST_P(MigrationTest, NewerDatabaseIsRefused) {
  ASSERT_TRUE(OpenStore(db_->url(), OpenMode::kShared).ok());
  ASSERT_TRUE(
      Ok(db_->Exec("INSERT INTO schema_version (version) VALUES (99)")));
  auto s = OpenStore(db_->url(), OpenMode::kShared);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find(
                "database schema version 99 is newer than this ks-server (3)"),
            std::string::npos)
      << s.error().message();
}

INSTANTIATE_TEST_SUITE_P(Backends, MigrationTest,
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
  EXPECT_EQ((*restored)->ListVersions(acct->ID, std::nullopt, 1 << 20)->size(),
            1u);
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
  EXPECT_TRUE((*restored)->FindAccount("a@x").ok());
}

}  // namespace
}  // namespace server
