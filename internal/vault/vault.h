// Vault: the open vault file in memory, with the operations the programs
// call. The file operations live in vault.cc, the merge of a file another
// process wrote in file_merge.cc, the version log in version_log.cc and the
// CSV import in csv_import.cc. The operations that talk to a server take a
// Vault& and live in internal/sync/ (sync.h, account.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/warning.h"
#include "internal/vault/name_cache.h"
#include "internal/vault/records.h"
#include "internal/base/secret.h"

namespace vault {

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
// Keys derived from a master password earlier, with the parameters they
// were derived under.
struct PriorKeys {
  KDF kdf;
  DerivedKeys keys;
};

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
Result<SecretString> open(std::string_view key, std::string_view blob,
                          std::string_view ad);

// Random 12 bytes as 24 lowercase hexadecimal digits.
std::string newID();

// The associated data that binds a version blob to its entry and number.
std::string versionLabel(std::string_view entryId, int64_t n);

// The file at a vault's path now holds a different vault: nothing of it is
// merged and nothing is written to it.
inline const Error kAnotherVault =
    Error::Sentinel("another vault has taken the place of this one");

// The vault file's owner may not write it (mode 0400, say): a save leaves
// it, and everything beside it, as it is.
inline const Error kReadOnlyVault = Error::Sentinel("vault file is read-only");

// How long a save waits for another process's save to end, as shipped.
// Saves take milliseconds; ten seconds covers a slow disk and still ends in
// a clear error when a writer hangs while holding the lock.
inline constexpr std::chrono::seconds kLockWait{10};

// What a vault is made or opened with. The defaults are what the programs
// ship, but for the warnings, which only a program can show; tests pass
// their own.
struct VaultOptions {
  // Vaults with fewer entries get no name cache file (name_cache.h).
  size_t nameCacheMinEntries = kNameCacheMinEntries;
  // How long a save waits for the lock before it fails (see Save).
  std::chrono::steady_clock::duration lockWait = kLockWait;
  // For a caller that means to save soon (an add or an edit): while Open
  // derives the keys, the file's versions are written ahead to a new file
  // beside it, so that a save that appends writes and flushes only what it
  // adds. The bytes saved are the same either way.
  bool writeAhead = false;
  // Told of each version a read skips because it does not decrypt (once
  // per version for the life of the vault), and of each pulled version a
  // sync leaves out for that reason. Empty: they go unreported.
  WarningSink warn;
};

struct VaultImpl;  // vault_impl_internal.h

// The operations the programs call on an open vault. Its state sits behind
// a pointer, as LevelDB's DB keeps DBImpl: the document and keys, the file
// as last read or written, the index of its versions and what reads have
// learnt. A Vault is moved, never copied.
class Vault {
 public:
  // An empty vault: no path, no document, not unlocked.
  Vault();
  ~Vault();
  // The vault moved from is left empty.
  Vault(Vault&& other);
  Vault& operator=(Vault&& other);

  // The server base URL; empty for a local-only vault.
  const std::string& Server() const;
  const std::string& path() const;
  // The whole document, versions included (on a big vault, making them is
  // the one cost of asking).
  const vault::file& doc() const;
  // The account header alone.
  const Header& header() const;
  // The auth key and the unsealed vault key; empty until unlocked. Only an
  // agent, which holds the keys for later commands, has reason to read the
  // vault key.
  const LockedBytes& Auth() const;
  const LockedBytes& VaultKey() const;

  // Derives the keys from master and unseals the vault key. On error the
  // vault is left as it was.
  Error unlock(std::string_view master);
  // unlock, taking keys derived from master earlier under kdf as they are
  // when kdf is the header's, so that the costly derivation runs once.
  Error unlock(std::string_view master, const KDF& kdf, DerivedKeys keys);
  // Unlocks with keys derived earlier (by an agent): no key derivation.
  // Both must have 32 bytes; the vault keeps copies. On error the vault is
  // left as it was.
  Error UnlockWith(std::string_view vaultKey, std::string_view auth);

  // Writes the whole document to a temporary file beside path (0600,
  // flushed to disk) and renames it over path, creating missing directories
  // 0700; a path that is a symbolic link is saved through to the file it
  // leads to, and the link stays. A file its owner may not write is not
  // rewritten: kReadOnlyVault, wrapped with the path. Writers take turns:
  // the lock file <file>.lock beside that file is held for the save; if
  // another process holds it for the options' lockWait (10 seconds as
  // shipped), the error is "vault is busy: another process holds
  // <file>.lock". Holding it, the save removes the temporary files older
  // than an hour that saves killed midway left beside the file and its name
  // cache. When another process has
  // replaced the file since this vault last read or wrote it, its content
  // is merged in first (see Refresh), so nothing it saved is lost. On error
  // the file and the in-memory vault (its changes included) stay as they
  // were.
  Error Save();
  // What Save refuses first: kReadOnlyVault, wrapped with the path, when the
  // file's owner may not write it. For operations that tell a server of a
  // change before they save it. Looks at the file only.
  Error CheckWritable() const;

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
  // The ids of the entries that summaries(false) and summaries(true) give
  // together, in no set order: what telling ids apart needs, with no entry
  // made for them.
  Result<std::vector<std::string>> entryIds() const;
  // The live entries whose name is name, ignoring letter case, as
  // summaries does them, in find's order: what an add warns of. Looks only
  // at what the name cache and this vault know of each entry's name, and
  // decrypts only entries neither knows.
  Result<std::vector<Entry>> named(std::string_view name) const;
  // The live entries, as summaries does them, that MatchingEntries
  // (search.h) keeps for query of summaries(false) (kSummaries: names, URLs
  // and usernames) or of latest(false) (kNewest: their tags too), in the
  // same order: found on what the name cache and this vault know of each
  // entry, making only the entries returned.
  enum class SearchOf { kSummaries, kNewest };
  Result<std::vector<Entry>> search(std::string_view query, SearchOf of) const;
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

 private:
  friend struct VaultImpl;  // VaultImpl::of reaches impl_
  std::unique_ptr<VaultImpl> impl_;
};

// Creates a new vault file at path. Fails with "%s already exists" when
// anything is at path. A non-empty error means failure even though the
// vault may have been built.
Result<Vault> Create(const std::string& path, std::string_view email,
                     std::string_view master, std::string_view server,
                     const VaultOptions& options = {});
// Reads the file without unlocking it.
Result<Vault> read(const std::string& path, const VaultOptions& options = {});
// read, then unlock.
Result<Vault> Open(const std::string& path, std::string_view master,
                   const VaultOptions& options = {});
// Makes a vault from an account header, unlocks it with master and saves it
// at path (whatever is there). Nothing is written when unlocking fails.
// With prior, its keys are used when they were derived under the header's
// parameters, so that the costly derivation runs once.
Result<Vault> Import(const std::string& path, std::string_view master,
                     std::string_view server, const Header& header,
                     std::optional<PriorKeys> prior = std::nullopt,
                     const VaultOptions& options = {});

// CSV helpers (csv_import.cc): the name given to a row without one.
std::string hostOrURL(std::string_view url);

}  // namespace vault
