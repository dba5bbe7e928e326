// Server replies driving Sync against a small vault: the input is split at
// NUL bytes into the login reply, the pull reply and the push replies, each
// led by one byte that picks its status. A login part of that byte alone
// gets a well-formed login reply, with or without a batch offer, so that the
// fuzzer reaches both ways of pushing without having to guess the header. Whatever the server sends, Sync
// may fail but must not crash or store a version that does not decrypt.
// The first part also goes, as a prelogin reply, to the key-derivation
// checks (not to a derivation, whose cost the bounds themselves allow up to
// a gigabyte).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_vault.h"
#include "internal/sync/http.h"
#include "internal/sync/sync.h"
#include "internal/json/json.h"
#include "internal/vault/records.h"
#include "internal/vault/vault.h"
#include "internal/vault/vault_access_internal.h"
#include "internal/vault/vault_internal.h"

namespace {

using fuzzing::Check;

int statusOf(std::string_view part) {
  if (part.empty()) return 200;
  static constexpr int kStatuses[] = {200, 200, 200, 201, 204, 301, 400, 500};
  return kStatuses[static_cast<unsigned char>(part[0]) % 8];
}

// Answers from the fuzz input: login, then pull, then every push in turn.
class ScriptedServer : public vault::HttpClient {
 public:
  ScriptedServer(std::vector<std::string_view> parts,
                 const vault::Header& header)
      : parts_(std::move(parts)), header_(header) {}
  vault::Result<vault::HttpResponse> Do(const vault::Context&,
                                        const vault::HttpRequest&) override {
    if (next_ >= parts_.size()) return vault::Errorf("connection refused");
    const bool login = next_ == 0;
    std::string_view part = parts_[next_++];
    const int status = statusOf(part);
    if (login && part.size() == 1) {
      vault::json::Writer w = vault::json::Writer::Compact();
      w.BeginObject();
      w.Key("token");
      w.String("t");
      w.Key("header");
      vault::WriteJson(w, header_);
      if (const unsigned char pick = static_cast<unsigned char>(part[0]);
          pick % 3 != 0) {
        w.Key("pushBatch");
        w.Int(pick % 5 + 1);
      }
      w.EndObject();
      return vault::HttpResponse{200, w.Take()};
    }
    if (!part.empty()) part.remove_prefix(1);
    return vault::HttpResponse{status, std::string(part)};
  }

 private:
  std::vector<std::string_view> parts_;
  const vault::Header& header_;
  size_t next_ = 0;
};

struct Fixture {
  std::string dir;
  vault::Vault v;
  vault::file base;

  Fixture() {
    v = fuzzing::NewVault("sync-fuzz", dir, "http://fuzz.test");
    for (const char* name : {"GitHub", "mail"}) {
      vault::Item item;
      item.Name = name;
      item.Password = vault::SecretString("p");
      Check(v.Put("", item).ok());
    }
    base = v.doc();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fx;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t nul = in.find('\0', start);
    parts.push_back(in.substr(start, nul == std::string_view::npos
                                         ? std::string_view::npos
                                         : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }

  // The first part doubles as a prelogin reply.
  vault::KDF kdf;
  if (!vault::FromJson(parts[0], kdf)) {
    const vault::KdfCosts floor = vault::kServerKdfFloor;
    vault::Error err = vault::CheckKdf(kdf, &floor);
    Check(err || (kdf.Time >= 2 && kdf.Time <= 10 && kdf.MemKiB >= 16384 &&
                  kdf.MemKiB <= 1048576));
  }

  vault::VaultInternal::doc(fx.v) = fx.base;
  ScriptedServer server(std::move(parts), fx.base.Header);
  vault::Context ctx;
  ctx.http = &server;
  vault::SyncCounts got = vault::Sync(fx.v, ctx);
  Check(got.pushed >= 0 && got.pulled >= 0);
  if (fx.v.doc().Versions) {
    for (const vault::Version& ver : *fx.v.doc().Versions) {
      // Nothing stored that does not decrypt.
      Check(fx.v.decrypt(ver).ok());
    }
  }
  return 0;
}
