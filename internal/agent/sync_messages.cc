#include "internal/agent/sync_messages.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/agent/agent_internal.h"

namespace vault {
namespace {

void put(std::string& out, std::string_view field) { appendField(out, field); }

void putInt(std::string& out, int64_t n) { put(out, std::to_string(n)); }
void putBool(std::string& out, bool b) { put(out, b ? "1" : "0"); }
void putTime(std::string& out, const Time& t) {
  put(out, t.IsZero() ? std::string() : t.Format());
}

// Takes length-prefixed fields off the front of a body; every read checks
// its length against what is left.
class fields {
 public:
  explicit fields(std::string_view body) : in_(body) {}

  Result<std::string_view> text() { return in_.next(); }
  // A decimal integer written as std::to_string writes it: no sign but
  // '-', no leading zeros, nothing around it.
  Result<int64_t> integer() {
    Result<std::string_view> t = text();
    if (!t.ok()) return t.error();
    int64_t n = 0;
    const char* end = t->data() + t->size();
    auto [stop, ec] = std::from_chars(t->data(), end, n);
    if (ec != std::errc() || stop != end || std::to_string(n) != *t) {
      return Errorf("agent: bad number in message");
    }
    return n;
  }
  Result<bool> boolean() {
    Result<std::string_view> t = text();
    if (!t.ok()) return t.error();
    if (*t != "0" && *t != "1") return Errorf("agent: bad flag in message");
    return *t == "1";
  }
  // The zero time for an empty field; any other time only as Format
  // writes it.
  Result<Time> time() {
    Result<std::string_view> t = text();
    if (!t.ok()) return t.error();
    if (t->empty()) return Time();
    Result<Time> parsed = Time::Parse(*t);
    if (!parsed.ok() || parsed->IsZero() || parsed->Format() != *t) {
      return Errorf("agent: bad time in message");
    }
    return parsed;
  }
  bool done() const { return in_.done(); }

 private:
  fieldReader in_;
};

void putConflicts(std::string& out, const std::vector<SyncConflict>& list) {
  putInt(out, static_cast<int64_t>(list.size()));
  for (const SyncConflict& c : list) {
    put(out, c.id);
    put(out, c.name);
  }
}

Error takeConflicts(fields& in, std::vector<SyncConflict>& out) {
  Result<int64_t> n = in.integer();
  if (!n.ok()) return n.error();
  if (*n < 0 || *n > static_cast<int64_t>(kMaxAgentConflicts)) {
    return Errorf("agent: bad conflict count in message");
  }
  for (int64_t i = 0; i < *n; ++i) {
    Result<std::string_view> id = in.text();
    if (!id.ok()) return id.error();
    Result<std::string_view> name = in.text();
    if (!name.ok()) return name.error();
    out.push_back({std::string(*id), std::string(*name)});
  }
  return Error();
}

template <typename T>
Error take(Result<T> got, T& out) {
  if (!got.ok()) return got.error();
  out = std::move(*got);
  return Error();
}

}  // namespace

bool isSyncOp(char op) {
  return op == kOpStatus || op == kOpNews || op == kOpSaved || op == kOpSyncNow;
}

std::string encodeStatus(const AgentSyncStatus& s) {
  std::string out;
  put(out, s.server);
  putTime(out, s.until);
  putTime(out, s.lastSync);
  putInt(out, s.lastSyncAgeMs);
  putInt(out, s.lastPullAgeMs);
  putInt(out, s.pending);
  put(out, s.lastError);
  putBool(out, s.errorUntold);
  putBool(out, s.syncing);
  putConflicts(out, s.conflicts);
  return out;
}

Result<AgentSyncStatus> decodeStatus(std::string_view body) {
  fields in(body);
  AgentSyncStatus s;
  std::string_view server, lastError;
  for (Error err :
       {take(in.text(), server), take(in.time(), s.until),
        take(in.time(), s.lastSync), take(in.integer(), s.lastSyncAgeMs),
        take(in.integer(), s.lastPullAgeMs), take(in.integer(), s.pending),
        take(in.text(), lastError), take(in.boolean(), s.errorUntold),
        take(in.boolean(), s.syncing), takeConflicts(in, s.conflicts)}) {
    if (err) return err;
  }
  if (!in.done()) return Errorf("agent: trailing bytes in message");
  s.server = std::string(server);
  s.lastError = std::string(lastError);
  return s;
}

std::string encodeOutcome(const SyncCounts& c) {
  std::string out(1, c.err ? kReplyFailed : '+');
  putInt(out, c.pushed);
  putInt(out, c.pulled);
  putBool(out, c.pullMerged);
  putConflicts(out, c.conflicts);
  if (c.err) put(out, c.err.message());
  return out;
}

Result<SyncCounts> decodeOutcome(std::string_view reply) {
  if (reply.empty() || (reply[0] != '+' && reply[0] != kReplyFailed)) {
    return Errorf("agent: unexpected reply");
  }
  const bool failed = reply[0] == kReplyFailed;
  fields in(reply.substr(1));
  SyncCounts c;
  for (Error err :
       {take(in.integer(), c.pushed), take(in.integer(), c.pulled),
        take(in.boolean(), c.pullMerged), takeConflicts(in, c.conflicts)}) {
    if (err) return err;
  }
  if (failed) {
    std::string_view why;
    if (Error err = take(in.text(), why)) return err;
    if (why.empty()) return Errorf("agent: a failure without its error");
    c.err = Errorf("%s", why);
  }
  if (!in.done()) return Errorf("agent: trailing bytes in message");
  return c;
}

}  // namespace vault
