// Vault: the open vault file in memory, with the operations the programs
// call. The file operations live in vault.cc, the merge of a file another
// process wrote in file_merge.cc, the version log in version_log.cc, the CSV
// import in csv_import.cc and the server-backed operations in sync.cc and
// account.cc.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/port/disk_file.h"
#include "internal/base/error.h"
#include "internal/vault/name_cache.h"
#include "internal/vault/records.h"
#include "internal/base/secret.h"
#include "internal/vault/vault_scan.h"

namespace vault {

struct KdfCosts;  // vault_internal.h

// Fresh key-derivation parameters: a random 16-byte salt, 3 passes,
// 64 MiB, 4 lanes.
KDF NewKDF();

// Argon2id over the master password with kdf, then HKDF into the
// encryption key and the auth key. Refuses parameters Argon2id cannot run.
struct DerivedKeys {
  SecretBytes enc;
  SecretBytes auth;
};
Result<DerivedKeys> Derive(std::string_view master, const KDF& kdf);

// HKDF-SHA256 of secret with an empty salt and the label as info: 32 bytes.
SecretBytes hk(std::string_view secret, std::string_view label);

// Seals plaintext under a 32-byte key with a fresh random nonce: the nonce,
// the XChaCha20-Poly1305 ciphertext and its 16-byte tag.
std::string seal(std::string_view key, std::string_view plaintext,
                 std::string_view ad);
// The same with a nonce of the caller's choosing (24 bytes).
std::string sealNonce(std::string_view key, std::string_view nonce,
                      std::string_view plaintext, std::string_view ad);
// Unseals a blob made by seal. Any failure with a 32-byte key is
// kDecryptionFailed; another key length is the cipher's key-length error.
Result<std::string> open(std::string_view key, std::string_view blob,
                         std::string_view ad);

// Random 12 bytes as 24 lowercase hexadecimal digits.
std::string newID();

// The associated data that binds a version blob to its entry and number.
std::string versionLabel(std::string_view entryId, int64_t n);

// The file at a vault's path now holds a different vault: nothing of it is
// merged and nothing is written to it.
inline const Error kAnotherVault =
    Error::Sentinel("another vault has taken the place of this one");

class Vault;
// The reading commands' decryption (version_log.cc): the item, or nothing
// after a warning when the version does not decrypt under the vault key.
Result<std::optional<Item>> decryptOrSkip(const Vault& vault, const Version& v);
struct LoginResult;  // account operations, below

class Vault {
 public:
  Vault() = default;
  Vault(Vault&&) = default;
  Vault& operator=(Vault&&) = default;

  // The server base URL; empty for a local-only vault.
  const std::string& Server() const { return f_.Server; }
  const std::string& path() const { return path_; }
  const vault::file& doc() const { return f_; }
  // Whatever changes the document through this may renumber it, so the
  // index of highest numbers is dropped and rebuilt at the next append.
  vault::file& doc() {
    dropTops();
    return f_;
  }
  const SecretBytes& Auth() const { return auth_; }
  // The unsealed vault key; empty until unlocked. Only an agent, which
  // holds it for later commands, has reason to read it.
  const SecretBytes& VaultKey() const { return vk_; }

  // Derives the keys from master and unseals the vault key. On error the
  // vault is left as it was.
  Error unlock(std::string_view master);
  // unlock, taking keys derived from master earlier under kdf as they are
  // when kdf is the header's, so that the costly derivation runs once.
  Error unlock(std::string_view master, const KDF& kdf, DerivedKeys keys);
  // Unlocks with keys derived earlier (by an agent): no key derivation.
  // Both must have 32 bytes; on error the vault is left as it was.
  Error UnlockWith(SecretBytes vaultKey, SecretBytes auth);

  // Writes the whole document to a temporary file beside path (0600,
  // flushed to disk) and renames it over path, creating missing directories
  // 0700. Writers take turns: the lock file path + ".lock" is held for the
  // save; if another process holds it for 10 seconds, the error is "vault
  // is busy: another process holds <path>.lock". When another process has
  // replaced the file since this vault last read or wrote it, its content
  // is merged in first (see Refresh), so nothing it saved is lost. On error
  // the file and the in-memory vault (its changes included) stay as they
  // were.
  Error Save();

  // Merges into memory what another process saved to the file since this
  // vault last read or wrote it, by the rules of Save: a version slot only
  // the file has is taken; a slot both hold with the same blob stays one
  // version, keeping a server time either side has; with different blobs
  // the version the server acknowledged keeps the slot, else the file's,
  // and the other edit is re-appended under its entry's next number. The
  // header and server are the file's unless only this process changed
  // them; the cursor is the later one. Costs one stat when nothing changed.
  // Writes nothing. kAnotherVault (wrapped with the path) when the file
  // holds another vault; on any error memory stays as it was.
  Error Refresh();

  // ---- Version log ----
  struct PutResult {
    std::string id;
    int64_t n = 0;
  };
  // Appends item as the next version of entry id (a new entry when id is
  // empty) and saves. "no such entry %q" when id has no version above 0.
  // If the save fails, the version is taken back out of memory too, so a
  // change reported as failed is never written or pushed later. The
  // number returned is the one the version has in the file: higher than at
  // first when the save found another process's version in its slot.
  Result<PutResult> Put(std::string_view id, const Item& item);
  // Appends without saving; the caller saves. Same numbering and errors.
  Result<PutResult> append(std::string_view id, const Item& item);
  Result<Item> decrypt(const Version& v) const;
  // The newest version of every entry whose Deleted equals deleted, sorted
  // by name.
  Result<std::vector<Entry>> latest(bool deleted) const;
  // latest as listings show it: of each entry only ID, N, At, Name,
  // Username, URL and Deleted, never a password, notes or one-time secret.
  // On a big vault these come from the name cache where it is current, so
  // a listing decrypts only what changed since the cache was written.
  Result<std::vector<Entry>> summaries(bool deleted) const;
  // Every version of entry id in ascending N; "no such entry" when none.
  Result<std::vector<Entry>> History(std::string_view id) const;
  // The one entry matching query by id, id prefix (4+ bytes) or name
  // (case-insensitive) among live (or deleted) entries.
  Result<Entry> find(std::string_view query, bool deleted) const;
  // Every entry that find counts as a match for query, in find's order
  // (by name); empty when none does.
  Result<std::vector<Entry>> matches(std::string_view query,
                                     bool deleted) const;
  // Appends the newest live revision of the one deleted entry matching
  // query.
  Result<PutResult> Restore(std::string_view query);

  // ---- CSV import ----
  // A column of the file that nothing was taken from although some rows
  // hold data in it: its header (trimmed) and how many rows.
  struct LeftBehind {
    std::string column;
    int64_t rows = 0;
  };
  struct ImportCounts {
    int64_t imported = 0;
    int64_t skipped = 0;
    Error err;  // the counts are valid with or without an error
    // In header order; exporters' bookkeeping columns are never listed.
    std::vector<LeftBehind> leftBehind;
  };
  // Adds one entry per new row. The header's aliases map the name, url,
  // user, password, notes, one-time secret, folder, group, tags and fields
  // columns; a row with neither a password, a user, notes, a secret nor
  // fields is skipped, as is one that adds nothing to a live entry or an
  // earlier row (the rule of ImportFile, import.h).
  ImportCounts ImportCSV(std::istream& source);

  // ---- Server-backed operations ----
  Error Register(const Context& ctx, std::string_view code);
  Result<std::string> token(const Context& ctx);
  struct SyncCounts {
    int64_t pushed = 0;
    int64_t pulled = 0;
    Error err;  // the counts are valid with or without an error
  };
  SyncCounts Sync(const Context& ctx);
  Error ChangeMaster(const Context& ctx, std::string_view newMaster);
  // The same with the given key-derivation costs instead of the defaults.
  Error ChangeMaster(const Context& ctx, std::string_view newMaster,
                     const KdfCosts& costs);

 private:
  friend Result<Vault> Create(const std::string&, std::string_view,
                              std::string_view, std::string_view,
                              const KdfCosts&);
  friend Result<Vault> read(const std::string& path);
  friend Result<Vault> Import(const std::string&, std::string_view,
                              std::string_view, const Header&, LoginResult*);
  friend struct VaultTestAccess;

  // What this vault last read from or wrote to path_: how a save tells a
  // file another process wrote from its own, and the base of the three-way
  // choice of header and server.
  struct diskBase {
    FileIdentity identity;
    // Shared with the versions read from it, whose blobs are still their
    // text there: replacing the base must not free what they point into.
    std::shared_ptr<const FileBytes> bytes;
    Header header;
    std::string server;
    // Where the versions of bytes lie, by their index there, when bytes is
    // in the writer's own layout: a save copies a version's text from here
    // when the version still holds exactly what that text says.
    std::vector<VersionSpan> spans;
  };
  // A version of this process that a merge moved to another number.
  struct moved {
    std::string id;
    int64_t from = 0;
    int64_t to = 0;
  };
  // The file as another process left it: its bytes and their reading.
  struct replaced {
    FileIdentity identity;
    std::shared_ptr<const FileBytes> bytes;  // shared with doc's versions
    file doc;
    std::vector<VersionSpan> spans;
  };
  // The login step of token and Sync: the whole reply, which also says
  // whether the server takes batch pushes.
  Result<loginResp> loginReply(const Context& ctx);
  // The second half of unlock: opens the wrapped vault key.
  Error unlockDerived(DerivedKeys keys);
  Result<std::vector<moved>> saveMerging();
  // What the version list held before a change that appends: a failed save
  // of the change puts it back with restoreAppended.
  struct appendMark {
    bool hadList = false;
    size_t size = 0;
  };
  appendMark markAppends() const;
  void restoreAppended(const appendMark& mark);
  // The file when another process has replaced it since this vault last
  // read or wrote it; nothing when it is still ours, is gone, or there is
  // no base yet.
  Result<std::optional<replaced>> readIfReplaced();
  Result<std::vector<moved>> absorb(file disk);
  // Points the blobs of the versions at the text of the base's bytes, so
  // that the bytes read or written before are let go. With checked, only a
  // version its span still holds is moved; without, the base must have been
  // written from the list as it is.
  void rebaseBlobs(bool checked);
  void remember(FileIdentity identity, std::shared_ptr<const FileBytes> bytes,
                const Header& header,
                const std::string& server, std::vector<VersionSpan> spans);
  // The highest number of entry id (0 when it has none), from the index,
  // which is built first when missing or out of step with the list.
  int64_t highestN(const std::string& id);

  // The index of highest numbers is rebuilt at its next use.
  void dropTops() {
    topsCovered_ = kNoTops;
    ++refsGen_;
  }

  // Entry id -> highest version number and where the newest version is
  // (the first with that number), so that an append does not scan the
  // whole log, nor does a lookup pass over every version. Built from the
  // list at the first append or lookup that needs it, kept current by
  // append, and dropped whenever the list is replaced or cut back (a
  // merge, a failed save's rollback, a change through doc()). topsCovered_
  // is the list size it was built for, so a list changed behind its back
  // by size is caught too.
  static constexpr size_t kNoTops = static_cast<size_t>(-1);
  struct top {
    int64_t n = 0;
    size_t rank = 0;  // the entry's place in newestAt_
  };
  mutable std::unordered_map<std::string, top> tops_;
  // The position of each entry's newest version, entries in the order they
  // first appear in the list.
  mutable std::vector<size_t> newestAt_;
  mutable size_t topsCovered_ = kNoTops;
  void indexTops() const;

  std::string path_;
  vault::file f_;
  // Nothing before the first read or write: after Create and Import the
  // caller has decided what the path may hold.
  std::optional<diskBase> disk_;
  // How many versions the last save copied from disk_'s bytes instead of
  // encoding them: the tests' view of whether copying happens at all.
  size_t copiedAtSave_ = 0;
  SecretBytes vk_;
  SecretBytes auth_;
  // The versions a reading skipped because they do not decrypt, so each is
  // named in one warning, however often it is read.
  mutable std::set<std::pair<std::string, int64_t>> undecryptable_;
  // Each entry's newest version as latest last decrypted it, so that a
  // process that lists or finds entries again (ks-mcp) decrypts only what
  // changed. Keyed by entry id; a hit needs the same number and the same
  // blob, since a merge may hand a slot to another blob. The items are
  // wiped when dropped, and all are dropped when the vault key changes.
  struct decrypted {
    int64_t n = 0;
    std::string blob;
    Item item;
  };
  mutable std::unordered_map<std::string, decrypted> newest_;
  // decryptOrSkip through newest_: the kept item, or null after the
  // warning when the version does not decrypt.
  Result<const Item*> newestItem(const Version& v) const;
  // What lookups and listings know of each entry's newest version without
  // decrypting it again: entry id -> its number, nonce, name, user name,
  // URL and Deleted, or that it does not decrypt. Filled from the cache
  // file beside a big vault, from decryptions and from appends; an entry
  // counts only while its number and nonce are those of its newest version
  // in the list, so a list changed in any way is followed. Emptied when the
  // vault key changes.
  mutable NameIndex names_;
  // Whether the cache file has been read into names_ (once per key).
  mutable bool namesRead_ = false;
  // Whether names_ covered every entry at the last lookup of a big vault:
  // then a save or merge rewrites the cache file for the new bytes.
  mutable bool namesCurrent_ = false;
  // The hash of disk_->bytes once known, for the identity it was known at.
  mutable std::optional<std::pair<FileIdentity, std::string>> diskHash_;
  // The newest version of every entry (a later version wins only with a
  // strictly greater N, so of two equal numbers the earlier stays), in the
  // order the entries first appear in the list.
  std::vector<const Version*> newestVersions() const;
  // Those versions with what names_ knows of each, deciding by decryption
  // what it does not know (and then rewriting the cache file).
  struct newestRef {
    const Version* version;
    const NameCacheEntry* names;
  };
  Result<std::vector<newestRef>> newestRefs() const;
  // The last answer of newestRefs, so that a process asked again and again
  // (ks-mcp) does not check every entry at every lookup. It holds while
  // refsGen_ is unchanged, which everything that may change the answer
  // bumps (the index dropped or rebuilt, an append, names_ changed), and
  // while the list still lives where it did with the size it had, since
  // the refs point into it.
  struct refsMemo {
    uint64_t gen = 0;
    const Version* base = nullptr;
    size_t size = 0;
    std::vector<newestRef> refs;
  };
  mutable std::optional<refsMemo> refsMemo_;
  mutable uint64_t refsGen_ = 0;
  // The warning that a version does not decrypt, once per version.
  void warnUndecryptable(const Version& v) const;
  void readNames() const;
  void writeNames(const std::vector<newestRef>& refs) const;
  const std::string& diskHash() const;
  // After the file changed under disk_: a current cache follows it.
  void namesFollowDisk();
  // What was learnt under another vault key.
  void forgetNames() {
    ++refsGen_;
    names_.clear();
    namesRead_ = false;
    namesCurrent_ = false;
  }
  // The items of the refs that match keep and deleted, sorted by name, each
  // checked against its decryption (with everyEntry, every ref is): latest
  // and matches.
  template <typename Keep>
  Result<std::vector<Entry>> decryptedNewest(bool deleted, Keep keep,
                                             bool everyEntry) const;
  friend Result<std::optional<Item>> decryptOrSkip(const Vault&,
                                                   const Version&);
};

// Creates a new vault file at path. Fails with "%s already exists" when
// anything is at path. A non-empty error means failure even though the
// vault may have been built.
Result<Vault> Create(const std::string& path, std::string_view email,
                     std::string_view master, std::string_view server);
// Reads the file without unlocking it.
Result<Vault> read(const std::string& path);
// read, then unlock.
Result<Vault> Open(const std::string& path, std::string_view master);
// What login leaves: the server's reply and the keys derived from master
// under kdf, the parameters the server gave before the login.
struct LoginResult {
  loginResp resp;
  SecretBytes auth;
  SecretBytes enc;
  KDF kdf;
};

// Makes a vault from an account header, unlocks it with master and saves it
// at path (whatever is there). Nothing is written when unlocking fails.
// With in, the keys its login derived are used when they fit the header
// (and are taken out of in).
Result<Vault> Import(const std::string& path, std::string_view master,
                     std::string_view server, const Header& header,
                     LoginResult* in = nullptr);

// ---- Account operations (account.cc) ----
// Whether the vault is tied to server (trailing slashes aside) for the
// account email (surrounding white space and letter case aside).
bool BelongsTo(const Vault& v, std::string_view server, std::string_view email);

Result<LoginResult> login(const Context& ctx, std::string_view server,
                          std::string_view email, std::string_view master);
// Join and Relogin end with a Sync, and return the vault even when that
// Sync failed: check vault before err.
struct VaultAndError {
  std::optional<Vault> vault;
  Error err;
};
VaultAndError Join(const Context& ctx, const std::string& path,
                        std::string_view server, std::string_view email,
                        std::string_view master);
VaultAndError Relogin(const Context& ctx, const std::string& path,
                      std::string_view server, std::string_view email,
                      std::string_view master);

// Refuses a server URL with user information (https://user:pass@host), so
// that a password in it never reaches a file or an error text (http.cc).
Error CheckServerURL(const std::string& url);

// CSV helpers (csv_import.cc): the name given to a row without one.
std::string hostOrURL(std::string_view url);

}  // namespace vault
