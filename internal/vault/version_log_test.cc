#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/crypto/crypto.h"
#include "internal/vault/search.h"
#include "internal/vault/testutil.h"
#include "internal/vault/vault.h"
#include "internal/vault/vault_access_internal.h"
#include "internal/vault/vault_test_access.h"

namespace vault {
namespace {

using testing::NewVault;
using testing::TempDir;

Item named(const std::string& name, const std::string& pw = "p") {
  Item i;
  i.Name = name;
  i.Password = SecretString(pw);
  return i;
}

TEST(Put, NumbersFromOneAndRefusesUnknownIds) {
  TempDir dir;
  Vault v = NewVault(dir);
  Result<Vault::PutResult> first = v.Put("", named("a"));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->id.size(), 24u);
  EXPECT_EQ(first->n, 1);
  EXPECT_EQ(v.Put(first->id, named("a"))->n, 2);

  // highestN gives 0 for an id without versions, and append returns before it touches the list, so
  // the two versions above stay as they are.
  Result<Vault::PutResult> bad = v.Put("nope", named("a"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "no such entry \"nope\"");
  EXPECT_EQ(v.doc().Versions->size(), 2u);

  // Saved: a reopened vault sees both versions.
  Result<Vault> again = Open(dir.file("vault.json"), "master");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->History(first->id)->size(), 2u);
}

// Numbers come from an index kept beside the list: it must follow every way
// the list changes, or two edits would share a slot.
TEST(Put, NumbersFollowMergesRollbacksAndDirectChanges) {
  TempDir dir;
  Vault v = NewVault(dir);
  const std::string path = dir.file("vault.json");
  const std::string id = v.Put("", named("a"))->id;
  ASSERT_EQ(v.Put(id, named("a"))->n, 2);

  // Another writer adds 3 and 4; once merged, the next edit is 5.
  Result<Vault> other = Open(path, "master");
  ASSERT_TRUE(other.ok());
  ASSERT_EQ(other->Put(id, named("a", "x"))->n, 3);
  ASSERT_EQ(other->Put(id, named("a", "y"))->n, 4);
  ASSERT_FALSE(v.Refresh());
  EXPECT_EQ(v.append(id, named("a", "z"))->n, 5);
  ASSERT_FALSE(v.Save());

  // Saves that fail take their versions back, numbers included.
  const std::string lock = path + ".lock";
  ASSERT_TRUE(std::filesystem::remove(lock));
  ASSERT_TRUE(testing::MakeDir(lock));
  EXPECT_FALSE(v.Put(id, named("a", "lost")).ok());
  EXPECT_FALSE(v.Put(id, named("a", "lost too")).ok());
  ASSERT_TRUE(std::filesystem::remove(lock));
  EXPECT_EQ(v.Put(id, named("a", "kept"))->n, 6);

  // A change made through the document itself is seen too: version 6
  // replaced by a version 9.
  Version nine = v.doc().Versions->back();
  nine.N = 9;
  nine.Blob = seal(v.VaultKey().Reveal(), ToJson(named("a")).Reveal(),
                   versionLabel(id, 9));
  VaultInternal::doc(v).Versions->back() = nine;
  EXPECT_EQ(v.append(id, named("a"))->n, 10);

  Result<std::vector<Entry>> history = v.History(id);
  ASSERT_TRUE(history.ok());
  std::vector<int64_t> numbers;
  for (const Entry& e : *history) numbers.push_back(e.N);
  EXPECT_EQ(numbers, (std::vector<int64_t>{1, 2, 3, 4, 5, 9, 10}));
}

TEST(Put, RefusesToWrapTheVersionNumber) {
  TempDir dir;
  Vault v = NewVault(dir);
  const std::string id = v.Put("", named("a"))->id;
  const std::string path = dir.file("vault.json");
  std::string text = testing::ReadFile(path);
  const size_t at = text.find("\"n\": 1,");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 8, "\"n\": 9223372036854775807,");
  testing::WriteFile(path, text);
  // The blob was sealed for number 1 and no longer fits its slot, but neither Open nor Put needs
  // it decrypted. append compares the number with the int64 maximum before adding 1, as the sum
  // would overflow.
  Result<Vault> crafted = Open(path, "master");
  ASSERT_TRUE(crafted.ok()) << crafted.error().message();
  Result<Vault::PutResult> r = crafted->Put(id, named("a"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "entry " + id + " has no version number left");
  EXPECT_EQ(crafted->doc().Versions->size(), 1u);
}

TEST(Latest, NewestWinsAndDeletedAreSeparate) {
  TempDir dir;
  Vault v = NewVault(dir);
  std::string a = v.Put("", named("b-live"))->id;
  std::string d = v.Put("", named("a-gone"))->id;
  // A deletion is an ordinary version with Deleted set. Only the newest version decides, so the
  // live version 1 of this entry must not show up in latest(false).
  Item marker = named("a-gone", "");
  marker.Deleted = true;
  ASSERT_EQ(v.Put(d, marker)->n, 2);
  ASSERT_EQ(v.Put(a, named("b-live", "new"))->n, 2);

  Result<std::vector<Entry>> live = v.latest(false);
  ASSERT_TRUE(live.ok());
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ((*live)[0].Password, "new");
  Result<std::vector<Entry>> gone = v.latest(true);
  ASSERT_EQ(gone->size(), 1u);
  EXPECT_EQ((*gone)[0].N, 2);
  EXPECT_TRUE((*gone)[0].Deleted);
}

TEST(Latest, OfTwoEqualNumbersTheEarlierStaysAndSortsByName) {
  TempDir dir;
  Vault v = NewVault(dir);
  std::string id = v.Put("", named("z", "first"))->id;
  std::string other = v.Put("", named("A"))->id;
  // A second version 1 under the same id, sealed properly for its slot.
  Version dup = (*v.doc().Versions)[0];
  dup.Blob = SealNonce(std::string(32, 0), RandomBytes(kNonceSize), "x", "y");
  VaultInternal::doc(v).Versions->push_back(dup);
  Result<std::vector<Entry>> live = v.latest(false);
  ASSERT_TRUE(live.ok()) << live.error().message();
  ASSERT_EQ(live->size(), 2u);
  EXPECT_EQ((*live)[0].Name, "A");
  EXPECT_EQ((*live)[1].Password, "first");
}

// latest keeps what it decrypted for the next call; what it hands out must
// still be exactly what the log and the key say.
TEST(Latest, ReadsAnewWhatChangedUnderItsNumberOrKey) {
  TempDir dir;
  testing::WarningCapture warnings;
  Vault v = NewVault(dir, "master", "", warnings.into());
  const std::string id = v.Put("", named("a", "1"))->id;
  ASSERT_EQ(v.latest(false)->at(0).Password, "1");
  ASSERT_EQ(v.Put(id, named("a", "2"))->n, 2);
  EXPECT_EQ(v.find("a", false)->Password, "2");

  // The same slot with another blob.
  VaultInternal::doc(v).Versions->back().Blob =
      seal(v.VaultKey().Reveal(), ToJson(named("a", "3")).Reveal(),
           versionLabel(id, 2));
  EXPECT_EQ(v.find("a", false)->Password, "3");

  // Under another key nothing decrypts, and nothing is served from before.
  SecretBytes other(kKeySize);
  RandomFill(other.data(), other.size());
  ASSERT_FALSE(v.UnlockWith(other.Reveal(), v.Auth().Reveal()));
  Result<std::vector<Entry>> none = v.latest(false);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(warnings.lines().size(), 1u);
}

TEST(Find, ByIdPrefixAndFoldedName) {
  TempDir dir;
  Vault v = NewVault(dir);
  std::string id = v.Put("", named("GitHub"))->id;
  struct Case {
    std::string query;
    std::string wantErr;
  };
  // An id prefix counts from 4 characters on, so 3 find nothing. A name must match as a whole,
  // whatever its case: "git" is only a part of it, and the space in " github" is not trimmed.
  for (const Case& c :
       {Case{id, ""}, Case{id.substr(0, 4), ""},
        Case{id.substr(0, 3), "no entry matches \"" + id.substr(0, 3) + "\""},
        Case{"github", ""}, Case{"GITHUB", ""},
        Case{"git", "no entry matches \"git\""},
        Case{" github", "no entry matches \" github\""}}) {
    SCOPED_TRACE(c.query);
    Result<Entry> e = v.find(c.query, false);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(e.ok()) << e.error().message();
      EXPECT_EQ(e->ID, id);
    } else {
      ASSERT_FALSE(e.ok());
      EXPECT_EQ(e.error().message(), c.wantErr);
    }
  }
}

TEST(Find, AmbiguityCountsEachEntryOnce) {
  TempDir dir;
  Vault v = NewVault(dir);
  std::string a = v.Put("", named("same"))->id;
  std::string b = v.Put("", named("same"))->id;
  Result<Entry> e = v.find("same", false);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(),
            "\"same\" is ambiguous (2 matches); use the id");
  EXPECT_EQ(v.find(a, false)->ID, a);
  // One entry's full id that is another entry's name counts two matches.
  ASSERT_TRUE(v.Put("", named(b)).ok());
  // b matches by its id and the new entry by its name; an id does not take precedence, so the
  // query stays ambiguous.
  Result<Entry> both = v.find(b, false);
  ASSERT_FALSE(both.ok());
  EXPECT_NE(both.error().message().find("(2 matches)"), std::string::npos);
}

// The name an add warns of: live entries only, letter case ignored, never
// an id or a prefix of one; read again from the file, the same.
TEST(Named, LiveEntriesOfTheNameInFindsOrder) {
  TempDir dir;
  Vault v = NewVault(dir);
  const std::string first = v.Put("", named("GitHub"))->id;
  ASSERT_TRUE(v.Put("", named("gitlab")).ok());
  const std::string second = v.Put("", named("github"))->id;
  const std::string gone = v.Put("", named("GITHUB"))->id;
  Item marker = named("GITHUB");
  marker.Deleted = true;
  ASSERT_TRUE(v.Put(gone, marker).ok());
  Result<Vault> reread = Open(dir.file("vault.json"), "master");
  ASSERT_TRUE(reread.ok());
  for (const Vault* in : {&v, &*reread}) {
    Result<std::vector<Entry>> same = in->named("gitHUB");
    ASSERT_TRUE(same.ok());
    ASSERT_EQ(same->size(), 2u);
    EXPECT_EQ((*same)[0].ID, first);
    EXPECT_EQ((*same)[1].ID, second);
    EXPECT_TRUE((*same)[0].Password.empty());
    EXPECT_TRUE(in->named(first)->empty());
    EXPECT_TRUE(in->named(first.substr(0, 6))->empty());
  }
}

std::string summaryText(const std::vector<Entry>& entries) {
  json::Writer w = json::Writer::Compact();
  WriteSummaries(w, entries);
  return w.Take();
}

// search finds what filtering every summary (or every newest version, tags
// and all) finds, in the same order: across the joined texts, letter case
// ignored beyond ASCII, and never a deleted entry. The same when the names
// come from a cache file written by another process.
TEST(Search, AsMatchingEntriesOfEverySummaryOrNewestVersion) {
  TempDir dir;
  VaultOptions cached;
  cached.nameCacheMinEntries = 1;
  Vault v = NewVault(dir, "master", "", cached);
  Item hub = named("GitHub");
  hub.Username = "bob";
  hub.URL = "https://github.com";
  hub.Tags = {"Work", "\xc3\x96l"};  // Öl
  ASSERT_TRUE(v.Put("", hub).ok());
  Item doctors = named("\xc3\x84rzte");  // Ärzte
  doctors.URL = "https://\xc3\xa4rzte.example";
  doctors.Tags = {"health"};
  ASSERT_TRUE(v.Put("", doctors).ok());
  ASSERT_TRUE(v.Put("", named("gitlab")).ok());
  const std::string gone = v.Put("", named("github old"))->id;
  Item marker = named("github old");
  marker.Deleted = true;
  marker.Tags = {"work"};
  ASSERT_TRUE(v.Put(gone, marker).ok());
  // The one that decrypts writes the cache file the last one reads.
  Result<Vault> reread = Open(dir.file("vault.json"), "master", cached);
  ASSERT_TRUE(reread.ok());
  ASSERT_TRUE(reread->summaries(false).ok());
  Result<Vault> fromCache = Open(dir.file("vault.json"), "master", cached);
  ASSERT_TRUE(fromCache.ok());
  EXPECT_EQ(fromCache->search("work", Vault::SearchOf::kNewest)->size(), 1u);
  EXPECT_EQ(VaultTestAccess::decrypted(*fromCache), 0u);
  for (const char* query :
       {"", "git", "HUB BOB", "m bob", "\xc3\xa4RZ", "\xc3\x84rzte.ex", "old",
        "WORK", "bob work \xc3\xb6l", "com bob", "health", "nothing"}) {
    SCOPED_TRACE(query);
    for (const Vault* in : {&v, &*reread, &*fromCache}) {
      Result<std::vector<Entry>> all = in->summaries(false);
      ASSERT_TRUE(all.ok());
      Result<std::vector<Entry>> newest = in->latest(false);
      ASSERT_TRUE(newest.ok());
      Result<std::vector<Entry>> got =
          in->search(query, Vault::SearchOf::kSummaries);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(ToJson(*got), ToJson(MatchingEntries(std::move(*all), query)));
      got = in->search(query, Vault::SearchOf::kNewest);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(summaryText(*got),
                summaryText(MatchingEntries(std::move(*newest), query)));
    }
  }
  EXPECT_EQ(v.search("git", Vault::SearchOf::kSummaries)->size(), 2u);
  EXPECT_EQ(v.search("work", Vault::SearchOf::kSummaries)->size(), 0u);
  EXPECT_EQ(v.search("work", Vault::SearchOf::kNewest)->size(), 1u);
}

TEST(History, IncludesMarkersAndRefusesUnknownIds) {
  TempDir dir;
  Vault v = NewVault(dir);
  std::string id = v.Put("", named("x"))->id;
  Item marker = named("x", "");
  marker.Deleted = true;
  ASSERT_TRUE(v.Put(id, marker).ok());
  Result<std::vector<Entry>> h = v.History(id);
  ASSERT_TRUE(h.ok());
  ASSERT_EQ(h->size(), 2u);
  EXPECT_FALSE((*h)[0].Deleted);
  EXPECT_TRUE((*h)[1].Deleted);
  EXPECT_EQ(v.History("other").error().message(), "no such entry");
}

TEST(Restore, AppendsNewestLiveRevision) {
  TempDir dir;
  Vault v = NewVault(dir);
  std::string id = v.Put("", named("x", "one"))->id;
  ASSERT_TRUE(v.Put(id, named("x", "two")).ok());
  Item marker = named("x", "");
  marker.Deleted = true;
  ASSERT_TRUE(v.Put(id, marker).ok());
  // Versions 1 and 2 are live and 3 is the marker. Going back from the newest, Restore passes over
  // 3 and appends the content of 2 as version 4.
  EXPECT_EQ(v.Restore("x")->n, 4);
  EXPECT_EQ(v.find("x", false)->Password, "two");
  // The entry is live again, and Restore looks among deleted ones only.
  EXPECT_EQ(v.Restore("x").error().message(), "no entry matches \"x\"");

  std::string only = v.Put("", marker)->id;  // an entry born deleted
  // find succeeds here, as the entry is deleted, but its history holds nothing live to append.
  Result<Vault::PutResult> r = v.Restore(only);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no live revision to restore");
}

TEST(Decrypt, BlobsAreBoundToTheirSlot) {
  TempDir dir;
  testing::WarningCapture warnings;
  Vault v = NewVault(dir, "master", "", warnings.into());
  std::string a = v.Put("", named("a"))->id;
  std::string b = v.Put("", named("b"))->id;
  std::string c = v.Put("", named("c"))->id;
  ASSERT_TRUE(v.Put(c, named("c", "q")).ok());
  std::vector<Version>& log = *VaultInternal::doc(v).Versions;
  std::swap(log[0].Blob, log[1].Blob);
  log[3].Blob->resize(10);
  // Every reading skips what does not decrypt, names it once per reading,
  // and goes on with the rest.
  Result<std::vector<Entry>> live = v.latest(false);
  ASSERT_TRUE(live.ok());
  EXPECT_TRUE(live->empty());
  EXPECT_EQ(warnings.lines(),
            (std::vector<std::string>{
                "version 1 of entry " + a + " does not decrypt; skipped",
                "version 1 of entry " + b + " does not decrypt; skipped",
                "version 2 of entry " + c + " does not decrypt; skipped",
            }));
  warnings.lines().clear();
  Result<std::vector<Entry>> history = v.History(c);
  ASSERT_TRUE(history.ok());
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ(history->at(0).Password, "p");
  EXPECT_TRUE(warnings.lines().empty());  // named once already
  EXPECT_FALSE(v.History(a).ok());  // nothing of it is left to show
  EXPECT_EQ(v.find("b", false).error().message(), "no entry matches \"b\"");

  std::swap(log[0].Blob, log[1].Blob);
  EXPECT_EQ(v.find("a", false)->ID, a);

  // Without the vault key nothing decrypts: that is the error, not a skip.
  Result<Vault> locked = read(dir.file("vault.json"));
  ASSERT_TRUE(locked.ok());
  warnings.lines().clear();
  EXPECT_FALSE(locked->latest(false).ok());
  EXPECT_TRUE(warnings.lines().empty());
}

}  // namespace
}  // namespace vault
