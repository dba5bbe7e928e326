// Account operations: registering a new vault with its server, proving the
// master password to the server, pulling an account onto a new device,
// following a master-password change made elsewhere, and changing the
// master password. The vault key never changes here, so no version is ever
// sealed again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/sync/sync.h"
#include "internal/vault/records.h"
#include "internal/vault/vault.h"

namespace vault {

struct KdfCosts;  // vault_internal.h

// Creates the vault's account on its server with the registration code:
// the auth key and the header, nothing else. Changes nothing here.
Error Register(const Vault& v, const Context& ctx, std::string_view code);

// The mark beside a new vault whose registration has not gone through
// yet (<vault>.unregistered, empty, 0600): a program writes it before it
// registers and removes it once the server has taken the account, so that
// a sync refused meanwhile can say to register rather than to log in
// (AwaitsRegistration, sync.h). Nothing else reads it.
std::string UnregisteredMarkPath(const std::string& vaultPath);
Error MarkUnregistered(const std::string& vaultPath);
Error ClearUnregistered(const std::string& vaultPath);

// Moves a local-only vault onto server as a new account: registers its
// header and auth key there with the registration code, saves the vault
// tied to server, then synchronises, which pushes every version (in
// batches where the server takes them). Refused for a vault that already
// has a server, and for a server URL CheckServerURL refuses. A failed
// registration or save leaves the vault and its file as they were; once
// saved, the vault stays tied to server even when the push fails, and the
// next Sync pushes what is left. The vault must be unlocked.
SyncCounts Attach(Vault& v, const Context& ctx, std::string_view server,
                  std::string_view code);

// Seals the vault key under a key derived from newMaster with fresh
// key-derivation parameters, tells the server first when there is one, then
// saves. The vault must be unlocked; on any error the vault and its file
// stay as they were.
Error ChangeMaster(Vault& v, const Context& ctx, std::string_view newMaster);
// The same with the given key-derivation costs instead of the defaults.
Error ChangeMaster(Vault& v, const Context& ctx, std::string_view newMaster,
                   const KdfCosts& costs);

// Whether the vault is tied to server (trailing slashes aside) for the
// account email (surrounding white space and letter case aside).
bool BelongsTo(const Vault& v, std::string_view server, std::string_view email);

// What login leaves: the server's reply and the keys derived from master
// under kdf, the parameters the server gave before the login.
struct LoginResult {
  loginResp resp;
  SecretBytes auth;
  SecretBytes enc;
  KDF kdf;
};

// Asks server for the account's key-derivation parameters, derives the
// keys from master and logs in. Parameters out of bounds, or cheaper than
// the floor a server must meet (2 passes, 16 MiB), are refused before
// anything is derived or sent.
Result<LoginResult> login(const Context& ctx, std::string_view server,
                          std::string_view email, std::string_view master);
// The same with serverFloor in place of the shipped floor.
Result<LoginResult> login(const Context& ctx, std::string_view server,
                          std::string_view email, std::string_view master,
                          const KdfCosts& serverFloor);

// Join and Relogin end with a Sync, and return the vault even when that
// Sync failed: check vault before err.
struct VaultAndError {
  std::optional<Vault> vault;
  Error err;
  // What the final sync found changed on both sides (SyncCounts::conflicts).
  std::vector<SyncConflict> conflicts;
};
// Logs in and makes the account's vault at path (whatever is there) with
// options, then syncs it. Nothing is written when the login or the unlock
// fails.
VaultAndError Join(const Context& ctx, const std::string& path,
                   std::string_view server, std::string_view email,
                   std::string_view master, const VaultOptions& options = {});
VaultAndError Join(const Context& ctx, const std::string& path,
                   std::string_view server, std::string_view email,
                   std::string_view master, const KdfCosts& serverFloor,
                   const VaultOptions& options = {});
// Logs the vault at path (read with options), of the same server and
// account, in again with master, taking the header the server has now (a
// master password changed elsewhere), then syncs it. Until the save, only
// memory changes.
VaultAndError Relogin(const Context& ctx, const std::string& path,
                      std::string_view server, std::string_view email,
                      std::string_view master,
                      const VaultOptions& options = {});
VaultAndError Relogin(const Context& ctx, const std::string& path,
                      std::string_view server, std::string_view email,
                      std::string_view master, const KdfCosts& serverFloor,
                      const VaultOptions& options = {});

// Refuses a server URL with user information (https://user:pass@host), so
// that a password in it never reaches a file or an error text.
Error CheckServerURL(const std::string& url);

}  // namespace vault
