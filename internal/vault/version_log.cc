// The append-only version log: every change of an entry appends one sealed
// version; nothing here ever removes or rewrites one.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/json/json.h"
#include "internal/vault/name_cache.h"
#include "internal/base/unicode.h"
#include "internal/vault/vault.h"
#include "internal/vault/vault_access_internal.h"
#include "internal/vault/vault_impl_internal.h"

namespace vault {
namespace {

std::string_view blobOf(const Version& v) {
  return v.Blob ? std::string_view(*v.Blob) : std::string_view();
}

Entry toEntry(const Version& v, Item item) {
  Entry e;
  static_cast<Item&>(e) = std::move(item);
  e.ID = v.EntryID;
  e.N = v.N;
  e.At = v.CreatedAt;
  return e;
}

}  // namespace

const std::vector<Version>& VaultImpl::versions() const {
  static const std::vector<Version> kEmpty;
  return doc.Versions ? *doc.Versions : kEmpty;
}

Result<std::optional<Item>> VaultImpl::decryptOrSkip(const Version& v) const {
  Result<Item> item = decrypt(v);
  if (item.ok()) return std::optional<Item>(std::move(*item));
  if (vaultKey.size() != kKeySize) return item.error();
  reads.warnUndecryptable(v, options.warn);
  return std::optional<Item>();
}

Result<const Item*> VaultImpl::newestItem(const Version& v) const {
  if (const Item* kept = reads.kept(v)) return kept;
  Result<std::optional<Item>> item = decryptOrSkip(v);
  if (!item.ok()) return item.error();
  if (!*item) return static_cast<const Item*>(nullptr);
  return reads.keep(v, **item);
}

namespace {

// Vault::append, the item sealed with concurrentWith (0: an ordinary edit).
Result<Vault::PutResult> appendSealed(VaultImpl& d, std::string_view id,
                                      const Item& item,
                                      int64_t concurrentWith) {
  std::string entryId(id);
  int64_t top = 0;
  if (!entryId.empty()) {
    top = d.index.highestN(d.versions(), entryId);
    if (top == 0) return Errorf("no such entry %q", entryId);
    // Only a crafted file or server can get here; wrapping around would
    // file the edit under a number below every other and hide it.
    if (top == std::numeric_limits<int64_t>::max()) {
      return Errorf("entry %s has no version number left", entryId);
    }
  } else {
    entryId = newID();
  }
  const int64_t n = top + 1;
  std::string plaintext =
      concurrentWith != 0 ? ToSealedJson(item, concurrentWith) : ToJson(item);
  Version v;
  v.EntryID = entryId;
  v.N = n;
  v.CreatedAt = Time::Now();
  InitCrypto();
  v.Blob = seal(d.vaultKey.Reveal(), plaintext, versionLabel(entryId, n));
  WipeString(plaintext);
  // What a lookup would learn by decrypting the version, known already.
  d.index.refsChanged();
  NameCacheEntry& names = d.reads.names()[entryId];
  names.n = n;
  names.nonce = std::string(BlobNonce(*v.Blob));
  names.deleted = item.Deleted;
  names.undecryptable = false;
  names.name = item.Name;
  names.username = item.Username;
  names.url = item.URL;
  std::optional<std::vector<Version>>& list = d.doc.Versions;
  if (!list) list.emplace();
  list->push_back(std::move(v));
  d.index.appended(*list, entryId, n);
  return Vault::PutResult{std::move(entryId), n};
}

}  // namespace

Result<Vault::PutResult> Vault::append(std::string_view id, const Item& item) {
  return appendSealed(*impl_, id, item, 0);
}

Result<Vault::PutResult> VaultInternal::appendConcurrent(Vault& v,
                                                         std::string_view id,
                                                         const Item& item,
                                                         int64_t lost) {
  return appendSealed(VaultImpl::of(v), id, item, lost);
}

VaultImpl::appendMark VaultImpl::markAppends() const {
  return {doc.Versions.has_value(), doc.Versions ? doc.Versions->size() : 0};
}

void VaultImpl::restoreAppended(const appendMark& mark) {
  index.drop();
  if (!doc.Versions) return;
  if (!mark.hadList) {
    doc.Versions.reset();
  } else if (doc.Versions->size() > mark.size) {
    doc.Versions->resize(mark.size);
  }
}

Result<Vault::PutResult> Vault::Put(std::string_view id, const Item& item) {
  const VaultImpl::appendMark mark = impl_->markAppends();
  Result<PutResult> r = append(id, item);
  if (!r.ok()) return r;
  Result<std::vector<moved>> saved = saveMerging(*this);
  if (!saved.ok()) {
    impl_->restoreAppended(mark);
    return saved.error();
  }
  // Another process may have saved a version of this entry under the same
  // number meanwhile; the merge then re-appended ours above it.
  for (const moved& m : *saved) {
    if (m.id == r->id && m.from == r->n) r->n = m.to;
  }
  return r;
}

namespace {

// The parsed plaintext holds the secrets once more, in its strings.
void wipeTree(json::Value& v) {
  WipeString(const_cast<std::string&>(v.text()));
  for (json::Value& item : v.items()) wipeTree(item);
  for (json::Value::Member& m : v.members()) wipeTree(m.second);
}

}  // namespace

Result<Item> Vault::decrypt(const Version& v) const {
  return impl_->decrypt(v);
}

Result<Item> VaultImpl::decrypt(const Version& v) const {
  Result<std::string> plain = open(vaultKey.Reveal(), v.Blob.value_or(""),
                                   versionLabel(v.EntryID, v.N));
  if (!plain.ok()) return plain.error();
  Result<json::Value> tree = json::Parse(*plain);
  WipeString(*plain);
  if (!tree.ok()) return tree.error();
  Item item;
  Error err = ReadJson(*tree, item);
  wipeTree(*tree);
  if (err) return err;
  return item;
}

Result<std::vector<newestRef>> VaultImpl::newestRefs() const {
  const std::vector<Version>& log = versions();
  index.build(log);
  const Version* base = doc.Versions ? doc.Versions->data() : nullptr;
  const size_t size = doc.Versions ? doc.Versions->size() : 0;
  if (const std::vector<newestRef>* known = index.refs(base, size)) {
    return *known;
  }
  const std::vector<const Version*> newest = index.newest(log);
  if (!reads.namesRead() && vaultKey.size() == kKeySize &&
      newest.size() >= options.nameCacheMinEntries) {
    reads.readNames(cacheHome());
    index.refsChanged();
  }
  NameIndex& names = reads.names();
  std::vector<newestRef> out;
  out.reserve(newest.size());
  bool decrypted = false;
  for (const Version* v : newest) {
    const std::string_view nonce = BlobNonce(blobOf(*v));
    auto known = names.find(v->EntryID);
    if (known != names.end() && known->second.n == v->N &&
        known->second.nonce == nonce) {
      // Known not to decrypt: the same warning as the decryption gives.
      if (known->second.undecryptable) {
        reads.warnUndecryptable(*v, options.warn);
      }
      out.push_back({v, &known->second});
      continue;
    }
    Result<const Item*> item = newestItem(*v);
    if (!item.ok()) return item.error();
    NameCacheEntry& learnt = names[v->EntryID];
    learnt.n = v->N;
    learnt.nonce = std::string(nonce);
    learnt.undecryptable = *item == nullptr;
    learnt.deleted = *item != nullptr && (*item)->Deleted;
    learnt.name = *item ? (*item)->Name : "";
    learnt.username = *item ? (*item)->Username : "";
    learnt.url = *item ? (*item)->URL : "";
    out.push_back({v, &learnt});
    decrypted = true;
  }
  reads.setNamesCurrent(newest.size() >= options.nameCacheMinEntries);
  if (decrypted) {
    reads.writeNames(cacheHome(), options.nameCacheMinEntries, out);
  }
  index.rememberRefs(base, size, out);
  return out;
}

void VaultImpl::namesFollowDisk() {
  reads.diskChanged();
  if (!reads.namesCurrent() || vaultKey.size() != kKeySize) return;
  const NameIndex& names = reads.names();
  std::vector<newestRef> refs;
  for (const Version* v : index.newest(versions())) {
    auto known = names.find(v->EntryID);
    if (known == names.end() || known->second.n != v->N ||
        known->second.nonce != BlobNonce(blobOf(*v))) {
      continue;
    }
    refs.push_back({v, &known->second});
  }
  reads.writeNames(cacheHome(), options.nameCacheMinEntries, refs);
}

namespace {

void appendEntry(std::vector<Entry>& out, const Version& v, const Item& item) {
  Entry& e = out.emplace_back();
  static_cast<Item&>(e) = item;
  e.ID = v.EntryID;
  e.N = v.N;
  e.At = v.CreatedAt;
}

// The refs that decrypt, have Deleted equal to deleted and pass keep,
// sorted by name; entries of one name keep the order in which they first
// appear in the list, so that every answer comes out the same way.
template <typename Ref, typename Keep>
std::vector<Ref> pick(const std::vector<Ref>& refs, bool deleted, Keep keep) {
  std::vector<Ref> out;
  for (const Ref& r : refs) {
    if (!r.names->undecryptable && r.names->deleted == deleted && keep(r)) {
      out.push_back(r);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Ref& a, const Ref& b) {
    return a.names->name < b.names->name;
  });
  return out;
}

}  // namespace

namespace {

// Whether a decryption of a version (null when it does not decrypt) says
// what names holds of it.
bool agrees(const Item* item, const NameCacheEntry& names) {
  if (item == nullptr) return names.undecryptable;
  return !names.undecryptable && item->Deleted == names.deleted &&
         item->Name == names.name && item->Username == names.username &&
         item->URL == names.url;
}

}  // namespace

template <typename Keep>
Result<std::vector<Entry>> VaultImpl::decryptedNewest(bool deleted, Keep keep,
                                                      bool everyEntry) const {
  Result<std::vector<newestRef>> refs = newestRefs();
  if (!refs.ok()) return refs.error();
  std::vector<Entry> out;
  // Only a blob replaced under the same nonce, or a cache sealed with
  // wrong facts, disagrees with its decryption: what was known of that
  // entry is dropped, and the answer decided again by decryption.
  auto again = [&](const newestRef& r) {
    reads.names().erase(r.version->EntryID);
    index.refsChanged();
    for (Entry& e : out) WipeItem(e);
    return decryptedNewest(deleted, keep, everyEntry);
  };
  // An entry known not to decrypt is tried once more, which costs little
  // and warns no further, so that none is left out on the cache's word;
  // latest tries every entry, since it decrypts what it returns anyway.
  for (const newestRef& r : *refs) {
    if (!everyEntry && !r.names->undecryptable) continue;
    Result<const Item*> item = newestItem(*r.version);
    if (!item.ok()) return item.error();
    if (!agrees(*item, *r.names)) return again(r);
  }
  const std::vector<newestRef> chosen = pick(*refs, deleted, keep);
  out.reserve(chosen.size());
  for (const newestRef& r : chosen) {
    Result<const Item*> item = newestItem(*r.version);
    if (!item.ok()) return item.error();
    if (!agrees(*item, *r.names)) return again(r);
    appendEntry(out, *r.version, **item);
  }
  return out;
}

Result<std::vector<Entry>> Vault::latest(bool deleted) const {
  return impl_->decryptedNewest(
      deleted, [](const newestRef&) { return true; }, true);
}

Result<std::vector<Entry>> Vault::summaries(bool deleted) const {
  Result<std::vector<newestRef>> refs = impl_->newestRefs();
  if (!refs.ok()) return refs.error();
  const std::vector<newestRef> chosen =
      pick(*refs, deleted, [](const newestRef&) { return true; });
  std::vector<Entry> out;
  out.reserve(chosen.size());
  for (const newestRef& r : chosen) {
    Entry& e = out.emplace_back();
    e.ID = r.version->EntryID;
    e.N = r.version->N;
    e.At = r.version->CreatedAt;
    e.Name = r.names->name;
    e.Username = r.names->username;
    e.URL = r.names->url;
    e.Deleted = r.names->deleted;
  }
  return out;
}

Result<std::vector<Entry>> Vault::History(std::string_view id) const {
  std::vector<Entry> out;
  for (const Version& v : impl_->versions()) {
    if (v.EntryID != id) continue;
    Result<std::optional<Item>> item = impl_->decryptOrSkip(v);
    if (!item.ok()) return item.error();
    if (*item) out.push_back(toEntry(v, std::move(**item)));
  }
  if (out.empty()) return Errorf("no such entry");
  std::sort(out.begin(), out.end(),
            [](const Entry& a, const Entry& b) { return a.N < b.N; });
  return out;
}

Result<std::vector<Entry>> Vault::matches(std::string_view query,
                                          bool deleted) const {
  return impl_->decryptedNewest(
      deleted,
      [query](const newestRef& r) {
        const std::string& id = r.version->EntryID;
        const bool byId = id == query;
        const bool byPrefix =
            query.size() >= 4 && id.size() >= query.size() &&
            std::string_view(id).substr(0, query.size()) == query;
        return byId || byPrefix || EqualFold(r.names->name, query);
      },
      false);
}

Result<Entry> Vault::find(std::string_view query, bool deleted) const {
  Result<std::vector<Entry>> found = matches(query, deleted);
  if (!found.ok()) return found.error();
  if (found->empty()) return Errorf("no entry matches %q", query);
  if (found->size() > 1) {
    return Errorf("%q is ambiguous (%d matches); use the id", query,
                  found->size());
  }
  return std::move(found->front());
}

Result<Vault::PutResult> Vault::Restore(std::string_view query) {
  Result<Entry> found = find(query, true);
  if (!found.ok()) return found.error();
  Result<std::vector<Entry>> history = History(found->ID);
  if (!history.ok()) return history.error();
  for (auto it = history->rbegin(); it != history->rend(); ++it) {
    if (!it->Deleted) return Put(found->ID, static_cast<const Item&>(*it));
  }
  return Errorf("no live revision to restore");
}

}  // namespace vault
