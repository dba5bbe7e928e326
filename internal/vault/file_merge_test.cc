#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/sync/account.h"
#include "internal/vault/testutil.h"
#include "internal/vault/vault.h"
#include "internal/vault/vault_access_internal.h"

namespace vault {
namespace {

using testing::ReadFile;
using testing::TempDir;

const Time kT1 = Time::FromUnix(1'700'000'100, 0);
const Time kT2 = Time::FromUnix(1'700'000'200, 0);

// The file in one line, opened with master: every version in file order as
// <name><n>=<password>, with "*" when the server acknowledged it, then the
// server and the cursor when set.
std::string describe(const std::string& path, const std::string& master) {
  Result<Vault> v = Open(path, master);
  if (!v.ok()) return "open: " + v.error().message();
  std::string out;
  for (const Version& ver :
       v->doc().Versions.value_or(std::vector<Version>())) {
    Result<Item> item = v->decrypt(ver);
    if (!item.ok()) return "decrypt: " + item.error().message();
    out += item->Name + std::to_string(ver.N) + "=" +
           std::string(item->Password.Reveal()) +
           (ver.ServerTime.IsZero() ? " " : "* ");
  }
  if (!v->Server().empty()) out += "server=" + v->Server() + " ";
  if (!v->doc().Cursor.IsZero())
    out += "cursor=" + v->doc().Cursor.Format() + " ";
  if (!out.empty()) out.pop_back();
  return out;
}

// Appends, in memory only, a version of entry id (a new entry called name
// when id is empty) whose password is text, acknowledged by the server at
// `at` unless that is zero. Returns the entry id.
std::string add(Vault& v, const std::string& id, const std::string& name,
                const std::string& text, Time at = Time()) {
  Result<Vault::PutResult> put =
      v.append(id, Item{name, "", SecretString(text)});
  EXPECT_TRUE(put.ok());
  VaultInternal::doc(v).Versions->back().ServerTime = at;
  return put.ok() ? put->id : "";
}

void save(Vault& v) { ASSERT_FALSE(v.Save()); }

// The number Put reports for a new version of entry id.
int64_t put(Vault& v, const std::string& id, const std::string& name,
            const std::string& text) {
  Result<Vault::PutResult> r = v.Put(id, Item{name, "", SecretString(text)});
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r->n : 0;
}

// Appends our version of entry x, acknowledged at `at`, and saves it.
// Returns 0: no Put reports a number.
int64_t saveOurs(Vault& v, const std::string& x, Time at) {
  add(v, x, "X", "ours", at);
  save(v);
  return 0;
}

// Saves v and opens its file as another process would.
Vault openSaved(Vault& v) {
  save(v);
  Result<Vault> other = Open(v.path(), "master");
  EXPECT_TRUE(other.ok());
  return other.ok() ? std::move(*other) : Vault();
}

// Two processes that read one file holding entry X at version 1, "base",
// not acknowledged by any server.
struct TwoReaders {
  TempDir dir;
  Vault ours = testing::NewVault(dir, "master");
  std::string x = add(ours, "", "X", "base");
  Vault theirs = openSaved(ours);
  std::string path() const { return dir.file("vault.json"); }
};

// "theirs" saves its changes, then "ours" makes its own and saves, merging
// the file theirs left.
TEST(FileMerge, Rules) {
  using Step = std::function<void(Vault&, const std::string&)>;
  // Returns the number Put reported, or 0 when it saved another way.
  using Last = std::function<int64_t(Vault&, const std::string&)>;
  const Context ctx = Context::Background();
  struct Case {
    const char* name;
    Step theirs;
    Last ours;
    const char* master;  // opens the merged file
    const char* want;
    int64_t wantN;
  };
  const Case cases[] = {
      {"a slot only in the file is taken",
       [](Vault& t, auto&) { add(t, "", "A", "a"); },
       [](Vault& o, auto&) { return put(o, "", "B", "b"); }, "master",
       "X1=base A1=a B1=b", 1},
      {"same blob: the file's server time",
       [](Vault& t, auto&) {
         VaultInternal::doc(t).Versions->front().ServerTime = kT1;
       },
       [](Vault& o, auto&) { return put(o, "", "B", "b"); }, "master",
       "X1=base* B1=b", 1},
      {"same blob: our server time",
       [](Vault& t, auto&) { add(t, "", "A", "a"); },
       [](Vault& o, auto&) {
         VaultInternal::doc(o).Versions->front().ServerTime = kT1;
         return put(o, "", "B", "b");
       },
       "master", "X1=base* A1=a B1=b", 1},
      {"neither acknowledged: the file's keeps the slot, ours moves up",
       [](Vault& t, auto& x) { add(t, x, "X", "theirs"); },
       [](Vault& o, auto& x) { return put(o, x, "X", "ours"); }, "master",
       "X1=base X2=theirs X3=ours", 3},
      {"only ours acknowledged: ours keeps the slot, the file's moves up",
       [](Vault& t, auto& x) { add(t, x, "X", "theirs"); },
       [](Vault& o, auto& x) { return saveOurs(o, x, kT1); }, "master",
       "X1=base X2=ours* X3=theirs", 0},
      {"only the file's acknowledged: it keeps the slot",
       [](Vault& t, auto& x) { add(t, x, "X", "theirs", kT1); },
       [](Vault& o, auto& x) { return put(o, x, "X", "ours"); }, "master",
       "X1=base X2=theirs* X3=ours", 3},
      {"both acknowledged: the file's keeps the slot",
       [](Vault& t, auto& x) { add(t, x, "X", "theirs", kT1); },
       [](Vault& o, auto& x) { return saveOurs(o, x, kT2); }, "master",
       "X1=base X2=theirs* X3=ours", 0},
      {"displaced edits keep their order",
       [](Vault& t, auto& x) {
         add(t, x, "X", "t2");
         add(t, x, "X", "t3");
       },
       [](Vault& o, auto& x) {
         add(o, x, "X", "o2");
         return put(o, x, "X", "o3");
       },
       "master", "X1=base X2=t2 X3=t3 X4=o2 X5=o3", 5},
      {"header changed in the file: the file's",
       [&ctx](Vault& t, auto&) { ASSERT_FALSE(ChangeMaster(t, ctx, "t-pw")); },
       [](Vault& o, auto&) { return put(o, "", "B", "b"); }, "t-pw",
       "X1=base B1=b", 1},
      {"header changed only here: ours",
       [](Vault& t, auto&) { add(t, "", "A", "a"); },
       [&ctx](Vault& o, auto&) {
         EXPECT_FALSE(ChangeMaster(o, ctx, "o-pw"));
         return int64_t{0};
       },
       "o-pw", "X1=base A1=a", 0},
      {"header changed on both sides: the file's",
       [&ctx](Vault& t, auto&) { ASSERT_FALSE(ChangeMaster(t, ctx, "t-pw")); },
       [&ctx](Vault& o, auto&) {
         EXPECT_FALSE(ChangeMaster(o, ctx, "o-pw"));
         return int64_t{0};
       },
       "t-pw", "X1=base", 0},
      {"server changed in the file: the file's",
       [](Vault& t, auto&) { VaultInternal::doc(t).Server = "https://t"; },
       [](Vault& o, auto&) { return put(o, "", "B", "b"); }, "master",
       "X1=base B1=b server=https://t", 1},
      {"server changed only here: ours",
       [](Vault& t, auto&) { add(t, "", "A", "a"); },
       [](Vault& o, auto&) {
         VaultInternal::doc(o).Server = "https://o";
         return put(o, "", "B", "b");
       },
       "master", "X1=base A1=a B1=b server=https://o", 1},
      {"cursor: the file's when later",
       [](Vault& t, auto&) { VaultInternal::doc(t).Cursor = kT2; },
       [](Vault& o, auto&) {
         VaultInternal::doc(o).Cursor = kT1;
         return put(o, "", "B", "b");
       },
       "master", "X1=base B1=b cursor=2023-11-14T22:16:40Z", 1},
      {"cursor: ours when later",
       [](Vault& t, auto&) { VaultInternal::doc(t).Cursor = kT1; },
       [](Vault& o, auto&) {
         VaultInternal::doc(o).Cursor = kT2;
         return put(o, "", "B", "b");
       },
       "master", "X1=base B1=b cursor=2023-11-14T22:16:40Z", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoReaders r;
    c.theirs(r.theirs, r.x);
    save(r.theirs);
    EXPECT_EQ(c.ours(r.ours, r.x), c.wantN);
    EXPECT_EQ(describe(r.path(), c.master), c.want);
  }
}

TEST(FileMerge, RefreshMergesWithoutWriting) {
  TwoReaders r;
  add(r.theirs, r.x, "X", "theirs");
  add(r.theirs, "", "A", "a");
  save(r.theirs);
  add(r.ours, r.x, "X", "ours");  // not saved yet

  const std::string before = ReadFile(r.path());
  ASSERT_FALSE(r.ours.Refresh());
  EXPECT_EQ(ReadFile(r.path()), before);
  Result<std::vector<Entry>> live = r.ours.latest(false);
  ASSERT_TRUE(live.ok());
  ASSERT_EQ(live->size(), 2u);
  EXPECT_EQ((*live)[0].Name, "A");
  EXPECT_EQ((*live)[1].N, 3);  // our edit, above the file's version 2
  EXPECT_EQ((*live)[1].Password, "ours");

  // What was read is the base now: saving merges nothing again.
  save(r.ours);
  EXPECT_EQ(describe(r.path(), "master"), "X1=base X2=theirs A1=a X3=ours");
}

// A vault read from its file keeps each blob as its text in the bytes it
// read. Those bytes must stay alive for as long as any version (or a copy
// of one) points into them, whatever replaces the vault's own record of
// the file: a merge of another process's file, a failed save rolled back,
// the saves after, the vault itself being moved away and dropped.
TEST(FileMerge, BlobsReadAsTextOutliveTheBytesRead) {
  TwoReaders r;
  add(r.ours, r.x, "X", "two");
  save(r.ours);
  Vault moved = std::move(r.theirs);
  const file copy = moved.doc();
  const std::string copied = ToJson(copy);

  const std::string lock = r.path() + ".lock";
  std::filesystem::remove(lock);
  ASSERT_TRUE(std::filesystem::create_directory(lock));
  EXPECT_FALSE(moved.Put("", Item{"Z", "", SecretString("z")}).ok());
  std::filesystem::remove(lock);

  ASSERT_FALSE(moved.Refresh());
  // The bytes read first are no longer the vault's base: read them now,
  // before later reads can take their place in memory.
  EXPECT_EQ(ToJson(copy), copied);
  add(moved, "", "Y", "y");
  save(moved);
  add(r.ours, r.x, "X", "three");
  save(r.ours);
  add(moved, r.x, "X", "four");
  save(moved);

  EXPECT_EQ(describe(r.path(), "master"), "X1=base X2=two Y1=y X3=three X4=four");
  json::Writer w = json::Writer::Indented("", " ");
  WriteJson(w, moved.doc());
  EXPECT_EQ(ReadFile(r.path()), w.str());
  for (const Version& v : *moved.doc().Versions) {
    EXPECT_TRUE(moved.decrypt(v).ok()) << v.N;
  }
  { Vault gone = std::move(moved); }
  EXPECT_EQ(ToJson(copy), copied);
}

TEST(FileMerge, AnotherVaultIsNeitherMergedNorOverwritten) {
  TempDir dir;
  TempDir elsewhere;
  Vault ours = testing::NewVault(dir, "master");
  add(ours, "", "X", "base");
  save(ours);
  // Same password, different vault key: none of its versions opens here.
  Vault stranger = testing::NewVault(elsewhere, "master");
  add(stranger, "", "S", "s");
  save(stranger);
  const std::string path = dir.file("vault.json");
  const std::string theirs = ReadFile(elsewhere.file("vault.json"));
  testing::WriteFile(path, theirs);

  const std::string want =
      path + ": another vault has taken the place of this one";
  Error refreshed = ours.Refresh();
  EXPECT_TRUE(Is(refreshed, kAnotherVault));
  EXPECT_EQ(refreshed.message(), want);
  Result<Vault::PutResult> put = ours.Put("", Item{"B", "", SecretString("b")});
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().message(), want);
  EXPECT_EQ(ReadFile(path), theirs);
  // Ours stays whole in memory; the failed save's version left it again.
  Result<std::vector<Entry>> live = ours.latest(false);
  ASSERT_TRUE(live.ok());
  EXPECT_EQ(live->size(), 1u);
}

}  // namespace
}  // namespace vault
