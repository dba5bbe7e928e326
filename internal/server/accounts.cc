// The account endpoints: register, prelogin, login and password change,
// with the limits on failed logins.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/json/json.h"
#include "internal/server/api.h"
#include "internal/server/store/credentials.h"
#include "internal/server/validate.h"

namespace server {
namespace {

using vault::Error;
using vault::Errorf;
using vault::json::Bind;
using vault::json::BindBytes;
using vault::json::Field;

constexpr std::string_view kWrongCredentials = "wrong email or auth key";

// Costs of the decoy parameters: those of a new account made by the client.
constexpr uint32_t kDecoyTime = 3;
constexpr uint32_t kDecoyMemKiB = 65536;
constexpr int64_t kDecoyThreads = 4;

Field bindHeader(std::string_view key, vault::Header& h) {
  return {key, [&h](const vault::json::Value& v) { return ReadJson(v, h); }};
}

Error parseBody(std::string_view body, const std::vector<Field>& fields) {
  Result<vault::json::Value> v = vault::json::Parse(body);
  if (!v.ok()) return v.error();
  if (v->kind() != vault::json::Value::Kind::kObject) {
    return Errorf("want a JSON object");
  }
  return vault::json::DecodeObject(*v, fields);
}

Reply badBody(const Error& err) {
  return TextReply(400, "malformed request body: " + err.message());
}

// The keys attempts are counted under, hashed so that a long made-up email
// costs a row of fixed size: the email from this address, the address, and
// the email from anywhere, in that order.
std::vector<std::string> attemptKeys(std::string_view fold,
                                     std::string_view address) {
  const std::string email(fold);
  const std::string from(address);
  return {vault::Sha256("pair\n" + email + "\n" + from),
          vault::Sha256("address\n" + from), vault::Sha256("email\n" + email)};
}

// The hold-back of an answer for an email with `failures` counted (this
// attempt included): none up to the threshold, then doubling to the cap.
std::chrono::milliseconds loginDelay(int64_t failures) {
  if (failures <= kFailuresBeforeDelay) return std::chrono::milliseconds(0);
  std::chrono::milliseconds d = kFirstLoginDelay;
  for (int64_t i = kFailuresBeforeDelay + 1; i < failures && d < kMaxLoginDelay;
       ++i) {
    d *= 2;
  }
  return std::min(d, kMaxLoginDelay);
}

// A 429 whose Retry-After runs until the window of the key over its limit
// ends; nullopt when neither the pair nor the address is over.
std::optional<Reply> overLimit(const std::vector<AttemptCount>& counts,
                               Micros now) {
  Micros wait = 0;
  const int64_t limits[] = {kFailuresPerPair, kFailuresPerAddress};
  for (size_t i = 0; i < 2; ++i) {
    if (counts[i].count > limits[i]) {
      wait = std::max(wait, counts[i].windowStart + kFailureWindow - now);
    }
  }
  if (wait <= 0) return std::nullopt;
  Reply reply = TextReply(429, "too many failed logins; try again later");
  const Micros seconds = std::max<Micros>(1, (wait + 999'999) / 1'000'000);
  reply.headers.emplace_back("Retry-After", std::to_string(seconds));
  return reply;
}

// Checks the auth key against the account's, in constant time. An unknown
// email is compared against a stand-in hash so both failures take about
// the same time.
Result<Account> authenticate(Context& c, std::string_view fold,
                             const std::optional<std::string>& auth) {
  Result<Account> acct = c.store.FindAccount(fold);
  if (!acct.ok() && !vault::Is(acct.error(), kNotFound)) return acct.error();
  const std::string want =
      acct.ok() ? acct->AuthHash : std::string(kHashSize, '\0');
  const bool match =
      vault::ConstantTimeEqual(CredentialHash(auth.value_or("")), want) &&
      acct.ok();
  if (match) return acct;
  return kNotFound;
}

// What signing in gave: the account, or the reply that refuses the
// attempt (429, 401 or 500); either way how long to hold the answer back.
struct signInResult {
  std::optional<Account> account;
  Reply refusal;
  std::chrono::milliseconds delay{0};
};

// The attempt is counted before the key is looked at, so that attempts
// made at once cannot all slip under a limit, and given back unless it
// was a failed check: only wrong keys use up a limit.
signInResult signIn(Context& c, std::string_view email,
                    const std::optional<std::string>& key, const Request& r,
                    Micros now) {
  const std::string fold = FoldEmail(email);
  const std::vector<std::string> keys = attemptKeys(fold, r.clientAddress);
  Result<std::vector<AttemptCount>> counts =
      c.store.CountAttempt(keys, now, kFailureWindow);
  if (!counts.ok()) return {std::nullopt, StoreFailure()};
  if (std::optional<Reply> limited = overLimit(*counts, now)) {
    // A refused attempt checked nothing, so it counts toward no limit: an
    // attacker refused for one email cannot push the address past its own.
    // Should this fail, the counts only stay higher until the window ends.
    IgnoreError(c.store.ForgiveAttempt(keys));
    return {std::nullopt, std::move(*limited)};
  }
  signInResult out;
  out.delay = loginDelay((*counts)[2].count);
  Result<Account> acct = authenticate(c, fold, key);
  if (acct.ok() && c.store.ForgiveAttempt(keys)) acct = kNotFound;
  if (acct.ok()) {
    out.account = std::move(*acct);
  } else {
    out.refusal = vault::Is(acct.error(), kNotFound)
                      ? TextReply(401, kWrongCredentials)
                      : StoreFailure();
  }
  out.refusal.delay = out.delay;
  return out;
}

}  // namespace

Reply Register(Context& c, const Request& r) {
  std::optional<std::string> auth;
  std::string code;
  vault::Header header;
  Error err = parseBody(r.body, {BindBytes("auth", auth), Bind("code", code),
                                 bindHeader("header", header)});
  if (err) return badBody(err);
  if (err = CheckHeader(header); err) return TextReply(400, err.message());
  if (err = CheckAuthKey(auth); err) return TextReply(400, err.message());
  NewAccount a{FoldEmail(header.Email), vault::ToJson(header),
               CredentialHash(*auth)};
  std::optional<std::string> invite;
  if (!c.options.openRegistration) invite = CredentialHash(code);
  err = c.store.CreateAccount(a, invite);
  if (vault::Is(err, kCodeRejected)) {
    return TextReply(403, "registration code not accepted");
  }
  if (vault::Is(err, kEmailTaken)) {
    return TextReply(409, "an account with this email exists");
  }
  if (err) return StoreFailure();
  return EmptyReply(201);
}

Reply Prelogin(Context& c, const Request& r) {
  const std::optional<std::string> email = QueryParam(r.query, "email");
  if (!email || email->empty()) return TextReply(400, "email is missing");
  const std::string fold = FoldEmail(*email);
  vault::KDF kdf;
  Result<Account> acct = c.store.FindAccount(fold);
  if (acct.ok()) {
    vault::Header h;
    if (vault::FromJson(acct->HeaderJson, h)) return StoreFailure();
    kdf = h.KDF;
  } else if (vault::Is(acct.error(), kNotFound)) {
    // Stable per email, so asking twice cannot tell a decoy from an account.
    Result<std::string> secret = c.store.DecoySecret();
    if (!secret.ok()) return StoreFailure();
    kdf.Salt = DecoySalt(*secret, fold);
    kdf.Time = kDecoyTime;
    kdf.MemKiB = kDecoyMemKiB;
    kdf.Threads = kDecoyThreads;
  } else {
    return StoreFailure();
  }
  return JsonReply(vault::ToJson(kdf));
}

Reply Login(Context& c, const Request& r) {
  std::optional<std::string> auth;
  std::string email;
  Error err =
      parseBody(r.body, {BindBytes("auth", auth), Bind("email", email)});
  if (err) return badBody(err);
  const Micros now = c.clock();
  signInResult in = signIn(c, email, auth, r, now);
  if (!in.account) return std::move(in.refusal);
  const Account& acct = *in.account;
  const std::string token = NewToken();
  if (c.store.AddToken(acct.ID, CredentialHash(token), now,
                       now + kTokenLifetime)) {
    return StoreFailure();
  }
  vault::json::Writer w = vault::json::Writer::Compact();
  w.BeginObject();
  w.Key("token");
  w.String(token);
  w.Key("header");
  w.Raw(acct.HeaderJson);
  // Announces the batch push and its size limit; clients that do not know
  // it ignore the member.
  w.Key("pushBatch");
  w.Int(kBatchLimit);
  w.EndObject();
  Reply reply = JsonReply(w.Take());
  reply.delay = in.delay;
  return reply;
}

Reply ChangePassword(Context& c, const Request& r) {
  std::optional<std::string> auth;
  std::optional<std::string> old;
  std::string email;
  vault::Header header;
  Error err =
      parseBody(r.body, {BindBytes("auth", auth), Bind("email", email),
                         bindHeader("header", header), BindBytes("old", old)});
  if (err) return badBody(err);
  if (err = CheckHeader(header); err) return TextReply(400, err.message());
  if (err = CheckAuthKey(auth); err) return TextReply(400, err.message());
  signInResult in = signIn(c, email, old, r, c.clock());
  if (!in.account) return std::move(in.refusal);
  if (FoldEmail(header.Email) != in.account->EmailFold) {
    return TextReply(400, "the new header's email is not the account's");
  }
  err = c.store.ReplaceCredentials(in.account->ID, vault::ToJson(header),
                                   CredentialHash(*auth));
  if (err) return StoreFailure();
  Reply reply = EmptyReply(200);
  reply.delay = in.delay;
  return reply;
}

}  // namespace server
