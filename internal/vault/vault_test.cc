/*
 * Drives a vault through real files in a temporary directory: creating, opening, saving and
 * importing it, and bounding the parameters of key derivation. Many tests build a vault with
 * NewVault, change it with Put or Save, and judge the result by the file's bytes, an exact error
 * message or a second Open, so that what is on disk counts and not only what memory holds. The
 * later Save tests compare the file with a full encoding of the document in memory, which makes
 * reused text or work done ahead invisible in the bytes. They reach past the public interface to
 * alter versions directly and to count those copied.
 */
#include "internal/vault/vault.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/crypto/crypto.h"
#include "internal/json/json.h"
#include "internal/port/disk_file.h"
#include "internal/vault/testutil.h"
#include "internal/vault/vault_access_internal.h"
#include "internal/vault/vault_test_access.h"

namespace vault {
namespace {

using testing::NewVault;
using testing::ReadFile;
using testing::TempDir;

// With no server the member is left out, and a vault without versions has null for its list, not
// []. The closing brace must be the last byte, because the quick reading refuses a file with a
// line break after it.
TEST(Create, WritesLocalVaultThatOpensAgain) {
  TempDir dir;
  Vault v = NewVault(dir, "pw");
  const std::string text = ReadFile(dir.file("vault.json"));
  EXPECT_EQ(text.find("\"server\""), std::string::npos);
  EXPECT_NE(text.find("\"versions\": null\n}"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  if (testing::kHasModeBits) {
    EXPECT_EQ(testing::ModeBits(dir.file("vault.json")), 0600u);
  }
  ASSERT_EQ(v.doc().Header.WrappedKey->size(), 72u);

  // The second vault has only the file and the password to go by, so an equal Auth shows that the
  // stored header is enough to derive it again.
  Result<Vault> again = Open(dir.file("vault.json"), "pw");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->Auth().Reveal(), v.Auth().Reveal());
  // The wrong passwords differ by case, by a trailing space and by being empty, so folding or
  // trimming the input would show up here. Each gives the same message, which does not tell a bad
  // password from damaged data.
  for (const char* wrong : {"PW", "pw ", ""}) {
    Result<Vault> bad = Open(dir.file("vault.json"), wrong);
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(Is(bad.error(), kDecryptionFailed));
    EXPECT_EQ(bad.error().message(),
              "decryption failed (wrong master password or corrupt data)");
  }
}

TEST(Create, RefusesAnythingAtThePath) {
  TempDir dir;
  // A directory rather than a vault file, so Create has to refuse whatever holds the name, not
  // just something it could read.
  ASSERT_TRUE(vault::testing::MakeDir(dir.file("d")));
  Result<Vault> v = Create(dir.file("d"), "e", "pw", "", testing::kCheapKdf);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), dir.file("d") + " already exists");
}

TEST(Save, CreatesMissingDirectoriesPrivately) {
  TempDir dir;
  // Neither a nor b exists yet, so Create has to make two levels before it can write the file.
  const std::string path = dir.file("a/b/vault.json");
  Result<Vault> v = Create(path, "e", "pw", "https://s", testing::kCheapKdf);
  ASSERT_TRUE(v.ok()) << v.error().message();
  if (testing::kHasModeBits) {
    EXPECT_EQ(testing::ModeBits(dir.file("a/b")), 0700u);
  }
  EXPECT_NE(ReadFile(path).find("\"server\": \"https://s\""), std::string::npos);
  // The temporary file was renamed away; the lock file stays, private.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("a/b"))) {
    names.push_back(e.path().filename().string());
  }
  // A directory iterator gives names in no particular order, so they are sorted before being
  // compared with a fixed list.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"vault.json", "vault.json.lock"}));
  if (testing::kHasModeBits) {
    EXPECT_EQ(testing::ModeBits(path + ".lock"), 0600u);
  }
}

TEST(Save, FailureKeepsPreviousFile) {
  TempDir dir;
  Vault v = NewVault(dir);
  const std::string before = ReadFile(dir.file("vault.json"));
  // Every save opens the lock file; a directory in its place makes it fail.
  ASSERT_EQ(unlink(dir.file("vault.json.lock").c_str()), 0);
  ASSERT_TRUE(vault::testing::MakeDir(dir.file("vault.json.lock")));
  ASSERT_TRUE(v.Put("", Item{"x"}).ok() == false);
  EXPECT_EQ(ReadFile(dir.file("vault.json")), before);
  // The way is cleared so that the next save can make its lock file again.
  ASSERT_EQ(rmdir(dir.file("vault.json.lock").c_str()), 0);
  // The failed change left memory too: the next save does not write it.
  EXPECT_FALSE(v.doc().Versions.has_value());
  // An Error converts to true when it holds a failure, so ASSERT_FALSE on Save means that the save
  // succeeded.
  ASSERT_FALSE(v.Save());
  EXPECT_TRUE(Open(dir.file("vault.json"), "master")->latest(false)->empty());
}

TEST(Save, WaitsForAHeldLockOnlyAsLongAsTheOptionsSay) {
  TempDir dir;
  VaultOptions options;
  // Short, since the Put below has to sit out the whole wait before it fails.
  options.lockWait = std::chrono::milliseconds(20);
  Vault v = NewVault(dir, "master", "", options);
  const std::string lock = dir.file("vault.json.lock");
  // No wait is needed, as nothing else uses the vault at this point. The result must stay in scope
  // until after the Put, because the lock is held through it. Both holders are in this one
  // process, so the lock has to exclude a second taker there too.
  Result<FileLock> held = LockFile(lock, std::chrono::milliseconds(0));
  ASSERT_TRUE(held.ok()) << held.error().message();
  Result<Vault::PutResult> put = v.Put("", Item{"x"});
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().message(),
            "vault is busy: another process holds " + lock);
}

// Named through a chain of links, the vault is saved into the file at the
// end, and its lock and name cache lie beside that file: a process naming
// the link and one naming the file take turns on one lock.
TEST(Save, ThroughSymbolicLinksWritesTheTargetAndLocksBesideIt) {
  if (kIsWindows) GTEST_SKIP() << "links need a privilege on Windows";
  namespace fs = std::filesystem;
  TempDir dir;
  VaultOptions options;
  options.lockWait = std::chrono::milliseconds(20);
  // One entry is enough for a name cache with this, and the check for vault.json.cache below
  // depends on it.
  options.nameCacheMinEntries = 1;
  NewVault(dir, "master", "", options);
  ASSERT_TRUE(testing::MakeDir(dir.file("links")));
  // A relative link is resolved from the directory that holds it: links/named leads to
  // links/first, and that to ../vault.json, which is the vault made above.
  fs::create_symlink("../vault.json", dir.file("links/first"));
  fs::create_symlink("first", dir.file("links/named"));
  Result<Vault> v = Open(dir.file("links/named"), "master", options);
  ASSERT_TRUE(v.ok()) << v.error().message();

  ASSERT_TRUE(v->Put("", Item{"x"}).ok());
  // A fresh reading decrypts, and so writes the name cache.
  ASSERT_TRUE(
      Open(dir.file("links/named"), "master", options)->latest(false).ok());
  // Renaming a new file onto the name that was opened would put a plain file in place of the link,
  // so both links must still be links after the save.
  EXPECT_TRUE(fs::is_symlink(dir.file("links/named")));
  EXPECT_TRUE(fs::is_symlink(dir.file("links/first")));
  EXPECT_EQ(Open(dir.file("vault.json"), "master")->latest(false)->size(), 1u);
  EXPECT_TRUE(fs::exists(dir.file("vault.json.cache")));
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(dir.file("links"))) {
    beside.push_back(e.path().filename().string());
  }
  std::sort(beside.begin(), beside.end());
  // No lock, cache or temporary file may appear next to the links.
  EXPECT_EQ(beside, (std::vector<std::string>{"first", "named"}));

  // The message names the lock by its resolved path. The temporary directory may itself lie behind
  // a link, so the expected path is made canonical as well.
  const std::string lock =
      fs::canonical(dir.path()).string() + "/vault.json.lock";
  Result<FileLock> held = LockFile(lock, std::chrono::milliseconds(0));
  ASSERT_TRUE(held.ok()) << held.error().message();
  Result<Vault::PutResult> put = v->Put("", Item{"y"});
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().message(),
            "vault is busy: another process holds " + lock);
}

// A vault file its owner may not write is not rewritten, although a rename
// could replace it: the save fails and nothing changes on disk.
TEST(Save, LeavesAReadOnlyVaultAsItIs) {
  namespace fs = std::filesystem;
  TempDir dir;
  Vault v = NewVault(dir);
  const std::string path = dir.file("vault.json");
  const std::string before = ReadFile(path);
  // Only the file loses its write permission. The directory stays writable, so a rename over the
  // file would still work, and the refusal has to come from looking at the file itself.
  fs::permissions(path, fs::perms::owner_read, fs::perm_options::replace);
  Result<Vault::PutResult> put = v.Put("", Item{"x"});
  ASSERT_FALSE(put.ok());
  EXPECT_TRUE(Is(put.error(), kReadOnlyVault));
  EXPECT_EQ(put.error().message(), path + ": vault file is read-only");
  EXPECT_EQ(ReadFile(path), before);
  if (testing::kHasModeBits) {
    EXPECT_EQ(testing::ModeBits(path), 0400u);
  }
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  ASSERT_TRUE(v.Put("", Item{"y"}).ok());
  Result<std::vector<Entry>> saved = Open(path, "master")->latest(false);
  // The same Vault object made both calls, so a single entry named y shows that the refused x was
  // dropped from memory and not written along with it.
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ((*saved)[0].Name, "y");
}

TEST(Open, ReportsFileAndJsonErrors) {
  TempDir dir;
  Result<Vault> missing = Open(dir.file("none.json"), "pw");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "open " + dir.file("none.json") + ": no such file or directory");
  // This is valid JSON of the wrong shape, a number where the header object belongs, while the
  // empty file below is not JSON at all. Only failure is asked for, not a particular message.
  testing::WriteFile(dir.file("bad.json"), "{\"header\": 5}");
  EXPECT_FALSE(Open(dir.file("bad.json"), "pw").ok());
  testing::WriteFile(dir.file("empty.json"), "");
  EXPECT_FALSE(Open(dir.file("empty.json"), "pw").ok());
}

TEST(Derive, RefusesParametersArgon2CannotRun) {
  // One pass, 64 KiB and one lane: cheap, and valid as it stands, so each copy below fails for the
  // one member it changes.
  KDF base{std::string(16, 's'), 1, 64, 1};
  KDF zeroTime = base;
  zeroTime.Time = 0;
  KDF zeroLanes = base;
  zeroLanes.Threads = 256;  // low 8 bits are 0
  KDF tinyMem = base;
  // Argon2 needs at least 8 KiB for each lane, so 1 KiB is too little even for one.
  tinyMem.MemKiB = 1;
  for (const KDF& k : {zeroTime, zeroLanes, tinyMem}) {
    Result<DerivedKeys> keys = Derive("pw", k);
    EXPECT_FALSE(keys.ok());
  }
  KDF wide = base;
  // 257 is 0x101, whose low byte is 1, so this runs with one lane like base and must be accepted.
  wide.Threads = 257;  // low 8 bits: one lane
  EXPECT_TRUE(Derive("pw", wide).ok());
}

TEST(Derive, RefusesParametersOutsideTheBounds) {
  struct Case {
    uint32_t time, memKiB;
    int64_t threads;
    bool fromServer;
    const char* want;  // empty: accepted
  };
  const char* kTooBig =
      "key-derivation parameters out of range (time 4294967295, memory 64 "
      "KiB, lanes 1)";
  for (const Case& c : {
           // The accepted rows sit on the limits: 10 passes and 1048576 KiB pass, while 11 and
           // 1048577 are refused. Memory must also reach 8 KiB a lane, so 31 KiB fails for 4
           // lanes, which need 32. A count of 256 lanes is reported as 0, its low byte. The last
           // two rows fail only through the server floor, since without it 1 pass or 8 KiB would
           // do.
           Case{3, 65536, 4, true, ""},
           Case{10, 1048576, 1, false, ""},
           Case{1, 8, 1, false, ""},
           Case{2, 16384, 1, true, ""},
           Case{0xFFFFFFFF, 64, 1, false, kTooBig},
           Case{11, 64, 1, false,
                "key-derivation parameters out of range (time 11, memory 64 "
                "KiB, lanes 1)"},
           Case{1, 1048577, 1, false,
                "key-derivation parameters out of range (time 1, memory "
                "1048577 KiB, lanes 1)"},
           Case{1, 31, 4, false,
                "key-derivation parameters out of range (time 1, memory 31 "
                "KiB, lanes 4)"},
           Case{1, 64, 256, false,
                "key-derivation parameters out of range (time 1, memory 64 "
                "KiB, lanes 0)"},
           Case{1, 65536, 4, true,
                "key-derivation parameters out of range (time 1, memory 65536 "
                "KiB, lanes 4)"},
           Case{3, 8, 1, true,
                "key-derivation parameters out of range (time 3, memory 8 KiB, "
                "lanes 1)"},
       }) {
    SCOPED_TRACE(::testing::Message() << c.time << " " << c.memKiB << " "
                                      << c.threads << " " << c.fromServer);
    KDF k{std::string(16, 's'), c.time, c.memKiB, c.threads};
    // The floor is an extra lower bound for parameters that come from a server; null leaves only
    // the general limits.
    Error err = CheckKdf(k, c.fromServer ? &kServerKdfFloor : nullptr);
    EXPECT_EQ(err ? err.message() : "", c.want);
  }
  // Derive checks before it allocates anything.
  KDF huge{std::string(16, 's'), 3, 0xFFFFFFFF, 4};
  // 4294967295 KiB is just under 4 TiB, so trying to allocate it first would hardly end in this
  // tidy message.
  Result<DerivedKeys> keys = Derive("pw", huge);
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error().message(),
            "key-derivation parameters out of range (time 3, memory 4294967295 "
            "KiB, lanes 4)");
}

TEST(Unlock, DamagedWrappedKeyOrSaltIsTheDecryptionError) {
  TempDir dir;
  Vault v = NewVault(dir, "pw");
  // Each case damages its own copy of the header, so one fault is tested at a time. One flipped
  // bit in the wrapped key, a salt of four bytes and a missing salt must all look like a wrong
  // password.
  Header flipped = v.doc().Header;
  (*flipped.WrappedKey)[30] ^= 1;
  Header shortSalt = v.doc().Header;
  shortSalt.KDF.Salt = "salt";
  Header noSalt = v.doc().Header;
  noSalt.KDF.Salt.reset();
  for (const Header& h : {flipped, shortSalt, noSalt}) {
    Result<Vault> imported = Import(dir.file("other.json"), "pw", "", h);
    ASSERT_FALSE(imported.ok());
    EXPECT_TRUE(Is(imported.error(), kDecryptionFailed))
        << imported.error().message();
    EXPECT_EQ(testing::ReadFile(dir.file("other.json")), "");  // not written
  }
}

TEST(Unlock, RefusesAVaultKeyOfTheWrongLength) {
  TempDir dir;
  Vault v = NewVault(dir, "pw");
  Header h = v.doc().Header;
  Result<DerivedKeys> keys = Derive("pw", h.KDF);
  ASSERT_TRUE(keys.ok());
  // The key is sealed under the right password's own encryption key and the right label, so
  // unwrapping succeeds and only its length, 16 bytes, is wrong. That is why the error must not be
  // the decryption one.
  h.WrappedKey = SealNonce(keys->enc.Reveal(), RandomBytes(kNonceSize),
                           std::string(16, 'k'), kVaultKeyLabel);
  Result<Vault> imported = Import(dir.file("other.json"), "pw", "", h);
  ASSERT_FALSE(imported.ok());
  EXPECT_FALSE(Is(imported.error(), kDecryptionFailed));
}

TEST(Import, SavesAVaultForTheHeader) {
  TempDir dir;
  Vault v = NewVault(dir, "pw");
  // The header carries the salt and the wrapped key, so the first vault's password opens the new
  // file too. The directory x does not exist beforehand and has to be made on the way.
  Result<Vault> imported =
      Import(dir.file("x/joined.json"), "pw", "https://s", v.doc().Header);
  ASSERT_TRUE(imported.ok()) << imported.error().message();
  EXPECT_EQ(imported->Server(), "https://s");
  ASSERT_TRUE(Open(dir.file("x/joined.json"), "pw").ok());
}

TEST(NewID, TwentyFourLowercaseHexDigits) {
  // Repeated draws make an occasional slip, such as a dropped leading zero, likely to show.
  for (int i = 0; i < 50; ++i) {
    const std::string id = newID();
    ASSERT_EQ(id.size(), 24u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // The number is written in signed decimal, so -2 keeps its minus sign.
  EXPECT_EQ(versionLabel("abc", 7), "ks1|abc|7");
  EXPECT_EQ(versionLabel("abc", -2), "ks1|abc|-2");
}

// What the writer makes of the vault in memory: whatever a save copies, it
// must write exactly this.
std::string encoded(const Vault& v) {
  // The same indentation as ScanVaultFile expects. Every version is encoded here and no text is
  // reused, which makes the result a fair reference.
  json::Writer w = json::Writer::Indented("", " ");
  WriteJson(w, v.doc());
  return w.Take();
}


// A save copies the text of each version that still holds what the file
// says, and encodes every other one: the file is byte for byte what
// encoding all of them gives.
TEST(Save, CopiesUnchangedVersionsOnly) {
  TempDir dir;
  const std::string path = dir.file("vault.json");
  {
    // Three entries and a second version of the first give four versions. The block ends the
    // vault's life before the file is read as the starting point for each case.
    Vault v = NewVault(dir);
    std::vector<std::string> ids;
    for (const char* name : {"a", "b", "c"}) ids.push_back(v.Put("", Item{name})->id);
    ASSERT_TRUE(v.Put(ids[0], Item{"a2"}).ok());
  }
  const std::string original = ReadFile(path);
  const Time ack = *Time::Parse("2025-01-02T03:04:05.5+01:00");
  struct Case {
    const char* what;
    std::function<void(std::vector<Version>&)> change;
    size_t copied;
  };
  // The last member is how many versions the save should take over as text. One changed version of
  // four leaves 3. Swapping two leaves 2, because neither matches the text at its new place. An
  // appended version is encoded while the 4 before it are still copied.
  for (const Case& c : std::vector<Case>{
           {"nothing", [](std::vector<Version>&) {}, 4},
           {"acknowledged", [&](std::vector<Version>& l) { l[1].ServerTime = ack; }, 3},
           {"renumbered", [](std::vector<Version>& l) { l[3].N = 9; }, 3},
           {"other blob", [](std::vector<Version>& l) { l[2].Blob->back() ^= 1; }, 3},
           {"longer blob", [](std::vector<Version>& l) { *l[2].Blob += "x"; }, 3},
           {"no blob", [](std::vector<Version>& l) { l[2].Blob.reset(); }, 3},
           // A temporary, not a literal: GCC 12 sees a false overlap in
           // assigning one to this string (-Wrestrict).
           {"other entry", [](std::vector<Version>& l) { l[0].EntryID = std::string(1, 'x'); }, 3},
           {"other offset",
            [](std::vector<Version>& l) {
              // The instant stays the same and only the offset becomes one hour, but the time is
              // then written differently, so comparing instants alone would wrongly keep the old
              // text.
              l[0].CreatedAt = Time::FromUnix(l[0].CreatedAt.UnixSeconds(),
                                              l[0].CreatedAt.Nanos(), 3600);
            },
            3},
           {"reordered", [](std::vector<Version>& l) { std::swap(l[0], l[2]); }, 2},
           {"appended", [](std::vector<Version>& l) { l.push_back(l[1]); l.back().N = 2; }, 4},
       }) {
    SCOPED_TRACE(c.what);
    testing::WriteFile(path, original);
    Result<Vault> v = Open(path, "master");
    ASSERT_TRUE(v.ok()) << v.error().message();
    // The list is changed behind the vault's back, without Put, so the save can learn of it only
    // by comparing each version with its text.
    c.change(*VaultInternal::doc(*v).Versions);
    ASSERT_FALSE(v->Save());
    EXPECT_EQ(ReadFile(path), encoded(*v));
    EXPECT_EQ(VaultTestAccess::copied(*v), c.copied);
    // What a save wrote is copied by the next one.
    ASSERT_TRUE(v->Put("", Item{"d"}).ok());
    EXPECT_EQ(ReadFile(path), encoded(*v));
    const std::vector<Version>& now = *v->doc().Versions;
    const auto withBlob = std::count_if(now.begin(), now.end(), [](const Version& x) {
      return x.Blob.has_value();
    });
    // The version just put is encoded, hence the 1 taken off, and one with a null blob is encoded
    // anew each time. In the "no blob" case there are 5 versions, 4 of them with blobs, so 3 are
    // copied; in the "nothing" case all 5 have blobs and 4 are copied.
    EXPECT_EQ(VaultTestAccess::copied(*v), static_cast<size_t>(withBlob) - 1);
  }
}

// A save that merges another process's file renumbers this process's
// version: the moved version is encoded anew, the rest still matches.
TEST(Save, MergedFileIsWrittenAsEncoded) {
  TempDir dir;
  const std::string path = dir.file("vault.json");
  Vault first = NewVault(dir);
  const std::string id = first.Put("", Item{"a"})->id;
  Result<Vault> second = Open(path, "master");
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(first.Put(id, Item{"from first"}).ok());
  Result<Vault::PutResult> put = second->Put(id, Item{"from second"});
  ASSERT_TRUE(put.ok()) << put.error().message();
  // The second vault was opened when the file held only version 1, so its own change would have
  // been number 2. The first vault has saved a 2 since, and the merge moves this one to 3.
  EXPECT_EQ(put->n, 3);
  EXPECT_EQ(ReadFile(path), encoded(*second));
  // The first vault has nothing new to save, yet saving brings in the other's version 3, so its
  // document ends with all three.
  ASSERT_FALSE(first.Save());
  EXPECT_EQ(ReadFile(path), encoded(first));
  EXPECT_EQ(first.doc().Versions->size(), 3u);
}

// A vault opened to be changed writes its versions ahead; a save that
// appends then finishes that file, and one that must merge another
// process's save drops it: either way the file is what encoding gives, and
// nothing is left beside it.
TEST(Save, WrittenAheadOrNotTheFileIsTheSame) {
  for (const bool otherSavedFirst : {false, true}) {
    SCOPED_TRACE(otherSavedFirst ? "another saved first" : "alone");
    TempDir dir;
    const std::string path = dir.file("vault.json");
    {
      Vault v = NewVault(dir);
      for (const char* name : {"a", "b"})
        ASSERT_TRUE(v.Put("", Item{name}).ok());
    }
    VaultOptions options;
    options.writeAhead = true;
    Result<Vault> v = Open(path, "master", options);
    ASSERT_TRUE(v.ok()) << v.error().message();
    if (otherSavedFirst) {
      // This save falls between v's opening and its first Put, so whatever v wrote ahead no longer
      // follows from the file on disk.
      Result<Vault> other = Open(path, "master");
      ASSERT_TRUE(other.ok());
      ASSERT_TRUE(other->Put("", Item{"other"}).ok());
    }
    ASSERT_TRUE(v->Put("", Item{"mine"}).ok());
    EXPECT_EQ(ReadFile(path), encoded(*v));
    // A second save from the same vault has to come out right as well, after the file written
    // ahead was either used or dropped.
    ASSERT_TRUE(v->Put("", Item{"more"}).ok());
    EXPECT_EQ(ReadFile(path), encoded(*v));
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"vault.json", "vault.json.lock"}));
    Result<Vault> again = Open(path, "master");
    ASSERT_TRUE(again.ok());
    Result<std::vector<Entry>> all = again->latest(false);
    ASSERT_TRUE(all.ok());
    // The two entries made at the start plus "mine" and "more" give 4, and the other vault's entry
    // makes 5, so the merge has lost nothing.
    EXPECT_EQ(all->size(), otherSavedFirst ? 5u : 4u);
  }
}

}  // namespace
}  // namespace vault
