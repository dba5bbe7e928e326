#include "cmd/ks-mcp/tools.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "cmd/ks-mcp/generate.h"
#include "cmd/ks-mcp/item_args.h"
#include "cmd/ks-mcp/site_filter.h"
#include "internal/agent/agent_sync.h"
#include "internal/base/context.h"
#include "internal/base/secret.h"
#include "internal/sync/client.h"
#include "internal/sync/sync.h"
#include "internal/vault/records.h"
#include "internal/vault/search.h"
#include "internal/vault/totp.h"

namespace ksmcp {
namespace {

using vault::Entry;
using vault::Error;
using vault::Item;
using vault::Result;
using vault::SecretString;
using vault::Vault;
using vault::json::SecretWriter;
using vault::json::Value;
using vault::json::Writer;
using Kind = ToolResult::Kind;

// Long enough for a slow server, short enough that an unreachable one
// does not stall the assistant for long.
constexpr std::chrono::seconds kSyncTimeout{20};

// Tool results go to a model and are often shown to a person, so their
// JSON escapes the C1 controls too. Any of them may hold a secret.
SecretWriter resultWriter() { return SecretWriter::CompactForDisplay(); }

ToolResult done(SecretString text, std::optional<SecretString> structured) {
  ToolResult r;
  r.text = std::move(text);
  r.structured = std::move(structured);
  return r;
}

// A result that holds no secret.
ToolResult done(std::string_view text, std::string_view structured) {
  return done(SecretString(text), SecretString(structured));
}

ToolResult failed(Kind kind, std::string_view text) {
  ToolResult r;
  r.kind = kind;
  r.text.assign(text);
  return r;
}

ToolResult failed(const Error& err) {
  return failed(Kind::kToolError, err.message());
}

// The last member named key, as a map keeps the later of two equal keys.
const Value* lookup(const Value& args, std::string_view key) {
  if (args.kind() != Value::Kind::kObject) return nullptr;
  const auto& members = args.members();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

// textArg as a view into args, so that a password given is not copied.
std::string_view argText(const Value& args, std::string_view key) {
  const Value* v = lookup(args, key);
  if (v == nullptr || v->kind() != Value::Kind::kString) return {};
  return v->text();
}

bool isCancelled(const CallOptions& o) {
  return o.cancelled != nullptr && o.cancelled->load();
}

// What a sync around a call tells the assistant: one note for each entry
// whose local edit another device's version displaced.
using SyncNotes = std::vector<std::string>;

SyncNotes notesOf(const std::vector<vault::SyncConflict>& conflicts) {
  SyncNotes notes;
  for (const vault::SyncConflict& c : conflicts) {
    notes.push_back("warning: " + vault::ConflictWarning(c));
  }
  return notes;
}

// The call's result with the sync's notes after its own text.
ToolResult withNotes(ToolResult r, SyncNotes notes) {
  if (r.kind != Kind::kDone && r.kind != Kind::kToolError) return r;
  r.notes.insert(r.notes.end(), std::make_move_iterator(notes.begin()),
                 std::make_move_iterator(notes.end()));
  return r;
}

enum class SyncPoint { kBeforeRead, kBeforeWrite, kAfterWrite };

// Keeps a server-backed vault in step around tool calls. The tools work on
// the local vault whatever the server does, so a failure is dropped: a
// failed sync is retried before the next call. What it kept of a conflict
// is told. An agent that keeps the vault current spares the call its sync,
// as it does a ks command.
SyncNotes syncIfServerBacked(Vault& v, const CallOptions& o,
                             std::string_view step, SyncPoint point) {
  if (v.Server().empty() || !o.sync.on) return {};
  SyncNotes notes;
  if (o.sync.env) {
    vault::AgentSyncNews news = vault::AgentNews(o.sync.env, v);
    notes = notesOf(news.conflicts);
    if (news.covered && (point != SyncPoint::kAfterWrite ||
                         vault::TellAgentSaved(o.sync.env, v))) {
      return notes;
    }
  }
  if (o.progress) o.progress(step);
  vault::Context ctx = vault::Context::WithTimeout(
      vault::ScaledLimit(kSyncTimeout, o.sync.limitScale));
  ctx.http = o.sync.http;
  ctx.sessions = o.sync.sessions;
  ctx.cancelled = o.cancelled;
  const vault::SyncCounts synced = vault::Sync(v, ctx);
  if (point == SyncPoint::kBeforeRead && vault::IsTimeout(synced.err) &&
      o.sync.waited) {
    o.sync.waited();
  }
  SyncNotes found = notesOf(synced.conflicts);
  notes.insert(notes.end(), std::make_move_iterator(found.begin()),
               std::make_move_iterator(found.end()));
  return notes;
}

// Whether what q names may go into the result. why says why not.
struct Consent {
  bool show = true;
  bool pending = false;
  std::string why;
};

Consent consent(const CallOptions& o, const Question& q) {
  if (o.reveal == Reveal::kNever) {
    return {false, false, "KS_MCP_REVEAL is never"};
  }
  if (o.asker == nullptr) return {};
  switch (o.asker->ask(q)) {
    case Answer::kYes:
      return {};
    case Answer::kNo:
      return {false, false, "the user did not allow it"};
    case Answer::kPending:
      return {false, true, ""};
  }
  return {false, false, "no answer"};
}

ToolResult needsInput(Question q) {
  ToolResult r;
  r.kind = Kind::kNeedsInput;
  r.question = std::move(q);
  return r;
}

std::string quoted(std::string_view s) { return vault::Quote(s); }

// The one-time code of an entry's secret at now and how long it stays
// valid; nullopt when the secret does not parse.
struct OneTimeCode {
  SecretString code;
  int64_t secondsLeft = 0;
};
std::optional<OneTimeCode> codeAt(const Entry& e, int64_t now) {
  Result<vault::TotpParams> p = vault::ParseTotp(e.TOTP.Reveal());
  if (!p.ok()) return std::nullopt;
  return OneTimeCode{vault::TotpCode(*p, now), p->period - now % p->period};
}

// The further fields as the record writes them, a hidden one's value
// only when showSecrets.
void writeFields(Writer& w, const Entry& e, bool showSecrets) {
  if (e.Fields.empty()) return;
  w.Key("fields");
  w.BeginArray();
  for (const vault::ItemField& f : e.Fields) {
    w.BeginObject();
    w.Key("name");
    w.String(f.Name);
    if (showSecrets || !f.Hidden) {
      w.Key("value");
      w.String(f.Value.Reveal());
    }
    w.Key("hidden");
    w.Bool(f.Hidden);
    w.EndObject();
  }
  w.EndArray();
}

void writeTags(Writer& w, const Entry& e) {
  if (e.Tags.empty()) return;
  w.Key("tags");
  w.BeginArray();
  for (const std::string& t : e.Tags) w.String(t);
  w.EndArray();
}

// An entry in the form of its record (members "ID", "N", "At", then the
// item's, each left out when empty), less its one-time secret, with the
// password and hidden fields' values only when showSecrets, and the
// current code as "otp", where the record has the secret, when given.
void writeShown(SecretWriter& w, const Entry& e, bool showSecrets,
                const OneTimeCode* otp) {
  w.BeginObject();
  w.Key("ID");
  w.String(e.ID);
  w.Key("N");
  w.Int(e.N);
  w.Key("At");
  w.TimeValue(e.At);
  const std::pair<std::string_view, std::string_view> texts[] = {
      {"name", e.Name},
      {"username", e.Username},
      {"password", showSecrets ? e.Password.Reveal() : std::string_view()},
      {"url", e.URL},
      {"notes", e.Notes.Reveal()}};
  for (const auto& [key, text] : texts) {
    if (text.empty()) continue;
    w.Key(key);
    w.String(text);
  }
  if (e.Deleted) {
    w.Key("deleted");
    w.Bool(true);
  }
  if (otp) {
    w.Key("otp");
    w.String(otp->code.Reveal());
  }
  writeFields(w, e, showSecrets);
  writeTags(w, e);
  w.EndObject();
}

void writeWithheld(Writer& w, const std::vector<std::string>& what) {
  if (what.empty()) return;
  w.Key("withheld");
  w.BeginArray();
  for (std::string_view s : what) w.String(s);
  w.EndArray();
}

// The structuredContent of a result whose text is one JSON value: that value
// as member key, then what was withheld.
SecretString wrapped(std::string_view key, const SecretString& text,
                     const std::vector<std::string>& withheld) {
  SecretWriter s = resultWriter();
  s.Reserve(text.size() + 64);
  s.BeginObject();
  s.Key(key);
  s.Verbatim(text.Reveal());
  writeWithheld(s, withheld);
  s.EndObject();
  return s.Take();
}

// "a", "a and b", "a, b and c".
std::string joined(const std::vector<std::string>& what) {
  std::string out;
  for (size_t i = 0; i < what.size(); ++i) {
    out += i == 0 ? "" : i + 1 == what.size() ? " and " : ", ";
    out += what[i];
  }
  return out;
}

std::string withheldNote(const std::vector<std::string>& what,
                         const std::string& why) {
  return joined(what) + " withheld: " + why;
}

// The hidden fields that hold a value, by name as the question names them:
// `hidden field "PIN"`, once per name, in the order of entries.
std::vector<std::string> hiddenFields(
    const std::vector<const Entry*>& entries) {
  std::vector<std::string> out;
  for (const Entry* e : entries) {
    for (const vault::ItemField& f : e->Fields) {
      if (!f.Hidden || f.Value.empty()) continue;
      std::string label = "hidden field " + quoted(f.Name);
      if (std::find(out.begin(), out.end(), label) == out.end()) {
        out.push_back(std::move(label));
      }
    }
  }
  return out;
}

// ---- the tools ----

struct Call {
  Vault& v;
  const Value& args;
  const CallOptions& opts;
  bool strict;  // a client of 2025-03-26 or later
};

ToolResult listEntries(const Call& c) {
  // Through the vault's index, kept across calls: only the entries
  // returned are made. Names, URLs and usernames, as the tool says.
  Result<std::vector<Entry>> found =
      c.v.search(textArg(c.args, "query"), Vault::SearchOf::kSummaries);
  if (!found.ok()) return failed(found.error());
  SecretWriter w = resultWriter();
  vault::WriteSummaries(w, *found);
  ToolResult r = done(w.Take(), std::nullopt);
  r.structured = wrapped("entries", r.text, {});
  return r;
}

// The question for the secrets of every version: the first revision's
// words when only passwords are at stake.
std::string historyQuestion(const std::string& name, bool passwords,
                            const std::vector<std::string>& hidden) {
  if (hidden.empty()) {
    return "Show every password " + name + " ever had to the assistant?";
  }
  std::vector<std::string> parts;
  if (passwords) parts.push_back("every password");
  parts.push_back("every value of " + joined(hidden));
  return "Show " + joined(parts) + " that " + name +
         " ever had to the assistant?";
}

ToolResult showHistory(const Call& c, const Entry& found) {
  Result<std::vector<Entry>> history = c.v.History(found.ID);
  if (!history.ok()) return failed(history.error());
  bool hasPasswords = false;
  std::vector<const Entry*> all;
  for (const Entry& e : *history) {
    hasPasswords |= !e.Password.empty();
    all.push_back(&e);
  }
  const std::vector<std::string> hidden = hiddenFields(all);
  Consent ok;
  if (hasPasswords || !hidden.empty()) {
    Question q{Question::Purpose::kReveal,
               historyQuestion(quoted(found.Name), hasPasswords, hidden)};
    ok = consent(c.opts, q);
    if (ok.pending) return needsInput(std::move(q));
  }
  SecretWriter w = resultWriter();
  w.BeginArray();
  for (const Entry& e : *history) writeShown(w, e, ok.show, nullptr);
  w.EndArray();
  ToolResult r = done(w.Take(), std::nullopt);
  std::vector<std::string> withheld;
  if (!ok.show) {
    if (hasPasswords) withheld.push_back("passwords");
    withheld.insert(withheld.end(), hidden.begin(), hidden.end());
  }
  r.structured = wrapped("history", r.text, withheld);
  if (!withheld.empty()) r.notes.push_back(withheldNote(withheld, ok.why));
  return r;
}

ToolResult getEntry(const Call& c) {
  Result<Entry> found = c.v.find(textArg(c.args, "query"), false);
  if (!found.ok()) return failed(found.error());
  if (boolArg(c.args, "history")) return showHistory(c, *found);
  std::optional<OneTimeCode> otp;
  if (!found->TOTP.empty()) otp = codeAt(*found, c.opts.otpNow());
  std::vector<std::string> secrets;
  if (!found->Password.empty()) secrets.push_back("password");
  if (otp) secrets.push_back("one-time code");
  const std::vector<std::string> hidden = hiddenFields({&*found});
  secrets.insert(secrets.end(), hidden.begin(), hidden.end());
  Consent ok;
  if (!secrets.empty()) {
    Question q{Question::Purpose::kReveal, "Show the " + joined(secrets) +
                                               " of " + quoted(found->Name) +
                                               " to the assistant?"};
    ok = consent(c.opts, q);
    if (ok.pending) return needsInput(std::move(q));
  }
  SecretWriter w = resultWriter();
  writeShown(w, *found, ok.show, ok.show && otp ? &*otp : nullptr);
  ToolResult r = done(w.Take(), std::nullopt);
  if (ok.show) secrets.clear();
  r.structured = wrapped("entry", r.text, secrets);
  if (!secrets.empty()) r.notes.push_back(withheldNote(secrets, ok.why));
  return r;
}

ToolResult getTotp(const Call& c) {
  Result<Entry> found = c.v.find(textArg(c.args, "query"), false);
  if (!found.ok()) return failed(found.error());
  if (found->TOTP.empty()) {
    return failed(Kind::kToolError,
                  quoted(found->Name) + " has no one-time secret");
  }
  std::optional<OneTimeCode> otp = codeAt(*found, c.opts.otpNow());
  if (!otp) {
    return failed(
        Kind::kToolError,
        "the one-time secret of " + quoted(found->Name) + " does not parse");
  }
  Question q{Question::Purpose::kReveal, "Show the current one-time code of " +
                                             quoted(found->Name) +
                                             " to the assistant?"};
  const Consent ok = consent(c.opts, q);
  if (ok.pending) return needsInput(std::move(q));
  SecretWriter w = resultWriter();
  w.BeginObject();
  if (ok.show) {
    w.Key("code");
    w.String(otp->code.Reveal());
    w.Key("secondsLeft");
    w.Int(otp->secondsLeft);
  } else {
    writeWithheld(w, {"one-time code"});
  }
  w.EndObject();
  SecretString structured = w.Take();
  SecretString text = structured.Clone();
  ToolResult r = done(std::move(text), std::move(structured));
  if (!ok.show) r.notes.push_back(withheldNote({"one-time code"}, ok.why));
  return r;
}

ToolResult findEntries(const Call& c) {
  const std::string tag = textArg(c.args, "tag");
  const std::string url = textArg(c.args, "url");
  // Summaries are what a big vault lists cheaply, but they have no tags.
  Result<std::vector<Entry>> entries =
      tag.empty() ? c.v.summaries(false) : c.v.latest(false);
  if (!entries.ok()) return failed(entries.error());
  std::vector<Entry> found = std::move(*entries);
  if (!tag.empty()) found = vault::TaggedEntries(std::move(found), tag);
  if (!url.empty()) {
    Result<std::vector<Entry>> ofSite = EntriesOfSite(std::move(found), url);
    if (!ofSite.ok()) return failed(ofSite.error());
    found = std::move(*ofSite);
  }
  SecretWriter w = resultWriter();
  vault::WriteSummaries(w, found);
  ToolResult r = done(w.Take(), std::nullopt);
  r.structured = wrapped("entries", r.text, {});
  return r;
}

// nullopt when the write may go ahead; otherwise what the call returns.
std::optional<ToolResult> confirmWrite(const CallOptions& o,
                                       std::string message) {
  if (o.confirmWrites == ConfirmWrites::kNever || o.asker == nullptr) {
    return std::nullopt;
  }
  Question q{Question::Purpose::kWrite, std::move(message)};
  switch (o.asker->ask(q)) {
    case Answer::kYes:
      return std::nullopt;
    case Answer::kPending:
      return needsInput(std::move(q));
    case Answer::kNo:
      break;
  }
  return failed(Kind::kToolError,
                "the user did not allow the change; nothing was saved");
}

ToolResult saved(const Call& c, std::string_view verb, std::string_view id,
                 const Item& item) {
  Result<Vault::PutResult> put = c.v.Put(id, item);
  if (!put.ok()) return failed(put.error());
  SyncNotes notes = syncIfServerBacked(
      c.v, c.opts, "sending the change to the server", SyncPoint::kAfterWrite);
  if (isCancelled(c.opts)) return failed(Kind::kCancelled, "");
  return withNotes(
      done(vault::Sprintf("%s %s version %d", verb, put->id, put->n),
           vault::Sprintf("{\"changed\":true,\"id\":\"%s\",\"version\":%d}",
                          put->id, put->n)),
      std::move(notes));
}

// Copies the optional text fields that were given; an empty or non-text
// argument leaves the field as it was.
void applyTextArgs(Item& item, const Value& args) {
  for (const auto& [key, field] :
       {std::pair{"username", &Item::Username}, std::pair{"url", &Item::URL}}) {
    const std::string_view value = argText(args, key);
    if (!value.empty()) item.*field = std::string(value);
  }
  for (const auto& [key, field] : {std::pair{"password", &Item::Password},
                                   std::pair{"notes", &Item::Notes}}) {
    const std::string_view value = argText(args, key);
    if (!value.empty()) (item.*field).assign(value);
  }
}

ToolResult addEntry(const Call& c) {
  Item item;
  item.Name = textArg(c.args, "name");
  if (item.Name.empty() || argText(c.args, "password").empty()) {
    return failed(Kind::kToolError, "name and password required");
  }
  applyTextArgs(item, c.args);
  if (c.strict) {
    SetFields(item, c.args);
    SetTags(item, c.args);
  }
  if (auto no = confirmWrite(
          c.opts, "Save a new entry " + quoted(item.Name) + " to the vault?")) {
    return std::move(*no);
  }
  return saved(c, "saved", "", item);
}

// The names of the fields whose values differ, for the question.
std::string changedFields(const Item& a, const Item& b) {
  std::string out;
  const std::pair<std::string_view, bool> fields[] = {
      {"name", a.Name != b.Name},
      {"username", a.Username != b.Username},
      {"password", a.Password != b.Password},
      {"url", a.URL != b.URL},
      {"notes", a.Notes != b.Notes},
  };
  for (const auto& [key, differs] : fields) {
    if (!differs) continue;
    out += out.empty() ? "" : ", ";
    out += key;
  }
  for (const std::string& extra : ChangedFieldsAndTags(a, b)) {
    out += out.empty() ? "" : ", ";
    out += extra;
  }
  return out;
}

void applyClear(Item& item, const Value& args) {
  const Value* clear = nullptr;
  if (args.kind() == Value::Kind::kObject) {
    for (const Value::Member& m : args.members()) {
      if (m.first == "clear") clear = &m.second;
    }
  }
  if (clear == nullptr || clear->kind() != Value::Kind::kArray) return;
  for (const Value& f : clear->items()) {
    if (f.kind() != Value::Kind::kString) continue;
    if (f.text() == "username") item.Username.clear();
    if (f.text() == "password") item.Password.clear();
    if (f.text() == "url") item.URL.clear();
    if (f.text() == "notes") item.Notes.clear();
  }
}

ToolResult updateEntry(const Call& c) {
  Result<Entry> found = c.v.find(textArg(c.args, "query"), false);
  if (!found.ok()) return failed(found.error());
  const Item& before = *found;
  Item item = before.Clone();
  item.Deleted = false;
  applyClear(item, c.args);
  applyTextArgs(item, c.args);  // "name" is not a rename
  if (c.strict) {
    ClearFieldsAndTags(item, c.args);
    RemoveFields(item, c.args);
    SetFields(item, c.args);
    SetTags(item, c.args);
  }
  if (std::string newName = textArg(c.args, "newName"); !newName.empty()) {
    item.Name = std::move(newName);
  }
  const std::string changed = changedFields(before, item);
  if (c.strict && changed.empty() && item.TOTP == before.TOTP) {
    return done(
        vault::Sprintf("nothing to change: %s stays at version %d", found->ID,
                       found->N),
        vault::Sprintf("{\"changed\":false,\"id\":\"%s\",\"version\":%d}",
                       found->ID, found->N));
  }
  if (auto no = confirmWrite(c.opts,
                             "Change " + quoted(before.Name) +
                                 (changed.empty() ? "" : " (" + changed + ")") +
                                 " in the vault?")) {
    return std::move(*no);
  }
  return saved(c, "saved", found->ID, item);
}

ToolResult trashEntry(const Call& c) {
  Result<Entry> found = c.v.find(textArg(c.args, "query"), false);
  if (!found.ok()) return failed(found.error());
  if (auto no = confirmWrite(
          c.opts, "Move " + quoted(found->Name) + " to the trash?")) {
    return std::move(*no);
  }
  Item marker;
  marker.Name = found->Name;
  marker.Deleted = true;
  return saved(c, "trashed", found->ID, marker);
}

ToolResult restoreEntry(const Call& c) {
  const std::string query = textArg(c.args, "query");
  Result<Entry> found = c.v.find(query, true);
  if (!found.ok()) return failed(found.error());
  if (auto no = confirmWrite(
          c.opts, "Restore " + quoted(found->Name) + " from the trash?")) {
    return std::move(*no);
  }
  Result<Vault::PutResult> put = c.v.Restore(found->ID);
  if (!put.ok()) return failed(put.error());
  SyncNotes notes = syncIfServerBacked(
      c.v, c.opts, "sending the change to the server", SyncPoint::kAfterWrite);
  if (isCancelled(c.opts)) return failed(Kind::kCancelled, "");
  return withNotes(
      done(vault::Sprintf("restored %s version %d", put->id, put->n),
           vault::Sprintf("{\"changed\":true,\"id\":\"%s\",\"version\":%d}",
                          put->id, put->n)),
      std::move(notes));
}

using Runner = ToolResult (*)(const Call&);

Runner runnerFor(std::string_view name) {
  const std::pair<std::string_view, Runner> runners[] = {
      {"list_entries", listEntries}, {"get_entry", getEntry},
      {"get_totp", getTotp},         {"find_entries", findEntries},
      {"add_entry", addEntry},       {"update_entry", updateEntry},
      {"trash_entry", trashEntry},   {"restore_entry", restoreEntry},
  };
  for (const auto& [n, run] : runners) {
    if (n == name) return run;
  }
  return nullptr;
}

}  // namespace

std::optional<ToolResult> Precheck(std::string_view name, const Value& args,
                                   Revision r) {
  const ToolDef* def = FindTool(name);
  if (!HasAnnotations(r)) {
    if (def == nullptr || !def->added) return std::nullopt;
    if (Error err = CheckArgs(*def, args)) return failed(err);
    return std::nullopt;
  }
  if (def == nullptr) {
    return failed(Kind::kInvalidParams,
                  vault::Sprintf("unknown tool %q", name));
  }
  if (Error err = CheckArgs(*def, args)) {
    return failed(ReportsBadArgumentsAsToolErrors(r) ? Kind::kToolError
                                                     : Kind::kInvalidParams,
                  err.message());
  }
  return std::nullopt;
}

std::optional<ToolResult> RunWithoutVault(std::string_view name,
                                          const Value& args,
                                          const CallOptions& opts) {
  const ToolDef* def = FindTool(name);
  if (def == nullptr || def->usesVault) return std::nullopt;
  if (std::optional<ToolResult> refused = Precheck(name, args, opts.revision)) {
    return refused;
  }
  return GeneratePassword(args);
}

ToolResult Run(Vault& v, std::string_view name, const Value& args,
               const CallOptions& opts) {
  const bool strict = HasAnnotations(opts.revision);
  if (std::optional<ToolResult> alone = RunWithoutVault(name, args, opts)) {
    return std::move(*alone);
  }
  if (std::optional<ToolResult> refused = Precheck(name, args, opts.revision)) {
    return std::move(*refused);
  }
  const ToolDef* def = FindTool(name);
  // ks and other tool servers may have saved since the last call; the
  // assistant sees their entries, and a write of ours keeps them. When
  // another vault has taken the file's place, no tool runs on it.
  if (Error err = v.Refresh()) return failed(err);
  SyncNotes notes = syncIfServerBacked(v, opts, "synchronising with the server",
                                       def != nullptr && def->writes
                                           ? SyncPoint::kBeforeWrite
                                           : SyncPoint::kBeforeRead);
  if (isCancelled(opts)) return failed(Kind::kCancelled, "");
  if (def == nullptr) {
    return failed(Kind::kToolError, vault::Sprintf("unknown tool %q", name));
  }
  // Hidden tools are still found by name, and refuse before reading any
  // argument.
  if (def->writes && opts.access == Access::kReadOnly) {
    return failed(Kind::kToolError, "read-only");
  }
  return withNotes(runnerFor(def->name)(Call{v, args, opts, strict}),
                   std::move(notes));
}

Result<SecretString> call(Vault& v, std::string_view name, const Value& args,
                          Access access, AutoSync sync) {
  CallOptions opts;
  opts.access = access;
  opts.sync = sync;
  ToolResult r = Run(v, name, args, opts);
  // Not done: the text is an error's, no secret.
  if (r.kind != Kind::kDone) return vault::Errorf("%s", r.text.Reveal());
  return std::move(r.text);
}

std::vector<Value> tools(Access access) {
  return Describe(access, Revision::kUnset, World::kLocal);
}

std::string textArg(const Value& args, std::string_view key) {
  return std::string(argText(args, key));
}

bool boolArg(const Value& args, std::string_view key) {
  const Value* v = lookup(args, key);
  return v != nullptr && v->kind() == Value::Kind::kBool && v->boolean();
}

std::optional<int64_t> intArg(const Value& args, std::string_view key) {
  const Value* v = lookup(args, key);
  return v == nullptr ? std::nullopt : IntegerValue(*v);
}

const std::vector<Value>* listArg(const Value& args, std::string_view key) {
  const Value* v = lookup(args, key);
  return v != nullptr && v->kind() == Value::Kind::kArray ? &v->items()
                                                          : nullptr;
}

}  // namespace ksmcp
