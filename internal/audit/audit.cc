#include "internal/audit/audit.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <utility>

#include "internal/audit/breach_list.h"
#include "internal/audit/strength.h"
#include "internal/base/secret.h"
#include "internal/vault/vault.h"

namespace vault {
namespace {

constexpr int64_t kSecondsPerDay = 24 * 60 * 60;

// Passwords to the entries (by index) that hold them. The keys are wiped
// when it dies.
class byPassword {
 public:
  byPassword() = default;
  byPassword(const byPassword&) = delete;
  byPassword& operator=(const byPassword&) = delete;
  ~byPassword() {
    while (!map_.empty()) WipeString(map_.extract(map_.begin()).key());
  }
  void add(const std::string& password, size_t entry) {
    map_[password].push_back(entry);
  }
  const std::unordered_map<std::string, std::vector<size_t>>& map() const {
    return map_;
  }

 private:
  std::unordered_map<std::string, std::vector<size_t>> map_;
};

// Every version of each entry, by entry id, in log order.
std::unordered_map<std::string, std::vector<const Version*>> versionsById(
    const Vault& v) {
  std::unordered_map<std::string, std::vector<const Version*>> out;
  if (v.doc().Versions) {
    for (const Version& ver : *v.doc().Versions) {
      out[ver.EntryID].push_back(&ver);
    }
  }
  return out;
}

// When e's password was set: walking down from the newest version, the
// time of the last one that still holds it.
Result<Time> passwordSince(const Vault& v, const Entry& e,
                           std::vector<const Version*> versions) {
  std::stable_sort(
      versions.begin(), versions.end(),
      [](const Version* a, const Version* b) { return a->N > b->N; });
  Time since = e.At;
  for (const Version* ver : versions) {
    if (ver->N >= e.N) continue;  // the newest and anything beside it
    Result<std::optional<Item>> item = decryptOrSkip(v, *ver);
    if (!item.ok()) return item.error();
    if (!*item) continue;
    if ((*item)->Deleted) continue;
    if ((*item)->Password != e.Password) break;
    since = ver->CreatedAt;
  }
  return since;
}

std::vector<std::string> userWords(const Entry& e) {
  std::vector<std::string> words = {e.Name, e.Username};
  if (!e.URL.empty()) words.push_back(hostOrURL(e.URL));
  return words;
}

}  // namespace

AuditResult Audit(const Vault& v, const AuditOptions& options) {
  AuditResult out;
  out.strengthChecked = EstimateBits("", {}).has_value();
  Result<std::vector<Entry>> live = v.latest(false);
  if (!live.ok()) {
    out.err = live.error();
    return out;
  }
  std::vector<Entry>& entries = *live;
  std::erase_if(entries, [](const Entry& e) { return e.Password.empty(); });
  std::vector<std::vector<Finding>> perEntry(entries.size());
  const auto finding = [&entries](size_t i, FindingKind kind) {
    Finding f;
    f.Kind = kind;
    f.EntryID = entries[i].ID;
    f.Name = entries[i].Name;
    return f;
  };

  byPassword shared;
  const auto versions = versionsById(v);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    shared.add(e.Password, i);
    std::optional<double> bits = EstimateBits(e.Password, userWords(e));
    if (bits && *bits < kWeakBelowBits) {
      Finding f = finding(i, FindingKind::kWeak);
      f.Bits = *bits;
      perEntry[i].push_back(std::move(f));
    }
  }
  for (const auto& [password, holders] : shared.map()) {
    if (holders.size() < 2) continue;
    for (size_t i : holders) {
      Finding f = finding(i, FindingKind::kReused);
      for (size_t j : holders) {
        if (j != i) f.SharedWith.push_back({entries[j].ID, entries[j].Name});
      }
      std::sort(
          f.SharedWith.begin(), f.SharedWith.end(),
          [](const EntryRef& a, const EntryRef& b) { return a.Name < b.Name; });
      perEntry[i].push_back(std::move(f));
    }
  }
  for (size_t i = 0; i < entries.size() && !out.err; ++i) {
    auto it = versions.find(entries[i].ID);
    Result<Time> since = passwordSince(
        v, entries[i],
        it == versions.end() ? std::vector<const Version*>{} : it->second);
    if (!since.ok()) {
      out.err = since.error();
      break;
    }
    if (options.now.UnixSeconds() - since->UnixSeconds() >
        kOldAfterDays * kSecondsPerDay) {
      Finding f = finding(i, FindingKind::kOld);
      f.Since = *since;
      perEntry[i].push_back(std::move(f));
    }
  }
  if (options.breaches != nullptr && !out.err) {
    // In the order of the hashes: a sorted list is then read front to
    // back, and what one search reads the next often finds still cached.
    std::vector<std::pair<std::string, const std::vector<size_t>*>> hashes;
    hashes.reserve(shared.map().size());
    for (const auto& [password, holders] : shared.map()) {
      hashes.emplace_back(PasswordSha1(password), &holders);
    }
    std::sort(hashes.begin(), hashes.end());
    for (const auto& [hash, holders] : hashes) {
      Result<int64_t> seen = options.breaches->timesSeen(hash);
      if (!seen.ok()) {
        out.err = seen.error();
        for (auto& list : perEntry) {
          std::erase_if(list, [](const Finding& f) {
            return f.Kind == FindingKind::kBreached;
          });
        }
        break;
      }
      if (*seen == 0) continue;
      for (size_t i : *holders) {
        Finding f = finding(i, FindingKind::kBreached);
        f.Seen = *seen;
        perEntry[i].push_back(std::move(f));
      }
    }
  }
  for (std::vector<Finding>& list : perEntry) {
    std::stable_sort(
        list.begin(), list.end(),
        [](const Finding& a, const Finding& b) { return a.Kind < b.Kind; });
    std::move(list.begin(), list.end(), std::back_inserter(out.findings));
  }
  for (Entry& e : entries) WipeItem(e);
  return out;
}

}  // namespace vault
