#include "internal/vault/name_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/vault/testutil.h"
#include "internal/vault/vault.h"
#include "internal/vault/vault_access_internal.h"
#include "internal/vault/vault_test_access.h"

namespace vault {

namespace {

using testing::TempDir;
namespace fs = std::filesystem;

constexpr size_t kNever = std::numeric_limits<size_t>::max();
// A cache for every vault, however small, or for none.
const VaultOptions kEveryVault{1};
const VaultOptions kNoCache{kNever};

Item item(const std::string& name, const std::string& user = "u",
          bool deleted = false) {
  Item i;
  i.Name = name;
  i.Username = user;
  i.Password = SecretString("pw-of-" + name);
  i.URL = "https://" + name + ".example";
  i.Notes = SecretString("notes of " + name);
  i.Tags = {"Tag-of-" + name, "shared"};
  i.Deleted = deleted;
  return i;
}

Vault openVault(const std::string& path, const VaultOptions& options = {}) {
  Result<Vault> v = Open(path, "master", options);
  EXPECT_TRUE(v.ok()) << v.error().message();
  return std::move(*v);
}

// Everything a reading command can learn from the vault at path, in one
// text, with how many entries its first listing had to decrypt.
struct Seen {
  std::string text;
  size_t decrypted = 0;
};

// The JSON of decrypted items, as text to compare.
template <typename T>
std::string jsonText(const T& v) {
  return std::string(ToJson(v).Reveal());
}

Seen observe(const std::string& path, const VaultOptions& options) {
  testing::WarningCapture warnings;
  Vault v = openVault(path, warnings.into(options));
  Seen seen;
  std::string& out = seen.text;
  // Searches first: a listing of whole versions would set right what
  // the cache got wrong.
  for (const char* q : {"alpha", "TAG-OF-b", "shared", "nothing"}) {
    for (Vault::SearchOf of :
         {Vault::SearchOf::kSummaries, Vault::SearchOf::kNewest}) {
      Result<std::vector<Entry>> found = v.search(q, of);
      EXPECT_TRUE(found.ok());
      json::Writer w = json::Writer::Compact();
      WriteSummaries(w, *found);
      out += std::string(q) + " searched: " + w.Take() + "\n";
    }
  }
  for (bool deleted : {false, true}) {
    Result<std::vector<Entry>> listed = v.summaries(deleted);
    if (!deleted) seen.decrypted = VaultTestAccess::decrypted(v);
    EXPECT_TRUE(listed.ok());
    json::Writer w = json::Writer::Compact();
    WriteSummaries(w, *listed);
    out += w.Take() + "\n";
    Result<std::vector<Entry>> full = v.latest(deleted);
    out += full.ok() ? jsonText(*full) : full.error().message();
    out += "\n";
  }
  std::vector<std::string> queries = {"alpha", "BETA", "gamma", "delta",
                                      "nothing"};
  Result<std::vector<Entry>> all = v.latest(false);
  for (const Entry& e : *all) queries.push_back(e.ID.substr(0, 6));
  for (const std::string& q : queries) {
    for (bool deleted : {false, true}) {
      Result<Entry> one = v.find(q, deleted);
      out += q + ": " + (one.ok() ? jsonText(*one) : one.error().message());
      Result<std::vector<Entry>> many = v.matches(q, deleted);
      out += " / " + (many.ok() ? jsonText(*many) : many.error().message());
      out += "\n";
    }
  }
  for (const std::string& w : warnings.lines()) out += "warning: " + w + "\n";
  return seen;
}

struct Fixture {
  TempDir dir;
  std::string path = dir.file("vault.json");
  std::string alpha, beta, gamma, delta;
  // Set by a change that could not be made as its case describes on this
  // system: the entries the first reading decrypts then.
  std::optional<int> decrypts;

  Fixture() {
    Vault v = testing::NewVault(dir, "master", "", kEveryVault);
    alpha = v.Put("", item("alpha"))->id;
    beta = v.Put("", item("beta"))->id;
    // A second entry of the same name.
    EXPECT_TRUE(v.Put("", item("Beta", "other")).ok());
    gamma = v.Put("", item("gamma"))->id;
    EXPECT_TRUE(v.Put(gamma, item("gamma", "renamed user")).ok());
    delta = v.Put("", item("delta"))->id;
    EXPECT_TRUE(v.Put(delta, item("delta", "u", true)).ok());
    // The cache as a listing leaves it.
    EXPECT_TRUE(openVault(path, kEveryVault).summaries(false).ok());
  }
  std::string cache() const { return NameCachePath(path); }
};

// A writer that never reads the cache, as another device's program might.
void withoutCache(const std::function<void(Vault&)>& change,
                  const std::string& path) {
  Vault v = openVault(path, kNoCache);
  change(v);
}

// Seals item as version n of entry id, under v's key.
std::string blob(const Vault& v, const std::string& id, int64_t n,
                 const Item& i) {
  return seal(v.VaultKey().Reveal(), ToJson(i).Reveal(), versionLabel(id, n));
}

// The cache file at path opened under v's key, and written back whole.
NameCacheFile readCache(const Vault& v, const std::string& path) {
  Result<NameCacheFile> c =
      OpenNameCacheFile(v.VaultKey().Reveal(), testing::ReadFile(path));
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? std::move(*c) : NameCacheFile{};
}
void writeCache(const Vault& v, const std::string& path,
                const NameCacheContent& content) {
  std::string id;
  testing::WriteFile(path,
                     SealNameCacheFile(v.VaultKey().Reveal(), content, id));
}

// The vault file at f.path rewritten with alpha's newest version holding
// "omega" instead: a blob of the same length under the same nonce, so that
// neither the file's size nor any entry's number and nonce tells.
std::string sameSizedOmega(Fixture& f) {
  const std::string other = f.dir.file("other.json");
  fs::copy_file(f.path, other);
  withoutCache(
      [&](Vault& v) {
        for (Version& ver : *VaultInternal::doc(v).Versions) {
          if (ver.EntryID != f.alpha) continue;
          Item omega = item("omega");
          omega.Password = SecretString("pw-of-alpha");
          omega.URL = "https://alpha.example";
          omega.Notes = SecretString("notes of alpha");
          ver.Blob =
              sealNonce(v.VaultKey().Reveal(), BlobNonce(*ver.Blob),
                        ToJson(omega).Reveal(), versionLabel(f.alpha, ver.N));
        }
        ASSERT_FALSE(v.Save());
      },
      other);
  const std::string bytes = testing::ReadFile(other);
  EXPECT_EQ(bytes.size(), fs::file_size(f.path));
  return bytes;
}

struct Case {
  const char* name;
  std::function<void(Fixture&)> change;
  // Entries the first cached reading decrypts: -1 for every entry.
  int decrypts;
};

TEST(NameCache, CachedReadingsEqualUncachedOnes) {
  const std::vector<Case> cases = {
      {"unchanged", [](Fixture&) {}, 0},
      {"renamed by a writer that keeps the cache",
       [](Fixture& f) {
         Vault v = openVault(f.path, kEveryVault);
         ASSERT_TRUE(v.summaries(false).ok());
         ASSERT_TRUE(v.Put(f.alpha, item("omega")).ok());
       },
       0},
      {"retagged by a writer that keeps the cache",
       [](Fixture& f) {
         Vault v = openVault(f.path, kEveryVault);
         ASSERT_TRUE(v.summaries(false).ok());
         Item retagged = item("alpha");
         retagged.Tags = {"other"};
         ASSERT_TRUE(v.Put(f.alpha, retagged).ok());
       },
       0},
      {"retagged by another writer",
       [](Fixture& f) {
         withoutCache(
             [&](Vault& v) {
               Item retagged = item("alpha");
               retagged.Tags = {"other"};
               EXPECT_TRUE(v.Put(f.alpha, retagged).ok());
             },
             f.path);
       },
       -1},
      {"renamed by another writer",
       [](Fixture& f) {
         withoutCache(
             [&](Vault& v) { EXPECT_TRUE(v.Put(f.alpha, item("omega")).ok()); },
             f.path);
       },
       -1},
      {"deleted",
       [](Fixture& f) {
         withoutCache(
             [&](Vault& v) {
               EXPECT_TRUE(v.Put(f.beta, item("beta", "u", true)).ok());
             },
             f.path);
       },
       -1},
      {"restored",
       [](Fixture& f) {
         withoutCache([&](Vault& v) { ASSERT_TRUE(v.Restore("delta").ok()); },
                      f.path);
       },
       -1},
      {"a second alpha",
       [](Fixture& f) {
         withoutCache(
             [&](Vault& v) { EXPECT_TRUE(v.Put("", item("ALPHA")).ok()); },
             f.path);
       },
       -1},
      {"newest version does not decrypt",
       [](Fixture& f) {
         withoutCache(
             [&](Vault& v) {
               Version bad;
               bad.EntryID = f.gamma;
               bad.N = 3;
               bad.Blob = std::string(60, 'x');
               VaultInternal::doc(v).Versions->push_back(bad);
               ASSERT_FALSE(v.Save());
             },
             f.path);
       },
       -1},
      {"rewritten in place, size and modification time kept",
       [](Fixture& f) {
         // Only the file's change time tells: every entry's number and
         // nonce are as the cache says.
         const auto time = fs::last_write_time(f.path);
         const std::string bytes = sameSizedOmega(f);
         {
           std::fstream out(f.path,
                            std::ios::in | std::ios::out | std::ios::binary);
           out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
         }
         fs::last_write_time(f.path, time);
       },
       -1},
      {"replaced by a file of equal size and time",
       [](Fixture& f) {
         const auto time = fs::last_write_time(f.path);
         const std::string bytes = sameSizedOmega(f);
         const std::string next = f.dir.file("next.json");
         testing::WriteFile(next, bytes);
         fs::last_write_time(next, time);
         fs::rename(next, f.path);
       },
       -1},
      {"copied, bytes kept",
       [](Fixture& f) {
         // A copy is another file: the cache is not taken on its word.
         const std::string copy = f.dir.file("copy.json");
         fs::copy_file(f.path, copy);
         fs::rename(copy, f.path);
       },
       -1},
      {"cache of another vault",
       [](Fixture& f) {
         TempDir other;
         Vault v = testing::NewVault(other, "master", "", kEveryVault);
         EXPECT_TRUE(v.Put("", item("alpha")).ok());
         ASSERT_TRUE(openVault(other.file("vault.json"), kEveryVault)
                         .summaries(false)
                         .ok());
         // Removed first: overwriting in copy_file fails under mingw.
         fs::remove(f.cache());
         fs::copy_file(NameCachePath(other.file("vault.json")), f.cache());
       },
       -1},
      {"garbled cache",
       [](Fixture& f) {
         std::string bytes = testing::ReadFile(f.cache());
         bytes[bytes.size() / 2] ^= 1;
         testing::WriteFile(f.cache(), bytes);
       },
       -1},
      {"empty cache", [](Fixture& f) { testing::WriteFile(f.cache(), ""); },
       -1},
      {"cache deleted", [](Fixture& f) { fs::remove(f.cache()); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(fs::exists(f.cache()));
    c.change(f);
    const Seen want = observe(f.path, kNoCache);
    const Seen first = observe(f.path, kEveryVault);
    EXPECT_EQ(first.text, want.text);
    const int decrypts = f.decrypts.value_or(c.decrypts);
    EXPECT_EQ(first.decrypted,
              decrypts < 0 ? want.decrypted : size_t(decrypts));
    // The reading that had to decrypt left a cache that holds for the next.
    const Seen second = observe(f.path, kEveryVault);
    EXPECT_EQ(second.text, want.text);
    EXPECT_EQ(second.decrypted, 0u);
  }
}

// A vault with more entries than one thread looks up in the cache, one of
// them not decrypting: read through the cache, it lists, finds and warns
// as it does without one, decrypting nothing.
TEST(NameCache, BigVaultsReadTheSameThroughIt) {
  TempDir dir;
  const std::string path = dir.file("vault.json");
  constexpr int kEntries = 9000;
  {
    Vault v = testing::NewVault(dir, "master", "", kNoCache);
    std::string broken;
    for (int i = 0; i < kEntries; ++i) {
      Result<Vault::PutResult> put = v.append(
          "", item("name-" + std::to_string(i % 7000), "u", i % 1000 == 3));
      ASSERT_TRUE(put.ok());
      if (i == 4444) broken = put->id;
    }
    for (Version& ver : *VaultInternal::doc(v).Versions) {
      if (ver.EntryID == broken) {
        ver.Blob = seal(std::string(32, 'x'), "{}", versionLabel(broken, 1));
      }
    }
    ASSERT_FALSE(v.Save());
  }
  auto read = [&](const VaultOptions& options, size_t* decrypted) {
    testing::WarningCapture warnings;
    Vault v = openVault(path, warnings.into(options));
    std::string out;
    for (bool deleted : {false, true}) {
      Result<std::vector<Entry>> listed = v.summaries(deleted);
      EXPECT_TRUE(listed.ok());
      json::Writer w = json::Writer::Compact();
      WriteSummaries(w, *listed);
      out += w.Take() + "\n";
    }
    if (decrypted != nullptr) *decrypted = VaultTestAccess::decrypted(v);
    for (const char* q : {"name-6999", "name-42", "name-7000"}) {
      Result<std::vector<Entry>> found = v.matches(q, false);
      out += q + (found.ok() ? jsonText(*found) : found.error().message());
    }
    for (const std::string& w : warnings.lines()) out += "warning: " + w;
    return out;
  };
  const std::string uncached = read(kNoCache, nullptr);
  EXPECT_NE(uncached.find("does not decrypt"), std::string::npos);
  EXPECT_EQ(read({}, nullptr), uncached);  // writes the cache
  ASSERT_TRUE(fs::exists(NameCachePath(path)));
  size_t decrypted = 1;
  EXPECT_EQ(read({}, &decrypted), uncached);
  EXPECT_EQ(decrypted, 0u);
}

TEST(NameCache, HoldsNoSecretAndOnlyItsOwner) {
  TempDir dir;
  Vault v = testing::NewVault(dir, "master", "", kEveryVault);
  Item secretive = item("alpha");
  secretive.TOTP = SecretString("JBSWY3DPEHPK3PXP");
  const std::string id = v.Put("", secretive)->id;
  ASSERT_TRUE(openVault(v.path(), kEveryVault).summaries(false).ok());
  const std::string path = NameCachePath(v.path());
  if (testing::kHasModeBits) {
    EXPECT_EQ(testing::ModeBits(path), 0600u);
  }
  const std::string plain = EncodeNameCache(readCache(v, path).content);
  for (const std::string& held :
       {id, secretive.Name, secretive.Username, secretive.URL}) {
    EXPECT_NE(plain.find(held), std::string::npos) << held;
  }
  for (const SecretString* secret :
       {&secretive.Password, &secretive.Notes, &secretive.TOTP}) {
    EXPECT_EQ(plain.find(secret->Reveal()), std::string::npos);
  }
}

TEST(NameCache, SmallVaultsGetNone) {
  TempDir dir;
  Vault v = testing::NewVault(dir);
  EXPECT_TRUE(v.Put("", item("alpha")).ok());
  ASSERT_TRUE(v.summaries(false).ok());
  ASSERT_TRUE(openVault(v.path()).find("alpha", false).ok());
  EXPECT_FALSE(fs::exists(NameCachePath(v.path())));
}

// Every way to make or open a vault takes the options it is given: a small
// vault gets a cache file when they ask for one, and none by default.
TEST(NameCache, EveryWayToOpenAVaultTakesItsOptions) {
  TempDir dir;
  Vault made = testing::NewVault(dir);
  ASSERT_TRUE(made.Put("", item("alpha")).ok());
  using Opener = std::function<Result<Vault>(const std::string& name,
                                             const VaultOptions& options)>;
  const std::vector<std::pair<std::string, Opener>> ways = {
      {"Create",
       [&](const std::string& name, const VaultOptions& o) {
         return Create(dir.file(name), "me@example.com", "master", "",
                       testing::kCheapKdf, o);
       }},
      {"Open",
       [&](const std::string&, const VaultOptions& o) {
         return Open(made.path(), "master", o);
       }},
      {"read",
       [&](const std::string&, const VaultOptions& o) {
         Result<Vault> v = read(made.path(), o);
         if (v.ok()) {
           EXPECT_FALSE(
               v->UnlockWith(made.VaultKey().Reveal(), made.Auth().Reveal()));
         }
         return v;
       }},
      {"Import",
       [&](const std::string& name, const VaultOptions& o) {
         return Import(dir.file(name), "master", "", made.doc().Header,
                       std::nullopt, o);
       }},
  };
  for (const auto& [way, open] : ways) {
    for (bool every : {false, true}) {
      SCOPED_TRACE(way + (every ? " with a cache for every vault" : ""));
      const std::string name = way + (every ? "-every.json" : ".json");
      Result<Vault> v = open(name, every ? kEveryVault : VaultOptions{});
      ASSERT_TRUE(v.ok()) << v.error().message();
      fs::remove(NameCachePath(v->path()));
      ASSERT_TRUE(v->Put("", item("beta")).ok());
      ASSERT_TRUE(v->summaries(false).ok());
      ASSERT_TRUE(v->Put("", item("gamma")).ok());
      EXPECT_EQ(fs::exists(NameCachePath(v->path())), every);
    }
  }
}

// Listings take the cache at its word, lookups check what they return: a
// name planted in the cache (only the key's holder can) is listed, but a
// lookup by it finds the entry's true name instead.
TEST(NameCache, ListingsReadItLookupsCheckIt) {
  Fixture f;
  {
    Vault v = openVault(f.path, kEveryVault);
    NameCacheFile cache = readCache(v, f.cache());
    cache.content.entries.at(f.alpha).name = "planted";
    cache.content.entries.at(f.gamma).undecryptable = true;
    writeCache(v, f.cache(), cache.content);
  }
  Vault v = openVault(f.path, kEveryVault);
  Result<std::vector<Entry>> listed = v.summaries(false);
  ASSERT_TRUE(listed.ok());
  for (const Entry& e : *listed) {
    if (e.ID == f.alpha) {
      EXPECT_EQ(e.Name, "planted");
    }
    EXPECT_NE(e.ID, f.gamma);
  }
  EXPECT_EQ(VaultTestAccess::decrypted(v), 0u);

  // Nor is an entry left out because the cache says it does not decrypt.
  ASSERT_TRUE(v.find("gamma", false).ok());
  Result<Entry> byPlanted = v.find("planted", false);
  ASSERT_FALSE(byPlanted.ok());
  EXPECT_EQ(byPlanted.error().message(), "no entry matches \"planted\"");
  Result<Entry> byName = v.find("alpha", false);
  ASSERT_TRUE(byName.ok());
  EXPECT_EQ(byName->Password, "pw-of-alpha");
  // One lookup decrypts what it returns, not every entry.
  Vault fresh = openVault(f.path, kEveryVault);
  ASSERT_TRUE(fresh.find("gamma", false).ok());
  EXPECT_EQ(VaultTestAccess::decrypted(fresh), 1u);
}

// One process's lookups follow every way its list changes: appends, a
// merge of another writer's version, a failed save taken back, a change
// made through the document.
TEST(NameCache, LookupsFollowTheListInOneProcess) {
  TempDir dir;
  Vault v = testing::NewVault(dir, "master", "", kEveryVault);
  const std::string id = v.Put("", item("one"))->id;
  auto now = [&v]() -> std::string {
    Result<std::vector<Entry>> listed = v.summaries(false);
    Result<std::vector<Entry>> full = v.latest(false);
    if (!listed.ok() || !full.ok() || listed->size() != 1 ||
        full->size() != 1 || (*full)[0].Name != (*listed)[0].Name) {
      return "out of step";
    }
    Result<Entry> found = v.find((*listed)[0].Name, false);
    if (!found.ok() || found->N != (*listed)[0].N) return "not found";
    return found->Name + " v" + std::to_string(found->N);
  };
  EXPECT_EQ(now(), "one v1");
  ASSERT_TRUE(v.Put(id, item("two")).ok());
  EXPECT_EQ(now(), "two v2");

  ASSERT_TRUE(openVault(v.path(), kEveryVault).Put(id, item("three")).ok());
  ASSERT_FALSE(v.Refresh());
  EXPECT_EQ(now(), "three v3");

  const std::string lock = v.path() + ".lock";
  ASSERT_TRUE(fs::remove(lock));
  ASSERT_TRUE(testing::MakeDir(lock));
  EXPECT_FALSE(v.Put(id, item("lost")).ok());
  EXPECT_EQ(now(), "three v3");

  Version& newest = VaultInternal::doc(v).Versions->back();
  newest.Blob = blob(v, id, newest.N, item("four"));
  EXPECT_EQ(now(), "four v3");
}

// Renaming an entry twice before the cache is next written: the cache
// holds the second name, and neither the first nor the original finds it.
// A save appends what changed to the cache rather than writing it afresh.
TEST(NameCache, FollowsTwoRenamesBetweenWrites) {
  Fixture f;
  const std::string idBefore = testing::ReadFile(f.cache()).substr(0, 24);
  {
    Vault v = openVault(f.path, kEveryVault);
    ASSERT_TRUE(v.summaries(false).ok());
    ASSERT_TRUE(v.append(f.alpha, item("first")).ok());
    ASSERT_TRUE(v.append(f.alpha, item("second")).ok());
    ASSERT_FALSE(v.Save());
  }
  EXPECT_EQ(testing::ReadFile(f.cache()).substr(0, 24), idBefore);
  Vault v = openVault(f.path, kEveryVault);
  for (const char* gone : {"alpha", "first"}) {
    Result<Entry> old = v.find(gone, false);
    ASSERT_FALSE(old.ok()) << gone;
    EXPECT_EQ(old.error().message(), Sprintf("no entry matches %q", gone));
  }
  Result<Entry> now = v.find("SECOND", false);
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->ID, f.alpha);
  EXPECT_EQ(now->N, 3);
  EXPECT_EQ(VaultTestAccess::decrypted(v), 1u);
}

TEST(NameCache, PlaintextReadsBackAndRefusesDamage) {
  NameCacheContent c;
  c.identity = {1, 2, 3, 4, 5};
  NameCacheEntry one;
  one.n = 7;
  one.nonce = std::string_view("nnnnnnnnnnnnnnnnnnnnnnnn");
  one.deleted = true;
  one.name = "name";
  one.username = "user";
  one.url = "url";
  c.entries.set("id1", one);
  NameCacheEntry two;
  two.n = 1;
  two.undecryptable = true;
  c.entries.set("id2", two);
  const std::string plain = EncodeNameCache(c);
  Result<NameCacheContent> back = DecodeNameCache(plain);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->identity, c.identity);
  ASSERT_EQ(back->entries.size(), 2u);
  EXPECT_EQ(back->entries.at("id1").name, "name");
  EXPECT_TRUE(back->entries.at("id1").deleted);
  EXPECT_TRUE(back->entries.at("id2").undecryptable);
  EXPECT_EQ(EncodeNameCache(*back), plain);

  for (size_t cut = 0; cut < plain.size(); ++cut) {
    EXPECT_FALSE(DecodeNameCache(plain.substr(0, cut)).ok()) << cut;
  }
  EXPECT_FALSE(DecodeNameCache(plain + "x").ok());
  std::string twice = plain;
  twice.replace(twice.find("id2"), 3, "id1");
  EXPECT_FALSE(DecodeNameCache(twice).ok());
}

// Entries keep their place, and are found, however many more are made:
// ids of this system's form and of any other, past more than one block.
TEST(NameCache, IndexKeepsEntriesWhereTheyAre) {
  NameIndex index;
  // 24 hexadecimal digits, as this system makes ids, or any other text.
  auto hexId = [](size_t i) {
    char buf[25];
    std::snprintf(buf, sizeof buf, "%024zx", i);
    return std::string(buf);
  };
  auto idOf = [&](size_t i) {
    return i % 2 == 0 ? hexId(i) : Sprintf("other-%d", i);
  };
  NameCacheEntry e;
  e.n = 1;
  e.name = "first";
  const NameCacheEntry* first = &index.learn(idOf(0), e);
  constexpr size_t kCount = 9000;
  for (size_t i = 1; i < kCount; ++i) {
    e.n = static_cast<int64_t>(i) + 1;
    const std::string name = "name-" + std::to_string(i);
    e.name = name;
    index.learn(idOf(i), e);
  }
  ASSERT_EQ(index.size(), kCount);
  EXPECT_EQ(index.find(idOf(0)), first);
  EXPECT_EQ(first->name, "first");
  size_t seen = 0;
  index.forEach([&](std::string_view id, const NameCacheEntry& got) {
    EXPECT_EQ(id, idOf(seen));
    EXPECT_EQ(got.n, static_cast<int64_t>(seen) + 1);
    ++seen;
  });
  EXPECT_EQ(seen, kCount);
  for (size_t i : {size_t{4095}, size_t{4096}, size_t{8191}, kCount - 1}) {
    const NameCacheEntry* found = index.find(idOf(i));
    ASSERT_NE(found, nullptr) << i;
    EXPECT_EQ(found->name, "name-" + std::to_string(i));
  }
  EXPECT_EQ(index.find(hexId(kCount + 1)), nullptr);
  EXPECT_EQ(index.changedCount(), kCount);
}

// Frames open only in their own cache, in their own place, under the key
// they were sealed with; a later frame's entries win.
TEST(NameCache, FramesStayInTheirPlace) {
  const std::string key(32, 'k');
  NameCacheContent first;
  first.identity = {1, 2, 3, 4, 5};
  first.entries.set("e", NameCacheEntry{1, {}, false, false, "old", "", ""});
  NameCacheContent second;
  second.identity = {1, 2, 4, 6, 7};
  second.entries.set("e", NameCacheEntry{2, {}, false, false, "new", "", ""});
  std::string cacheId, otherId;
  const std::string file = SealNameCacheFile(key, first, cacheId);
  const std::string other = SealNameCacheFile(key, first, otherId);
  const std::string frame1 =
      SealNameCacheFrame(key, cacheId, 1, EncodeNameCache(second));
  Result<NameCacheFile> both = OpenNameCacheFile(key, file + frame1);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->frames, 2u);
  EXPECT_EQ(both->content.identity, second.identity);
  EXPECT_EQ(both->content.entries.at("e").name, "new");

  const size_t header = 24;
  const std::string frame0 = file.substr(header);
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"frames swapped", file.substr(0, header) + frame1 + frame0},
      {"first frame dropped", file.substr(0, header) + frame1},
      {"frame of another cache", other + frame1},
      {"cut short", (file + frame1).substr(0, file.size() + frame1.size() - 1)},
      {"header only", file.substr(0, header)},
      {"another format", "ksnc\x01" + file.substr(5)},
  };
  for (const auto& [what, bytes] : refused) {
    EXPECT_FALSE(OpenNameCacheFile(key, bytes).ok()) << what;
  }
  EXPECT_FALSE(OpenNameCacheFile(std::string(32, 'x'), file).ok());
}

}  // namespace
}  // namespace vault
