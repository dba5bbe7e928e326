#include "internal/audit/audit.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/audit/breach_list.h"
#include "internal/vault/testutil.h"
#include "internal/vault/vault.h"
#include "internal/vault/vault_access_internal.h"

namespace vault {
namespace {

using testing::NewVault;
using testing::TempDir;

constexpr int64_t kDay = 24 * 60 * 60;

// A breach list in memory: by hash, or failing every lookup.
class FakeBreaches : public BreachList {
 public:
  std::map<std::string, int64_t> seen;
  bool fail = false;
  int lookups = 0;
  Result<int64_t> timesSeen(std::string_view sha1Hex) override {
    ++lookups;
    if (fail) return Errorf("breach list unreachable");
    auto it = seen.find(std::string(sha1Hex));
    return it == seen.end() ? int64_t{0} : it->second;
  }
};

// Entries whose versions were made the given number of days ago.
class AgedVault {
 public:
  AgedVault() : v_(NewVault(dir_)) {}
  Vault& vault() { return v_; }
  const Time& now() const { return now_; }

  // A new entry with one version per password, made so many days ago
  // (an empty password: a deletion marker).
  std::string add(
      const std::string& name,
      const std::vector<std::pair<std::string, int64_t>>& versions) {
    std::string id;
    for (const auto& [password, daysAgo] : versions) {
      Item item{name, "user-" + name, SecretString(password),
                "https://" + name + ".example"};
      item.Deleted = password.empty();
      Result<Vault::PutResult> r = v_.Put(id, item);
      EXPECT_TRUE(r.ok());
      id = r->id;
      VaultInternal::doc(v_).Versions->back().CreatedAt =
          now_.AddNanos(-daysAgo * kDay * 1'000'000'000);
    }
    return id;
  }

 private:
  TempDir dir_;
  Vault v_;
  Time now_ = Time::Now();
};

std::vector<std::string> describe(const AuditResult& r) {
  std::vector<std::string> out;
  for (const Finding& f : r.findings) {
    std::string s = f.Name + " ";
    switch (f.Kind) {
      case FindingKind::kWeak:
        s += "weak";
        break;
      case FindingKind::kReused:
        s += "reused with";
        for (const EntryRef& e : f.SharedWith) s += " " + e.Name;
        break;
      case FindingKind::kOld:
        s += "old since " + f.Since.FormatSeconds();
        break;
      case FindingKind::kBreached:
        s += "breached " + std::to_string(f.Seen);
        break;
    }
    out.push_back(s);
  }
  return out;
}

TEST(Audit, WeakReusedOldAndBreached) {
  AgedVault a;
  const std::string strong = "kJ8#mQ2$vL9@xP4!nR7&-Zq";
  const std::string shared = "Shared-Pass-Long-4711!-xQ";
  a.add("alpha", {{"password", 0}});
  a.add("bravo", {{shared, 10}});
  a.add("charlie", {{shared, 20}});
  a.add("delta", {{strong, 800}, {strong, 100}});            // unchanged: old
  a.add("echo", {{strong + "1", 800}, {strong + "2", 30}});  // renewed
  a.add("foxtrot", {{strong + "3", 900}, {"", 500}, {strong + "3", 1}});
  a.add("golf", {{"password", 900}, {"", 1}});  // deleted: not audited
  Item empty{"hotel"};
  empty.Notes = SecretString("no password");
  ASSERT_TRUE(a.vault().Put("", empty).ok());

  FakeBreaches breaches;
  breaches.seen[PasswordSha1("password")] = 10434004;
  breaches.seen[PasswordSha1(shared)] = 2;
  AuditOptions options;
  options.now = a.now();
  options.breaches = &breaches;
  AuditResult got = Audit(a.vault(), options);
  ASSERT_FALSE(got.err) << got.err.message();

  auto daysAgo = [&a](int64_t d) {
    return a.now().AddNanos(-d * kDay * 1'000'000'000).FormatSeconds();
  };
  std::vector<std::string> want;
  if (got.strengthChecked) want.push_back("alpha weak");
  want.insert(want.end(),
              {"alpha breached 10434004", "bravo reused with charlie",
               "bravo breached 2", "charlie reused with bravo",
               "charlie breached 2", "delta old since " + daysAgo(800),
               // A deletion between the same password keeps it.
               "foxtrot old since " + daysAgo(900)});
  EXPECT_EQ(describe(got), want);
  // One lookup per distinct password.
  EXPECT_EQ(breaches.lookups, 5);
  for (const Finding& f : got.findings) {
    if (f.Kind == FindingKind::kWeak) {
      EXPECT_LT(f.Bits, kWeakBelowBits);
    }
  }
}

TEST(Audit, StrengthFromTheEstimator) {
  AgedVault a;
  a.add("weak", {{"Tr0ub4dor&3", 0}});
  a.add("own name", {{"ownname2024", 0}});
  a.add("strong", {{"correct-horse-battery-staple-zebra", 0}});
  AuditOptions options;
  options.now = a.now();
  AuditResult got = Audit(a.vault(), options);
  ASSERT_FALSE(got.err);
  if (!got.strengthChecked) GTEST_SKIP() << "built without an estimator";
  EXPECT_EQ(describe(got),
            (std::vector<std::string>{"own name weak", "weak weak"}));
}

TEST(Audit, AFailingBreachListLeavesTheOtherFindings) {
  AgedVault a;
  a.add("alpha", {{"same-Long-pass-123!", 400}});
  a.add("bravo", {{"same-Long-pass-123!", 0}});
  FakeBreaches breaches;
  breaches.fail = true;
  AuditOptions options;
  options.now = a.now();
  options.breaches = &breaches;
  AuditResult got = Audit(a.vault(), options);
  EXPECT_EQ(got.err.message(), "breach list unreachable");
  std::vector<std::string> kinds;
  for (const Finding& f : got.findings) {
    EXPECT_NE(f.Kind, FindingKind::kBreached);
    kinds.push_back(f.Name + std::to_string(static_cast<int>(f.Kind)));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"alpha1", "alpha2", "bravo1"}));
}

}  // namespace
}  // namespace vault
