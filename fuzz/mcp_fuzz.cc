// Feeds arbitrary bytes to the tool server's request handler, one request
// per line, on a small local vault. Every reply must be one line of JSON: an
// object whose "jsonrpc" is "2.0" and that carries an id. The first byte
// picks read-only or read-write mode; in read-write mode the vault is put
// back to its first state once it has grown, so the file stays small.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ks-mcp/serve.h"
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
      item.Password = "p&<>";
      item.URL = "https://example.com";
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

void checkReply(const std::string& reply) {
  Check(reply.find('\n') == std::string::npos);
  vault::Result<Value> parsed = vault::json::Parse(reply);
  Check(parsed.ok());
  Check(parsed->kind() == Value::Kind::kObject);
  bool hasId = false;
  bool versionOk = false;
  for (const Value::Member& m : parsed->members()) {
    if (m.first == "id") hasId = true;
    if (m.first == "jsonrpc") {
      versionOk =
          m.second.kind() == Value::Kind::kString && m.second.text() == "2.0";
    }
  }
  Check(hasId && versionOk);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Fixture& f = fixture();
  const ksmcp::Access access =
      (data[0] & 1) ? ksmcp::Access::kReadOnly : ksmcp::Access::kReadWrite;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    std::optional<std::string> reply = ksmcp::handleLine(f.v, access, line);
    if (reply) checkReply(*reply);
  }
  f.resetIfGrown();
  return 0;
}
