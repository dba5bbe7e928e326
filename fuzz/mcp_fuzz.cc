// Feeds arbitrary bytes to one tool server session, one message per line,
// on a small local vault, so that an initialize line changes how the later
// ones are read, and stateless requests, answers to consent questions and
// cancellations meet the same state. Every message sent must be one line
// of JSON: an object whose "jsonrpc" is "2.0" and that carries an id or a
// method, or a batch's array of such objects. The first byte picks
// read-only or read-write mode and whether writes are put to the user;
// in read-write mode the vault is put back to its first state once it has
// grown, so the file stays small.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ks-mcp/session.h"
#include "fuzz/fuzz_vault.h"
#include "internal/json/json.h"
#include "internal/vault/vault.h"
#include "internal/vault/vault_access_internal.h"

namespace {

using vault::json::Value;

constexpr size_t kMaxVersions = 32;

using fuzzing::Check;

struct Fixture {
  std::string dir;
  std::string path;
  std::string master = "pw";
  vault::Vault v;

  Fixture() {
    v = fuzzing::NewVault("mcp-fuzz", dir, "", master);
    path = dir + "/vault.json";
    for (const char* name : {"GitHub", "mail", "twin", "Twin"}) {
      vault::Item item;
      item.Name = name;
      item.Password = vault::SecretString("p&<>");
      item.URL = "https://example.com";
      // One entry has a one-time secret, for the code it shows; another a
      // hidden field and a tag, for what is asked before they are shown and
      // what finds them.
      if (std::string_view(name) == "GitHub")
        item.TOTP = vault::SecretString("JBSWY3DPEHPK3PXP");
      if (std::string_view(name) == "mail") {
        item.Fields.resize(1);
        item.Fields[0].Name = "PIN";
        item.Fields[0].Value = vault::SecretString("4711");
        item.Fields[0].Hidden = true;
        item.Tags = {"work"};
      }
      Check(v.Put("", item).ok());
    }
    pristine = *v.doc().Versions;
  }

  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void resetIfGrown() {
    if (v.doc().Versions->size() <= kMaxVersions) return;
    *vault::VaultInternal::doc(v).Versions = pristine;
    Check(!v.Save());
  }

  std::vector<vault::Version> pristine;
};

Fixture& fixture() {
  static Fixture f;  // made once, on the first input
  return f;
}

void checkObject(const Value& v) {
  Check(v.kind() == Value::Kind::kObject);
  bool idOrMethod = false;
  bool versionOk = false;
  for (const Value::Member& m : v.members()) {
    if (m.first == "id" || m.first == "method") idOrMethod = true;
    if (m.first == "jsonrpc") {
      versionOk =
          m.second.kind() == Value::Kind::kString && m.second.text() == "2.0";
    }
  }
  Check(idOrMethod && versionOk);
}

// Checks each message as it is sent.
class Checker : public ksmcp::Outbox {
 public:
  void send(std::string_view message) override {
    Check(message.find('\n') == std::string_view::npos);
    vault::Result<Value> parsed = vault::json::Parse(message);
    Check(parsed.ok());
    if (parsed->kind() != Value::Kind::kArray) {
      checkObject(*parsed);
      return;
    }
    Check(!parsed->items().empty());
    for (const Value& item : parsed->items()) checkObject(item);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Fixture& f = fixture();
  ksmcp::SessionOptions opts;
  opts.access =
      (data[0] & 1) ? ksmcp::Access::kReadOnly : ksmcp::Access::kReadWrite;
  opts.confirmWrites =
      (data[0] & 2) ? ksmcp::ConfirmWrites::kNever : ksmcp::ConfirmWrites::kAsk;
  opts.reveal = (data[0] & 4) ? ksmcp::Reveal::kNever : ksmcp::Reveal::kAsk;
  opts.sync.on = false;
  // A fixed time: the codes of one input are the same on every run.
  opts.otpNow = [] { return int64_t{59}; };
  Checker out;
  {
    ksmcp::Session session(
        [&f]() -> vault::Result<vault::Vault*> { return &f.v; }, opts, out,
        ksmcp::Threading::kInline);
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    while (!rest.empty()) {
      const size_t lf = rest.find('\n');
      const std::string_view line = rest.substr(0, lf);
      rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
      session.onLine(line);
    }
  }
  f.resetIfGrown();
  return 0;
}
