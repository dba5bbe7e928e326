// Synchronisation of a server-backed vault: login, pull since shortly before
// the cursor, merge into the append-only list, re-append the local edits a
// pulled version displaced, push what the server has not acknowledged, save.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/vault/crypto.h"
#include "internal/vault/encoding.h"
#include "internal/vault/secret.h"
#include "internal/vault/sync_internal.h"
#include "internal/vault/vault.h"

namespace vault {
namespace {

// Pulls overlap the last minute before the cursor, so a version that
// reached the server just before a version this device already saw is not
// missed when the server's clock and ordering disagree slightly.
constexpr int64_t kPullOverlapNanos = 60'000'000'000;

// One version slot: entry id and number.
struct vkey {
  std::string id;
  int64_t n = 0;
  bool operator==(const vkey&) const = default;
};
struct vkeyHash {
  size_t operator()(const vkey& k) const {
    return std::hash<std::string>()(k.id) ^
           (std::hash<int64_t>()(k.n) * 0x9E3779B97F4A7C15ull);
  }
};

// A local edit whose slot the server's copy took; it is re-appended under
// the entry's next number.
struct displacedEdit {
  std::string id;
  Item item;  // decrypted: wiped when the edit is dropped
  displacedEdit(std::string i, Item it)
      : id(std::move(i)), item(std::move(it)) {}
  displacedEdit(displacedEdit&&) = default;
  displacedEdit& operator=(displacedEdit&&) = default;
  ~displacedEdit() {
    for (std::string* s :
         {&item.Name, &item.Username, &item.Password, &item.URL, &item.Notes}) {
      WipeString(*s);
    }
  }
};

struct merged {
  std::vector<Version> list;
  Time cursor;
  int64_t pulled = 0;
  std::vector<displacedEdit> displaced;
};

// Merges the pulled versions into a copy of the local list, so that a
// failure part-way leaves the vault exactly as it was, in memory too.
// For each slot the server's blob wins, except over a local version the
// server already acknowledged, which is never replaced.
Result<merged> merge(const Vault& v, std::vector<Version> pulled) {
  merged m;
  if (v.doc().Versions) m.list = *v.doc().Versions;
  m.cursor = v.doc().Cursor;
  std::unordered_map<vkey, size_t, vkeyHash> index;
  index.reserve(m.list.size() + pulled.size());
  for (size_t i = 0; i < m.list.size(); ++i) {
    index[vkey{m.list[i].EntryID, m.list[i].N}] = i;
  }
  for (Version& p : pulled) {
    if (p.ServerTime.After(m.cursor)) m.cursor = p.ServerTime;
    auto [it, fresh] = index.try_emplace(vkey{p.EntryID, p.N}, m.list.size());
    if (fresh) {
      m.list.push_back(std::move(p));
      ++m.pulled;
      continue;
    }
    Version& local = m.list[it->second];
    if (local.Blob.value_or("") == p.Blob.value_or("")) {
      // Our own push, listed again (or its lost reply): adopt the time.
      local.ServerTime = p.ServerTime;
      continue;
    }
    if (!local.ServerTime.IsZero()) continue;
    Result<Item> item = v.decrypt(local);
    if (!item.ok()) return item.error();
    m.displaced.emplace_back(p.EntryID, std::move(*item));
    local = std::move(p);
    ++m.pulled;
  }
  return m;
}

}  // namespace

std::string LoginBody(const SecretBytes& auth, std::string_view email) {
  std::string key = Base64Encode(auth.Reveal());
  json::Writer w = json::Writer::Compact();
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
// displaced edit's slot without that edit re-appended. If a re-append fails,
// the vault goes back to its state before the merge, so no edit is lost.
Error commitMerge(Vault& v, merged& m) {
  file& f = v.doc();
  std::optional<std::vector<Version>> before = std::move(f.Versions);
  const Time cursorBefore = f.Cursor;
  // A list that never held a version stays absent (null in the file).
  if (before || !m.list.empty()) f.Versions = std::move(m.list);
  f.Cursor = m.cursor;
  for (const displacedEdit& d : m.displaced) {
    Result<Vault::PutResult> put = v.append(d.id, d.item);
    if (!put.ok()) {
      f.Versions = std::move(before);
      f.Cursor = cursorBefore;
      return put.error();
    }
  }
  if (m.displaced.empty()) return Error();
  return v.Save();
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
  Result<merged> m = merge(*this, std::move(pulled));
  if (!m.ok()) return {0, 0, m.error()};

  Error err = commitMerge(*this, *m);
  if (err) return {0, m->pulled, err};
  return pushAll(*this, ctx, bearer, m->pulled);
}

}  // namespace vault
