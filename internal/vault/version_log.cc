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
#include "internal/port/disk_file.h"
#include "internal/json/json.h"
#include "internal/vault/name_cache.h"
#include "internal/base/unicode.h"
#include "internal/vault/vault.h"

namespace vault {
namespace {

const std::vector<Version>& versionsOf(const file& f) {
  static const std::vector<Version> kEmpty;
  return f.Versions ? *f.Versions : kEmpty;
}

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

// The version decrypted, or nothing with a warning naming it when it does
// not decrypt: one damaged or forged version must not hide every other
// entry. Without the vault key nothing can decrypt, so that stays an error.
Result<std::optional<Item>> decryptOrSkip(const Vault& vault,
                                          const Version& v) {
  Result<Item> item = vault.decrypt(v);
  if (item.ok()) return std::optional<Item>(std::move(*item));
  if (vault.VaultKey().size() != kKeySize) return item.error();
  vault.warnUndecryptable(v);
  return std::optional<Item>();
}

void Vault::warnUndecryptable(const Version& v) const {
  if (undecryptable_.emplace(v.EntryID, v.N).second) {
    Warn(Sprintf("version %d of entry %s does not decrypt; skipped", v.N,
                 v.EntryID));
  }
}

// Numbers of 0 and below never count, so 0 means "no such entry". Of two
// versions with one number the earlier stays the newest.
void Vault::indexTops() const {
  const std::vector<Version>& log = versionsOf(f_);
  if (topsCovered_ == log.size()) return;
  ++refsGen_;
  tops_.clear();
  tops_.reserve(log.size());
  newestAt_.clear();
  for (size_t i = 0; i < log.size(); ++i) {
    const Version& v = log[i];
    if (v.N <= 0) continue;
    auto [it, inserted] = tops_.try_emplace(v.EntryID);
    if (inserted) {
      it->second = {v.N, newestAt_.size()};
      newestAt_.push_back(i);
    } else if (v.N > it->second.n) {
      it->second.n = v.N;
      newestAt_[it->second.rank] = i;
    }
  }
  topsCovered_ = log.size();
}

int64_t Vault::highestN(const std::string& id) {
  indexTops();
  auto it = tops_.find(id);
  return it == tops_.end() ? 0 : it->second.n;
}

Result<const Item*> Vault::newestItem(const Version& v) const {
  const std::string_view blob = blobOf(v);
  auto it = newest_.find(v.EntryID);
  if (it != newest_.end() && it->second.n == v.N && it->second.blob == blob) {
    return &it->second.item;
  }
  Result<std::optional<Item>> item = decryptOrSkip(*this, v);
  if (!item.ok()) return item.error();
  if (!*item) return static_cast<const Item*>(nullptr);
  decrypted& slot = newest_[v.EntryID];
  slot.n = v.N;
  slot.blob = std::string(blob);
  // Wiped first: assigning may free the old texts' buffers as they are.
  WipeItem(slot.item);
  slot.item = **item;
  return &slot.item;
}

Result<Vault::PutResult> Vault::append(std::string_view id, const Item& item) {
  std::string entryId(id);
  int64_t top = 0;
  if (!entryId.empty()) {
    top = highestN(entryId);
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
  std::string plaintext = ToJson(item);
  Version v;
  v.EntryID = entryId;
  v.N = n;
  v.CreatedAt = Time::Now();
  InitCrypto();
  v.Blob = seal(vk_.Reveal(), plaintext, versionLabel(entryId, n));
  WipeString(plaintext);
  // What a lookup would learn by decrypting the version, known already.
  ++refsGen_;
  NameCacheEntry& names = names_[entryId];
  names.n = n;
  names.nonce = std::string(BlobNonce(*v.Blob));
  names.deleted = item.Deleted;
  names.undecryptable = false;
  names.name = item.Name;
  names.username = item.Username;
  names.url = item.URL;
  if (!f_.Versions) f_.Versions.emplace();
  f_.Versions->push_back(std::move(v));
  if (topsCovered_ + 1 == f_.Versions->size()) {
    const size_t at = f_.Versions->size() - 1;
    auto [it, inserted] = tops_.try_emplace(entryId);
    if (inserted) {
      it->second.rank = newestAt_.size();
      newestAt_.push_back(at);
    } else {
      newestAt_[it->second.rank] = at;
    }
    it->second.n = n;
    topsCovered_ = f_.Versions->size();
  } else {
    dropTops();
  }
  return PutResult{std::move(entryId), n};
}

Vault::appendMark Vault::markAppends() const {
  return {f_.Versions.has_value(), f_.Versions ? f_.Versions->size() : 0};
}

// A failed save leaves the list as it was after the appends (a merge it made
// is undone by the save itself), so the appended versions are its tail.
void Vault::restoreAppended(const appendMark& mark) {
  dropTops();
  if (!f_.Versions) return;
  if (!mark.hadList) {
    f_.Versions.reset();
  } else if (f_.Versions->size() > mark.size) {
    f_.Versions->resize(mark.size);
  }
}

Result<Vault::PutResult> Vault::Put(std::string_view id, const Item& item) {
  const appendMark mark = markAppends();
  Result<PutResult> r = append(id, item);
  if (!r.ok()) return r;
  Result<std::vector<moved>> saved = saveMerging();
  if (!saved.ok()) {
    restoreAppended(mark);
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
  Result<std::string> plain =
      open(vk_.Reveal(), v.Blob.value_or(""), versionLabel(v.EntryID, v.N));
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

std::vector<const Version*> Vault::newestVersions() const {
  indexTops();
  const std::vector<Version>& log = versionsOf(f_);
  std::vector<const Version*> out;
  out.reserve(newestAt_.size());
  for (size_t at : newestAt_) out.push_back(&log[at]);
  return out;
}

Result<std::vector<Vault::newestRef>> Vault::newestRefs() const {
  indexTops();
  const Version* base = f_.Versions ? f_.Versions->data() : nullptr;
  const size_t size = f_.Versions ? f_.Versions->size() : 0;
  if (refsMemo_ && refsMemo_->gen == refsGen_ && refsMemo_->base == base &&
      refsMemo_->size == size) {
    return refsMemo_->refs;
  }
  const std::vector<const Version*> newest = newestVersions();
  if (!namesRead_ && vk_.size() == kKeySize &&
      newest.size() >= NameCacheMinEntries()) {
    readNames();
  }
  std::vector<newestRef> out;
  out.reserve(newest.size());
  bool decrypted = false;
  for (const Version* v : newest) {
    const std::string_view nonce = BlobNonce(blobOf(*v));
    auto known = names_.find(v->EntryID);
    if (known != names_.end() && known->second.n == v->N &&
        known->second.nonce == nonce) {
      // Known not to decrypt: the same warning as the decryption gives.
      if (known->second.undecryptable) warnUndecryptable(*v);
      out.push_back({v, &known->second});
      continue;
    }
    Result<const Item*> item = newestItem(*v);
    if (!item.ok()) return item.error();
    NameCacheEntry& names = names_[v->EntryID];
    names.n = v->N;
    names.nonce = std::string(nonce);
    names.undecryptable = *item == nullptr;
    names.deleted = *item != nullptr && (*item)->Deleted;
    names.name = *item ? (*item)->Name : "";
    names.username = *item ? (*item)->Username : "";
    names.url = *item ? (*item)->URL : "";
    out.push_back({v, &names});
    decrypted = true;
  }
  namesCurrent_ = newest.size() >= NameCacheMinEntries();
  if (decrypted) writeNames(out);
  refsMemo_ = refsMemo{refsGen_, base, size, out};
  return out;
}

void Vault::readNames() const {
  namesRead_ = true;
  ++refsGen_;
  if (!disk_) return;
  Result<FileContent> data = ReadWhole(NameCachePath(path_));
  if (!data.ok()) return;
  Result<std::string> plain = open(vk_.Reveal(), data->bytes.view(), kNameCacheLabel);
  if (!plain.ok()) return;
  Result<NameCacheContent> content = DecodeNameCache(*plain);
  if (!content.ok()) return;
  // The file as this vault read it: its identity vouches for the hash
  // recorded with it; another identity needs the bytes hashed.
  if (content->identity == disk_->identity) {
    diskHash_.emplace(disk_->identity, content->hash);
  } else if (diskHash() != content->hash) {
    return;
  }
  for (auto& [id, names] : content->entries) {
    // What this process learnt itself is never older than the file.
    names_.try_emplace(id, std::move(names));
  }
}

const std::string& Vault::diskHash() const {
  if (!diskHash_ || diskHash_->first != disk_->identity) {
    diskHash_.emplace(disk_->identity, VaultFileHash(disk_->bytes->view()));
  }
  return diskHash_->second;
}

void Vault::writeNames(const std::vector<newestRef>& refs) const {
  if (!disk_ || vk_.size() != kKeySize || refs.size() < NameCacheMinEntries()) {
    return;
  }
  NameCacheContent content;
  content.identity = disk_->identity;
  content.hash = diskHash();
  content.entries.reserve(refs.size());
  for (const newestRef& r : refs) {
    content.entries.emplace(r.version->EntryID, *r.names);
  }
  // The cache only saves work: a failure to write it costs the next
  // process the decryptions this one made, nothing else.
  Result<FileIdentity> written = ReplaceFile(
      NameCachePath(path_),
      seal(vk_.Reveal(), EncodeNameCache(content), kNameCacheLabel));
  (void)written;
}

void Vault::namesFollowDisk() {
  // A new file may even have the old one's identity (an inode reused within
  // one clock tick): the hash is worked out again when needed.
  diskHash_.reset();
  if (!namesCurrent_ || vk_.size() != kKeySize) return;
  std::vector<newestRef> refs;
  for (const Version* v : newestVersions()) {
    auto known = names_.find(v->EntryID);
    if (known == names_.end() || known->second.n != v->N ||
        known->second.nonce != BlobNonce(blobOf(*v))) {
      continue;
    }
    refs.push_back({v, &known->second});
  }
  writeNames(refs);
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
Result<std::vector<Entry>> Vault::decryptedNewest(bool deleted, Keep keep,
                                                  bool everyEntry) const {
  Result<std::vector<newestRef>> refs = newestRefs();
  if (!refs.ok()) return refs.error();
  std::vector<Entry> out;
  // Only a blob replaced under the same nonce, or a cache sealed with
  // wrong facts, disagrees with its decryption: what was known of that
  // entry is dropped, and the answer decided again by decryption.
  auto again = [&](const newestRef& r) {
    names_.erase(r.version->EntryID);
    ++refsGen_;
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
  return decryptedNewest(
      deleted, [](const newestRef&) { return true; }, true);
}

Result<std::vector<Entry>> Vault::summaries(bool deleted) const {
  Result<std::vector<newestRef>> refs = newestRefs();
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
  for (const Version& v : versionsOf(f_)) {
    if (v.EntryID != id) continue;
    Result<std::optional<Item>> item = decryptOrSkip(*this, v);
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
  return decryptedNewest(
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
