// The account endpoints: register, prelogin, login and password change,
// with the limits on failed logins.
#include <algorithm>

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

// Keys of the failure counters; hashed, so a long made-up email costs a
// row of fixed size.
std::string emailKey(std::string_view fold) {
  return vault::Sha256("email\n" + std::string(fold));
}
std::string addressKey(std::string_view address) {
  return vault::Sha256("address\n" + std::string(address));
}

// nullopt when both counters are below their limits; else a 429 reply whose
// Retry-After runs until the oldest counted failure leaves the window.
std::optional<Reply> checkFailures(Context& c, std::string_view fold,
                                   const Request& r, Micros now) {
  const std::pair<std::string, int64_t> limits[] = {
      {emailKey(fold), kFailuresPerEmail},
      {addressKey(r.clientAddress), kFailuresPerAddress}};
  Micros wait = 0;
  for (const auto& [key, limit] : limits) {
    Result<FailureCount> fc = c.store.CountFailures(key, now - kFailureWindow);
    if (!fc.ok()) return StoreFailure();
    if (fc->count >= limit) {
      wait = std::max(wait, fc->oldest + kFailureWindow - now);
    }
  }
  if (wait == 0) return std::nullopt;
  Reply reply = TextReply(429, "too many failed logins; try again later");
  const Micros seconds = std::max<Micros>(1, (wait + 999'999) / 1'000'000);
  reply.headers.emplace_back("Retry-After", std::to_string(seconds));
  return reply;
}

// Checks the auth key against the account's, in constant time. An unknown
// email is compared against a stand-in hash so both failures take about
// the same time; either failure is counted.
Result<Account> authenticate(Context& c, std::string_view fold,
                             const std::optional<std::string>& auth,
                             const Request& r, Micros now) {
  Result<Account> acct = c.store.FindAccount(fold);
  if (!acct.ok() && !vault::Is(acct.error(), kNotFound)) return acct.error();
  const std::string want =
      acct.ok() ? acct->AuthHash : std::string(kHashSize, '\0');
  const bool match =
      vault::ConstantTimeEqual(CredentialHash(auth.value_or("")), want) &&
      acct.ok();
  if (match) return acct;
  Error err = c.store.AddFailures({emailKey(fold), addressKey(r.clientAddress)},
                                  now, now - kFailureWindow);
  if (err) return err;
  return kNotFound;
}

// The account of email if key is its auth key and the failure limits let
// the attempt through; else the reply that refuses it (429, 401 or 500).
Result<Account> signIn(Context& c, std::string_view email,
                       const std::optional<std::string>& key, const Request& r,
                       Micros now, Reply& refusal) {
  const std::string fold = FoldEmail(email);
  if (std::optional<Reply> limited = checkFailures(c, fold, r, now)) {
    refusal = *limited;
    return kNotFound;
  }
  Result<Account> acct = authenticate(c, fold, key, r, now);
  if (!acct.ok()) {
    refusal = vault::Is(acct.error(), kNotFound)
                  ? TextReply(401, kWrongCredentials)
                  : StoreFailure();
  }
  return acct;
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
  Reply refusal;
  Result<Account> acct = signIn(c, email, auth, r, now, refusal);
  if (!acct.ok()) return refusal;
  const std::string token = NewToken();
  if (c.store.AddToken(acct->ID, CredentialHash(token), now,
                       now + kTokenLifetime)) {
    return StoreFailure();
  }
  vault::json::Writer w = vault::json::Writer::Compact();
  w.BeginObject();
  w.Key("token");
  w.String(token);
  w.Key("header");
  w.Raw(acct->HeaderJson);
  // Announces the batch push and its size limit; clients that do not know
  // it ignore the member.
  w.Key("pushBatch");
  w.Int(kBatchLimit);
  w.EndObject();
  return JsonReply(w.Take());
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
  Reply refusal;
  Result<Account> acct = signIn(c, email, old, r, c.clock(), refusal);
  if (!acct.ok()) return refusal;
  if (FoldEmail(header.Email) != acct->EmailFold) {
    return TextReply(400, "the new header's email is not the account's");
  }
  err = c.store.ReplaceCredentials(acct->ID, vault::ToJson(header),
                                   CredentialHash(*auth));
  if (err) return StoreFailure();
  return EmptyReply(200);
}

}  // namespace server
