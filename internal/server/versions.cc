// The version endpoints: pull, push and batch push, behind bearer tokens.
#include "internal/server/api.h"
#include "internal/server/store/credentials.h"
#include "internal/server/validate.h"
#include "internal/json/json.h"
#include "internal/base/unicode.h"

namespace server {
namespace {

using vault::Error;
using vault::Errorf;

// The token of an "Authorization: Bearer <token>" header (the scheme's case
// does not matter); empty when there is none.
std::string_view bearerToken(std::string_view header) {
  constexpr std::string_view kScheme = "bearer ";
  if (header.size() <= kScheme.size() ||
      !vault::EqualFold(header.substr(0, kScheme.size()), kScheme)) {
    return {};
  }
  return vault::TrimSpace(header.substr(kScheme.size()));
}

// Reads one pushed version; a non-zero server time is ignored.
Error readVersion(const vault::json::Value& v, vault::Version& out) {
  if (v.kind() != vault::json::Value::Kind::kObject) {
    return Errorf("a version must be a JSON object");
  }
  Error err = vault::ReadJson(v, out);
  if (err) return err;
  out.ServerTime = vault::Time();
  return CheckVersion(out);
}

void writeOutcome(vault::json::Writer& w, const PutOutcome& o) {
  w.BeginObject();
  if (o.kind == PutOutcome::Kind::kConflict) {
    w.Key("status");
    w.Int(409);
    w.Key("error");
    w.String("another version is stored under this entry and number");
  } else {
    w.Key("version");
    vault::WriteJson(w, o.version);
  }
  w.EndObject();
}

}  // namespace

Result<int64_t> BearerAccount(Context& c, const Request& r, Reply& refusal) {
  const std::string_view token = bearerToken(r.authorization);
  if (token.empty()) {
    refusal = TextReply(401, "missing bearer token");
    return kNotFound;
  }
  Result<int64_t> acct = c.store.TokenAccount(CredentialHash(token), c.clock());
  if (acct.ok()) return acct;
  refusal = vault::Is(acct.error(), kNotFound)
                ? TextReply(401, "unknown or expired token; log in again")
                : StoreFailure();
  return acct.error();
}

Reply Pull(Context& c, int64_t account, const Request& r) {
  std::optional<Micros> after;
  if (std::optional<std::string> text = QueryParam(r.query, "after")) {
    Result<vault::Time> t = vault::Time::Parse(*text);
    if (!t.ok()) return TextReply(400, "after must be an RFC 3339 time");
    after = MicrosFromTime(*t);
  }
  Result<std::vector<vault::Version>> list =
      c.store.ListVersions(account, after, kPullReplyLimit);
  if (!list.ok()) return StoreFailure();
  vault::json::Writer w = vault::json::Writer::Compact();
  w.BeginArray();
  for (const vault::Version& v : *list) vault::WriteJson(w, v);
  w.EndArray();
  return JsonReply(w.Take());
}

Reply Push(Context& c, int64_t account, const Request& r) {
  Result<vault::json::Value> doc = vault::json::Parse(r.body);
  if (!doc.ok())
    return TextReply(400, "malformed version: " + doc.error().message());
  vault::Version v;
  if (Error err = readVersion(*doc, v); err) {
    return TextReply(400, "invalid version: " + err.message());
  }
  Result<std::vector<PutOutcome>> out =
      c.store.PutVersions(account, {v}, c.clock());
  if (!out.ok() || out->size() != 1) return StoreFailure();
  const PutOutcome& o = out->front();
  if (o.kind == PutOutcome::Kind::kConflict) {
    return TextReply(409,
                     "another version is stored under this entry and number");
  }
  return JsonReply(vault::ToJson(o.version));
}

Reply PushBatch(Context& c, int64_t account, const Request& r) {
  Result<vault::json::Value> doc = vault::json::Parse(r.body);
  if (!doc.ok())
    return TextReply(400, "malformed batch: " + doc.error().message());
  if (doc->kind() != vault::json::Value::Kind::kArray) {
    return TextReply(400, "a batch must be a JSON array of versions");
  }
  const std::vector<vault::json::Value>& items = doc->items();
  if (items.size() > kBatchLimit) {
    return TextReply(400, "a batch holds at most 1000 versions");
  }
  // Invalid items are answered here; the valid ones go to the store
  // together, and their outcomes are put back in place.
  std::vector<vault::Version> valid;
  std::vector<std::string> invalid(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    vault::Version v;
    if (Error err = readVersion(items[i], v); err) {
      invalid[i] = "invalid version: " + err.message();
    } else {
      valid.push_back(std::move(v));
    }
  }
  Result<std::vector<PutOutcome>> out =
      c.store.PutVersions(account, valid, c.clock());
  if (!out.ok() || out->size() != valid.size()) return StoreFailure();
  vault::json::Writer w = vault::json::Writer::Compact();
  w.BeginArray();
  size_t next = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (invalid[i].empty()) {
      writeOutcome(w, (*out)[next++]);
      continue;
    }
    w.BeginObject();
    w.Key("status");
    w.Int(400);
    w.Key("error");
    w.String(invalid[i]);
    w.EndObject();
  }
  w.EndArray();
  return JsonReply(w.Take());
}

}  // namespace server
