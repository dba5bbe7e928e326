// Synchronisation of a server-backed vault: login, pull since shortly before
// the cursor, merge into the append-only list, re-append the local edits a
// pulled version displaced, push what the server has not acknowledged, save.
#include "internal/sync/sync.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/secret.h"
#include "internal/base/unicode.h"
#include "internal/crypto/crypto.h"
#include "internal/json/json.h"
#include "internal/port/disk_file.h"
#include "internal/sync/account.h"
#include "internal/sync/session.h"
#include "internal/sync/sync_internal.h"
#include "internal/vault/vault.h"
#include "internal/vault/vault_access_internal.h"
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
    true,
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
    Warn(VaultInternal::warnings(v),
         Sprintf("pulled version %d of entry %s does not decrypt; not stored",
                 p.N, p.EntryID));
  }
  pulled = std::move(kept);
}

}  // namespace

std::string LoginBody(std::string_view auth, std::string_view email) {
  json::Writer w = json::Writer::Compact();
  // Sized so that no reallocation leaves a copy of the key behind.
  w.Reserve(64 + 2 * auth.size() + 6 * email.size());
  w.BeginObject();
  w.Key("auth");
  w.Base64(auth);
  w.Key("email");
  w.String(email);
  w.EndObject();
  return w.Take();
}

namespace {

// The login step of token and Sync: the whole reply, which also says
// whether the server takes batch pushes.
Result<loginResp> loginReply(const Vault& v, const Context& ctx) {
  loginResp resp;
  CallResult r = call(ctx, "POST", v.Server() + "/v1/login", "",
                      LoginBody(v.Auth().Reveal(), v.doc().Header.Email), &resp);
  if (r.status == 401 && r.err && AwaitsRegistration(v)) {
    // The account is missing, most likely: what the user can do is to
    // register it, not to log in to it.
    return Errorf(
        "this vault was never registered on %s: run the same ks init again to "
        "retry",
        v.Server());
  }
  if (r.status == 401 && r.err) {
    return Errorf(
        "%w (if the master password was changed on another device, run 'ks "
        "login' here)",
        r.err);
  }
  if (r.err) return r.err;
  return resp;
}

// The session token one Sync sends: the one the caller's tokens keep from
// an earlier sync of the same account, else a fresh login, which is kept in
// turn (a caller without tokens logs in at every sync). A kept token the server refuses (401: it expired, or a password
// change revoked it) is forgotten and replaced by a fresh login once, and
// the refused request is sent again; a fresh token's refusal stands.
class session {
 public:
  session(const Vault& v, const Context& ctx)
      : v_(v), ctx_(ctx), tokens_(ctx.sessions) {}

  // The kept token, or the login's error.
  Error Start() {
    if (std::optional<SessionTokens::Held> held =
            tokens_ != nullptr ? tokens_->Find(v_) : std::nullopt) {
      token_ = std::move(held->token);
      pushBatch_ = held->pushBatch;
      return Error();
    }
    return login();
  }

  int64_t pushBatch() const { return pushBatch_; }

  // One request with the token, given to send.
  template <typename SendFn>
  CallResult Send(const SendFn& send) {
    CallResult r = send(token_.Reveal());
    if (r.status != 401 || fresh_) return r;
    if (tokens_ != nullptr) tokens_->Forget(v_, token_.Reveal());
    if (Error err = login(); err) return {0, std::move(err)};
    return send(token_.Reveal());
  }

 private:
  Error login() {
    Result<loginResp> resp = loginReply(v_, ctx_);
    if (!resp.ok()) {
      if (tokens_ != nullptr) tokens_->Forget(v_);
      return resp.error();
    }
    token_ = SecretBytes(resp->Token.Reveal());
    pushBatch_ = resp->PushBatch;
    fresh_ = true;
    if (tokens_ != nullptr) tokens_->Keep(v_, token_, pushBatch_);
    return Error();
  }

  const Vault& v_;
  const Context& ctx_;
  SessionTokens* tokens_;  // null: nothing kept between syncs
  SecretBytes token_;
  int64_t pushBatch_ = 0;
  bool fresh_ = false;  // from a login of this Sync
};

// Whether installing m and cursor would change what the file holds: a
// version taken, an edit displaced, a server time adopted or written in
// another offset, or the cursor moved.
bool mergeChanges(const file& f, const slotMerge& m, const Time& cursor) {
  if (m.taken > 0 || !m.displaced.empty()) return true;
  if (!cursor.Equal(f.Cursor) ||
      cursor.OffsetSeconds() != f.Cursor.OffsetSeconds()) {
    return true;
  }
  const size_t held = f.Versions ? f.Versions->size() : 0;
  if (m.list.size() != held) return true;
  for (size_t i = 0; i < held; ++i) {
    const Time& was = (*f.Versions)[i].ServerTime;
    const Time& now = m.list[i].ServerTime;
    if (!was.Equal(now) || was.OffsetSeconds() != now.OffsetSeconds()) {
      return true;
    }
  }
  return false;
}

// What merging a pull gave: whether the file changed, how many versions
// were taken, and the local edits that other devices' versions displaced.
struct mergeOutcome {
  bool changed = false;
  int64_t taken = 0;
  std::vector<SyncConflict> conflicts;
  Error err;  // the merge is not in the file; taken counts what it took
};

std::vector<SyncConflict> conflictsOf(const slotMerge& m) {
  std::vector<SyncConflict> out;
  for (const displacedEdit& d : m.displaced) {
    if (!d.marked) continue;
    const bool seen =
        std::any_of(out.begin(), out.end(),
                    [&d](const SyncConflict& c) { return c.id == d.id; });
    if (!seen) out.push_back({d.id, d.item.Name});
  }
  return out;
}

// Merges the pulled versions and cursor into what the file holds now and
// re-appends the displaced edits, then writes, all under the writers'
// lock: a version another process saved meanwhile is merged as the
// server's rules say, and reported if it conflicts, rather than settled
// later by the file's rules. A merge that changes nothing writes nothing.
// If a re-append or the write fails, the vault goes back to its state
// before the merge, so no edit is lost and nothing reported as failed is
// pushed by a later sync.
mergeOutcome commitMerge(Vault& v, std::vector<Version> pulled,
                         const Time& newest) {
  mergeOutcome out;
  std::optional<std::vector<Version>> before;
  Time cursorBefore;
  const auto change = [&]() -> Result<bool> {
    const file& f = v.doc();
    const Time cursor = newest.After(f.Cursor) ? newest : f.Cursor;
    Result<slotMerge> m =
        mergeSlots(v, f.Versions.value_or(std::vector<Version>()),
                   std::move(pulled), kServerRules);
    if (!m.ok()) return m.error();
    out.taken = m->taken;
    out.changed = mergeChanges(f, *m, cursor);
    if (!out.changed) return false;
    before = f.Versions;
    cursorBefore = f.Cursor;
    Result<std::vector<renumbered>> moved = installMerged(v, *m);
    if (!moved.ok()) return moved.error();
    VaultInternal::doc(v).Cursor = cursor;
    out.conflicts = conflictsOf(*m);
    return true;
  };
  const auto undo = [&] {
    file& f = VaultInternal::doc(v);
    f.Versions = std::move(before);
    f.Cursor = cursorBefore;
  };
  out.err = VaultInternal::changeLocked(v, {change, undo});
  if (out.err) out.conflicts.clear();
  return out;
}

// Takes the server's answer to one pushed version: its server time when the
// server accepted it, else the error that ends the sync. Both the
// one-by-one and the batch push go through here, so they judge a reply
// alike.
Error applyPush(Version& ver, const Error& err, const Version& reply) {
  if (err) {
    return Errorf("push %s v%d (run sync again to resolve): %w", ver.EntryID,
                  ver.N, err);
  }
  // Only a reply naming this very version with a server time says the
  // server stored it; anything else would leave it unacknowledged while the
  // count claims it pushed.
  if (reply.EntryID != ver.EntryID || reply.N != ver.N ||
      reply.ServerTime.IsZero()) {
    return Errorf("push %s v%d: the server did not acknowledge it",
                  ver.EntryID, ver.N);
  }
  ver.ServerTime = reply.ServerTime;
  return Error();
}

// Ends the pushes: the server times gained so far are saved before the
// error is returned. The error of this save would hide the push error,
// which matters more; the next save writes the same state. A sync that
// changed nothing writes nothing: callers that sync around every command
// would otherwise rewrite the whole file each time.
SyncCounts endPushes(Vault& v, int64_t pushed, int64_t pulled, bool changed,
                     Error err) {
  if (err) {
    IgnoreError(v.Save());
    return {pushed, pulled, std::move(err)};
  }
  if (!changed && pushed == 0) return {pushed, pulled, Error()};
  return {pushed, pulled, v.Save()};
}

// The positions of the versions the server has not acknowledged, in list
// order.
std::vector<size_t> unpushed(const file& f) {
  std::vector<size_t> out;
  if (!f.Versions) return out;
  for (size_t i = 0; i < f.Versions->size(); ++i) {
    if ((*f.Versions)[i].ServerTime.IsZero()) out.push_back(i);
  }
  return out;
}

// Pushes every version the server has not acknowledged, one request each,
// in list order, then saves.
SyncCounts pushOneByOne(Vault& v, const Context& ctx, session& bearer,
                        int64_t pulled, bool changed) {
  file& f = VaultInternal::doc(v);
  const std::string url = f.Server + "/v1/versions";
  int64_t pushed = 0;
  for (size_t i : unpushed(f)) {
    Version& ver = (*f.Versions)[i];
    Version reply;
    CallResult r = bearer.Send([&](std::string_view token) {
      return call(ctx, "PUT", url, token, ToJson(ver), &reply);
    });
    if (Error err = applyPush(ver, r.err, reply)) {
      return endPushes(v, pushed, pulled, changed, std::move(err));
    }
    ++pushed;
  }
  return endPushes(v, pushed, pulled, changed, Error());
}

// A batch body stays well below what a server takes in one request, however
// many versions it announces, so that large notes cannot make a batch too
// big to be accepted.
constexpr size_t kBatchBytes = 8u << 20;

// One element of a batch reply: the stored version, or the status and
// error that refused this version.
struct batchOutcome {
  std::optional<Version> version;
  int64_t status = 0;
  std::string error;
};

Error readOutcomes(std::string_view body, std::vector<batchOutcome>& out) {
  Result<json::Value> doc = json::Parse(body);
  if (!doc.ok()) return doc.error();
  if (doc->kind() != json::Value::Kind::kArray) {
    return Errorf("a batch reply must be a JSON array");
  }
  for (const json::Value& item : doc->items()) {
    batchOutcome o;
    Error err = json::DecodeObject(
        item, {json::Field{"version",
                           [&o](const json::Value& m) {
                             if (m.isNull()) return Error();
                             Version ver;
                             Error e = ReadJson(m, ver);
                             if (!e) o.version = std::move(ver);
                             return e;
                           }},
               json::Bind("status", o.status), json::Bind("error", o.error)});
    if (err) return err;
    out.push_back(std::move(o));
  }
  return Error();
}

// The refusal of one version of a batch, worded like the refusal of a
// single push.
Error refusal(const std::string& url, const batchOutcome* o) {
  if (o == nullptr) {
    return Errorf("POST %s: the reply holds no result for this version", url);
  }
  return Errorf("POST %s: %d %s", url, o->status, TrimSpace(o->error));
}

// Pushes every version the server has not acknowledged in batches of up to
// limit, in list order, then saves. Each result is taken as the one-by-one
// push takes it; a refusal ends the sync after this batch, once the server
// times of every version the batch stored are kept.
SyncCounts pushBatches(Vault& v, const Context& ctx, session& bearer,
                       int64_t pulled, bool changed, size_t limit) {
  file& f = VaultInternal::doc(v);
  const std::string url = f.Server + "/v1/versions/batch";
  const std::vector<size_t> todo = unpushed(f);
  int64_t pushed = 0;
  for (size_t start = 0; start < todo.size();) {
    std::string body = "[";
    size_t end = start;
    while (end < todo.size() && end - start < limit) {
      std::string one = ToJson((*f.Versions)[todo[end]]);
      if (end > start && body.size() + one.size() + 2 > kBatchBytes) break;
      if (end > start) body += ',';
      body += one;
      ++end;
    }
    body += ']';
    std::vector<batchOutcome> outcomes;
    const ReplyDecoder decode = [&outcomes](std::string_view text) {
      return readOutcomes(text, outcomes);
    };
    // The body is sent again as it was when a kept token is refused.
    CallResult r = bearer.Send([&](std::string_view token) {
      return callRaw(ctx, "POST", url, token, body, &decode);
    });
    if (r.err) {
      Version& lead = (*f.Versions)[todo[start]];
      return endPushes(v, pushed, pulled, changed,
                       applyPush(lead, r.err, Version()));
    }
    Error first;
    for (size_t k = start; k < end; ++k) {
      Version& ver = (*f.Versions)[todo[k]];
      const size_t at = k - start;
      const batchOutcome* o = at < outcomes.size() ? &outcomes[at] : nullptr;
      const bool stored = o != nullptr && o->version.has_value();
      Error err = applyPush(ver, stored ? Error() : refusal(url, o),
                            stored ? *o->version : Version());
      if (!err) {
        ++pushed;
      } else if (!first) {
        first = std::move(err);
      }
    }
    if (first) return endPushes(v, pushed, pulled, changed, std::move(first));
    start = end;
  }
  return endPushes(v, pushed, pulled, changed, Error());
}

}  // namespace

bool NeverSynced(const Vault& v) {
  const file& f = v.doc();
  if (!f.Cursor.IsZero()) return false;
  if (!f.Versions) return true;
  for (const Version& ver : *f.Versions) {
    if (!ver.ServerTime.IsZero()) return false;
  }
  return true;
}

bool AwaitsRegistration(const Vault& v) {
  return NeverSynced(v) && PathExists(UnregisteredMarkPath(v.path()));
}

std::string PullQuery(const Time& cursor) {
  if (cursor.IsZero()) return "";
  return "?after=" + QueryEscape(cursor.AddNanos(-kPullOverlapNanos).Format());
}

Result<SecretBytes> token(const Vault& v, const Context& ctx) {
  Result<loginResp> resp = loginReply(v, ctx);
  if (!resp.ok()) return resp.error();
  return SecretBytes(resp->Token.Reveal());
}

SyncCounts Sync(Vault& v, const Context& ctx) {
  const file& f = v.doc();
  if (f.Server.empty()) {
    return {0, 0, Errorf("local-only vault: nothing to sync")};
  }
  session bearer(v, ctx);
  if (Error err = bearer.Start(); err) return {0, 0, err};

  std::vector<Version> pulled;
  const std::string pull = f.Server + "/v1/versions" + PullQuery(f.Cursor);
  CallResult r = bearer.Send([&](std::string_view token) {
    return call(ctx, "GET", pull, token, std::nullopt, &pulled);
  });
  if (r.err) return {0, 0, r.err};
  // Asked after the pull, which may have logged in afresh.
  const int64_t batch = bearer.pushBatch();
  // The cursor passes every listed version, also those left out below.
  const Time newest = advanceCursor(Time(), pulled);
  dropUndecryptable(v, pulled);
  mergeOutcome merged = commitMerge(v, std::move(pulled), newest);
  if (merged.err) return {0, merged.taken, merged.err};
  // The merge is written; what is left to save is what the pushes gain.
  SyncCounts counts = batch > 0
                          ? pushBatches(v, ctx, bearer, merged.taken, false,
                                        static_cast<size_t>(batch))
                          // Without the server's offer, one push per version,
                          // which every server of this protocol takes.
                          : pushOneByOne(v, ctx, bearer, merged.taken, false);
  counts.pullMerged = true;
  counts.conflicts = std::move(merged.conflicts);
  return counts;
}

std::string ConflictWarning(const SyncConflict& c) {
  return Sprintf(
      "%q was also changed on another device; both versions are kept (ks "
      "history %s)",
      c.name, EscapeControls(c.name));
}

}  // namespace vault
