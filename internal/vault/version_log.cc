// The append-only version log: every change of an entry appends one sealed
// version; nothing here ever removes or rewrites one.
#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/side_task.h"
#include "internal/base/unicode.h"
#include "internal/crypto/crypto.h"
#include "internal/json/json.h"
#include "internal/vault/name_cache.h"
#include "internal/vault/search.h"
#include "internal/vault/vault.h"
#include "internal/vault/vault_access_internal.h"
#include "internal/vault/vault_impl_internal.h"

namespace vault {
namespace {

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
  materialize();
  return doc.Versions ? *doc.Versions : kEmpty;
}

void VaultImpl::materialize() const {
  if (!scanned) return;
  ScannedLog& log = *scanned;
  const std::string_view text = log.bytes->view();
  std::vector<Version> list;
  list.reserve(log.rows.size() + log.tail.size());
  std::vector<VersionSpan> spans;
  spans.reserve(log.rows.size());
  for (const VersionRow& row : log.rows) {
    list.push_back(RowVersion(text, row, log.bytes));
    spans.push_back({row.at, row.length});
  }
  for (Version& v : log.tail) list.push_back(std::move(v));
  if (log.hasList || !list.empty()) doc.Versions = std::move(list);
  // The base's bytes are those the rows were read from unless a save has
  // replaced them (it then takes the rows along, see saveMerging).
  const DiskBase* base = disk.base();
  if (base != nullptr && base->bytes == log.bytes) {
    const_cast<FileState&>(disk).adoptSpans(std::move(spans));
  }
  scanned.reset();
}

void VaultImpl::appendVersion(Version v) {
  if (scanned) {
    scanned->tail.push_back(std::move(v));
    return;
  }
  std::optional<std::vector<Version>>& list = doc.Versions;
  if (!list) list.emplace();
  list->push_back(std::move(v));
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
  return reads.keep(v, std::move(**item));
}

namespace {

// Vault::append, the item sealed with concurrentWith (0: an ordinary edit).
Result<Vault::PutResult> appendSealed(VaultImpl& d, std::string_view id,
                                      const Item& item,
                                      int64_t concurrentWith) {
  std::string entryId(id);
  int64_t top = 0;
  if (!entryId.empty()) {
    top = d.index.highestN(d.log(), entryId);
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
  const SecretString plaintext =
      concurrentWith != 0 ? ToSealedJson(item, concurrentWith) : ToJson(item);
  Version v;
  v.EntryID = entryId;
  v.N = n;
  v.CreatedAt = Time::Now();
  InitCrypto();
  v.Blob =
      seal(d.vaultKey.Reveal(), plaintext.Reveal(), versionLabel(entryId, n));
  // What a lookup would learn by decrypting the version, known already.
  NameCacheEntry names;
  names.n = n;
  names.nonce = BlobNonce(*v.Blob);
  names.deleted = item.Deleted;
  names.name = item.Name;
  names.username = item.Username;
  names.url = item.URL;
  const std::string tags = SearchedTags(item.Tags);
  names.tags = tags;
  const NameCacheEntry& learnt = d.reads.names().learn(entryId, names);
  d.appendVersion(std::move(v));
  d.index.appended(d.log(), entryId, n, &learnt);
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
  if (scanned) {
    return {scanned->hasList || !scanned->tail.empty(), log().size()};
  }
  return {doc.Versions.has_value(), doc.Versions ? doc.Versions->size() : 0};
}

void VaultImpl::restoreAppended(const appendMark& mark) {
  index.drop();
  if (scanned) {
    const size_t rows = scanned->rows.size();
    if (mark.size >= rows && scanned->tail.size() > mark.size - rows) {
      scanned->tail.resize(mark.size - rows);
    }
    return;
  }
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

Result<Item> Vault::decrypt(const Version& v) const {
  return impl_->decrypt(v);
}

Result<Item> VaultImpl::decrypt(const Version& v) const {
  Result<SecretString> plain = open(vaultKey.Reveal(), v.Blob.value_or(""),
                                    versionLabel(v.EntryID, v.N));
  if (!plain.ok()) return plain.error();
  Result<json::Value> tree = json::Parse(plain->Reveal());
  if (!tree.ok()) return tree.error();
  Item item;
  Error err = ReadJson(*tree, item);
  // The parsed plaintext holds the secrets once more, in its strings.
  json::WipeTree(*tree);
  if (err) return err;
  return item;
}

namespace {

// Below this many entries for each, looking them up on more threads costs
// more than it saves.
constexpr size_t kLookupsPerThread = 4096;
constexpr size_t kMaxLookupThreads = 4;

// What names knows of the newest version of each entry at newest, in the
// same order: null where it knows nothing of that very version (another
// number or nonce). A big vault's entries are looked up on threads of their
// own: each lookup is a few cache misses, the key derivation having swept
// the caches.
std::vector<const NameCacheEntry*> knownOf(const LogView& list,
                                           const NameIndex& names,
                                           const std::vector<size_t>& newest) {
  std::vector<const NameCacheEntry*> out(newest.size());
  auto lookUp = [&](size_t from, size_t to) {
    for (size_t rank = from; rank < to; ++rank) {
      const size_t at = newest[rank];
      const std::string_view id = list.id(at);
      // A cache is written in this order, so most entries are where their
      // rank says.
      const NameCacheEntry* known = names.findAt(rank, id);
      if (known == nullptr) known = names.find(list.key(at), id);
      if (known != nullptr && known->n == list.n(at) &&
          known->nonce == list.nonce(at).view()) {
        out[rank] = known;
      }
    }
  };
  const size_t count = newest.size();
  const size_t threads = std::min(kMaxLookupThreads, count / kLookupsPerThread);
  if (threads < 2) {
    lookUp(0, count);
    return out;
  }
  std::vector<std::unique_ptr<SideTask>> others;
  for (size_t k = 1; k < threads; ++k) {
    others.push_back(std::make_unique<SideTask>([&lookUp, k, count, threads] {
      lookUp(k * count / threads, (k + 1) * count / threads);
    }));
  }
  lookUp(0, count / threads);
  others.clear();
  return out;
}

}  // namespace

Result<const std::vector<newestRef>*> VaultImpl::newestRefs() const {
  const LogView list = log();
  index.build(list);
  const size_t size = list.size();
  if (const std::vector<newestRef>* known = index.refs(size)) return known;
  const std::vector<size_t> newest = index.newest(list);
  if (!reads.namesRead() && vaultKey.size() == kKeySize &&
      newest.size() >= options.nameCacheMinEntries) {
    reads.readNames(cacheHome());
    index.refsChanged();
  }
  NameIndex& names = reads.names();
  // Learning an entry below changes nothing of what is known of the
  // others, so they can all be looked up first.
  const std::vector<const NameCacheEntry*> known = knownOf(list, names, newest);
  std::vector<newestRef> out;
  out.reserve(newest.size());
  bool decrypted = false;
  for (size_t rank = 0; rank < newest.size(); ++rank) {
    const size_t at = newest[rank];
    if (known[rank] != nullptr) {
      // Known not to decrypt: the same warning as the decryption gives.
      if (known[rank]->undecryptable) {
        reads.warnUndecryptable(list.id(at), list.n(at), options.warn);
      }
      out.push_back({at, known[rank]});
      continue;
    }
    const std::string_view id = list.id(at);
    const int64_t n = list.n(at);
    const BlobNonceText nonce = list.nonce(at);
    Result<const Item*> item = newestItem(list.version(at));
    if (!item.ok()) return item.error();
    NameCacheEntry learnt;
    learnt.n = n;
    learnt.nonce = nonce;
    learnt.undecryptable = *item == nullptr;
    std::string tags;
    if (*item != nullptr) {
      learnt.deleted = (*item)->Deleted;
      learnt.name = (*item)->Name;
      learnt.username = (*item)->Username;
      learnt.url = (*item)->URL;
      tags = SearchedTags((*item)->Tags);
      learnt.tags = tags;
    }
    out.push_back({at, &names.learn(id, learnt)});
    decrypted = true;
  }
  reads.setNamesCurrent(newest.size() >= options.nameCacheMinEntries);
  if (decrypted) {
    reads.writeNames(cacheHome(), options.nameCacheMinEntries, list, out.size(),
                     [&out] { return out; });
  }
  index.rememberRefs(size, std::move(out));
  return index.refs(size);
}

void VaultImpl::namesFollowDisk() {
  if (!reads.namesCurrent() || vaultKey.size() != kKeySize) return;
  const LogView list = log();
  const std::vector<size_t> newest = index.newest(list);
  // The entries whose names are known, asked for only when the cache is
  // written afresh: appending to it needs only what changed.
  auto known = [&]() {
    const NameIndex& names = reads.names();
    std::vector<newestRef> refs;
    for (size_t at : newest) {
      const NameCacheEntry* e = names.find(list.key(at), list.id(at));
      if (e == nullptr || e->n != list.n(at) ||
          !(e->nonce == list.nonce(at).view())) {
        continue;
      }
      refs.push_back({at, e});
    }
    return refs;
  };
  reads.writeNames(cacheHome(), options.nameCacheMinEntries, list,
                   newest.size(), known);
}

namespace {

void appendEntry(std::vector<Entry>& out, const Version& v, const Item& item) {
  Entry& e = out.emplace_back();
  static_cast<Item&>(e) = item.Clone();
  e.ID = v.EntryID;
  e.N = v.N;
  e.At = v.CreatedAt;
}

// The refs that decrypt, have Deleted equal to deleted and pass keep
// (given each ref's place and the ref), sorted by name; entries of one name
// keep the order in which they first appear in the list, so that every
// answer comes out the same way.
template <typename Ref, typename Keep>
std::vector<Ref> pick(const std::vector<Ref>& refs, bool deleted, Keep keep) {
  std::vector<Ref> out;
  for (size_t i = 0; i < refs.size(); ++i) {
    const Ref& r = refs[i];
    if (!r.names->undecryptable && r.names->deleted == deleted && keep(i, r)) {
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
         item->URL == names.url && SearchedTags(item->Tags) == names.tags;
}

}  // namespace

template <typename Keep>
Result<std::vector<Entry>> VaultImpl::decryptedNewest(bool deleted, Keep keep,
                                                      bool everyEntry) const {
  Result<const std::vector<newestRef>*> known = newestRefs();
  if (!known.ok()) return known.error();
  const std::vector<newestRef>& refs = **known;
  const LogView list = log();
  std::vector<Entry> out;
  // Only a blob replaced under the same nonce, or a cache sealed with
  // wrong facts, disagrees with its decryption: what was known of that
  // entry is dropped, and the answer decided again by decryption.
  auto again = [&](const newestRef& r) {
    reads.names().forget(list.id(r.at));
    index.refsChanged();
    for (Entry& e : out) WipeItem(e);
    return decryptedNewest(deleted, keep, everyEntry);
  };
  // An entry known not to decrypt is tried once more, which costs little
  // and warns no further, so that none is left out on the cache's word;
  // latest tries every entry, since it decrypts what it returns anyway.
  for (const newestRef& r : refs) {
    if (!everyEntry && !r.names->undecryptable) continue;
    Result<const Item*> item = newestItem(r);
    if (!item.ok()) return item.error();
    if (!agrees(*item, *r.names)) return again(r);
  }
  const std::vector<newestRef> chosen = pick(refs, deleted, keep);
  out.reserve(chosen.size());
  for (const newestRef& r : chosen) {
    const Version v = list.version(r.at);
    Result<const Item*> item = newestItem(v);
    if (!item.ok()) return item.error();
    if (!agrees(*item, *r.names)) return again(r);
    appendEntry(out, v, **item);
  }
  return out;
}

Result<std::vector<Entry>> Vault::latest(bool deleted) const {
  return impl_->decryptedNewest(
      deleted, [](size_t, const newestRef&) { return true; }, true);
}

namespace {

// The summaries of the refs of list that pass keep, sorted by name.
template <typename Keep>
std::vector<Entry> summariesOf(const LogView& list,
                               const std::vector<newestRef>& refs, bool deleted,
                               Keep keep) {
  const std::vector<newestRef> chosen = pick(refs, deleted, keep);
  std::vector<Entry> out;
  out.reserve(chosen.size());
  for (const newestRef& r : chosen) {
    Entry& e = out.emplace_back();
    e.ID = std::string(list.id(r.at));
    e.N = list.n(r.at);
    e.At = list.createdAt(r.at);
    e.Name = r.names->name;
    e.Username = r.names->username;
    e.URL = r.names->url;
    e.Deleted = r.names->deleted;
  }
  return out;
}

}  // namespace

Result<std::vector<Entry>> Vault::summaries(bool deleted) const {
  Result<const std::vector<newestRef>*> refs = impl_->newestRefs();
  if (!refs.ok()) return refs.error();
  return summariesOf(impl_->log(), **refs, deleted,
                     [](size_t, const newestRef&) { return true; });
}

Result<std::vector<std::string>> Vault::entryIds() const {
  Result<const std::vector<newestRef>*> refs = impl_->newestRefs();
  if (!refs.ok()) return refs.error();
  const LogView list = impl_->log();
  std::vector<std::string> out;
  out.reserve((*refs)->size());
  for (const newestRef& r : **refs) {
    if (!r.names->undecryptable) out.emplace_back(list.id(r.at));
  }
  return out;
}

Result<std::vector<Entry>> Vault::named(std::string_view name) const {
  Result<const std::vector<newestRef>*> refs = impl_->newestRefs();
  if (!refs.ok()) return refs.error();
  return summariesOf(impl_->log(), **refs, false,
                     [name](size_t, const newestRef& r) {
                       return EqualFold(r.names->name, name);
                     });
}

Result<std::vector<Entry>> Vault::search(std::string_view query,
                                         SearchOf of) const {
  Result<const std::vector<newestRef>*> refs = impl_->newestRefs();
  if (!refs.ok()) return refs.error();
  const std::string lowered = Lower(query);
  const bool withTags = of == SearchOf::kNewest;
  return summariesOf(
      impl_->log(), **refs, false, [&](size_t, const newestRef& r) {
        return lowered.empty() ||
               TextsMatch(r.names->name, r.names->url, r.names->username,
                          withTags ? r.names->tags : std::string_view(),
                          lowered);
      });
}

Result<std::vector<Entry>> Vault::History(std::string_view id) const {
  std::vector<Entry> out;
  const LogView list = impl_->log();
  const EntryKey key = EntryKey::Of(id);
  for (size_t at = 0; at < list.size(); ++at) {
    if (!(list.key(at) == key) || list.id(at) != id) continue;
    const Version v = list.version(at);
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
  const uint64_t hash = FoldHash(query);
  EntryIndex& index = impl_->index;
  const LogView list = impl_->log();
  // An id of this system's form is told by its key, whose digits the
  // query's must begin: its text in the file is not looked at.
  const std::optional<KeyPrefix> digits =
      query.size() >= 4 ? KeyPrefix::Of(query) : std::nullopt;
  return impl_->decryptedNewest(
      deleted,
      [&](size_t i, const newestRef& r) {
        const EntryKey key = list.key(r.at);
        if (key.exact()) {
          if (digits && digits->holds(key)) return true;
        } else {
          const std::string_view id = list.id(r.at);
          const bool byId = id == query;
          const bool byPrefix = query.size() >= 4 &&
                                id.size() >= query.size() &&
                                id.substr(0, query.size()) == query;
          if (byId || byPrefix) return true;
        }
        // The names are compared by their hashes first, kept across calls
        // with the refs they are of.
        return index.nameHashes()[i] == hash && EqualFold(r.names->name, query);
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
