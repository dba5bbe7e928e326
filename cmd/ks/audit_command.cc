// audit: the passwords that are weak, reused, old or known breached, one
// line per finding. It names entries; it never prints a password.
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/ks/commands.h"
#include "internal/audit/audit.h"
#include "internal/audit/pwned_file.h"
#include "internal/audit/pwned_range.h"
#include "internal/json/json.h"

namespace ks {
namespace {

using vault::Errorf;
using vault::Finding;
using vault::FindingKind;
using vault::Sprintf;

constexpr const char* kUsage =
    "usage: ks audit [--hibp] [--hibp-file FILE] [--json]";

std::string_view kindName(FindingKind k) {
  switch (k) {
    case FindingKind::kWeak:
      return "weak";
    case FindingKind::kReused:
      return "reused";
    case FindingKind::kOld:
      return "old";
    case FindingKind::kBreached:
      return "breached";
  }
  return "";
}

// Whole bits, rounded down: an estimate of 49.6 is still below 50.
int64_t wholeBits(double bits) {
  return static_cast<int64_t>(std::floor(bits));
}

std::string detail(const Io& io, const Finding& f) {
  switch (f.Kind) {
    case FindingKind::kWeak:
      return Sprintf("weak: an estimated %d bits of guessing, below %d",
                     wholeBits(f.Bits), wholeBits(vault::kWeakBelowBits));
    case FindingKind::kReused: {
      std::string names;
      for (const vault::EntryRef& r : f.SharedWith) {
        names += names.empty() ? "" : ", ";
        names += shown(io, r.Name);
      }
      return "reused: also in " + names;
    }
    case FindingKind::kOld:
      // The date alone: a year is what counts.
      return "old: unchanged since " + f.Since.FormatSeconds().substr(0, 10);
    case FindingKind::kBreached:
      return Sprintf("breached: seen %d %s in breaches", f.Seen,
                     f.Seen == 1 ? "time" : "times");
  }
  return "";
}

Error printText(Io& io, const vault::Vault& v,
                const std::vector<Finding>& findings) {
  std::vector<vault::Entry> named(findings.size());
  for (size_t i = 0; i < findings.size(); ++i) {
    named[i].ID = findings[i].EntryID;
  }
  Result<std::vector<std::string>> ids = shownIds(v, named);
  if (!ids.ok()) return ids.error();
  for (size_t i = 0; i < findings.size(); ++i) {
    io.out << Sprintf("%s  %-24s %s\n", (*ids)[i], shown(io, findings[i].Name),
                      detail(io, findings[i]));
  }
  return Error();
}

void writeFinding(vault::json::Writer& w, const Finding& f) {
  w.BeginObject();
  w.Key("id");
  w.String(f.EntryID);
  w.Key("name");
  w.String(f.Name);
  w.Key("kind");
  w.String(kindName(f.Kind));
  switch (f.Kind) {
    case FindingKind::kWeak:
      w.Key("bits");
      w.Int(wholeBits(f.Bits));
      break;
    case FindingKind::kReused:
      w.Key("sharedWith");
      w.BeginArray();
      for (const vault::EntryRef& r : f.SharedWith) {
        w.BeginObject();
        w.Key("id");
        w.String(r.ID);
        w.Key("name");
        w.String(r.Name);
        w.EndObject();
      }
      w.EndArray();
      break;
    case FindingKind::kOld:
      w.Key("since");
      w.TimeValue(f.Since);
      break;
    case FindingKind::kBreached:
      w.Key("seen");
      w.Int(f.Seen);
      break;
  }
  w.EndObject();
}

void printJson(Io& io, const std::vector<Finding>& findings) {
  vault::json::Writer w = io.terminal ? vault::json::Writer::CompactForDisplay()
                                      : vault::json::Writer::Compact();
  w.BeginArray();
  for (const Finding& f : findings) writeFinding(w, f);
  w.EndArray();
  io.out << w.Take() << "\n";
}

// The list breaches are looked up in: the range API or the offline file,
// whichever was asked for; none for neither.
Result<std::unique_ptr<vault::BreachList>> breachList(const Io& io, bool hibp,
                                                      const std::string& file) {
  if (hibp && !file.empty()) {
    return Errorf("--hibp and --hibp-file exclude each other");
  }
  if (!file.empty()) {
    Result<vault::PwnedFile> opened = vault::PwnedFile::Open(file);
    if (!opened.ok()) return opened.error();
    return std::unique_ptr<vault::BreachList>(
        std::make_unique<vault::PwnedFile>(std::move(*opened)));
  }
  if (!hibp) return std::unique_ptr<vault::BreachList>();
  std::string base = getEnv(io, "KS_HIBP_URL");
  if (base.empty()) base = vault::kPwnedPasswordsURL;
  // The exchange limit of sync's client bounds each range; a large vault
  // asks many, so there is no limit on the whole.
  return std::unique_ptr<vault::BreachList>(
      std::make_unique<vault::PwnedRange>(serverContext(io), std::move(base)));
}

}  // namespace

Error cmdAudit(Io& io, const Args& args) {
  FlagSet fs("audit");
  fs.Bool("hibp", false,
          "look passwords up in Pwned Passwords (only 5 hex digits of each "
          "SHA-1 are sent)");
  fs.Text("hibp-file", "", "look passwords up in the sorted SHA-1:count file");
  fs.Bool("json", false, "print JSON records");
  Result<Args> words = parse(fs, args, io.err);
  if (!words.ok()) return words.error();
  if (!words->empty()) return Errorf("%s", kUsage);
  // The file is opened before any prompt, so a wrong path costs nothing.
  Result<std::unique_ptr<vault::BreachList>> breaches =
      breachList(io, fs.on("hibp"), fs.text("hibp-file"));
  if (!breaches.ok()) return breaches.error();
  Result<vault::Vault> v = open(io);
  if (!v.ok()) return v.error();
  autosync(io, *v, SyncPoint::kBeforeRead);
  const vault::AuditResult result =
      vault::Audit(*v, {io.now(), breaches->get()});
  if (!result.strengthChecked) {
    io.err << "note: this build has no strength estimator; weak passwords "
              "are not reported\n";
  }
  if (fs.on("json")) {
    printJson(io, result.findings);
  } else if (Error err = printText(io, *v, result.findings)) {
    return err;
  }
  return result.err;
}

}  // namespace ks
