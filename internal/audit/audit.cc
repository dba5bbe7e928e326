#include "internal/audit/audit.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/audit/breach_list.h"
#include "internal/audit/strength.h"
#include "internal/base/secret.h"
#include "internal/vault/vault.h"
#include "internal/vault/vault_access_internal.h"

namespace vault {
namespace {

constexpr int64_t kSecondsPerDay = 24 * 60 * 60;

// Passwords to the entries (by index) that hold them. The keys are views of
// the entries' own passwords, so no copy of one is made; the entries must
// outlive the map and stay where they are.
using byPassword = std::unordered_map<std::string_view, std::vector<size_t>>;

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
    Result<std::optional<Item>> item = VaultInternal::decryptOrSkip(v, *ver);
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

// One audit's state: the entries with a password, what was found for each,
// and which entries share each password.
class auditor {
 public:
  explicit auditor(std::vector<Entry> entries)
      : entries_(std::move(entries)), found_(entries_.size()) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      shared_[entries_[i].Password.Reveal()].push_back(i);
    }
  }

  void weak() {
    for (size_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      std::optional<double> bits =
          EstimateBits(e.Password.Reveal(), userWords(e));
      if (!bits || *bits >= kWeakBelowBits) continue;
      add(i, FindingKind::kWeak).Bits = *bits;
    }
  }

  void reused() {
    for (const auto& [password, holders] : shared_) {
      if (holders.size() < 2) continue;
      for (size_t i : holders) {
        std::vector<EntryRef>& others = add(i, FindingKind::kReused).SharedWith;
        for (size_t j : holders) {
          if (j != i) others.push_back({entries_[j].ID, entries_[j].Name});
        }
        std::sort(others.begin(), others.end(),
                  [](const EntryRef& a, const EntryRef& b) {
                    return a.Name < b.Name;
                  });
      }
    }
  }

  Error old(const Vault& v, const Time& now) {
    const auto versions = versionsById(v);
    for (size_t i = 0; i < entries_.size(); ++i) {
      auto it = versions.find(entries_[i].ID);
      Result<Time> since = passwordSince(
          v, entries_[i],
          it == versions.end() ? std::vector<const Version*>{} : it->second);
      if (!since.ok()) return since.error();
      if (now.UnixSeconds() - since->UnixSeconds() >
          kOldAfterDays * kSecondsPerDay) {
        add(i, FindingKind::kOld).Since = *since;
      }
    }
    return Error();
  }

  // In the order of the hashes: a sorted list is then read front to back,
  // and what one search reads the next often finds still cached. On a
  // failure no entry stays marked breached.
  Error breached(BreachList& list) {
    std::vector<std::pair<std::string, const std::vector<size_t>*>> hashes;
    hashes.reserve(shared_.size());
    for (const auto& [password, holders] : shared_) {
      hashes.emplace_back(PasswordSha1(password), &holders);
    }
    std::sort(hashes.begin(), hashes.end());
    for (const auto& [hash, holders] : hashes) {
      Result<int64_t> seen = list.timesSeen(hash);
      if (!seen.ok()) {
        for (std::vector<Finding>& f : found_) {
          std::erase_if(f, [](const Finding& x) {
            return x.Kind == FindingKind::kBreached;
          });
        }
        return seen.error();
      }
      if (*seen == 0) continue;
      for (size_t i : *holders) add(i, FindingKind::kBreached).Seen = *seen;
    }
    return Error();
  }

  // Entry by entry, each entry's by kind.
  std::vector<Finding> findings() {
    std::vector<Finding> out;
    for (std::vector<Finding>& list : found_) {
      std::stable_sort(
          list.begin(), list.end(),
          [](const Finding& a, const Finding& b) { return a.Kind < b.Kind; });
      std::move(list.begin(), list.end(), std::back_inserter(out));
    }
    return out;
  }

 private:
  Finding& add(size_t i, FindingKind kind) {
    Finding& f = found_[i].emplace_back();
    f.Kind = kind;
    f.EntryID = entries_[i].ID;
    f.Name = entries_[i].Name;
    return f;
  }

  const std::vector<Entry> entries_;
  std::vector<std::vector<Finding>> found_;
  byPassword shared_;
};

}  // namespace

AuditResult Audit(const Vault& v, const AuditOptions& options) {
  AuditResult out;
  out.strengthChecked = EstimateBits("", {}).has_value();
  Result<std::vector<Entry>> live = v.latest(false);
  if (!live.ok()) {
    out.err = live.error();
    return out;
  }
  std::erase_if(*live, [](const Entry& e) { return e.Password.empty(); });
  auditor a(std::move(*live));
  a.weak();
  a.reused();
  out.err = a.old(v, options.now);
  if (!out.err && options.breaches != nullptr) {
    out.err = a.breached(*options.breaches);
  }
  out.findings = a.findings();
  return out;
}

}  // namespace vault
