// The version endpoints: pull, push and batch push, behind bearer tokens.
#include <algorithm>
#include <deque>
#include <memory>

#include "internal/base/unicode.h"
#include "internal/json/json.h"
#include "internal/server/api.h"
#include "internal/server/batch_body.h"
#include "internal/server/metrics.h"
#include "internal/server/store/credentials.h"
#include "internal/server/validate.h"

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

void countStored(Context& c, const std::vector<PutOutcome>& outcomes) {
  if (c.metrics == nullptr) return;
  c.metrics->Count(
      Event::kVersionStored,
      std::count_if(outcomes.begin(), outcomes.end(), [](const PutOutcome& o) {
        return o.kind == PutOutcome::Kind::kStored;
      }));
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

// The JSON array of a pull, read from the store a page at a time: each
// page starts after the server time of the last version read, and the
// whole stays within kPullReplyLimit (with at least one version, so a
// pull always moves on). Versions have strictly increasing server times,
// so pages neither miss nor repeat one, even while pushes land. What it
// holds at a time is one page read and one piece being made.
class pullPages {
 public:
  pullPages(Store& store, int64_t account, std::optional<Micros> after)
      : store_(store), account_(account), after_(after) {}

  bool done() const { return done_; }

  // The next piece: whole versions up to kPullPage, or one version that
  // alone is larger; empty once done.
  Result<std::string> next() {
    if (done_) return std::string();
    std::string out = listed_ == 0 ? "[" : "";
    size_t inPiece = 0;
    while (!done_) {
      if (read_.empty()) {
        Error err = readPage();
        if (err) return err;
        if (read_.empty()) {
          finish(out);
          break;
        }
      }
      std::string json = vault::ToJson(read_.front());
      const size_t size = json.size() + (listed_ > 0 ? 1 : 0);
      // Room for this one and the closing bracket.
      if (listed_ > 0 && written_ + out.size() + size + 1 > kPullReplyLimit) {
        finish(out);
        break;
      }
      if (inPiece > 0 && out.size() + size > kPullPage) break;
      if (listed_ > 0) out += ',';
      out += json;
      ++listed_;
      ++inPiece;
      read_.pop_front();
    }
    written_ += out.size();
    return out;
  }

 private:
  Error readPage() {
    Result<std::vector<vault::Version>> list =
        store_.ListVersions(account_, after_, kPullPage);
    if (!list.ok()) return list.error();
    for (vault::Version& v : *list) {
      after_ = MicrosFromTime(v.ServerTime);
      read_.push_back(std::move(v));
    }
    return Error();
  }

  void finish(std::string& out) {
    out += ']';
    done_ = true;
    read_.clear();
  }

  Store& store_;
  const int64_t account_;
  std::optional<Micros> after_;      // the server time of the last version read
  std::deque<vault::Version> read_;  // read, not yet written
  size_t written_ = 0;               // bytes handed out in earlier pieces
  size_t listed_ = 0;
  bool done_ = false;
};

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
  auto pages = std::make_shared<pullPages>(c.store, account, after);
  Result<std::string> first = pages->next();
  if (!first.ok()) return StoreFailure();
  Reply reply = JsonReply(std::move(*first));
  if (!pages->done()) {
    reply.more = [pages] { return pages->next(); };
  }
  return reply;
}

Reply Push(Context& c, int64_t account, const Request& r) {
  Result<vault::json::Value> doc = vault::json::Parse(r.body);
  if (!doc.ok())
    return TextReply(400, "malformed version: " + doc.error().message());
  vault::Version v;
  if (Error err = ReadPushedVersion(*doc, v); err) {
    return TextReply(400, "invalid version: " + err.message());
  }
  Result<std::vector<PutOutcome>> out =
      c.store.PutVersions(account, {v}, c.clock());
  if (!out.ok() || out->size() != 1) return StoreFailure();
  countStored(c, *out);
  const PutOutcome& o = out->front();
  if (o.kind == PutOutcome::Kind::kConflict) {
    return TextReply(409,
                     "another version is stored under this entry and number");
  }
  return JsonReply(vault::ToJson(o.version));
}

Reply PushBatch(Context& c, int64_t account, const Request& r) {
  BatchBody read;
  BatchBody* body = r.batch.get();
  if (body == nullptr) {
    body = &read;
    Error err = read.Put(r.body);
    if (!err) err = read.Finish();
    if (err) return TextReply(400, err.message());
  }
  // Invalid items are answered here; the valid ones go to the store
  // together, and their outcomes are put back in place.
  std::vector<BatchBody::Item>& items = body->items();
  std::vector<vault::Version> valid;
  std::vector<std::string> invalid(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].version) {
      valid.push_back(std::move(*items[i].version));
    } else {
      invalid[i] = std::move(items[i].invalid);
    }
  }
  items.clear();
  Result<std::vector<PutOutcome>> out =
      c.store.PutVersions(account, valid, c.clock());
  if (!out.ok() || out->size() != valid.size()) return StoreFailure();
  countStored(c, *out);
  vault::json::Writer w = vault::json::Writer::Compact();
  w.BeginArray();
  size_t next = 0;
  for (size_t i = 0; i < invalid.size(); ++i) {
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
