// Synchronisation of a server-backed vault: login, pull since shortly before
// the cursor, merge into the append-only list, re-append the local edits a
// pulled version displaced, push what the server has not acknowledged, save.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/vault/crypto.h"
#include "internal/vault/encoding.h"
#include "internal/vault/secret.h"
#include "internal/vault/sync_internal.h"
#include "internal/vault/vault.h"
#include "internal/vault/version_merge.h"

namespace vault {
namespace {

// Pulls overlap the last minute before the cursor, so a version that
// reached the server just before a version this device already saw is not
// missed when the server's clock and ordering disagree slightly.
constexpr int64_t kPullOverlapNanos = 60'000'000'000;

// The server's copy of a slot wins, except over a local version the server
// already acknowledged, which is never replaced; a listed copy that loses is
// not stored. A local edit that loses is re-appended.
const slotRules kServerRules = {
    [](Version& local, const Version& listed) {
      // Our own push, listed again (or its lost reply): adopt the time.
      local.ServerTime = listed.ServerTime;
    },
    [](const Version& local, const Version&) {
      return local.ServerTime.IsZero();
    },
    false,
};

// The latest server time among the pulled versions and the cursor.
Time advanceCursor(Time cursor, const std::vector<Version>& pulled) {
  for (const Version& p : pulled) {
    if (p.ServerTime.After(cursor)) cursor = p.ServerTime;
  }
  return cursor;
}

// Drops every pulled version that does not decrypt under the vault key with
// its own id and number, naming each in a warning: a garbled blob, or one a
// server replayed under another number, would otherwise be stored and hide
// its entry on every device that reads the file.
void dropUndecryptable(const Vault& v, std::vector<Version>& pulled) {
  std::vector<Version> kept;
  kept.reserve(pulled.size());
  for (Version& p : pulled) {
    Result<Item> item = v.decrypt(p);
    if (item.ok()) {
      WipeItem(*item);
      kept.push_back(std::move(p));
      continue;
    }
    Warn(Sprintf("pulled version %d of entry %s does not decrypt; not stored",
                 p.N, p.EntryID));
  }
  pulled = std::move(kept);
}

}  // namespace

std::string LoginBody(const SecretBytes& auth, std::string_view email) {
  std::string key = Base64Encode(auth.Reveal());
  json::Writer w = json::Writer::Compact();
  // Sized so that no reallocation leaves a copy of the key behind.
  w.Reserve(64 + key.size() + 6 * email.size());
  w.BeginObject();
  w.Key("auth");
  w.String(key);
  w.Key("email");
  w.String(email);
  w.EndObject();
  WipeString(key);
  return w.Take();
}

namespace {

// Takes over the merged list and cursor and re-appends the displaced edits,
// all in memory, then saves once: the file never holds a pulled version in a
// displaced edit's slot without that edit re-appended. If a re-append or the
// save fails, the vault goes back to its state before the merge, so no edit
// is lost and nothing reported as failed is pushed by a later sync.
Error commitMerge(Vault& v, slotMerge& m, const Time& cursor) {
  std::optional<std::optional<std::vector<Version>>> before;
  const Time cursorBefore = v.doc().Cursor;
  if (!m.displaced.empty()) before = v.doc().Versions;
  Result<std::vector<renumbered>> moved = installMerged(v, m);
  if (!moved.ok()) return moved.error();
  v.doc().Cursor = cursor;
  if (m.displaced.empty()) return Error();
  Error err = v.Save();
  if (err) {
    v.doc().Versions = std::move(*before);
    v.doc().Cursor = cursorBefore;
  }
  return err;
}

// Pushes every version the server has not acknowledged, one request each,
// in list order, then saves. On a failed push the server times gained so far
// are saved before the error is returned.
Vault::SyncCounts pushAll(Vault& v, const Context& ctx,
                          const SecretBytes& bearer, int64_t pulled) {
  file& f = v.doc();
  const std::string url = f.Server + "/v1/versions";
  const size_t count = f.Versions ? f.Versions->size() : 0;
  int64_t pushed = 0;
  for (size_t i = 0; i < count; ++i) {
    Version& ver = (*f.Versions)[i];
    if (!ver.ServerTime.IsZero()) continue;
    Version reply;
    CallResult r = call(ctx, "PUT", url, bearer.Reveal(), ToJson(ver), &reply);
    // Only a reply naming this very version with a server time says the
    // server stored it; anything else would leave it unacknowledged while
    // the count claims it pushed.
    if (!r.err && (reply.EntryID != ver.EntryID || reply.N != ver.N ||
                   reply.ServerTime.IsZero())) {
      IgnoreError(v.Save());
      return {pushed, pulled,
              Errorf("push %s v%d: the server did not acknowledge it",
                     ver.EntryID, ver.N)};
    }
    if (r.err) {
      // The error of this save would hide the push error, which matters
      // more; the next save writes the same state.
      IgnoreError(v.Save());
      return {pushed, pulled,
              Errorf("push %s v%d (run sync again to resolve): %w", ver.EntryID,
                     ver.N, r.err)};
    }
    ver.ServerTime = reply.ServerTime;
    ++pushed;
  }
  return {pushed, pulled, v.Save()};
}

}  // namespace

std::string PullQuery(const Time& cursor) {
  if (cursor.IsZero()) return "";
  return "?after=" + QueryEscape(cursor.AddNanos(-kPullOverlapNanos).Format());
}

Result<std::string> Vault::token(const Context& ctx) {
  loginResp resp;
  CallResult r = call(ctx, "POST", f_.Server + "/v1/login", "",
                      LoginBody(auth_, f_.Header.Email), &resp);
  if (r.status == 401 && r.err) {
    return Errorf(
        "%w (if the master password was changed on another device, run 'ks "
        "login' here)",
        r.err);
  }
  if (r.err) return r.err;
  return std::move(resp.Token);
}

Vault::SyncCounts Vault::Sync(const Context& ctx) {
  if (f_.Server.empty()) {
    return {0, 0, Errorf("local-only vault: nothing to sync")};
  }
  Result<std::string> tok = token(ctx);
  if (!tok.ok()) return {0, 0, tok.error()};
  SecretBytes bearer(*tok);
  WipeString(*tok);

  std::vector<Version> pulled;
  CallResult r =
      call(ctx, "GET", f_.Server + "/v1/versions" + PullQuery(f_.Cursor),
           bearer.Reveal(), std::nullopt, &pulled);
  if (r.err) return {0, 0, r.err};
  // Merged on copies, so that a failure part-way leaves the vault exactly
  // as it was, in memory too.
  const Time cursor = advanceCursor(f_.Cursor, pulled);
  dropUndecryptable(*this, pulled);
  Result<slotMerge> m =
      mergeSlots(*this, f_.Versions.value_or(std::vector<Version>()),
                 std::move(pulled), kServerRules);
  if (!m.ok()) return {0, 0, m.error()};

  Error err = commitMerge(*this, *m, cursor);
  if (err) return {0, m->taken, err};
  return pushAll(*this, ctx, bearer, m->taken);
}

}  // namespace vault
