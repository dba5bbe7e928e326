// The native messaging host: what the extension may ask of the vault, one
// request and one reply at a time. It never prompts and never derives a
// key: the vault is open only while an agent of `ks unlock` holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/browser/frame.h"
#include "internal/browser/request.h"
#include "internal/vault/vault.h"

namespace vault::browser {

// Where the host finds the vault for each request.
class VaultAccess {
 public:
  virtual ~VaultAccess() = default;
  // The vault, unlocked and current with its file, or null while nothing
  // unlocks it. An error when looking for it failed in a way worth
  // reporting (an unsafe agent directory, say).
  virtual Result<Vault*> Unlocked() = 0;
  // Runs after a reply to a request that saved a change has gone out: the
  // place to synchronise, as every write of ks does. Its failures are the
  // implementation's to report; the change is saved either way.
  virtual void Changed() = 0;
};

// Answers requests (request.h) against the vault of a VaultAccess.
class Host {
 public:
  // version is what status reports, as "ks <version>"; otpNow gives the
  // time, in seconds since 1970, of the one-time codes that fill replies
  // carry.
  Host(VaultAccess& vaults, std::string version,
       std::function<int64_t()> otpNow)
      : vaults_(vaults),
        version_(std::move(version)),
        otpNow_(std::move(otpNow)) {}

  // The reply to one message body, as compact JSON: always an object with
  // "ok", and "error" when that is false. Never fails: a body that is not a
  // request gets an error reply, and so does a reply that would pass
  // kMaxMessage. The replies to fill and generate hold a password.
  SecretString Reply(std::string_view body);
  // After the reply has gone out: VaultAccess::Changed when the request
  // saved a change, else nothing.
  void Settle();

 private:
  SecretString answer(std::string_view body);
  std::string status();
  std::string save(Vault& v, Request& r);
  VaultAccess& vaults_;
  std::string version_;
  std::function<int64_t()> otpNow_;
  bool changed_ = false;
};

// Serves the frames read until input ends between two frames: each
// request's reply goes out in order, then the host settles. An error when
// input cannot be framed (it ended inside a frame, or a frame is over
// kMaxMessage, which first gets an error reply) or a reply cannot be
// written; the host then has to stop.
Error Serve(Host& host, const ReadFn& read, const WriteFn& write);

}  // namespace vault::browser
