// Feeds arbitrary bytes to the browser host as its standard input: frames,
// their bodies as requests, on a small local vault (the first byte picks
// locked or unlocked). Serve must end, and every reply must be one frame of
// at most 1 MiB holding a JSON object whose "ok" is a boolean and which has
// an "error" text when that is false. The same bytes also go to the origin
// and stored-URL readers of the same-site rule. The vault is put back to
// its first state once it has grown, so the file stays small.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_vault.h"
#include "internal/browser/host.h"
#include "internal/json/json.h"
#include "internal/vault/site.h"
#include "internal/vault/vault_access_internal.h"

namespace {

using fuzzing::Check;
using vault::json::Value;

constexpr size_t kMaxVersions = 32;

class Access : public vault::browser::VaultAccess {
 public:
  explicit Access(vault::Vault& v) : v_(v) {}
  vault::Result<vault::Vault*> Unlocked() override {
    if (locked) return nullptr;
    return &v_;
  }
  void Changed() override {}
  bool locked = false;

 private:
  vault::Vault& v_;
};

struct Fixture {
  std::string dir;
  vault::Vault v;

  Fixture() { build(); }
  // A fresh vault with the four logins; the vault's document is not the
  // caller's to rewrite, so a grown one is made again instead.
  void build() {
    v = fuzzing::NewVault("browser-host-fuzz", dir);
    for (const char* url :
         {"https://github.com/login", "github.com", "http://127.0.0.1:8080",
          "https://a.example.co.uk"}) {
      vault::Item item;
      item.Name = url;
      item.Username = "u";
      item.Password = vault::SecretString("p&<>");
      item.URL = url;
      item.TOTP = vault::SecretString("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
      Check(v.Put("", item).ok());
    }
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void resetIfGrown() {
    if (v.doc().Versions->size() <= kMaxVersions) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    build();
  }
};

void checkReply(std::string_view body) {
  Check(body.size() <= vault::browser::kMaxMessage);
  vault::Result<Value> reply = vault::json::Parse(body);
  Check(reply.ok() && reply->kind() == Value::Kind::kObject);
  const auto& members = reply->members();
  Check(!members.empty() && members[0].first == "ok" &&
        members[0].second.kind() == Value::Kind::kBool);
  if (!members[0].second.boolean()) {
    Check(members.size() >= 2 && members[1].first == "error" &&
          members[1].second.kind() == Value::Kind::kString);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  vault::Result<vault::Origin> origin = vault::ParseOrigin(bytes);
  if (origin.ok()) Check(origin->port >= 1 && origin->port <= 65535);
  static const vault::Origin page = *vault::ParseOrigin("https://github.com");
  Check(vault::MatchSite(page, bytes).ok());

  if (size == 0) return 0;
  Access access(f.v);
  access.locked = (data[0] & 1) != 0;
  // A fixed time: the codes of one input are the same on every run.
  vault::browser::Host host(access, "fuzz", [] { return int64_t{59}; });
  size_t pos = 1;
  const vault::browser::ReadFn read = [&](char* buf, size_t n) -> int64_t {
    const size_t k = std::min(n, size - pos);
    std::memcpy(buf, data + pos, k);
    pos += k;
    return static_cast<int64_t>(k);
  };
  std::string out;
  const vault::browser::WriteFn write = [&](const char* buf, size_t n) {
    out.append(buf, n);
    return true;
  };
  vault::IgnoreError(vault::browser::Serve(host, read, write));
  // Every reply is whole: a length, then exactly that many bytes.
  for (std::string_view rest = out; !rest.empty();) {
    Check(rest.size() >= 4);
    uint32_t n = 0;
    std::memcpy(&n, rest.data(), 4);
    Check(rest.size() - 4 >= n);
    checkReply(rest.substr(4, n));
    rest.remove_prefix(4 + n);
  }
  f.resetIfGrown();
  return 0;
}
