/*
 * Turns each line of client input into JSON-RPC messages and sends the replies through an Outbox.
 * onLine, handleBatch and handle run on the reading thread, which answers plain requests itself. A
 * tool call becomes a Job that startCall runs inline or queues for workerLoop, and then passes
 * through runJob, runOnVault and toolReply. mu_ guards the queue, the running job, the calls by
 * id, the open questions and the end flag, and one condition variable serves all the waits, so it
 * is signalled with notify_all. What a handshake settled is copied into each Job, so the worker
 * does not read the reading thread's fields.
 */
#include "cmd/ks-mcp/session.h"

#include <utility>
#include <vector>

#include "cmd/ks-mcp/consent.h"
#include "internal/base/secret.h"
#include "internal/crypto/crypto.h"

namespace ksmcp {

using vault::SecretString;
using vault::json::Value;
using vault::json::Writer;

namespace {

constexpr std::string_view kServerName = "kestrava";
constexpr std::string_view kServerTitle = "Kestrava";
constexpr std::string_view kServerVersion = "0.1.0";
constexpr std::string_view kVersionKey =
    "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kCapabilitiesKey =
    "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kServerInfoKey =
    "io.modelcontextprotocol/serverInfo";
// Newest first; writeSpoken sends the list in this order, so the order is part of what clients
// see.
constexpr Revision kSpoken[] = {Revision::k20260728, Revision::k20251125,
                                Revision::k20250618, Revision::k20250326,
                                Revision::k20241105};

// The member key exactly (the later of two), or null: the keys of _meta
// and of the protocol's inner objects are names, not record fields.
const Value* member(const Value* v, std::string_view key) {
  if (v == nullptr || v->kind() != Value::Kind::kObject) return nullptr;
  const Value* found = nullptr;
  for (const Value::Member& m : v->members()) {
    if (m.first == key) found = &m.second;
  }
  return found;
}

// Cuts the source text of v out by its parse offsets, so text must be the very line v was parsed
// from. Ids and tokens taken this way keep the client's spelling: 7 and "7" stay apart.
std::string_view rawText(const Value& v, std::string_view text) {
  return text.substr(v.rawBegin(), v.rawEnd() - v.rawBegin());
}

// Whether capabilities (a client's, of initialize or of a request's _meta)
// let us show a form: elicitation with "form", or with neither mode named,
// which meant forms before modes existed.
bool canShowForms(const Value* capabilities) {
  const Value* e = member(capabilities, "elicitation");
  if (e == nullptr || e->kind() != Value::Kind::kObject) return false;
  // {} and {"form":{},"url":{}} both allow forms; {"url":{}} alone does not.
  return member(e, "form") != nullptr || member(e, "url") == nullptr;
}

bool isBlank(std::string_view line) {
  for (char c : line) {
    if (!vault::json::IsJsonSpace(c)) return false;
  }
  return true;
}

void emptyObject(Writer& w) {
  w.BeginObject();
  w.EndObject();
}

void writeServerInfo(Writer& w, bool withTitle) {
  w.BeginObject();
  w.Key("name");
  w.String(kServerName);
  if (withTitle) {
    w.Key("title");
    w.String(kServerTitle);
  }
  w.Key("version");
  w.String(kServerVersion);
  w.EndObject();
}

// The _meta of every result for a stateless client.
void writeResultMeta(Writer& w) {
  w.Key("_meta");
  w.BeginObject();
  w.Key(kServerInfoKey);
  writeServerInfo(w, true);
  w.EndObject();
}

void writeSpoken(Writer& w) {
  w.BeginArray();
  for (Revision r : kSpoken) w.String(RevisionName(r));
  w.EndArray();
}

// Collects the replies of a batch, which go out as one array. Tool results
// among them may hold secrets.
class Collector : public Outbox {
 public:
  void send(std::string_view message) override {
    std::lock_guard<std::mutex> lock(mu_);
    replies_.emplace_back(message);
  }
  SecretString joined() {
    std::lock_guard<std::mutex> lock(mu_);
    // Two brackets, plus one byte per reply for a comma. That is one more than needed: replies of
    // 10 and 20 bytes reserve 34 and fill 33.
    size_t size = 2;
    for (const SecretString& r : replies_) size += r.size() + 1;
    SecretString out = SecretString::WithCapacity(size);
    out.push_back('[');
    for (size_t i = 0; i < replies_.size(); ++i) {
      if (i > 0) out.push_back(',');
      out.append(replies_[i].Reveal());
    }
    out.push_back(']');
    return out;
  }
  bool empty() {
    std::lock_guard<std::mutex> lock(mu_);
    return replies_.empty();
  }

 private:
  std::mutex mu_;
  std::vector<SecretString> replies_;
};

}  // namespace

// How a request is to be read and answered: the revision it is under and
// what the client can do.
struct Session::Dialect {
  Revision revision = Revision::kUnset;
  bool elicits = false;
  bool stateless = false;
};

// One tool call, holding its own copies of all it needs from the message, because the parsed line
// is gone once onLine returns while the worker may still be running. The queue, calls_ and
// running_ share ownership of it.
struct Session::Job {
  std::string id;  // compact JSON text
  std::string tool;
  Value args;
  Dialect dialect;
  std::string progressToken;  // compact JSON text; empty for none
  // A stateless client's answer to our question, and the state it hands
  // back with it.
  std::optional<Value> consentAnswer;
  std::string requestState;
  std::string askedState;  // set when the question is still to be asked
  // Not owned, so it must outlive the job. For a batch it points at a local of handleBatch, which
  // holds because startCall waits there until the job is done.
  Outbox* sink = nullptr;
  // Atomic because cancel sets it under mu_ while the worker reads it without the lock.
  std::atomic<bool> cancelled{false};
  bool done = false;  // under mu_
};

// Asks in mid-call: the worker blocks in askUser until the reading thread hands over the answer.
class Session::LegacyAsker : public Asker {
 public:
  LegacyAsker(Session& s, Job& j) : s_(s), j_(j) {}
  Answer ask(const Question& q) override { return s_.askUser(j_, q); }

 private:
  Session& s_;
  Job& j_;
};

// A stateless client is asked through the call's result, and answers by
// calling again with the answer and the state we gave it.
class Session::StatelessAsker : public Asker {
 public:
  StatelessAsker(const std::string& key, Job& j) : key_(key), j_(j) {}
  Answer ask(const Question& q) override {
    // Computed afresh from the session key, the purpose, the tool and its arguments, so no
    // question has to be remembered between the two calls.
    std::string state = ConsentState(key_, q.purpose, j_.tool, j_.args);
    // An answer counts only together with the matching state; if either is missing or the state
    // differs, the question is put again.
    if (j_.consentAnswer && vault::ConstantTimeEqual(j_.requestState, state)) {
      return ReadConsentAnswer(*j_.consentAnswer);
    }
    // Kept on the job for toolReply, which sends it as requestState.
    j_.askedState = std::move(state);
    return Answer::kPending;
  }

 private:
  const std::string& key_;
  Job& j_;
};

// Starts no thread. startCall does that with the first queued call, so a session that runs inline
// or gets no tool calls has none.
Session::Session(VaultFn vault, SessionOptions opts, Outbox& out,
                 Threading threading)
    : vault_(std::move(vault)),
      opts_(opts),
      out_(out),
      threading_(threading),
      macKey_(vault::RandomBytes(32)) {}

// The worker uses the members, so it has to be joined before they are destroyed.
Session::~Session() { finish(); }

// May be called again, as the destructor does: the second time there is no thread left to join. It
// must not run on the worker itself, which would then be joining its own thread.
void Session::finish() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void Session::onLine(std::string_view line) {
  if (isBlank(line)) return;
  vault::Result<Value> root = vault::json::Parse(line);
  if (!root.ok()) {
    // The id is null because none could be read from a line that does not parse.
    out_.send(ErrorReply("null", kParseError, "parse error"));
    return;
  }
  if (root->kind() == Value::Kind::kArray) {
    handleBatch(*root, line);
    return;
  }
  handle(Classify(*root, line), out_, false);
}

void Session::handleBatch(const Value& root, std::string_view line) {
  // Judged by the handshake's revision, since an array has no _meta of its own that could name
  // another.
  if (!AllowsBatches(negotiated_)) {
    out_.send(
        ErrorReply("null", kInvalidRequest,
                   "batches are not allowed from revision 2025-06-18 on"));
    return;
  }
  if (root.items().empty()) {
    out_.send(ErrorReply("null", kInvalidRequest, "empty batch"));
    return;
  }
  // A local is enough because handle, told it is in a batch, returns only after each call is done.
  Collector replies;
  for (const Value& item : root.items()) {
    handle(Classify(item, line), replies, true);
  }
  // A batch of notifications, responses or cancelled calls leaves nothing to send, and an empty
  // array must not go out in its place.
  if (replies.empty()) return;
  out_.send(replies.joined().Reveal());
}

void Session::handle(const Message& m, Outbox& sink, bool inBatch) {
  switch (m.kind) {
    case Message::Kind::kInvalid:
      sink.send(ErrorReply(m.id, kInvalidRequest, m.problem));
      return;
    case Message::Kind::kResponse:
      deliver(m);
      return;
    case Message::Kind::kNotification:
      // Other notifications are dropped. While the reading thread waits for a sequential call this
      // line is not reached, so such a call is over before its cancellation is read.
      if (m.method == "notifications/cancelled") cancel(m.params, m.text);
      return;
    case Message::Kind::kRequest:
      break;
  }
  Dialect d;
  const Value* meta = member(m.params, "_meta");
  // The mere presence of the key makes the request stand alone, whatever an earlier handshake
  // settled. Its value must be a stateless revision: one that belongs to the handshake is refused
  // here too.
  if (const Value* version = member(meta, kVersionKey); version != nullptr) {
    std::optional<Revision> r;
    if (version->kind() == Value::Kind::kString) {
      r = ParseRevision(version->text());
    }
    if (!r || !IsStateless(*r)) {
      sink.send(ErrorReply(m.id, kUnsupportedProtocolVersion,
                           "unsupported protocol version", [&](Writer& w) {
                             w.BeginObject();
                             w.Key("requested");
                             // Echoed as JSON of whatever kind was sent, so a version given as the
                             // number 7 comes back as 7.
                             w.Raw(CompactJson(rawText(*version, m.text)));
                             w.Key("supported");
                             writeSpoken(w);
                             w.EndObject();
                           }));
      return;
    }
    d = {*r, canShowForms(member(meta, kCapabilitiesKey)), true};
  } else {
    d = {negotiated_, elicits_, false};
  }
  // The first revisions are answered strictly in order; so is a batch,
  // whose replies go out together.
  const bool sequential =
      inBatch || !(d.stateless || HasAnnotations(d.revision));
  if (m.method == "tools/call") {
    startCall(m, d, sink, sequential);
    return;
  }
  // A call started earlier without waiting may still be running, for instance one sent just before
  // a batch; its reply goes out first.
  if (sequential) waitIdle();
  sink.send(answerRequest(m, d).Reveal());
}

// Builds the reply to any request other than a tool call, on the reading thread. Keys are written
// by hand in byte order, "_meta" before the lower-case names, and some tests compare whole replies
// as text, so a new key belongs in its sorted place.
SecretString Session::answerRequest(const Message& m, const Dialect& d) {
  // From a stateless client this falls through to "method not found", as it has no handshake to
  // make.
  if (m.method == "initialize" && !d.stateless) return initialize(m);
  if (m.method == "ping") {
    return ResultReply(m.id, [&](Writer& w) {
      w.BeginObject();
      if (d.stateless) {
        w.Key("resultType");
        w.String("complete");
      }
      w.EndObject();
    });
  }
  if (m.method == "tools/list") {
    return ResultReply(m.id, [&](Writer& w) {
      w.BeginObject();
      if (d.stateless) {
        writeResultMeta(w);
        w.Key("cacheScope");
        w.String("private");
        w.Key("resultType");
        w.String("complete");
      }
      w.Key("tools");
      w.BeginArray();
      for (const Value& t : Describe(opts_.access, d.revision, opts_.world)) {
        w.WriteValue(t);
      }
      w.EndArray();
      if (d.stateless) {
        w.Key("ttlMs");
        w.Int(0);
      }
      w.EndObject();
    });
  }
  // Not tied to the stateless dialect: a client that sends no version in _meta gets the same
  // answer.
  if (m.method == "server/discover") {
    return ResultReply(m.id, [&](Writer& w) {
      w.BeginObject();
      writeResultMeta(w);
      w.Key("cacheScope");
      w.String("private");
      w.Key("capabilities");
      w.BeginObject();
      w.Key("tools");
      emptyObject(w);
      w.EndObject();
      w.Key("instructions");
      w.String(Instructions());
      w.Key("resultType");
      w.String("complete");
      w.Key("supportedVersions");
      writeSpoken(w);
      w.Key("ttlMs");
      w.Int(0);
      w.EndObject();
    });
  }
  return SecretString(ErrorReply(m.id, kMethodNotFound, "method not found"));
}

// A client that names no revision is served as the first revision always
// was; one that names a revision we do not speak gets our newest that a
// handshake can settle, and may end the session if it cannot speak it.
SecretString Session::initialize(const Message& m) {
  const Value* asked = member(m.params, "protocolVersion");
  // With no version, or one that is not a string such as 7, this stays kUnset. An unknown string
  // such as "2099-01-01" gives kNewestHandshake instead.
  Revision r = Revision::kUnset;
  if (asked != nullptr && asked->kind() == Value::Kind::kString) {
    std::optional<Revision> known = ParseRevision(asked->text());
    r = known && !IsStateless(*known) ? *known : kNewestHandshake;
  }
  // A repeated initialize replaces both settings for later requests; calls already queued keep the
  // dialect they were given.
  negotiated_ = r;
  // Questions are limited to revisions with structured output, which come after the one served
  // strictly in order. There the reading thread waits for the call and could not read the user's
  // answer.
  elicits_ =
      HasStructuredOutput(r) && canShowForms(member(m.params, "capabilities"));
  return ResultReply(m.id, [r](Writer& w) {
    w.BeginObject();
    w.Key("capabilities");
    w.BeginObject();
    w.Key("tools");
    emptyObject(w);
    w.EndObject();
    if (HasAnnotations(r)) {
      w.Key("instructions");
      w.String(Instructions());
    }
    w.Key("protocolVersion");
    w.String(RevisionName(r));
    w.Key("serverInfo");
    writeServerInfo(w, HasStructuredOutput(r));
    w.EndObject();
  });
}

// Reads the call into a Job, then runs it here or queues it. When inline or sequential, it returns
// after the job has finished and any reply has reached the sink.
void Session::startCall(const Message& m, const Dialect& d, Outbox& sink,
                        bool sequential) {
  auto j = std::make_shared<Job>();
  j->id = m.id;
  j->dialect = d;
  j->sink = &sink;
  const bool strict = d.stateless || HasAnnotations(d.revision);
  const Value* params = m.params;
  if (strict) {
    const Value* name = member(params, "name");
    if (params == nullptr || params->kind() != Value::Kind::kObject ||
        name == nullptr || name->kind() != Value::Kind::kString) {
      // Refused on the reading thread before anything is queued, so this error can overtake the
      // replies of calls still running.
      sink.send(ErrorReply(m.id, kInvalidParams,
                           "params must be an object with a tool \"name\""));
      return;
    }
    j->tool = name->text();
    if (const Value* args = member(params, "arguments")) j->args = *args;
  } else {
    // The first revision's reading: a call with params of the wrong shape
    // still goes ahead with whatever did decode.
    auto keepArgs = [&j](const Value& v) {
      // Should arguments come more than once, objects add up and null clears what came before:
      // {"a":1}, null, {"b":2} leaves just b. Other kinds are passed over without an error, so
      // decoding goes on.
      if (v.isNull()) {
        j->args = Value::Null();
      } else if (v.kind() == Value::Kind::kObject) {
        if (j->args.kind() != Value::Kind::kObject) j->args = Value::Object();
        for (const Value::Member& mem : v.members()) {
          j->args.members().push_back(mem);
        }
      }
      return vault::Error();
    };
    if (params != nullptr) {
      vault::IgnoreError(vault::json::DecodeObject(
          *params,
          {vault::json::Bind("name", j->tool), {"arguments", keepArgs}}));
    }
  }
  const Value* meta = member(params, "_meta");
  if (const Value* token = member(meta, "progressToken");
      token != nullptr && (token->kind() == Value::Kind::kString ||
                           token->kind() == Value::Kind::kNumber)) {
    // Kept as JSON text, so a string or a number goes back as it came. Even the token "" is two
    // characters here and is not taken for "no token".
    j->progressToken = CompactJson(rawText(*token, m.text));
  }
  // Handshake clients answer through deliver instead, so these fields are ignored when they send
  // them.
  if (d.stateless) {
    if (const Value* answer =
            member(member(params, "inputResponses"), kConsentRequestKey)) {
      j->consentAnswer = *answer;
    }
    if (const Value* state = member(params, "requestState");
        state != nullptr && state->kind() == Value::Kind::kString) {
      j->requestState = state->text();
    }
  }
  // Not entered in calls_: no further line is read before the job ends, so there is nothing to
  // cancel.
  if (threading_ == Threading::kInline) {
    runJob(*j);
    return;
  }
  std::unique_lock<std::mutex> lock(mu_);
  // Lets earlier calls finish first. The worker takes a job off the queue before running it, so an
  // empty queue alone does not mean idle.
  if (sequential)
    cv_.wait(lock, [this] { return queue_.empty() && !running_; });
  // The key is the id's JSON text, so 1 and "1" are two calls. A repeated id takes over the entry,
  // and a cancellation then reaches the newer call.
  calls_[j->id] = j;
  queue_.push_back(j);
  // finish reads worker_ without the lock, so it must not run at the same time as onLine.
  if (!worker_.joinable()) worker_ = std::thread([this] { workerLoop(); });
  cv_.notify_all();
  // Waiting releases mu_, which the worker needs to take the job. Once done is set the job no
  // longer uses its sink.
  if (sequential) cv_.wait(lock, [&j] { return j->done; });
}

void Session::workerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return ended_ || !queue_.empty(); });
    // Tested on the queue and not on ended_, so calls queued before the end are still carried out.
    if (queue_.empty()) return;
    std::shared_ptr<Job> j = queue_.front();
    queue_.pop_front();
    running_ = j;
    // Released while the tool runs: askUser takes mu_ itself, and cancel and deliver need it to
    // reach a running call.
    lock.unlock();
    // A call cancelled while still queued is skipped but marked done all the same, so whoever
    // waits for it goes on.
    if (!j->cancelled) runJob(*j);
    lock.lock();
    j->done = true;
    auto it = calls_.find(j->id);
    // The entry may by now belong to a later call with the same id, which has to stay cancellable.
    if (it != calls_.end() && it->second == j) calls_.erase(it);
    running_.reset();
    cv_.notify_all();
  }
}

void Session::waitIdle() {
  if (threading_ == Threading::kInline) return;
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return queue_.empty() && !running_; });
}

// Tries the tool without a vault first, so a call that needs none works while the vault cannot be
// opened. An empty result from RunWithoutVault sends the call on to runOnVault.
void Session::runJob(Job& j) {
  CallOptions alone;
  alone.revision = j.dialect.revision;
  std::optional<ToolResult> unattached = RunWithoutVault(j.tool, j.args, alone);
  ToolResult result = unattached ? std::move(*unattached) : runOnVault(j);
  // A cancellation that comes while the tool is finishing still holds back the reply.
  if (j.cancelled) return;
  const SecretString reply = toolReply(j, result);
  if (reply.empty()) return;
  j.sink->send(reply.Reveal());
}

ToolResult Session::runOnVault(Job& j) {
  const Revision r = j.dialect.revision;
  vault::Result<vault::Vault*> v = vault_();
  if (!v.ok()) {
    // With no vault, a call that Precheck refuses gets that refusal; the others report why there
    // is no vault, as a tool error and not a protocol error.
    std::optional<ToolResult> refused = Precheck(j.tool, j.args, r);
    if (refused) return std::move(*refused);
    ToolResult result;
    result.kind = ToolResult::Kind::kToolError;
    result.text.assign(v.error().message());
    return result;
  }
  LegacyAsker legacy(*this, j);
  StatelessAsker stateless(macKey_, j);
  CallOptions opts;
  opts.revision = r;
  opts.access = opts_.access;
  opts.sync = opts_.sync;
  opts.reveal = opts_.reveal;
  opts.confirmWrites = opts_.confirmWrites;
  opts.otpNow = opts_.otpNow;
  // If the client cannot show forms, the asker stays at its default. Both askers are locals that
  // outlive Run.
  if (j.dialect.elicits) {
    opts.asker = j.dialect.stateless ? static_cast<Asker*>(&stateless)
                                     : static_cast<Asker*>(&legacy);
  }
  opts.cancelled = &j.cancelled;
  int64_t step = 0;
  if (!j.progressToken.empty()) {
    // Steps are counted per call from 1, so the numbers a client sees under one token rise: 1, 2,
    // 3.
    opts.progress = [this, &j, &step](std::string_view s) {
      progress(j, s, ++step);
    };
  }
  return Run(**v, j.tool, j.args, opts);
}

// Turns a tool's result into the message to send, or an empty string when the call was cancelled.
// Bad parameters become a JSON-RPC error, while a failing tool gives an ordinary result marked
// isError.
SecretString Session::toolReply(const Job& j, const ToolResult& r) {
  using Kind = ToolResult::Kind;
  const bool stateless = j.dialect.stateless;
  switch (r.kind) {
    case Kind::kCancelled:
      return SecretString();
    case Kind::kInvalidParams:
      return SecretString(ErrorReply(j.id, kInvalidParams, r.text.Reveal()));
    // Reached through StatelessAsker, the asker here that answers kPending; hence the _meta
    // without a test of the dialect. The result must carry its question, which is dereferenced
    // below.
    case Kind::kNeedsInput:
      return ResultReply(j.id, [&](Writer& w) {
        w.BeginObject();
        writeResultMeta(w);
        w.Key("inputRequests");
        w.BeginObject();
        w.Key(kConsentRequestKey);
        w.BeginObject();
        w.Key("method");
        w.String("elicitation/create");
        w.Key("params");
        WriteConsentForm(w, *r.question, j.dialect.revision);
        w.EndObject();
        w.EndObject();
        w.Key("requestState");
        w.String(j.askedState);
        w.Key("resultType");
        w.String("input_required");
        w.EndObject();
      });
    case Kind::kDone:
    case Kind::kToolError:
      break;
  }
  const bool isError = r.kind == Kind::kToolError;
  return ResultReply(j.id, [&](Writer& w) {
    w.BeginObject();
    if (stateless) writeResultMeta(w);
    w.Key("content");
    w.BeginArray();
    auto block = [&w](std::string_view text) {
      w.BeginObject();
      w.Key("text");
      w.String(text);
      w.Key("type");
      w.String("text");
      w.EndObject();
    };
    block(r.text.Reveal());
    for (const std::string& note : r.notes) block(note);
    w.EndArray();
    if (isError) {
      w.Key("isError");
      w.Bool(true);
    }
    if (stateless) {
      w.Key("resultType");
      w.String("complete");
    }
    // Inserted as ready JSON, so r.structured must hold one complete value.
    if (!isError && r.structured && HasStructuredOutput(j.dialect.revision)) {
      w.Key("structuredContent");
      w.Verbatim(r.structured->Reveal());
    }
    w.EndObject();
  });
}

// Goes to out_ and not to the job's sink, so in a batch progress is sent at once, outside the
// array of replies.
void Session::progress(const Job& j, std::string_view step, int64_t n) {
  out_.send(NotificationMessage("notifications/progress", [&](Writer& w) {
    w.BeginObject();
    w.Key("message");
    w.String(step);
    w.Key("progress");
    w.Int(n);
    w.Key("progressToken");
    w.Raw(j.progressToken);
    w.EndObject();
  }));
}

Answer Session::askUser(Job& j, const Question& q) {
  // Here the thread that would read the answer is the one running the call, so waiting would never
  // end.
  if (threading_ == Threading::kInline) return Answer::kNo;
  Pending p;
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return Answer::kNo;
    // Includes the quotes, as in "ks-1", because deliver looks ids up by their JSON text.
    id = "\"ks-" + std::to_string(nextAsk_++) + "\"";
    // Registered before the question is sent, since the answer may arrive before this thread
    // starts to wait. The map points at a local, so the entry must be gone when this method
    // returns.
    asks_[id] = &p;
  }
  out_.send(RequestMessage(id, "elicitation/create", [&](Writer& w) {
    WriteConsentForm(w, q, j.dialect.revision);
  }));
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return p.answered || j.cancelled || ended_; });
  // Does nothing after deliver, which has erased the entry already; needed when the wait ended
  // through cancellation or the end of input.
  asks_.erase(id);
  return p.answered ? p.answer : Answer::kNo;
}

void Session::deliver(const Message& m) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = asks_.find(m.id);
  if (it == asks_.end()) return;  // not ours, or answered already
  it->second->answered = true;
  it->second->answer =
      m.result != nullptr ? ReadConsentAnswer(*m.result) : Answer::kNo;
  asks_.erase(it);
  cv_.notify_all();
}

void Session::cancel(const Value* params, std::string_view line) {
  const Value* id = member(params, "requestId");
  if (id == nullptr) return;
  const std::string key = CompactJson(rawText(*id, line));
  std::lock_guard<std::mutex> lock(mu_);
  auto it = calls_.find(key);
  if (it == calls_.end()) return;
  // Sets just the flag and wakes a waiting askUser. The worker takes the job out of calls_ when it
  // is through with it.
  it->second->cancelled = true;
  cv_.notify_all();
}

}  // namespace ksmcp
