#include "internal/sync/account.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "internal/base/unicode.h"
#include "internal/crypto/crypto.h"
#include "internal/port/disk_file.h"
#include "internal/sync/session.h"
#include "internal/sync/sync.h"
#include "internal/sync/sync_internal.h"
#include "internal/vault/vault.h"
#include "internal/vault/vault_access_internal.h"
#include "internal/vault/vault_internal.h"

namespace vault {
namespace {

// Writes "key": <auth key as Base64> straight into the body, so that no
// copy of the Base64 text is left behind.
void writeKey(json::Writer& w, std::string_view name, std::string_view key) {
  w.Key(name);
  w.Base64(key);
}

// Room for the whole body of a request that carries auth keys, so that no
// reallocation leaves a copy of a key behind unwiped.
size_t bodyBound(const Header& header, std::string_view text) {
  return 1024 + 6 * (header.Email.size() + text.size()) +
         2 * (header.KDF.Salt.value_or("").size() +
              header.WrappedKey.value_or("").size());
}

std::string registerBody(std::string_view auth, std::string_view code,
                         const Header& header) {
  json::Writer w = json::Writer::Compact();
  w.Reserve(bodyBound(header, code));
  w.BeginObject();
  writeKey(w, "auth", auth);
  w.Key("code");
  w.String(code);
  w.Key("header");
  WriteJson(w, header);
  w.EndObject();
  return w.Take();
}

std::string passwordBody(std::string_view newAuth, std::string_view email,
                         const Header& header, std::string_view oldAuth) {
  json::Writer w = json::Writer::Compact();
  w.Reserve(bodyBound(header, email));
  w.BeginObject();
  writeKey(w, "auth", newAuth);
  w.Key("email");
  w.String(email);
  w.Key("header");
  WriteJson(w, header);
  writeKey(w, "old", oldAuth);
  w.EndObject();
  return w.Take();
}

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

bool BelongsTo(const Vault& v, std::string_view server,
               std::string_view email) {
  const file& f = v.doc();
  return trimSlashes(f.Server) == trimSlashes(server) &&
         EqualFold(TrimSpace(email), f.Header.Email);
}

namespace {

// The checks of Relogin before anything is sent: a server-backed file of
// the same server and account.
Error checkSameAccount(const Vault& v, const std::string& path,
                       std::string_view server, std::string_view email) {
  const file& f = v.doc();
  if (f.Server.empty()) {
    return Errorf("%s is a local-only vault; nothing to log in to", path);
  }
  if (!BelongsTo(v, server, email)) {
    return Errorf("%s belongs to %s at %s", path, f.Header.Email, f.Server);
  }
  return Error();
}

}  // namespace

std::string UnregisteredMarkPath(const std::string& vaultPath) {
  return vaultPath + ".unregistered";
}

Error MarkUnregistered(const std::string& vaultPath) {
  Result<FileIdentity> written =
      ReplaceFile(UnregisteredMarkPath(vaultPath), "");
  return written.ok() ? Error() : written.error();
}

Error ClearUnregistered(const std::string& vaultPath) {
  const std::string mark = UnregisteredMarkPath(vaultPath);
  // UTF-8, so that on Windows the name does not go through the code page.
  const std::u8string name(mark.begin(), mark.end());
  std::error_code ec;
  if (!std::filesystem::remove(std::filesystem::path(name), ec) && ec) {
    return Errorf("remove %s: %s", mark, ec.message());
  }
  return Error();
}

Error Register(const Vault& v, const Context& ctx, std::string_view code) {
  return callRaw(ctx, "POST", v.Server() + "/v1/register", "",
                 registerBody(v.Auth().Reveal(), code, v.doc().Header), nullptr)
      .err;
}

SyncCounts Attach(Vault& v, const Context& ctx, std::string_view server,
                  std::string_view code) {
  SyncCounts out;
  if (!v.Server().empty()) {
    out.err = Errorf("the vault is already tied to %s", v.Server());
    return out;
  }
  const std::string url(server);
  if (Error err = CheckServerURL(url)) {
    out.err = err;
    return out;
  }
  // A save that must fail is found out before an account is made for it.
  if (Error err = v.CheckWritable()) {
    out.err = err;
    return out;
  }
  // Register takes the server from the vault; until the save, only memory
  // has it, and every failure before then takes it back out.
  file& doc = VaultInternal::doc(v);
  doc.Server = url;
  Error err = Register(v, ctx, code);
  if (err) {
    doc.Server.clear();
    out.err = Errorf("registration failed: %w", err);
    return out;
  }
  err = v.Save();
  if (err) {
    doc.Server.clear();
    out.err =
        Errorf("registered at %s, but saving the vault failed: %w", url, err);
    return out;
  }
  return Sync(v, ctx);
}

Result<LoginResult> login(const Context& ctx, std::string_view server,
                          std::string_view email, std::string_view master) {
  return login(ctx, server, email, master, kServerKdfFloor);
}

Result<LoginResult> login(const Context& ctx, std::string_view server,
                          std::string_view email, std::string_view master,
                          const KdfCosts& serverFloor) {
  const std::string base(server);
  KDF kdf;
  CallResult r =
      call(ctx, "GET", base + "/v1/prelogin?email=" + QueryEscape(email), "",
           std::nullopt, &kdf);
  if (r.err) return r.err;
  // A server may not ask for a cheaper auth key than the floor, nor for a
  // derivation that would hang or exhaust memory: nothing is derived or
  // sent then.
  if (Error err = CheckKdf(kdf, &serverFloor)) return err;
  Result<DerivedKeys> keys = Derive(master, kdf);
  if (!keys.ok()) return keys.error();
  LoginResult out;
  r = call(ctx, "POST", base + "/v1/login", "",
           LoginBody(keys->auth.Reveal(), email), &out.resp);
  if (r.err) return r.err;
  out.auth = std::move(keys->auth);
  out.enc = std::move(keys->enc);
  out.kdf = std::move(kdf);
  return out;
}

VaultAndError Join(const Context& ctx, const std::string& path,
                   std::string_view server, std::string_view email,
                   std::string_view master, const VaultOptions& options) {
  return Join(ctx, path, server, email, master, kServerKdfFloor, options);
}

VaultAndError Join(const Context& ctx, const std::string& path,
                   std::string_view server, std::string_view email,
                   std::string_view master, const KdfCosts& serverFloor,
                   const VaultOptions& options) {
  Result<LoginResult> in = login(ctx, server, email, master, serverFloor);
  if (!in.ok()) return {std::nullopt, in.error()};
  in->resp.Token.clear();  // the final Sync logs in again
  Result<Vault> v =
      Import(path, master, server, in->resp.Header,
             PriorKeys{std::move(in->kdf),
                       DerivedKeys{std::move(in->enc), std::move(in->auth)}},
             options);
  if (!v.ok()) return {std::nullopt, v.error()};
  SyncCounts synced = Sync(*v, ctx);
  return {std::move(*v), synced.err, std::move(synced.conflicts)};
}

VaultAndError Relogin(const Context& ctx, const std::string& path,
                      std::string_view server, std::string_view email,
                      std::string_view master, const VaultOptions& options) {
  return Relogin(ctx, path, server, email, master, kServerKdfFloor, options);
}

VaultAndError Relogin(const Context& ctx, const std::string& path,
                      std::string_view server, std::string_view email,
                      std::string_view master, const KdfCosts& serverFloor,
                      const VaultOptions& options) {
  Result<Vault> v = vault::read(path, options);
  if (!v.ok()) return {std::nullopt, v.error()};
  Error err = checkSameAccount(*v, path, server, email);
  if (err) return {std::nullopt, err};
  // The stored server and email are what the account is known by.
  Result<LoginResult> in =
      login(ctx, v->doc().Server, v->doc().Header.Email, master, serverFloor);
  if (!in.ok()) return {std::nullopt, in.error()};
  in->resp.Token.clear();  // the final Sync logs in again
  // Until the save below, only memory changes: every failure leaves the
  // file with its old header.
  VaultInternal::doc(*v).Header = in->resp.Header;
  err = v->unlock(master, in->kdf,
                  DerivedKeys{std::move(in->enc), std::move(in->auth)});
  if (err) return {std::nullopt, err};
  if (v->doc().Versions) {
    for (const Version& ver : *v->doc().Versions) {
      Result<Item> item = v->decrypt(ver);
      if (item.ok()) continue;
      return {std::nullopt,
              Errorf("local versions do not match this account's vault key "
                     "(move %s aside and run a fresh 'ks login'): %w",
                     path, item.error())};
    }
  }
  err = v->Save();
  if (err) return {std::nullopt, err};
  SyncCounts synced = Sync(*v, ctx);
  return {std::move(*v), synced.err, std::move(synced.conflicts)};
}

Error ChangeMaster(Vault& v, const Context& ctx, std::string_view newMaster) {
  return ChangeMaster(v, ctx, newMaster, kDefaultKdfCosts);
}

Error ChangeMaster(Vault& v, const Context& ctx, std::string_view newMaster,
                   const KdfCosts& costs) {
  if (v.VaultKey().size() != kKeySize) return Errorf("vault is not unlocked");
  // Before the server hears of a password the file could not then keep.
  if (Error err = v.CheckWritable()) return err;
  KDF kdf = NewKDF(costs);
  Result<DerivedKeys> keys = Derive(newMaster, kdf);
  if (!keys.ok()) return keys.error();
  InitCrypto();
  Header next;
  next.Email = v.doc().Header.Email;
  next.KDF = std::move(kdf);
  next.WrappedKey =
      seal(keys->enc.Reveal(), v.VaultKey().Reveal(), kVaultKeyLabel);
  // Held as the vault holds its keys, and made before the server hears of
  // the change, so that nothing fails after it has.
  Result<LockedBytes> auth = LockedBytes::Copy(
      keys->auth.Reveal(), LockedBytes::Locking::kWherePossible);
  if (!auth.ok()) return auth.error();
  if (!v.Server().empty()) {
    CallResult r = callRaw(
        ctx, "POST", v.Server() + "/v1/password", "",
        passwordBody(keys->auth.Reveal(), next.Email, next, v.Auth().Reveal()),
        nullptr);
    if (r.err) return r.err;
    // The server has revoked the account's tokens.
    if (ctx.sessions != nullptr) ctx.sessions->Forget(v);
  }
  VaultInternal::doc(v).Header = std::move(next);
  VaultInternal::setAuth(v, std::move(*auth));
  return v.Save();
}

Error CheckServerURL(const std::string& url) {
  // The authority runs from "//" to the path, query or fragment; user
  // information ends in '@' inside it.
  const size_t slashes = url.find("//");
  const size_t start = slashes == std::string::npos ? 0 : slashes + 2;
  const size_t end = url.find_first_of("/?#", start);
  const std::string_view authority = std::string_view(url).substr(
      start, end == std::string::npos ? std::string::npos : end - start);
  if (authority.find('@') != std::string_view::npos) {
    // The URL is not repeated: it holds a password.
    return Errorf(
        "the server URL holds a user name or password (user@ or "
        "user:password@): give the URL without them");
  }
  return Error();
}

}  // namespace vault
